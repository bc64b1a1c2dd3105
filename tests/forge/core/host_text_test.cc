// Texts a code host sends back never carry the account's token: merge refusals with the token across the
// 300-character cut (GitHub and GitLab on plain HTTP, Gitea over TLS), GraphQL errors that quote it on every
// GitHub road, and a review outbox whose error an older version stored with the token in it. No piece of the
// token of 4 characters or more may reach an answer, a log line or a file under the test's home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_dirs.h"
#include "forge/core/outbox_internal.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {
// Named, since the test files of a program are compiled together.
namespace host_texts {

namespace fs = std::filesystem;
using test::FakeAnswer;

// The fixtures get this as the account's token, and leaks() looks for its 4-character pieces. A
// new value must hold no piece that ordinary words, paths or log lines contain, or a harmless text
// would be reported.
const std::string kToken = "Zq9xLmT4vB8nR2kW6yH1cJ5pD3fG7sA0eU8iO4tN";
// The fixtures serve this head and the calls send the same one, so the two agree.
const std::string kHead = "abcdef1234567890abcdef1234567890abcdef12";

// True when any 4-character piece of the token shows in `text` (every longer piece holds one).
bool leaks(std::string_view text) {
  // Slides a window of four over the 40 characters, 37 starts in all. Adding to `at` instead of
  // subtracting from the size keeps the unsigned sum from wrapping.
  for (size_t at = 0; at + 4 <= kToken.size(); ++at) {
    if (text.find(kToken.substr(at, 4)) != std::string_view::npos) return true;
  }
  return false;
}

// Walks the files under the sandbox with the overloads that report through `ec`, so a file that
// vanishes on the way is skipped instead of throwing. Files over 4 MiB are left out too.
void expect_home_clean() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(test::sandbox_dir(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->file_size(ec) > (4u << 20)) continue;
    std::string text = test::read_text(it->path());
    EXPECT_FALSE(leaks(text)) << it->path() << ": " << text;
  }
}

// Turns an answer or an error into text, so that the same search serves both.
std::string shown(const CommandResult& result) { return result ? answer_to_text(*result) : result.error(); }

// Merging counts as allowed just when this setting is the JSON value true. The tests call it after
// creating FreshStores.
void allow_merging() { test::write_text(*app_config_dir() / "settings.json", R"({"pullsAllowMerge":true})"); }

// 290 characters, then the token, then more words: the token lies across the 300-character cut.
std::string refusal_body() { return Json{{"message", std::string(290, 'x') + kToken + " was refused"}}.dump(); }

// Describes a pull request that can be merged at once: mergeable, clean and without a merge queue.
// The GraphQL test changes the state to get the opposite case.
Json merge_fields() {
  return {{"mergeable", "MERGEABLE"},
          {"mergeStateStatus", "CLEAN"},
          {"viewerCanEnableAutoMerge", true},
          {"isMergeQueueEnabled", false},
          {"mergeHead", "M"},
          {"mergeBody", "B"},
          {"squashHead", "S"},
          {"squashBody", nullptr}};
}

TEST(HostTexts, MergeRefusalsLoseTheTokenBeforeTheCut) {
  test::FreshStores stores;
  allow_merging();
  // Capturing starts before the first fixture and ends after the last one is gone, so log lines
  // from their start and end are searched too.
  testing::internal::CaptureStderr();
  std::vector<std::string> answers;
  {
    test::GithubPullsFixture hub(kHead, merge_fields(), kToken);
    hub.github.set_repo("acme/widgets", {{"viewerPermission", "WRITE"}});
    CommandTable table = forge_commands(hub.state);
    // Setting the same route again replaces its answer, so each status is tried against the same
    // pull request.
    for (int status : {405, 422}) {
      hub.fake.route("PUT", "/api/v3/repos/acme/widgets/pulls/7/merge",
                     FakeAnswer{.status = status, .body = refusal_body()});
      answers.push_back(
          shown(test::run_command(table, "pr_merge", {{"key", hub.key}, {"method", "merge"}, {"headSha", kHead}})));
    }
  }
  {
    HostFixture lab(ForgeKind::kGitlab, kToken);
    const std::string mr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
    auto merge_request = [&](const char* status) {
      Json body = {{"iid", 7},
                   {"references", {{"full", "acme/widgets!7"}}},
                   {"state", "opened"},
                   {"detailed_merge_status", status},
                   {"user", {{"can_merge", true}}},
                   {"diff_refs", {{"head_sha", kHead}}},
                   {"merge_when_pipeline_succeeds", false}};
      lab.fake.route("GET", mr, FakeAnswer{.body = body.dump()});
    };
    lab.fake.route(
        "GET", "/api/v4/projects/acme%2Fwidgets",
        FakeAnswer{.body = R"({"merge_method":"merge","squash_option":"default_off","merge_trains_enabled":false})"});
    // Both readiness values end in the same PUT: "mergeable" through pr_merge, and
    // "ci_still_running" through pr_auto_merge, which also needs `enable`.
    for (const char* readiness : {"mergeable", "ci_still_running"}) {
      merge_request(readiness);
      bool now = readiness == std::string_view("mergeable");
      for (int status : {405, 422}) {
        lab.fake.route("PUT", mr + "/merge", FakeAnswer{.status = status, .body = refusal_body()});
        Json args = {{"key", lab.key(7)}, {"method", "merge"}, {"headSha", kHead}};
        if (!now) args["enable"] = true;
        answers.push_back(shown(lab.call(now ? "pr_merge" : "pr_auto_merge", args)));
      }
    }
  }
  {
    HostFixture tea(ForgeKind::kGitea, kToken);
    const std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
    tea.fake.route("GET", pr, FakeAnswer{.body = R"({"state":"open","head":{"sha":")" + kHead + R"("}})"});
    tea.fake.route("GET", "/api/v1/repos/acme/widgets",
                   FakeAnswer{.body = R"({"allow_merge_commits":true,"permissions":{"push":true}})"});
    tea.fake.route("GET", "/api/v1/repos/acme/widgets/commits/" + kHead + "/status", FakeAnswer{.body = "{}"});
    for (int status : {405, 409, 422}) {
      tea.fake.route("POST", pr + "/merge", FakeAnswer{.status = status, .body = refusal_body()});
      answers.push_back(shown(tea.call("pr_merge", {{"key", tea.key(7)}, {"method", "merge"}, {"headSha", kHead}})));
    }
  }
  std::string log = testing::internal::GetCapturedStderr();
  // Two answers from GitHub, two times two from GitLab and three from Gitea make nine; the count
  // keeps a skipped call from passing unnoticed.
  ASSERT_EQ(answers.size(), 9u);
  for (const auto& answer : answers) {
    EXPECT_FALSE(leaks(answer)) << answer;
    // The token starts at character 290 of the message, so a cut at 300 made first would leave its
    // first ten characters, which a search for the whole token no longer finds. "[redacted]" is
    // itself ten long and just fits, which shows that the replacing came before the cut.
    EXPECT_NE(answer.find("[redacted]"), std::string::npos) << answer;
  }
  EXPECT_FALSE(leaks(log)) << log;
  expect_home_clean();
}

TEST(HostTexts, GraphqlErrorsLoseTheTokenAndAreCut) {
  test::FreshStores stores;
  allow_merging();
  testing::internal::CaptureStderr();
  std::vector<std::string> answers;
  {
    Json fields = merge_fields();
    // A blocked pull request with no auto-merge set yet is the case in which asking for auto-merge
    // makes sense.
    fields["mergeStateStatus"] = "BLOCKED";
    fields["autoMergeRequest"] = nullptr;
    test::GithubPullsFixture f(kHead, fields, kToken);
    f.github.set_repo("acme/widgets", {{"viewerPermission", "WRITE"}});
    CommandTable table = forge_commands(f.state);
    auto run = [&](std::string_view name, const Json& args) {
      answers.push_back(shown(test::run_command(table, name, args)));
    };
    // Builds a GraphQL error with the token ahead of 400 filler characters, so the token lies in
    // the part a cut would keep. A null type leaves the field out, which leads to the untyped
    // fallback.
    auto error = [&](const char* type, const std::string& words) {
      Json item = {{"message", words + " " + kToken + " " + std::string(400, 'y')}};
      if (type != nullptr) item["type"] = type;
      return FakeAnswer{.body = Json{{"data", nullptr}, {"errors", Json::array({item})}}.dump()};
    };
    for (const char* mutation : {"addComment", "addPullRequestReviewThread", "addPullRequestReview"}) {
      f.fake.graphql(mutation, error("FORBIDDEN", "scope denied for"));
    }
    f.fake.graphql("markFileAsViewed", error(nullptr, "bad"));
    f.fake.graphql("enablePullRequestAutoMerge", error(nullptr, "bad token"));
    run("pr_comment_add",
        {{"key", f.key}, {"clientId", "client-leak1"}, {"body", "a note"}, {"mode", "summary"}, {"headSha", kHead}});
    run("pr_review_submit", {{"key", f.key}, {"event", "comment"}, {"body", "my words"}});
    run("pr_viewed_set_many", {{"key", f.key}, {"files", Json::array({{{"path", "a.cc"}}})}, {"viewed", true}});
    run("pr_auto_merge", {{"key", f.key}, {"enable", true}, {"method", "squash"}, {"headSha", kHead}});
    // Asks for what the failed sends above left in the outbox, so it has to run after them.
    run("pr_outbox_list", {{"key", f.key}});
    // The repository query is made to fail last, so the commands above ran before its answer
    // changed. The message brings a "GraphQL: " prefix of its own, and the second round tries a
    // typed error.
    f.fake.graphql("repository", error(nullptr, "GraphQL: bad token"));
    run("pr_get", {{"key", f.key}});
    f.fake.graphql("repository", error("NOT_FOUND", "no"));
    run("pr_get", {{"key", f.key}});
  }
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(answers.size(), 7u);
  for (const auto& answer : answers) {
    EXPECT_FALSE(leaks(answer)) << answer;
    // The filler is 400 long and follows other words, so a message cut at 300 characters cannot
    // hold 300 of it in a row.
    EXPECT_EQ(answer.find(std::string(300, 'y')), std::string::npos) << "a host's message is cut: " << answer;
  }
  EXPECT_FALSE(leaks(log)) << log;
  expect_home_clean();
}

TEST(HostTexts, AnOutboxErrorStoredWithTheTokenIsCleanedWhenRead) {
  test::FreshStores stores;
  test::GithubPullsFixture f(kHead, Json::object(), kToken);
  fs::path drafts = *app_data_dir() / "pr-review";
  OutboxEntry entry{.clientId = "client-old1",
                    .body = "a note",
                    .mode = CommentMode::kSummary,
                    .headSha = kHead,
                    .createdAt = 1,
                    .updatedAt = 1,
                    .state = OutboxState::kFailed,
                    .attempts = 1,
                    .error = "scope:denied for " + kToken};
  // Stores the entry directly, past the cleaning that a failed send goes through. The check of the
  // file after it proves that the token really is on disk; without that the rest would show
  // nothing.
  ASSERT_TRUE(put_outbox_entry(drafts, f.account, f.key, entry));
  ASSERT_TRUE(leaks(test::read_text(*outbox_file_path(drafts, f.account, f.key))));
  CommandTable table = forge_commands(f.state);
  std::string listed = shown(test::run_command(table, "pr_outbox_list", {{"key", f.key}}));
  // Just the token is replaced: the "scope:" in front and the host's words stay readable.
  EXPECT_NE(listed.find("scope:denied for [redacted]"), std::string::npos) << listed;
  EXPECT_FALSE(leaks(listed)) << listed;
  // Cleaning the listed answer is not enough: the outbox file lies under the same home, so reading
  // the entry must also have rewritten what was stored.
  expect_home_clean();
}

}  // namespace host_texts
}  // namespace
}  // namespace q7::forge
