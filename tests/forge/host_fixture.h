// A test account on the fake code host: GitLab on the fake's HTTP listener, or Gitea reached over TLS as
// gitea.test, connected through the token sign-in, with the `pr_` commands to call.
#pragma once

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/signin_internal.h"
#include "platform/http.h"
#include "support/fake_forge.h"

namespace q7::forge {

using test::FakeAnswer;
using test::FakeForge;

// A GitLab account on the fake's HTTP listener, or a Gitea account reached over TLS as gitea.test.
struct HostFixture {
  explicit HostFixture(ForgeKind kind, const std::string& token = "tok_abcdef") : kind(kind) {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    if (kind == ForgeKind::kGitlab) {
      fake.route("GET", "/api/v4/user", FakeAnswer{.body = R"({"username":"tanuki"})"});
      fake.route("GET", "/api/v4/personal_access_tokens/self", FakeAnswer{.body = R"({"scopes":["api"]})"});
    } else {
      fake.route("GET", "/api/v1/user", FakeAnswer{.body = R"({"login":"gitty"})"});
    }
    auto account = connect_token_account(
        {.config_dir = *app_config_dir(), .host = host(), .token = token, .state = &state, .kind = kind});
    EXPECT_TRUE(account) << forge_error_display(account.error());
    fake.clear_log();
  }
  static http::ClientOptions options(const FakeForge& fake) {
    http::ClientOptions options;
    options.TEST_extra_ca_file = FakeForge::ca_file().string();
    options.TEST_connect_to = {fake.connect_to("gitea.test")};
    return options;
  }
  std::string host() const { return kind == ForgeKind::kGitlab ? fake.http_host() : "gitea.test"; }

  ForgeKind kind;
  FakeForge fake;
  ForgeState state{options(fake)};
  CommandTable table = forge_commands(state);

  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  Json answer(const std::string& name, const Json& args) {
    auto result = call(name, args);
    if (!result) return result.error();
    return parse_json(answer_to_text(*result)).value();
  }
  std::string key(uint64_t number, const std::string& project = "acme/widgets") const {
    return host() + "/" + project + "#" + std::to_string(number);
  }
  Json list(Json extra) {
    Json args = {{"host", host()}, {"project", "acme/widgets"}, {"listState", "open"}};
    args.update(extra);
    auto page = call("pr_list", args);
    if (!page) return page.error();
    return parse_json(answer_to_text(*page)).value();
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

}  // namespace q7::forge
