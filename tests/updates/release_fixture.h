// A loopback release service for update tests: a throwaway minisign key and an HTTPS server that offers one
// signed release and serves its package.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/https_server.h"
#include "support/test_env.h"
#include "util/json.h"

namespace q7::updates {

struct SigningKey {
  test::TempDir dir;
  std::string public_key;
  SigningKey() {
    run("minisign -G -W -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string());
    public_key = test::read_text(dir / "key.pub");
  }
  // Signs `content` with `trusted` as trusted comment and answers the signature file.
  // `legacy`: the plain form, over the whole message rather than its digest.
  std::string sign(const std::string& content, const std::string& trusted, bool legacy = false) const {
    test::write_text(dir / "package", content);
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + (dir / "key.sec").string() + " -m " +
        (dir / "package").string() + " -x " + (dir / "package.minisig").string() + " -t '" + trusted + "'");
    return test::read_text(dir / "package.minisig");
  }
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
  }
};

struct ReleaseServer {
  std::string version = "1.2.0";
  std::string package = "the new q7";
  std::string signature;
  int package_status = 200;
  // The package one byte at a time with this pause between bytes, when set.
  std::chrono::milliseconds package_trickle{0};
  Json extra = Json::object();
  test::LoopbackHttpsServer server{[this](const test::HttpRequest& request) -> test::HttpResponse {
    if (request.path.starts_with("/pkg")) {
      return {.status = package_status,
              .body = package,
              .content_type = "application/octet-stream",
              .chunked = package_trickle.count() > 0,
              .chunk_bytes = 1,
              .chunk_pause = package_trickle};
    }
    Json release = {{"version", version},
                    {"notes", "better"},
                    {"pub_date", "2025-03-01T09:00:05Z"},
                    {"platforms", {{"linux-x86_64", {{"url", server.base_url() + "/pkg"}, {"signature", signature}}}}}};
    release.update(extra);
    return {200, release.dump()};
  }};
};

}  // namespace q7::updates
