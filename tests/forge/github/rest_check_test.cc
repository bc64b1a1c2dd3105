// Every GitHub REST request q7 makes in these scenarios, checked against the published descriptions of the
// public GitHub API and of GitHub Enterprise Server (tests/forge/node, installed by scripts/install-deps.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/app_dirs.h"
#include "forge/clones/pr_create_internal.h"
#include "forge/core/error_bodies.h"
#include "forge/core/signin_internal.h"
#include "forge/github_fixture.h"
#include "forge/pulls/history_internal.h"
#include "forge/pulls/host_diffs_internal.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;

// The recorded REST requests, GraphQL left out, reads too unless `with_reads`.
Json recorded_rest(const FakeForge& fake, bool with_reads = true) {
  // Turns the fake's log into the list the node script reads: method, path and body of each
  // request, in the order they were sent.
  Json recorded = Json::array();
  for (const auto& request : fake.requests()) {
    if (request.path == "/api/graphql" || (!with_reads && request.method == "GET")) continue;
    EXPECT_TRUE(request.path.starts_with("/api/v3/")) << request.path;
    // An empty body becomes JSON null. Parsing is told not to throw, so a body that is not JSON
    // gives a discarded value instead of ending the test with an exception.
    Json body = request.body.empty() ? Json(nullptr) : Json::parse(request.body, nullptr, false);
    // `/api/v3` is 7 characters long, so cutting them keeps the slash:
    // `/api/v3/repos/acme/widgets` becomes `/repos/acme/widgets`.
    recorded.push_back({{"method", request.method}, {"path", request.path.substr(7)}, {"body", body}});
  }
  return recorded;
}

// The count is checked before the script runs, because an empty or short record would otherwise
// pass with nothing wrong in it. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void expect_described(const Json& recorded, size_t count) {
  ASSERT_EQ(recorded.size(), count) << recorded.dump();
  test::TempDir dir;
  test::write_text(dir / "requests.json", recorded.dump());
  ProcessSpec spec;
  spec.argv = {"node", std::string(Q7_SOURCE_DIR) + "/tests/forge/node/rest_check.mjs",
               (dir / "requests.json").string()};
  spec.cwd = std::string(Q7_SOURCE_DIR) + "/tests/forge/node";
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  // Exit code 0 means every request was accepted. What the script printed goes into the failure
  // message, since the code alone does not say which request was refused.
  EXPECT_EQ(ran->exit_code, 0) << ran->err << ran->out;
}

// The GitHub error answers whose reasons q7 shows (error_bodies.h) are answers GitHub's description allows; a
// body that is not (a validation error without its documentation link) is refused, so the check can fail.
TEST(GithubRestCheck, ErrorAnswersAreDescribed) {
  // Returns the exit code of the script, or -1 if it could not be run. It uses EXPECT and not
  // ASSERT because a function that returns a value cannot contain an ASSERT.
  auto check = [](const Json& answers) {
    test::TempDir dir;
    test::write_text(dir / "answers.json", answers.dump());
    ProcessSpec spec;
    spec.argv = {"node", std::string(Q7_SOURCE_DIR) + "/tests/forge/node/error_check.mjs",
                 (dir / "answers.json").string()};
    spec.cwd = std::string(Q7_SOURCE_DIR) + "/tests/forge/node";
    spec.timeout = std::chrono::seconds(60);
    auto ran = run_process(spec);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? ran->exit_code : -1;
  };
  Json answers = Json::array();
  for (const auto& body : test::documented_error_bodies()) {
    // Bodies without a schema are left out, as there is no description to hold them against.
    if (body.schema != nullptr) answers.push_back({{"schema", body.schema}, {"body", Json::parse(body.body)}});
  }
  // Guards against a list that became empty or shorter, for which the check below would prove less
  // than it seems to.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(check(answers), 0);
  // Exactly 1 is expected, not just any failure: the -1 of a script that did not run must not
  // count as a refusal.
  EXPECT_EQ(check(Json::array({{{"schema", "validation-error"},
                                {"body", {{"message", "Validation Failed"}, {"errors", {{{"field", "x"}}}}}}}})),
            1);
}

// The host road of the diff, file and history commands: a commit, the pull request's files, a file at a commit
// (a path with a folder and a space) and the pull request's commits.
TEST(GithubRestCheck, DiffFileAndCommitReadsAreDescribed) {
  FakeForge fake;
  ForgeState state;
  ASSERT_FALSE(test::connect_fake_github(fake, state).empty());
  auto target = resolve_pr_target(state, fake.http_host() + "/acme/widgets#7");
  ASSERT_TRUE(target) << forge_error_display(target.error());
  // 40 characters, the length of a full commit id. The same value is in the routes below and in
  // the calls, so they have to agree.
  std::string sha(40, 'a');
  fake.route("GET", "/api/v3/repos/acme/widgets/commits/" + sha, FakeAnswer{.body = R"({"files":[]})"});
  fake.route("GET", "/api/v3/repos/acme/widgets/pulls/7/files", FakeAnswer{.body = "[]"});
  fake.route("GET", "/api/v3/repos/acme/widgets/pulls/7/commits", FakeAnswer{.body = "[]"});
  // The route has the space as `%20`, while the call below passes `src/a b.txt`. The read succeeds
  // only if the path is encoded on the way and its slash is left as it is.
  fake.route("GET", "/api/v3/repos/acme/widgets/contents/src/a%20b.txt",
             FakeAnswer{.body = "x", .content_type = "application/vnd.github.raw"});
  // Connecting has already sent requests. They are dropped here, so the four that are counted are
  // those of the four loads below.
  fake.clear_log();
  EXPECT_TRUE(load_commit_diff(state, *target, sha));
  EXPECT_TRUE(load_host_file_diff(state, *target, "a.txt"));
  EXPECT_TRUE(load_host_file_content(state, *target, sha, "src/a b.txt"));
  EXPECT_TRUE(load_pr_commits(state, *target));
  expect_described(recorded_rest(fake), 4);
}

// Unlike the other scenarios, this one does not clear the log after connecting, so the requests of
// the sign-in and the server probe are checked together with the comment.
TEST(GithubRestCheck, RecordedRequestsAreDescribed) {
  FakeForge fake;
  ForgeState state;
  // Set before connecting, so that the server version is there to be read from the first request
  // on.
  fake.route("GET", "/api/v3/meta", FakeAnswer{.body = R"({"installed_version":"3.19.0"})"});
  ASSERT_FALSE(test::connect_fake_github(fake, state).empty());
  ASSERT_TRUE(pr_server_probe(state, {{"kind", "github"}, {"baseUrl", fake.http_url()}}));

  // A comment on a whole file, posted at once, is the one REST write of the comment road.
  test::FakeGithub github(fake);
  // The head here equals the `headSha` of the comment, and the file list holds the path of its
  // anchor, so the comment is about a file and a head the pull request really has.
  test::FakeGithubPull pull;
  pull.node = {{"id", "PR_1"},
               {"number", 7},
               {"title", "T"},
               {"repository", {{"nameWithOwner", "acme/widgets"}}},
               {"headRefOid", "abc1234"},
               {"updatedAt", "2024-05-01T10:00:00Z"}};
  pull.files = {{{"path", "src/a.cc"}, {"changeType", "MODIFIED"}}};
  github.put("acme/widgets", 7, pull);
  fake.route("POST", "/api/v3/repos/acme/widgets/pulls/7/comments",
             FakeAnswer{.status = 201, .body = R"({"id":11,"node_id":"PRRC_11"})"});
  auto table = forge_commands(state);
  auto add = std::ranges::find(table, std::string("pr_comment_add"), &Command::name);
  // Must stop the test, because the iterator is dereferenced below.
  ASSERT_NE(add, table.end());
  Json args = {{"key", fake.http_host() + "/acme/widgets#7"},
               {"clientId", "client-file"},
               {"body", "whole file"},
               {"mode", "single"},
               {"anchor", {{"path", "src/a.cc"}, {"file", true}}},
               {"headSha", "abc1234"}};
  auto posted = add->body(CallContext{}, args);
  ASSERT_TRUE(posted) << posted.error();

  // Three requests in all, with the POST of the comment as the only write among them. GraphQL
  // requests are not counted.
  expect_described(recorded_rest(fake), 3);
}

// The writes of the pull-request changes: the merge, the state change, the title and description, reviewers and
// assignees.
TEST(GithubRestCheck, ChangeWritesAreDescribed) {
  FakeForge fake;
  ForgeState state;
  // Waits between attempts return at once, so the test does not take real time for them.
  state.TEST_sleep = [](std::chrono::milliseconds) {};
  ASSERT_FALSE(test::connect_fake_github(fake, state).empty());
  // Turns merging on in the settings before `pr_merge` is run below.
  test::write_text(*app_config_dir() / "settings.json", R"({"pullsAllowMerge":true})");
  test::FakeGithub github(fake);
  const std::string head(40, 'a');
  // Two pull requests, because the merge ends the life of number 7 as an open one. Number 8 takes
  // all the other changes.
  for (uint64_t number : {7, 8}) {
    test::FakeGithubPull pull;
    pull.node = {{"id", "PR_" + std::to_string(number)},
                 {"number", number},
                 {"title", "T"},
                 {"state", "OPEN"},
                 {"isDraft", false},
                 {"repository", {{"nameWithOwner", "acme/widgets"}}},
                 {"headRefOid", head},
                 {"baseRefOid", "b"},
                 {"headRefName", "f"},
                 {"baseRefName", "main"},
                 {"mergeable", "MERGEABLE"},
                 {"mergeStateStatus", "CLEAN"},
                 {"updatedAt", "2024-05-01T10:00:00Z"}};
    github.put("acme/widgets", number, pull);
  }
  // The viewer's permission is set on the repository, not on the pull requests, so one call covers
  // both.
  github.set_repo("acme/widgets", {{"viewerPermission", "ADMIN"}});
  fake.clear_log();
  auto table = forge_commands(state);
  // Looks a command up by name and runs it directly. It takes no answer back: what counts here is
  // the requests that the command leaves in the log.
  auto run = [&](const char* name, const Json& args) {
    auto command = std::ranges::find(table, std::string(name), &Command::name);
    EXPECT_NE(command, table.end());
    auto answer = command->body(CallContext{}, args);
    EXPECT_TRUE(answer) << answer.error();
  };
  run("pr_merge", {{"key", fake.http_host() + "/acme/widgets#7"},
                   {"method", "squash"},
                   {"headSha", head},
                   {"title", "T"},
                   {"message", "M"}});
  run("pr_set_state", {{"key", fake.http_host() + "/acme/widgets#8"}, {"change", "close"}});
  run("pr_edit", {{"key", fake.http_host() + "/acme/widgets#8"}, {"edit", {{"title", "New"}, {"body", "Text"}}}});
  // Each role gets two calls and three writes: adding bob is one, and adding carl while removing
  // bob is two. An empty `remove` sends nothing.
  for (const char* role : {"reviewers", "assignees"}) {
    run("pr_people_set",
        {{"key", fake.http_host() + "/acme/widgets#8"}, {"role", role}, {"add", {"bob"}}, {"remove", Json::array()}});
    run("pr_people_set",
        {{"key", fake.http_host() + "/acme/widgets#8"}, {"role", role}, {"add", {"carl"}}, {"remove", {"bob"}}});
  }
  run("pr_rerequest_review", {{"key", fake.http_host() + "/acme/widgets#8"}, {"login", "carl"}});

  // Reads are left out. The ten writes are the merge, the state change, the edit, three for each
  // of the two roles, and the repeated review request.
  expect_described(recorded_rest(fake, false), 10);
}

// Opening a pull request with reviewers and labels, and the lookup after an answer that was lost.
TEST(GithubRestCheck, CreationRequestsAreDescribed) {
  FakeForge fake;
  ForgeState state;
  std::string id = test::connect_fake_github(fake, state);
  fake.route("POST", "/api/v3/repos/acme/widgets/pulls",
             FakeAnswer{.status = 201, .body = R"({"number":12,"html_url":"u"})"});
  fake.route("POST", "/api/v3/repos/acme/widgets/pulls/12/requested_reviewers",
             FakeAnswer{.status = 201, .body = "{}"});
  fake.route("PUT", "/api/v3/repos/acme/widgets/issues/12/labels", FakeAnswer{.body = "[]"});
  test::FakeGithub github(fake);
  test::FakeGithubPull made;
  made.node = test::github_pull_node(12, "abc1234");
  made.node["labels"] = {{"nodes", {{{"name", "bug"}}}}};
  github.put("acme/widgets", 12, made);
  // This is what the lookup finds after the lost answer: an open pull request whose head is
  // `topic`, the branch that is being sent.
  fake.route("GET", "/api/v3/repos/acme/widgets/pulls",
             FakeAnswer{.body = R"([{"number":12,"head":{"ref":"topic"}}])"});
  // Head and base are the same project and the branch is already pushed, so nothing but the
  // creation itself is left to do.
  CreateInfo info{.repo = "app",
                  .branch = "topic",
                  .headRemote = "origin",
                  .headBranch = "topic",
                  .pushed = true,
                  .baseLink = RepoLink{.remote = "origin",
                                       .host = fake.http_host(),
                                       .kind = ForgeKind::kGithub,
                                       .accountId = id,
                                       .project = "acme/widgets"},
                  .headProject = "acme/widgets",
                  .bases = {"main"},
                  .base = "main"};
  auto accounts = load_forge_accounts(*app_config_dir());
  // Cleared after the setup, so the count below covers just the two creations.
  fake.clear_log();
  auto created = create_pull_request(
      state, *app_config_dir(), accounts, info,
      {.title = "T", .body = "B", .base = "main", .draft = true, .reviewers = {"carl"}, .labels = {"bug"}});
  ASSERT_TRUE(created) << forge_error_display(created.error());
  // The reviewers and labels are sent after the pull request exists, so a failure there would show
  // up as a warning and not as a failed creation.
  EXPECT_TRUE(created->warnings.empty());
  // Replaces the route set above: the connection is now dropped without an answer, so the caller
  // cannot know whether the pull request was made.
  fake.route("POST", "/api/v3/repos/acme/widgets/pulls", FakeAnswer{.drop = true});
  created = create_pull_request(state, *app_config_dir(), accounts, info, {.title = "T", .base = "main"});
  ASSERT_TRUE(created) << forge_error_display(created.error());
  // The second creation succeeds through the lookup and says so, rather than reporting the lost
  // answer as an error.
  EXPECT_TRUE(created->recovered);
  // Five requests: the first creation sends the pull request, the reviewers and the labels; the
  // second, which has neither reviewers nor labels, sends the dropped POST and the lookup.
  expect_described(recorded_rest(fake), 5);
}

}  // namespace
}  // namespace q7::forge
