// An Azure DevOps account on the fake code host: the Services host (dev.azure.com) and a Server (ado.test),
// both reached over TLS, with the `pr_` commands to call and a connected account of organization "myorg".
#pragma once

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/azure/azure_internal.h"
#include "platform/http.h"
#include "support/fake_forge.h"

namespace q7::forge {

using test::FakeAnswer;
using test::FakeForge;
using test::FakeRequest;

/// The repository address path of the fixture's pull requests ("myorg/proj/repo").
inline const std::string kAzureRepoPath = "/myorg/proj/_apis/git/repositories/repo";

inline std::string azure_connection_data(const std::string& id = "6b1c2d3e-0000-4000-8000-00000000000a") {
  return R"({"authenticatedUser":{"id":")" + id +
         R"(","providerDisplayName":"Ada Lovelace","properties":{"Account":{"$type":"System.String","$value":"ada@example.com"}}}})";
}

struct AzureFixture {
  // `connect`: add the Services account of organization "MyOrg" through the token sign-in.
  explicit AzureFixture(bool connect = true) {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    if (!connect) return;
    fake.route("GET", "/myorg/_apis/connectionData", FakeAnswer{.body = azure_connection_data()});
    auto added =
        call("pr_account_add_token", {{"kind", "azure"}, {"host", ""}, {"org", "MyOrg"}, {"token", "tok_abcdef"}});
    EXPECT_TRUE(added) << added.error();
    if (added) account = parse_json(answer_to_text(*added)).value();
    fake.clear_log();
  }
  static http::ClientOptions options(const FakeForge& fake) {
    http::ClientOptions options;
    options.TEST_extra_ca_file = FakeForge::ca_file().string();
    options.TEST_connect_to = {fake.connect_to("dev.azure.com"), fake.connect_to("ado.test")};
    return options;
  }

  FakeForge fake;
  ForgeState state{options(fake)};
  CommandTable table = forge_commands(state);
  Json account;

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
  static std::string key(uint64_t number, const std::string& project = "myorg/proj/repo") {
    return "dev.azure.com/" + project + "#" + std::to_string(number);
  }
  PrTarget target(uint64_t number = 7) {
    auto resolved = resolve_pr_target(state, key(number));
    EXPECT_TRUE(resolved) << (resolved ? "" : forge_error_display(resolved.error()));
    return *resolved;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

}  // namespace q7::forge
