/*
 * Sets up what a pull-request test on the GitHub road starts from. The fixture's constructor first
 * connects an account through the fake host, then puts two pull requests into the GitHub model and
 * forms a key from the host's address. The node builders return plain JSON, which a caller can
 * patch before it goes into the model. The command helpers find a command by name and flatten its
 * result, so that a test compares successes and errors in the same way.
 */
#include "forge/github_fixture.h"

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/signin_internal.h"

namespace q7::test {

// The environment variable stays set for the rest of the process. A failed connection records a
// test failure and gives an empty id, so the calling test runs on.
std::string connect_fake_github(FakeForge& fake, forge::ForgeState& state, const std::string& token) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  auto account = forge::connect_token_account({.config_dir = *app_config_dir(),
                                               .host = fake.http_host(),
                                               .token = token,
                                               .state = &state,
                                               .kind = forge::ForgeKind::kGithub});
  EXPECT_TRUE(account) << forge::forge_error_display(account.error());
  return account ? account->id : "";
}

Json github_merge_fields() {
  return {{"mergeable", "MERGEABLE"},
          {"mergeStateStatus", "CLEAN"},
          {"viewerCanEnableAutoMerge", true},
          {"isMergeQueueEnabled", false},
          {"mergeHead", "Merge pull request #7"},
          {"mergeBody", "Fix"},
          {"squashHead", "Fix (#7)"},
          {"squashBody", nullptr}};
}

Json github_pull_node(uint64_t number, std::string_view head, std::string_view base) {
  return {{"id", "PR_" + std::to_string(number)},
          {"number", number},
          {"title", "Fix"},
          {"url", "u"},
          {"isDraft", false},
          {"state", "OPEN"},
          {"updatedAt", "2024-05-01T10:00:00Z"},
          {"createdAt", "c"},
          {"headRefName", "feature"},
          {"baseRefName", "main"},
          {"headRefOid", head},
          {"baseRefOid", base},
          {"author", {{"login", "ann"}}},
          {"repository", {{"nameWithOwner", "acme/widgets"}}},
          {"headRepository", {{"nameWithOwner", "acme/widgets"}}},
          {"isCrossRepository", false},
          {"body", ""}};
}

CommandResult run_command(const CommandTable& table, std::string_view name, const Json& args) {
  for (const auto& command : table) {
    if (command.name == name) return command.body(CallContext{}, args);
  }
  return std::unexpected("no command " + std::string(name));
}

// An error and an answer that is itself a string look alike here; a test that must tell them apart
// uses run_command.
Json command_json(const CommandTable& table, std::string_view name, const Json& args) {
  auto result = run_command(table, name, args);
  if (!result) return Json(result.error());
  return Json::parse(answer_to_text(*result));
}

GithubPullsFixture::GithubPullsFixture(std::string_view head, const Json& node_extra, const std::string& token) {
  account = connect_fake_github(fake, state, token);
  for (uint64_t number : {7, 8}) {
    FakeGithubPull pull;
    pull.node = github_pull_node(number, head);
    // The update replaces whole top-level members: an extra "author" drops the default login
    // instead of merging with it.
    pull.node.update(node_extra);
    pull.head_sha = std::string(head);
    github.put("acme/widgets", number, pull);
  }
  key = fake.http_host() + "/acme/widgets#7";
}

}  // namespace q7::test
