// A Bitbucket Data Center account "Jane" on the fake code host, reached over TLS as bbdc.test under the
// /bitbucket path, connected through the token sign-in, with the `pr_` commands to call.
#pragma once

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"
#include "platform/http.h"
#include "support/fake_forge.h"

namespace q7::forge {

// Starts a fake host, points a client at it and signs in, so a test begins with a stored account
// and an empty request log. The constructor must add its two routes before the sign-in, which
// needs the server version and the user list. Passing false stops after the environment is set,
// for callers that add their own routes and sign in themselves.
struct DcFixture {
  static constexpr const char* kApiPath = "/bitbucket/rest/api/latest";

  explicit DcFixture(bool connect = true) {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    // The secrets variable is set before this return, so a caller that signs in on its own uses
    // the same backend.
    if (!connect) return;
    fake.route("GET", std::string(kApiPath) + "/application-properties",
               test::FakeAnswer{.body = R"({"version":"8.19.1"})", .headers = {{"x-ausername", "Jane"}}});
    fake.route("GET", std::string(kApiPath) + "/users",
               test::FakeAnswer{
                   .body = R"({"values":[{"name":"jane","slug":"jane","displayName":"Jane D"}],"isLastPage":true})"});
    auto added = connect_token_account({.config_dir = *app_config_dir(),
                                        .host = "bbdc.test",
                                        .server_path = "/bitbucket",
                                        .token = "dc_token_123",
                                        .state = &state,
                                        .kind = ForgeKind::kBitbucketDc});
    EXPECT_TRUE(added) << forge_error_display(added.error());
    if (added) account = *added;
    // Drops the requests made by the sign-in, so targets() lists what the test itself caused.
    fake.clear_log();
  }
  static http::ClientOptions options(const test::FakeForge& fake) {
    http::ClientOptions options;
    options.TEST_extra_ca_file = test::FakeForge::ca_file().string();
    options.TEST_connect_to = {fake.connect_to("bbdc.test")};
    return options;
  }
  PrTarget target() {
    auto resolved = resolve_pr_target(state, "bbdc.test/PROJ/app#7");
    EXPECT_TRUE(resolved) << forge_error_display(resolved.error());
    return *resolved;
  }
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Members are built in this order: the state needs the fake's address for its options, and the
  // table needs the state.
  test::FakeForge fake;
  ForgeState state{options(fake)};
  CommandTable table = forge_commands(state);
  ForgeAccount account;
};

}  // namespace q7::forge
