// A Bitbucket Cloud account on the fake code host, reached over TLS at the public API host, connected through
// the token sign-in with an e-mail and an API token, with the `pr_` commands to call.
#pragma once

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"
#include "platform/http.h"
#include "support/fake_forge.h"

namespace q7::forge {

// The constructor connects one account before a test body runs, so each test begins with a stored
// account and an empty request log. `target` resolves a key against `state`, `call` runs an entry
// of `table`, and `answer` turns the outcome into JSON that a test can compare.
struct BitbucketFixture {
  static constexpr const char* kUserUuid = "{u-1}";

  BitbucketFixture() {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    // The route has to be in place before the sign-in below; its uuid is the same text as
    // `kUserUuid`.
    fake.route("GET", "/2.0/user",
               test::FakeAnswer{.body = R"({"uuid":"{u-1}","nickname":"me","display_name":"Me Myself"})"});
    auto added = connect_token_account({.user = "me@example.com",
                                        .config_dir = *app_config_dir(),
                                        .host = "bitbucket.org",
                                        .token = "bb_api_token",
                                        .state = &state,
                                        .kind = ForgeKind::kBitbucket});
    EXPECT_TRUE(added) << forge_error_display(added.error());
    if (added) account_id = added->id;
    // Drops what the sign-in logged, so `targets` lists just the requests a test causes itself.
    fake.clear_log();
  }
  static http::ClientOptions options(const test::FakeForge& fake) {
    http::ClientOptions options;
    options.TEST_extra_ca_file = test::FakeForge::ca_file().string();
    // The real host names stay in use and only the connection is redirected, hence the extra CA
    // file for the fake's certificate.
    options.TEST_connect_to = {fake.connect_to("api.bitbucket.org"), fake.connect_to("bitbucket.org")};
    return options;
  }

  test::FakeForge fake;
  // Member order matters: `options(fake)` reads `fake`, and `table` is built from `state`, so the
  // three must be declared in this order.
  ForgeState state{options(fake)};
  CommandTable table = forge_commands(state);
  std::string account_id;

  std::string key(uint64_t number = 7, const std::string& project = "acme/web") const {
    return "bitbucket.org/" + project + "#" + std::to_string(number);
  }
  PrTarget target(uint64_t number = 7, const std::string& project = "acme/web") {
    auto resolved = resolve_pr_target(state, key(number, project));
    EXPECT_TRUE(resolved) << forge_error_display(resolved.error());
    return *resolved;
  }
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  // A failed command comes back as its error text in a JSON string, so one comparison serves both
  // outcomes.
  Json answer(const std::string& name, const Json& args) {
    auto result = call(name, args);
    if (!result) return result.error();
    return parse_json(answer_to_text(*result)).value();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

}  // namespace q7::forge
