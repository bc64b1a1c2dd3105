// The account commands beside token sign-in, on the fake code host's GitHub road with stub `gh` programs:
// connecting with the token `gh` holds (kept in memory, never stored), checking a stored account, and the
// sign-in health report.
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "core/tool_path.h"
#include "forge/core/account_commands_internal.h"
#include "forge/github_fixture.h"
#include "secrets/secret_store.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// `gh` in a folder of its own, put first on the tools' PATH while the answer lives.
TEST_ToolSearchPathOverride stub_gh(const test::TempDir& dir, const std::string& script) {
  test::write_text(dir / "gh", "#!/bin/sh\n" + script);
  std::filesystem::permissions(dir / "gh", std::filesystem::perms::owner_all);
  return TEST_ToolSearchPathOverride(dir.path().string() + ":" + std::getenv("PATH"));
}

Json answer(ForgeState& state, const std::string& name, const Json& args) {
  return test::command_json(forge_commands(state), name, args);
}

TEST(AccountCommands, GhTokenConnectsWithoutStoringIt) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  test::TempDir dir;
  test::FreshStores stores;
  auto tools = stub_gh(dir, "echo run >> " + (dir / "runs").string() + "\necho ' gho_fromgh '\n");
  FakeForge fake;
  ForgeState state;
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  Json account = answer(state, "pr_account_use_gh_cli", {{"host", fake.http_host()}});
  ASSERT_TRUE(account.is_object()) << account.dump();
  EXPECT_EQ(account["authMethod"], "ghCli");
  EXPECT_EQ(account["login"], "octo");
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer gho_fromgh");
  std::string id = account["id"];
  auto stored = secret_store_get(*app_config_dir(), credential_key(id));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored) << "no secret stored";

  Json report = answer(state, "pr_auth_diagnostics", Json::object());
  EXPECT_EQ(report["ghPath"], (dir / "gh").string());
  ASSERT_EQ(report["accounts"].size(), 1u);
  EXPECT_EQ(report["accounts"][0]["tokenOk"], true);
  EXPECT_EQ(report["accounts"][0]["tokenError"], nullptr);
  EXPECT_EQ(test::read_text(dir / "runs"), "run\n") << "the token held in memory serves the check";
}

TEST(AccountCommands, GhMissingOrNotSignedIn) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  ForgeState state;
  {
    TEST_ToolSearchPathOverride no_tools("/nonexistent");
    EXPECT_EQ(answer(state, "pr_account_use_gh_cli", {{"host", "github.com"}}),
              "auth:GitHub CLI (gh) is not installed");
  }
  test::TempDir dir;
  auto tools = stub_gh(dir, "exit 1\n");
  EXPECT_EQ(answer(state, "pr_account_use_gh_cli", {{"host", "github.com"}}), "auth:gh not logged in to github.com");
}

TEST(AccountCommands, CheckRecordsTheOutcomeInTheAccount) {
  FakeForge fake;
  ForgeState state;
  std::string id = test::connect_fake_github(fake, state);
  EXPECT_EQ(answer(state, "pr_account_check", {{"accountId", "gh-00000000"}}), "notfound:no such account");
  fake.route("GET", "/api/v3/user", FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
  EXPECT_EQ(answer(state, "pr_account_check", {{"accountId", id}})["health"], "reauth");
  EXPECT_EQ(find_forge_account(*app_config_dir(), id)->health, AccountHealth::kReauth);
  fake.route("GET", "/api/v3/user", FakeAnswer{.status = 500});
  EXPECT_EQ(answer(state, "pr_account_check", {{"accountId", id}})["health"], "unknown");
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo2"})"});
  Json checked = answer(state, "pr_account_check", {{"accountId", id}});
  EXPECT_EQ(checked["health"], "ok");
  EXPECT_EQ(checked["login"], "octo2");
}

TEST(AccountCommands, DiagnosticsWithoutGhAndAMissingToken) {
  test::FreshStores stores;
  TEST_ToolSearchPathOverride no_tools("/nonexistent");
  FakeForge fake;
  ForgeState state;
  std::string id = test::connect_fake_github(fake, state);
  ASSERT_TRUE(secret_store_put(*app_config_dir(), credential_key(id), std::nullopt));
  fake.clear_log();
  Json report = answer(state, "pr_auth_diagnostics", Json::object());
  EXPECT_EQ(report["ghPath"], nullptr);
  ASSERT_EQ(report["accounts"].size(), 1u);
  const Json& entry = report["accounts"][0];
  EXPECT_EQ(entry["kind"], "github");
  EXPECT_EQ(entry["authMethod"], "pat");
  EXPECT_EQ(entry["health"], "ok");
  EXPECT_EQ(entry["tokenOk"], false);
  EXPECT_TRUE(entry["tokenError"].get<std::string>().starts_with("Sign-in rejected: ")) << entry.dump();
  EXPECT_TRUE(fake.requests().empty()) << "no request to the host";
}

// Without a device client id no host offers the flow and a start sends nothing (the build's ids are set aside,
// so the case holds in a build that sets them too).
TEST(DeviceSignIn, OffWithoutAClientId) {
  FakeForge fake;
  ForgeState state;
  state.TEST_sign_in.github_client_id = "";
  state.TEST_sign_in.gitlab_client_id = "";
  EXPECT_EQ(answer(state, "pr_device_hosts", Json::object()), Json::array());
  EXPECT_EQ(answer(state, "pr_account_device_start", {{"kind", "github"}, {"host", fake.http_host()}}),
            "bad:device sign-in is not configured for " + fake.http_host());
  EXPECT_EQ(answer(state, "pr_account_device_start", {{"kind", "forgejo"}, {"host", "x.test"}}),
            "bad:unknown code host kind forgejo");
  EXPECT_TRUE(fake.requests().empty());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state.running_sign_ins.mutex);
    state.running_sign_ins.value["oauth:gitea.test"] = flag;
  }
  EXPECT_EQ(answer(state, "pr_account_device_cancel", {{"flowId", "flow-00000000"}}), nullptr);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(answer(state, "pr_account_oauth_cancel", {{"host", "gitea.test"}}), nullptr);
  EXPECT_TRUE(flag->load());
  std::lock_guard lock(state.running_sign_ins.mutex);
  EXPECT_TRUE(state.running_sign_ins.value.empty());
}

}  // namespace
}  // namespace q7::forge
