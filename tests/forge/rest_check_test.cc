// Every GitHub REST request q7 makes in these scenarios, checked against the published descriptions of the
// public GitHub API and of GitHub Enterprise Server (tests/forge/node, installed by scripts/install-deps.sh).
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/history_internal.h"
#include "forge/host_diffs_internal.h"
#include "forge/signin_internal.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// Checks recorded REST requests by handing them to a Node script. The requests logged by the fake
// host become a JSON array of method, path and body, which is written to a temporary file, and the
// script's exit code decides the result. The first test does this through the helper below; the
// other two build the array themselves because their logs hold requests that must be left out.
// Each test first compares the number of requests with a fixed count, so one that was never made
// cannot pass unnoticed.
void expect_described(const FakeForge& fake, size_t count) {
  Json recorded = Json::array();
  for (const auto& request : fake.requests()) {
    ASSERT_TRUE(request.path.starts_with("/api/v3/")) << request.path;
    // An empty body is recorded as null, which keeps a request without a body apart from one that
    // sends an empty object. Parsing is told not to throw on text that is not JSON.
    Json body = request.body.empty() ? Json(nullptr) : Json::parse(request.body, nullptr, false);
    // "/api/v3" has 7 characters, so the cut keeps the slash after it: "/api/v3/user" becomes
    // "/user".
    recorded.push_back({{"method", request.method}, {"path", request.path.substr(7)}, {"body", body}});
  }
  ASSERT_EQ(recorded.size(), count);
  test::TempDir dir;
  test::write_text(dir / "requests.json", recorded.dump());
  ProcessSpec spec;
  spec.argv = {"node", std::string(Q7_SOURCE_DIR) + "/tests/forge/node/rest_check.mjs", (dir / "requests.json").string()};
  spec.cwd = std::string(Q7_SOURCE_DIR) + "/tests/forge/node";
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  // A script that could not be run is reported apart from one that ran and returned a non-zero
  // code, whose output is shown below.
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err << ran->out;
}

// The host road of the diff, file and history commands: a commit, the pull request's files, a file at a commit
// (a path with a folder and a space) and the pull request's commits.
TEST(GithubRestCheck, DiffFileAndCommitReadsAreDescribed) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  FakeForge fake;
  ForgeState state;
  // The sign-in needs this answer, so the route has to stand before the account is connected.
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  auto account = connect_token_account({.config_dir = *app_config_dir(), .host = fake.http_host(), .token = "tok_abcdef",
                                        .state = &state, .kind = ForgeKind::kGithub});
  ASSERT_TRUE(account) << forge_error_display(account.error());
  auto target = resolve_pr_target(state, fake.http_host() + "/acme/widgets#7");
  ASSERT_TRUE(target) << forge_error_display(target.error());
  // A full hash of 40 characters.
  std::string sha(40, 'a');
  // The answers are as small as the readers accept, since only the requests are checked.
  fake.route("GET", "/api/v3/repos/acme/widgets/commits/" + sha, FakeAnswer{.body = R"({"files":[]})"});
  fake.route("GET", "/api/v3/repos/acme/widgets/pulls/7/files", FakeAnswer{.body = "[]"});
  fake.route("GET", "/api/v3/repos/acme/widgets/pulls/7/commits", FakeAnswer{.body = "[]"});
  // The space in the path is encoded as %20 while the slash between folder and file stays. Any
  // other encoding would miss this route and fail the read.
  fake.route("GET", "/api/v3/repos/acme/widgets/contents/src/a%20b.txt", FakeAnswer{.body = "x"});
  // Drops the sign-in requests, so the count of 4 below is one request for each of the four loads.
  fake.clear_log();
  EXPECT_TRUE(load_commit_diff(state, *target, sha));
  EXPECT_TRUE(load_host_file_diff(state, *target, "a.txt"));
  EXPECT_TRUE(load_host_file_content(state, *target, sha, "src/a b.txt"));
  EXPECT_TRUE(load_pr_commits(state, *target));
  expect_described(fake, 4);
}

TEST(GithubRestCheck, RecordedRequestsAreDescribed) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  FakeForge fake;
  ForgeState state;
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  // Answers the server probe, whose request is checked along with the others.
  fake.route("GET", "/api/v3/meta", FakeAnswer{.body = R"({"installed_version":"3.19.0"})"});
  auto account = connect_token_account({.config_dir = *app_config_dir(), .host = fake.http_host(), .token = "tok_abcdef",
                                        .state = &state, .kind = ForgeKind::kGithub});
  ASSERT_TRUE(account) << forge_error_display(account.error());
  ASSERT_TRUE(pr_server_probe(state, {{"kind", "github"}, {"baseUrl", fake.http_url()}}));

  // A comment on a whole file, posted at once, is the one REST write of the comment road.
  test::FakeGithub github(fake);
  test::FakeGithubPull pull;
  // The head here equals the headSha sent with the comment.
  pull.node = {{"id", "PR_1"}, {"number", 7}, {"title", "T"}, {"repository", {{"nameWithOwner", "acme/widgets"}}},
               {"headRefOid", "abc1234"}, {"updatedAt", "2024-05-01T10:00:00Z"}};
  github.put("acme/widgets", 7, pull);
  fake.route("POST", "/api/v3/repos/acme/widgets/pulls/7/comments",
             FakeAnswer{.status = 201, .body = R"({"id":11,"node_id":"PRRC_11"})"});
  auto table = forge_commands(state);
  auto add = std::ranges::find(table, std::string("pr_comment_add"), &Command::name);
  ASSERT_NE(add, table.end());
  // The anchor has a file flag and no line, which makes this a comment on the whole file, and the
  // mode "single" posts it at once instead of adding it to a pending review.
  Json args = {{"key", fake.http_host() + "/acme/widgets#7"}, {"clientId", "client-file"}, {"body", "whole file"},
               {"mode", "single"}, {"anchor", {{"path", "src/a.cc"}, {"file", true}}}, {"headSha", "abc1234"}};
  auto posted = add->body(CallContext{}, args);
  ASSERT_TRUE(posted) << posted.error();

  Json recorded = Json::array();
  for (const auto& request : fake.requests()) {
    // GraphQL calls share the log but have no REST description, so they are skipped before the
    // prefix is checked.
    if (request.path == "/api/graphql") continue;
    ASSERT_TRUE(request.path.starts_with("/api/v3/")) << request.path;
    Json body = request.body.empty() ? Json(nullptr) : Json::parse(request.body, nullptr, false);
    recorded.push_back({{"method", request.method}, {"path", request.path.substr(7)}, {"body", body}});
  }
  // The log was not cleared in this test, so the requests of the sign-in and the probe are counted
  // together with the posted comment.
  ASSERT_EQ(recorded.size(), 3u);
  test::TempDir dir;
  test::write_text(dir / "requests.json", recorded.dump());
  ProcessSpec spec;
  spec.argv = {"node", std::string(Q7_SOURCE_DIR) + "/tests/forge/node/rest_check.mjs", (dir / "requests.json").string()};
  spec.cwd = std::string(Q7_SOURCE_DIR) + "/tests/forge/node";
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err << ran->out;
}

// The writes of the pull-request changes: the merge, the state change, the title and description, reviewers and assignees.
TEST(GithubRestCheck, ChangeWritesAreDescribed) {
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  FakeForge fake;
  ForgeState state;
  // Replaces the sleep of the forge code, so any wait between tries takes no time here.
  state.TEST_sleep = [](std::chrono::milliseconds) {};
  fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
  auto account = connect_token_account({.config_dir = *app_config_dir(), .host = fake.http_host(), .token = "tok_abcdef",
                                        .state = &state, .kind = ForgeKind::kGithub});
  ASSERT_TRUE(account) << forge_error_display(account.error());
  // Turns on pullsAllowMerge in the config folder before a command runs, as the merge below is
  // part of what is checked.
  test::write_text(*app_config_dir() / "settings.json", R"({"pullsAllowMerge":true})");
  test::FakeGithub github(fake);
  const std::string head(40, 'a');
  // Two pull requests are needed because the merge uses up number 7; the close, the edit and the
  // changes of people go to number 8.
  for (uint64_t number : {7, 8}) {
    test::FakeGithubPull pull;
    // Open, not a draft, mergeable and clean: the state in which nothing on the host's side speaks
    // against a merge.
    pull.node = {{"id", "PR_" + std::to_string(number)}, {"number", number}, {"title", "T"}, {"state", "OPEN"},
                 {"isDraft", false}, {"repository", {{"nameWithOwner", "acme/widgets"}}}, {"headRefOid", head},
                 {"baseRefOid", "b"}, {"headRefName", "f"}, {"baseRefName", "main"}, {"mergeable", "MERGEABLE"},
                 {"mergeStateStatus", "CLEAN"}, {"updatedAt", "2024-05-01T10:00:00Z"}};
    github.put("acme/widgets", number, pull);
  }
  github.set_repo("acme/widgets", {{"viewerPermission", "ADMIN"}});
  // Leaves only the requests of the commands below in the log.
  fake.clear_log();
  auto table = forge_commands(state);
  // Each command has to succeed, because one that was refused would leave its write out of the log
  // and only show up as a wrong count.
  auto run = [&](const char* name, const Json& args) {
    auto command = std::ranges::find(table, std::string(name), &Command::name);
    EXPECT_NE(command, table.end());
    auto answer = command->body(CallContext{}, args);
    EXPECT_TRUE(answer) << answer.error();
  };
  run("pr_merge", {{"key", fake.http_host() + "/acme/widgets#7"}, {"method", "squash"}, {"headSha", head},
                   {"title", "T"}, {"message", "M"}});
  run("pr_set_state", {{"key", fake.http_host() + "/acme/widgets#8"}, {"change", "close"}});
  run("pr_edit", {{"key", fake.http_host() + "/acme/widgets#8"}, {"edit", {{"title", "New"}, {"body", "Text"}}}});
  // The first call for a role only adds bob; the second adds carl and removes bob, which takes two
  // writes. That makes three writes per role.
  for (const char* role : {"reviewers", "assignees"}) {
    run("pr_people_set", {{"key", fake.http_host() + "/acme/widgets#8"}, {"role", role}, {"add", {"bob"}},
                          {"remove", Json::array()}});
    run("pr_people_set", {{"key", fake.http_host() + "/acme/widgets#8"}, {"role", role}, {"add", {"carl"}},
                          {"remove", {"bob"}}});
  }

  Json recorded = Json::array();
  for (const auto& request : fake.requests()) {
    // Reads are left out as well as GraphQL, so the count does not depend on how often a command
    // looks at the pull request before it writes.
    if (request.path == "/api/graphql" || request.method == "GET") continue;
    Json body = request.body.empty() ? Json(nullptr) : Json::parse(request.body, nullptr, false);
    recorded.push_back({{"method", request.method}, {"path", request.path.substr(7)}, {"body", body}});
  }
  // One write each for the merge, the close and the edit, and three for each of the two roles: 3 +
  // 2 * 3 = 9. The dump shows which one is missing or extra.
  ASSERT_EQ(recorded.size(), 9u) << recorded.dump();
  test::TempDir dir;
  test::write_text(dir / "requests.json", recorded.dump());
  ProcessSpec spec;
  spec.argv = {"node", std::string(Q7_SOURCE_DIR) + "/tests/forge/node/rest_check.mjs", (dir / "requests.json").string()};
  spec.cwd = std::string(Q7_SOURCE_DIR) + "/tests/forge/node";
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err << ran->out;
}

}  // namespace
}  // namespace q7::forge
