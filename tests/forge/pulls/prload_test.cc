// Loading one pull request against the fake code host: on the GitHub road (its GitHub model) the detail with its
// lean retries, the change check of `pr_get`, the file list and the conversations, and the readers behind them; the
// GitLab detail and the GitLab and Gitea file lists.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"
#include "forge/github/github_internal.h"
#include "forge/github_fixture.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/host_fixture.h"
#include "forge/pulls/pr_history.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;
using test::FakeGithub;
using test::FakeGithubPull;

// Checks the way from a host's JSON to the answers of the pull request commands on two levels.
// Readers are called directly with hand-built objects, which a test patches field by field;
// commands run through a fixture whose fake host logs the requests, so that the number and order
// of reads are compared as well as the values. A route set later replaces the earlier one for its
// path, which lets one test walk through several host answers. The detail cache lasts as long as
// the fixture, so within a test the order of calls matters, and the log is cleared where a new
// count begins.
Json detail_node(uint64_t number = 7) {
  return {{"id", "PR_node"},
          {"number", number},
          {"title", "Fix"},
          {"url", "u"},
          {"isDraft", false},
          {"state", "OPEN"},
          {"updatedAt", "2024-05-01T10:00:00Z"},
          {"createdAt", "c"},
          {"reviewDecision", nullptr},
          {"headRefName", "feature"},
          {"baseRefName", "main"},
          {"headRefOid", "a1a1a1a"},
          {"totalCommentsCount", 5},
          {"author", {{"login", "octo"}}},
          {"repository", {{"nameWithOwner", "acme/widgets"}}},
          {"comments", {{"totalCount", 2}}},
          {"body", "text"},
          {"baseRefOid", "b1b1b1b"},
          {"locked", false},
          {"mergeable", "MERGEABLE"},
          {"mergeStateStatus", "BEHIND"},
          {"isCrossRepository", false},
          {"viewerDidAuthor", true},
          {"viewerCanUpdate", true},
          {"autoMergeRequest", {{"enabledAt", "t"}, {"enabledBy", {{"login", "octo"}}}, {"mergeMethod", "SQUASH"}}},
          {"mergeQueueEntry", {{"state", "QUEUED"}}},
          {"headRepository", {{"nameWithOwner", "acme/widgets"}}},
          {"reviewRequests",
           {{"nodes",
             Json::array({{{"requestedReviewer", {{"login", "ann"}}}}, {{"requestedReviewer", {{"slug", "core"}}}}})}}},
          {"latestReviews",
           {{"nodes", Json::array({{{"author", {{"login", "ann"}}}, {"state", "APPROVED"}},
                                   {{"author", nullptr}, {"state", "COMMENTED"}},
                                   {{"state", "CHANGES_REQUESTED"}}})}}},
          {"assignees", {{"nodes", Json::array({{{"login", "bo"}, {"avatarUrl", "a"}}})}}},
          {"labels", {{"nodes", Json::array({{{"name", "docs"}}, {{"name", "bug"}, {"color", "f00"}}})}}}};
}

// A GitHub Enterprise account on the fake's HTTP listener, with the GitHub model on the same fake.
struct Fixture {
  // Connecting the account may leave requests in the log; clearing it lets the tests count from
  // zero.
  Fixture() {
    test::connect_fake_github(fake, state);
    fake.clear_log();
  }
  // The order of these members matters: `github` is built on `fake` and `table` on `state`, and
  // C++ constructs members in the order of declaration and destroys them in reverse.
  FakeForge fake;
  FakeGithub github{fake};
  ForgeState state;
  CommandTable table = forge_commands(state);

  // Runs the command's body directly, without a harness process. A name that is not in the table
  // comes back as an error result, so a misspelt command fails its test with a message.
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  std::string key(uint64_t number = 7) { return fake.http_host() + "/acme/widgets#" + std::to_string(number); }
  // Takes the result's value unchecked, so a call that may fail has to be asserted before it is
  // passed here.
  Json answer(const CommandResult& result) { return Json::parse(answer_to_text(*result)); }
  // An empty node is filled with the standard detail under the given number, so `put({}, 8)`
  // serves a complete pull request 8. A test that sets its own node keeps it as it is, number
  // included.
  void put(FakeGithubPull pull, uint64_t number = 7) {
    if (pull.node.empty()) pull.node = detail_node(number);
    github.put("acme/widgets", number, std::move(pull));
  }
};

TEST(GithubDetail, ReaderTable) {
  auto pull =
      github_read_pull_request(Json{{"repository", {{"pullRequest", detail_node()}}}}, "h/acme/widgets#7", "h", "gh-1");
  ASSERT_TRUE(pull) << pull.error().message;
  const PrDetail& d = pull->detail;
  EXPECT_EQ(pull->node_id, "PR_node");
  // The three latest reviews come first: ann, a null author read as ghost, and a missing author
  // read as an empty login. Of the two requests, ann's is dropped because she is listed already,
  // and the team `core` follows as `@core`, which makes four.
  ASSERT_EQ(d.reviewers.size(), 4u);
  EXPECT_EQ(d.reviewers[0].user.login, "ann");
  EXPECT_EQ(d.reviewers[0].state, "approved") << "reviewed and requested again: listed once, with the review";
  EXPECT_EQ(d.reviewers[1].user.login, "ghost");
  EXPECT_EQ(d.reviewers[1].state, "commented");
  EXPECT_EQ(d.reviewers[2].user.login, "");
  EXPECT_EQ(d.reviewers[2].state, "changesRequested");
  EXPECT_EQ(d.reviewers[3].user, (Person{"@core", std::nullopt}));
  EXPECT_EQ(d.reviewers[3].state, "pending");
  // The node says MERGEABLE with the merge state BEHIND: being behind the base does not by itself
  // block.
  EXPECT_EQ(d.mergeable, "clean");
  EXPECT_FALSE(d.crossRepo);
  // The node does name a head repository, but it is the base's own, so none is given.
  EXPECT_FALSE(d.headRepo);
  EXPECT_TRUE(d.mergeQueued);
  ASSERT_TRUE(d.autoMerge);
  EXPECT_EQ(d.autoMerge->method, "squash");
  EXPECT_TRUE(d.viewer.canComment);
  // The viewer may comment and update but is the author, and an author is not offered approval.
  EXPECT_FALSE(d.viewer.canApprove);
  EXPECT_TRUE(d.viewer.isAuthor);
  EXPECT_TRUE(d.capabilities.viewedServer);
  // Taken from totalCommentsCount; `comments.totalCount` in the same node says 2 and serves only
  // when the first is missing.
  EXPECT_EQ(d.summary.comments, 5u);
  EXPECT_EQ(d.labels[1].color, "f00");

  // Each case changes a few fields of the standard node. For `cross`, only a clear false with a
  // known head repository counts as the same repository: a deleted head repository, or a flag that
  // is no boolean, is read as a fork, though without a name for it.
  struct Case {
    Json changes;
    std::string mergeable;
    bool cross;
    std::optional<std::string> head_repo;
  } cases[] = {
      {{{"mergeStateStatus", "BLOCKED"}}, "blocked", false, std::nullopt},
      {{{"mergeable", "CONFLICTING"}}, "conflicts", false, std::nullopt},
      {{{"mergeable", "UNKNOWN"}, {"headRepository", nullptr}}, "unknown", true, std::nullopt},
      {{{"isCrossRepository", true}, {"headRepository", {{"nameWithOwner", "fork/widgets"}}}},
       "clean",
       true,
       "fork/widgets"},
      {{{"isCrossRepository", "no"}}, "clean", true, std::nullopt},
  };
  for (const auto& c : cases) {
    Json node = detail_node();
    // `update` replaces whole top-level fields and does not merge nested objects, so a patched
    // headRepository holds just what the case gives.
    node.update(c.changes);
    auto read = github_read_pull_request(Json{{"repository", {{"pullRequest", node}}}}, "k", "h", "gh-1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->detail.mergeable, c.mergeable) << c.changes;
    EXPECT_EQ(read->detail.crossRepo, c.cross) << c.changes;
    EXPECT_EQ(read->detail.headRepo, c.head_repo) << c.changes;
  }
  Json locked = detail_node();
  locked["locked"] = true;
  // A locked conversation takes the right to comment away, although the same viewer is the author
  // and may update.
  EXPECT_FALSE(github_read_pull_request(Json{{"repository", {{"pullRequest", locked}}}}, "k", "h", "i")
                   ->detail.viewer.canComment);
  // A null pull request means that there is none, and the error names the key passed in. An object
  // lacking the needed fields is instead an answer that cannot be read, hence the network error.
  EXPECT_EQ(github_read_pull_request(Json{{"repository", {{"pullRequest", nullptr}}}}, "h/a/b#1", "h", "i").error(),
            ForgeError::notfound("h/a/b#1 not found"));
  EXPECT_EQ(github_read_pull_request(Json{{"repository", {{"pullRequest", {{"id", "x"}}}}}}, "k", "h", "i").error(),
            ForgeError::network("unexpected pull request shape"));
}

TEST(GithubDetail, ServersWithoutNewerFieldsAreAskedAgain) {
  // A refused field makes the loader ask again with a leaner document, dropping one group of
  // fields at a time. With both groups refused it asks three times: everything, then without the
  // auto-merge fields, then without the total count too. The merge queue entry belongs to the
  // auto-merge group, so its refusal drops that group.
  struct Case {
    std::vector<std::string> refused;
    std::vector<std::pair<bool, bool>> documents;  // (auto-merge fields, total comment count) per query
  } cases[] = {
      {{}, {{true, true}}},
      {{"autoMergeRequest", "totalCommentsCount"}, {{true, true}, {false, true}, {false, false}}},
      {{"totalCommentsCount"}, {{true, true}, {true, false}}},
      {{"mergeQueueEntry"}, {{true, true}, {false, true}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.put({});
    for (const auto& field : c.refused) f.github.refuse_field(field);
    auto detail = f.call("pr_get", {{"key", f.key()}});
    ASSERT_TRUE(detail) << detail.error();
    auto queries = f.github.queries();
    // The count is compared as well as the texts, since the loader has to stop at the first
    // document the host accepts.
    ASSERT_EQ(queries.size(), c.documents.size());
    for (size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(queries[i], github_detail_document(c.documents[i].first, c.documents[i].second));
    }
    Json d = f.answer(detail);
    // The last document decides what the detail can know. Without the auto-merge group,
    // `autoMerge` is null and `mergeQueued` false; without the total, the comment count falls back
    // from 5 to the 2 of `comments.totalCount`.
    bool lean = !c.documents.back().first;
    EXPECT_EQ(d["autoMerge"].is_null(), lean);
    EXPECT_EQ(d["mergeQueued"], !lean);
    EXPECT_EQ(d["comments"], c.documents.back().second ? 5 : 2);
  }
}

TEST(GithubDetail, RefusalsThatAreNotRetried) {
  Fixture f;
  // GitHub answers a spent GraphQL budget with 200, the error and the window's reset in the headers.
  f.fake.route("POST", "/api/graphql",
               FakeAnswer{.body = R"({"errors":[{"type":"RATE_LIMITED","message":"API rate limit exceeded"}]})",
                          .headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}});
  // The number in the error is the reset time from the response header.
  EXPECT_EQ(f.call("pr_get", {{"key", f.key()}}).error(), "rate:1700000000:API rate limit exceeded");
  f.fake.clear_log();
  f.fake.route("POST", "/api/graphql",
               FakeAnswer{.body = R"({"errors":[{"type":"RATE_LIMITED","message":"autoMergeRequest"}]})"});
  // The message names a field that would otherwise lead to a leaner query, but the error's type
  // decides first. No reset header came, so the time is 0.
  EXPECT_EQ(f.call("pr_get", {{"key", f.key()}}).error(), "rate:0:autoMergeRequest");
  f.fake.route("POST", "/api/graphql", FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
  EXPECT_EQ(f.call("pr_get", {{"key", f.key()}}).error(), "auth:HTTP 401: Bad credentials");
  // Two calls since the log was cleared and two requests: neither refusal was asked again.
  EXPECT_EQ(f.fake.requests().size(), 2u);
  // Looks the account up anew on each use, so that it sees what the last call stored.
  auto health = [&] { return find_account_for_repo(*app_config_dir(), f.fake.http_host(), "acme/widgets")->health; };
  EXPECT_EQ(health(), AccountHealth::kReauth);
  // A new model on the same fake takes the GraphQL route back from the 401 set above.
  FakeGithub fresh(f.fake);
  fresh.put("acme/widgets", 7, {.node = detail_node()});
  EXPECT_TRUE(f.call("pr_threads", {{"key", f.key()}}));
  EXPECT_EQ(health(), AccountHealth::kOk) << "a success after a refusal marks the account ok again";
}

TEST(PrGet, KeysAndArguments) {
  Fixture f;
  f.put({});
  // Leading zeros are dropped: the detail carries the key ending in #7, so both spellings mean one
  // pull request. Zero itself is refused below, with the key quoted as it was given.
  auto detail = f.call("pr_get", {{"key", f.fake.http_host() + "/acme/widgets#007"}});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(f.answer(detail)["key"], f.key());
  std::string zero = f.fake.http_host() + "/acme/widgets#0";
  EXPECT_EQ(f.call("pr_get", {{"key", zero}}).error(), "bad:invalid pull request key \"" + zero + "\"");
  EXPECT_EQ(f.call("pr_get", {{"key", "127.0.0.1:1/acme/widgets#7"}}).error(),
            "auth:no account connected for 127.0.0.1:1");
  f.fake.clear_log();
  // An empty error text means that only the refusal counts, not its wording. `since` may be an
  // object or an array of its two fields in order, which is why an array of one is refused for its
  // length.
  const std::pair<Json, std::string> refused[] = {
      {{{"key", f.key()}, {"ifChanged", true}, {"since", {{"updatedAt", "x"}}}},
       "invalid args `since` for command `pr_get`: missing field `headSha`"},
      {{{"key", f.key()}, {"since", {"x"}}},
       "invalid args `since` for command `pr_get`: invalid length 1, expected struct SinceArg with 2 elements"},
      {{{"key", f.key()}, {"ifChanged", "yes"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& [args, error] : refused) {
    auto answer = f.call("pr_get", args);
    ASSERT_FALSE(answer) << args;
    if (!error.empty()) {
      EXPECT_EQ(answer.error(), error);
    }
  }
  // Arguments are checked before anything is sent, so a malformed call costs no request.
  EXPECT_TRUE(f.fake.requests().empty());
  f.put({});
  // Null for either argument counts as leaving it out, so the detail is loaded without a check.
  EXPECT_EQ(f.answer(f.call("pr_get", {{"key", f.key()}, {"ifChanged", nullptr}, {"since", nullptr}}))["number"], 7);
}

TEST(PrGet, ChangeCheckBeforeTheDetail) {
  Fixture f;
  // These two values are what the change check reads; the node is left empty and gets the standard
  // detail. 12:00 at +02:00 is the same instant as 10:00Z.
  f.put({.updated_at = "2024-05-01T12:00:00+02:00", .head_sha = "a1a1a1a"});
  // Details are GraphQL posts and the change check is a GET, so counting GETs counts the checks.
  auto rest_reads = [&] {
    size_t n = 0;
    for (const auto& r : f.fake.requests()) n += r.method == "GET";
    return n;
  };
  // Since the page's last view: the same instant at another offset and the same head is no change.
  Json since = {{"updatedAt", "2024-05-01T10:00:00Z"}, {"headSha", "a1a1a1a"}};
  auto same = f.call("pr_get", {{"key", f.key()}, {"ifChanged", true}, {"since", since}});
  ASSERT_TRUE(same) << same.error();
  // The null answer tells the page to keep what it has, and the empty query list below shows that
  // the detail was never asked for.
  EXPECT_EQ(answer_to_text(*same), "null");
  EXPECT_TRUE(f.github.queries().empty());
  EXPECT_EQ(f.fake.requests()[0].path, "/api/v3/repos/acme/widgets/pulls/7");
  // Another head, or a time that is not one and differs as text: the detail.
  for (Json changed : {Json{"2024-05-01T10:00:00Z", "a2a2a2a"}, Json{"yesterday", "a1a1a1a"}}) {
    // `changed` is the array form of `since`: the time first, then the head. Either one differing
    // is enough to load the detail, and \"yesterday\", which cannot be read as a time, is compared
    // as text.
    auto detail = f.call("pr_get", {{"key", f.key()}, {"ifChanged", true}, {"since", changed}});
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(f.answer(detail)["headSha"], "a1a1a1a");
  }
  EXPECT_EQ(f.github.queries().size(), 2u);
  // Without `since`: a detail in the cache is checked by entity tag alone.
  f.fake.clear_log();
  auto unchanged = f.call("pr_get", {{"key", f.key()}, {"ifChanged", true}});
  EXPECT_EQ(answer_to_text(*unchanged), "null") << "the earlier reads left the entity tag";
  // Moves the update time on, so the host's answer no longer matches the remembered entity tag and
  // the next check leads to a load.
  f.put({.updated_at = "2024-05-02T00:00:00Z", .head_sha = "a1a1a1a"});
  EXPECT_EQ(f.answer(f.call("pr_get", {{"key", f.key()}, {"ifChanged", true}}))["number"], 7);
  // One check for the unchanged answer and one for the changed one; both calls went through the
  // REST read first.
  EXPECT_EQ(rest_reads(), 2u);
  // ifChanged false always loads; a pull request not cached and no `since` loads without a check.
  f.fake.clear_log();
  // `since` alone asks for no check: without `ifChanged` the detail is loaded even though nothing
  // changed.
  EXPECT_TRUE(f.call("pr_get", {{"key", f.key()}, {"since", since}}));
  f.put({}, 8);
  // Pull request 8 has not been read before and the call gives no `since`, so there is nothing to
  // compare with.
  EXPECT_TRUE(f.call("pr_get", {{"key", f.key(8)}, {"ifChanged", true}}));
  EXPECT_EQ(rest_reads(), 0u);
  // The check's errors end the call.
  f.fake.route("GET", "/api/v3/repos/acme/widgets/pulls/7", FakeAnswer{.body = "<html>"});
  auto broken = f.call("pr_get", {{"key", f.key()}, {"ifChanged", true}, {"since", since}});
  // A check that cannot be read is not taken as a change: the call ends with its error instead of
  // going on to the detail, which the GraphQL route could still have answered.
  EXPECT_TRUE(broken.error().starts_with("network:unexpected response: ")) << broken.error();
}

TEST(PrDetailCache, EntriesAndTheirBound) {
  Fixture f;
  f.put({});
  auto target = resolve_pr_target(f.state, f.key());
  ASSERT_TRUE(target);
  // Nothing is cached yet, so this call loads the detail itself, which is the one query counted
  // below; the second call finds the entry.
  auto entry = cached_pr_detail(f.state, *target);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->headSha, "a1a1a1a");
  EXPECT_EQ(entry->baseRef, "main");
  EXPECT_EQ(entry->nodeId, "PR_node");
  EXPECT_EQ(f.github.queries().size(), 1u);
  EXPECT_TRUE(cached_pr_detail(f.state, *target));
  EXPECT_EQ(f.github.queries().size(), 1u) << "a cached entry is not loaded again";
  {
    // The lock lives in a block of its own, so it is released before the fetch further down, which
    // writes to the same cache.
    std::lock_guard lock(f.state.pr_details.mutex);
    // With the entry of pull request 7 this fills the cache to exactly its bound. The made-up keys
    // match no real one, so none of them replaces that entry.
    for (size_t i = 0; i < kDetailCacheBound - 1; ++i) f.state.pr_details.value["h/o/r#" + std::to_string(i)] = {};
  }
  f.put({}, 9);
  auto other = resolve_pr_target(f.state, f.key(9));
  ASSERT_TRUE(fetch_pr_detail(f.state, *other));
  std::lock_guard lock(f.state.pr_details.mutex);
  // The fetch of number 9 found the cache full and emptied it before storing, so its own entry is
  // the one left; 7 would have to be loaded again.
  EXPECT_EQ(f.state.pr_details.value.size(), 1u) << "past the bound the cache starts afresh";
}

// The list stops at its page limit; the detail carries the host's own count, so the cut shows.
TEST(PrFiles, GithubDetailCountsTheFilesPastTheListsLimit) {
  Fixture f;
  FakeGithubPull pull;
  pull.node = detail_node();
  // The count in the node and the list of files are served separately, so the two can disagree as
  // they do here: 5,000 counted, 2,000 listed.
  pull.node["changedFiles"] = 5000;
  for (int i = 0; i < 5000; ++i) pull.files.push_back({{"path", fmt::format("f{}", i)}, {"changeType", "ADDED"}});
  f.put(std::move(pull));
  auto detail = f.call("pr_get", {{"key", f.key()}});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(f.answer(detail)["changedFiles"], 5000);
  auto files = f.call("pr_files", {{"key", f.key()}});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(f.answer(files).size(), 2000u);

  f.put({}, 8);
  EXPECT_EQ(f.answer(*f.call("pr_get", {{"key", f.key(8)}}))["changedFiles"], nullptr) << "no count, none said";
}

TEST(PrFiles, GithubPagesStopAtTwoThousand) {
  Fixture f;
  FakeGithubPull pull;
  // The kinds repeat every six files and the viewed states every three: f0 is modified and viewed,
  // f1 added and dismissed, f2 deleted and unviewed, f4 copied, f5 changed.
  const char* types[] = {"MODIFIED", "ADDED", "DELETED", "RENAMED", "COPIED", "CHANGED"};
  const char* viewed[] = {"VIEWED", "DISMISSED", "UNVIEWED"};
  // One file more than the limit, so a reader that took one entry too many would show in the size.
  for (int i = 0; i < 2001; ++i) {
    pull.files.push_back({{"path", fmt::format("f{}", i)},
                          {"additions", i},
                          {"deletions", 1},
                          {"changeType", types[i % 6]},
                          {"viewerViewedState", viewed[i % 3]}});
  }
  // Two damaged entries: a negative count is read as 0, and a missing path as an empty one.
  // Neither drops the file from the list, so later entries keep their places.
  pull.files[1]["additions"] = -1;
  pull.files[2].erase("path");
  f.put(std::move(pull));
  auto files = f.call("pr_files", {{"key", f.key()}});
  ASSERT_TRUE(files) << files.error();
  Json list = f.answer(files);
  ASSERT_EQ(list.size(), 2000u);
  // 2,000 files at 100 a page make twenty queries; no further page is asked for to reach the last
  // file.
  EXPECT_EQ(f.github.queries().size(), 20u);
  // Compared as text because the order of the fields and the exact values are part of the answer.
  // Only the beginning is given, as far as the damaged third entry.
  EXPECT_PRED2(
      [](const std::string& text, const std::string& head) { return text.starts_with(head); }, answer_to_text(*files),
      R"([{"path":"f0","status":"modified","additions":0,"deletions":1,"binary":false,"viewed":"viewed","comments":0},)"
      R"({"path":"f1","status":"added","additions":0,"deletions":1,"binary":false,"viewed":"changedSinceViewed",)"
      R"("comments":0},{"path":"","status":"deleted",)");
  EXPECT_EQ(list[4]["status"], "copied");
  // The host's entry names no earlier path, so a copy on this road carries no `oldPath`.
  EXPECT_FALSE(list[4].contains("oldPath"));
  EXPECT_EQ(list[5]["status"], "modified");

  FakeGithubPull none;
  f.put(std::move(none), 8);
  EXPECT_EQ(answer_to_text(*f.call("pr_files", {{"key", f.key(8)}})), "[]");
  auto missing = f.call("pr_files", {{"key", f.key(99)}});
  // A pull request that does not exist is an error, unlike one without files, which gives the
  // empty list above.
  EXPECT_EQ(missing.error(), "notfound:" + f.key(99) + " not found");
  f.fake.route("POST", "/api/graphql", FakeAnswer{.body = R"({"data":{"repository":{"pullRequest":{"files":null}}}})"});
  EXPECT_EQ(answer_to_text(*f.call("pr_files", {{"key", f.key()}})), "[]") << "files null is an empty list";
}

// A complete merge request with a few odd entries on purpose: a null among the assignees and an
// object among the labels, which are otherwise plain strings. Source and target project are the
// same, and the author is the viewer that most of the reader calls name.
Json gitlab_detail_mr() {
  return {{"iid", 7},
          {"references", {{"full", "acme/widgets!7"}}},
          {"title", "Fix"},
          {"state", "opened"},
          {"author", {{"username", "tanuki"}}},
          {"description", "Body"},
          {"diff_refs", {{"base_sha", "b1b1b1b"}, {"head_sha", "a1a1a1a"}, {"start_sha", "c1c1c1c"}}},
          {"detailed_merge_status", "mergeable"},
          {"reviewers", {{{"username", "ann"}, {"state", "reviewed"}}, {{"username", "bob"}, {"state", "unreviewed"}}}},
          {"assignees", {{{"username", "cy"}}, nullptr}},
          {"labels", {"bug", {{"name", "x"}}}},
          {"user", {{"can_merge", true}}},
          {"merge_ongoing", false},
          {"source_project_id", 3},
          {"target_project_id", 3},
          {"merge_when_pipeline_succeeds", true},
          {"squash", true},
          {"merge_user", {{"username", "ann"}}}};
}

TEST(GitlabDetail, ReaderTable) {
  // The second approver has no user and is passed over, so only bob counts as having approved.
  Json approvals = {{"approved", true},
                    {"user_can_approve", false},
                    {"approved_by", {{{"user", {{"username", "bob"}}}}, {{"nouser", 1}}}}};
  auto d = gitlab_read_detail(gitlab_detail_mr(), approvals, "gl.example", "gl-1", "tanuki");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary.reviewDecision, "approved");
  // bob comes first as an approver, and his `unreviewed` entry in the reviewer list is not added
  // again. ann follows, her `reviewed` shown as `commented`.
  ASSERT_EQ(d->reviewers.size(), 2u);
  EXPECT_EQ(d->reviewers[0].user.login, "bob");
  EXPECT_EQ(d->reviewers[0].state, "approved") << "approvers first, listed once";
  EXPECT_EQ(d->reviewers[1].state, "commented");
  EXPECT_EQ(d->mergeable, "clean");
  EXPECT_EQ(d->body, "Body");
  EXPECT_EQ(d->baseSha, "b1b1b1b");
  EXPECT_EQ(d->headSha, "a1a1a1a");
  EXPECT_EQ(d->startSha, "c1c1c1c");
  ASSERT_EQ(d->assignees.size(), 2u);
  // The null assignee is kept as ghost, whereas the label that is not a string is left out.
  EXPECT_EQ(d->assignees[1].login, "ghost");
  ASSERT_EQ(d->labels.size(), 1u);
  EXPECT_EQ(d->labels[0].name, "bug");
  EXPECT_TRUE(d->viewer.canComment && d->viewer.isAuthor && d->viewer.canMerge && d->viewer.canUpdate);
  EXPECT_FALSE(d->viewer.canApprove);
  // The method follows the merge request's `squash` flag, and the entry exists because the merge
  // waits for the pipeline.
  EXPECT_EQ(d->autoMerge->method, "squash");
  EXPECT_FALSE(d->crossRepo);
  EXPECT_FALSE(d->mergeOngoing);
  EXPECT_FALSE(d->mergeQueued);

  struct Case {
    Json patch;
    std::function<void(const PrDetail&)> check;
  };
  // One change for each rule. A needed rebase counts as a conflict, an unfinished or empty status
  // as unknown. The state `locked` means a merge is under way even though `merge_ongoing` is
  // false. Projects are the same only if both ids are known and equal, so a null source id is read
  // as a fork.
  const Case cases[] = {
      {{{"detailed_merge_status", "need_rebase"}}, [](auto& r) { EXPECT_EQ(r.mergeable, "conflicts"); }},
      {{{"detailed_merge_status", "preparing"}}, [](auto& r) { EXPECT_EQ(r.mergeable, "unknown"); }},
      {{{"detailed_merge_status", "ci_must_pass"}}, [](auto& r) { EXPECT_EQ(r.mergeable, "blocked"); }},
      {{{"detailed_merge_status", ""}}, [](auto& r) { EXPECT_EQ(r.mergeable, "unknown"); }},
      {{{"state", "locked"}}, [](auto& r) { EXPECT_TRUE(r.mergeOngoing); }},
      {{{"source_project_id", nullptr}}, [](auto& r) { EXPECT_TRUE(r.crossRepo); }},
      {{{"target_project_id", 4}}, [](auto& r) { EXPECT_TRUE(r.crossRepo); }},
      {{{"user", nullptr}},
       [](auto& r) {
         // Without the `user` object nothing grants the merge, but being the author is enough to
         // update.
         EXPECT_FALSE(r.viewer.canMerge);
         EXPECT_TRUE(r.viewer.canUpdate) << "the author";
       }},
      {{{"author", {{"username", "someone"}}}, {"user", {{"can_merge", false}}}},
       [](auto& r) {
         EXPECT_FALSE(r.viewer.isAuthor);
         // Updating needs one of two things, being the author or being able to merge, and this
         // viewer has neither.
         EXPECT_FALSE(r.viewer.canUpdate);
       }},
      {{{"merge_when_pipeline_succeeds", false}}, [](auto& r) { EXPECT_FALSE(r.autoMerge); }},
  };
  for (const auto& c : cases) {
    Json mr = gitlab_detail_mr();
    mr.update(c.patch);
    auto read = gitlab_read_detail(mr, approvals, "gl.example", "gl-1", "tanuki");
    ASSERT_TRUE(read) << c.patch;
    c.check(*read);
  }
  // Null approvals stand for a failed read. The decision is left out, and the right to approve is
  // worked out from authorship: `other` did not write the merge request.
  auto bare = gitlab_read_detail(gitlab_detail_mr(), nullptr, "gl.example", "gl-1", "other");
  EXPECT_TRUE(bare->viewer.canApprove) << "without approvals: not the author";
  EXPECT_FALSE(bare->summary.reviewDecision);
  // With no approvers to put first, both come from the merge request's own reviewer list.
  EXPECT_EQ(bare->reviewers.size(), 2u);
  EXPECT_EQ(gitlab_read_detail(Json{{"title", "x"}}, nullptr, "h", "a", "v").error(),
            ForgeError::network("unexpected merge request shape"));
}

TEST(GitlabDetail, PrGetReadsTheMergeRequestAndItsApprovals) {
  HostFixture f(ForgeKind::kGitlab);
  // The slash in the project path is sent as %2F, since GitLab takes the whole path as one segment
  // of the URL.
  std::string path = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  f.fake.route("GET", path, FakeAnswer{.body = gitlab_detail_mr().dump()});
  // The approvals only add to the detail: their failure must not fail the load, as the full answer
  // below shows.
  f.fake.route("GET", path + "/approvals", FakeAnswer{.status = 500});
  Json detail = f.answer("pr_get", {{"key", f.key(7)}});
  ASSERT_TRUE(detail.is_object()) << detail;
  EXPECT_EQ(detail["key"], f.key(7));
  EXPECT_EQ(detail["baseSha"], "b1b1b1b");
  EXPECT_EQ(detail["mergeable"], "clean");
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET " + path, "GET " + path + "/approvals"}));
  // The merge request itself is required, so its 404 ends the call. The fixture hands an error
  // back as a JSON string, which is why the text is read from the answer.
  f.fake.route("GET", path, FakeAnswer{.status = 404, .body = R"({"message":"404 Not found"})"});
  EXPECT_TRUE(f.answer("pr_get", {{"key", f.key(7)}}).get<std::string>().starts_with("notfound:"));
}

TEST(PrGet, GitlabAndGiteaChangeChecks) {
  struct Case {
    ForgeKind kind;
    std::string path;
    Json answer;
  };
  // Both answers give the time at another offset from `since`, yet the same instant. GitLab's also
  // holds a top-level `sha` that differs: the head has to come from `diff_refs`, or the check
  // would report a change.
  const Case cases[] = {
      {ForgeKind::kGitlab,
       "/api/v4/projects/acme%2Fwidgets/merge_requests/7",
       {{"updated_at", "2024-05-01T12:00:00+02:00"}, {"diff_refs", {{"head_sha", "a1a1a1a"}}}, {"sha", "other"}}},
      {ForgeKind::kGitea,
       "/api/v1/repos/acme/widgets/pulls/7",
       {{"updated_at", "2024-05-01T12:00:00+02:00"}, {"head", {{"sha", "a1a1a1a"}}}}},
  };
  for (const auto& c : cases) {
    HostFixture f(c.kind);
    f.fake.route("GET", c.path, FakeAnswer{.body = c.answer.dump()});
    Json since = {{"updatedAt", "2024-05-01T10:00:00Z"}, {"headSha", "a1a1a1a"}};
    EXPECT_EQ(f.answer("pr_get", {{"key", f.key(7)}, {"ifChanged", true}, {"since", since}}), Json(nullptr));
    // A single read settles it: the answer that was checked is the only one fetched.
    EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET " + c.path}));
    since["headSha"] = "a2a2a2a";
    f.fake.clear_log();
    Json changed = f.answer("pr_get", {{"key", f.key(7)}, {"ifChanged", true}, {"since", since}});
    // Only the reads are counted here: more than one means that the loader went past the check.
    // The detail itself is left to the tests of each host.
    EXPECT_TRUE(f.targets().size() > 1) << changed;
  }
}

// An open pull request from a fork. `merge_base` differs from the base branch's own commit, and
// the second label has an empty colour, so a test can tell which value was taken.
Json gitea_pull_object() {
  return {{"number", 7},
          {"title", "Fix"},
          {"state", "open"},
          {"mergeable", false},
          {"user", {{"login", "gitty"}}},
          {"head",
           {{"label", "fork:topic"}, {"ref", "topic"}, {"sha", "a1a1a1a"}, {"repo", {{"full_name", "fork/widgets"}}}}},
          {"base", {{"ref", "main"}, {"sha", "b0b0b0b"}, {"repo", {{"full_name", "acme/widgets"}}}}},
          {"merge_base", "b1b1b1b"},
          {"labels", {{{"name", "bug"}, {"color", "ff0000"}}, {{"name", "x"}, {"color", ""}}}},
          {"requested_reviewers", {{{"login", "ann"}}}}};
}

TEST(GiteaDetail, ReaderTableAndTheLoad) {
  HostFixture f(ForgeKind::kGitea);
  PrTarget target = *resolve_pr_target(f.state, f.key(7));
  // The reader gets the answers already fetched, so it can be tested without a request. No reviews
  // are set here, and the repository grants no push.
  GiteaDetailAnswers answers{
      .pull = gitea_pull_object(), .repository = Json{{"permissions", {{"push", false}}}}, .checks = "pending"};
  auto d = gitea_read_detail(answers, target);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary.headRef, "fork:topic");
  // The merge base b1b1b1b is used, not the tip b0b0b0b of the base branch, which may hold commits
  // the pull request never saw.
  EXPECT_EQ(d->baseSha, "b1b1b1b");
  EXPECT_EQ(d->mergeable, "conflicts");
  EXPECT_TRUE(d->crossRepo);
  // Without push rights the author may still edit the pull request, but neither approve nor merge
  // it.
  EXPECT_TRUE(d->viewer.isAuthor && d->viewer.canUpdate);
  EXPECT_FALSE(d->viewer.canApprove || d->viewer.canMerge);
  EXPECT_EQ(d->summary.checks, "pending");
  // ann is requested and there is no review among the answers, so a review is still due.
  EXPECT_EQ(d->summary.reviewDecision, "reviewRequired");
  ASSERT_EQ(d->labels.size(), 2u);
  EXPECT_FALSE(d->labels[1].color);
  // Shows the order of the tests: `mergeable` is false throughout, yet a draft title gives
  // `blocked` instead of `conflicts`, and the closed state set next outranks both with `unknown`.
  answers.pull["title"] = "[Draft] fix";
  EXPECT_EQ(gitea_read_detail(answers, target)->mergeable, "blocked");
  answers.pull["state"] = "closed";
  EXPECT_EQ(gitea_read_detail(answers, target)->mergeable, "unknown");

  std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  Json closed = gitea_pull_object();
  closed["state"] = "closed";
  // The head now lies in the base repository, which turns `crossRepo` false in the loaded detail.
  closed["head"]["repo"]["full_name"] = "acme/widgets";
  f.fake.route("GET", pr, FakeAnswer{.body = closed.dump()});
  f.fake.route("GET", "/api/v1/repos/acme/widgets", FakeAnswer{.body = R"({"permissions":{"push":true}})"});
  f.fake.route("GET", pr + "/reviews", FakeAnswer{.status = 500});
  Json detail = f.answer("pr_get", {{"key", f.key(7)}});
  ASSERT_TRUE(detail.is_object()) << detail;
  EXPECT_EQ(detail["checks"], "none");
  EXPECT_EQ(detail["crossRepo"], false);
  EXPECT_EQ(detail["viewer"]["canMerge"], true);
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET " + pr, "GET /api/v1/repos/acme/widgets",
                                                   "GET " + pr + "/reviews?limit=50"}))
      << "a closed pull request reads no statuses; failed reviews count as none";
}

TEST(PrFiles, GitlabDiffEntries) {
  HostFixture f(ForgeKind::kGitlab);
  std::string path = "/api/v4/projects/acme%2Fwidgets/merge_requests/7/diffs";
  // A full page of 100 entries; the header set in the route below leads to the second page, which
  // names no next one and so ends the reading.
  Json page = Json::array();
  for (int i = 0; i < 100; ++i)
    page.push_back({{"new_path", fmt::format("f{}", i)}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}});
  // Four edge cases: a rename whose diff holds file header lines and CRLF ends, a binary notice,
  // an entry marked both deleted and renamed, and a flag given as the text \"true\".
  Json rest = {
      {{"new_path", "new.cc"}, {"old_path", "old.cc"}, {"renamed_file", true}, {"diff", "+++ x\r\n+a\r\n--- y\n"}},
      {{"new_path", "img.png"}, {"new_file", true}, {"diff", "Binary files /dev/null and b/img.png differ\n"}},
      {{"new_path", "gone"}, {"deleted_file", true}, {"renamed_file", true}},
      {{"new_path", "empty"}, {"new_file", "true"}}};
  f.fake.route("GET", path, [&](const test::FakeRequest& request) {
    if (request.target.find("page=2") != std::string::npos) return FakeAnswer{.body = rest.dump()};
    return FakeAnswer{.body = page.dump(), .headers = {{"x-next-page", "2"}}};
  });
  Json files = f.answer("pr_files", {{"key", f.key(7)}});
  ASSERT_TRUE(files.is_array()) << files;
  ASSERT_EQ(files.size(), 104u);
  EXPECT_EQ(f.fake.requests().size(), 2u);
  EXPECT_EQ(f.fake.requests()[0].target, path + "?per_page=100");
  EXPECT_EQ(files[0]["additions"], 1);
  EXPECT_EQ(files[0]["deletions"], 1);
  EXPECT_EQ(files[100]["status"], "renamed");
  EXPECT_EQ(files[100]["oldPath"], "old.cc");
  // Only the line `+a` counts. Lines beginning with +++ or --- are taken as file headers, so the
  // deletions stay 0.
  EXPECT_EQ(files[100]["additions"], 1);
  EXPECT_EQ(files[100]["deletions"], 0);
  EXPECT_EQ(files[101]["status"], "added");
  EXPECT_EQ(files[101]["binary"], true);
  // Deleted wins over renamed, and with that the entry has no earlier path to show.
  EXPECT_EQ(files[102]["status"], "deleted");
  EXPECT_FALSE(files[102].contains("oldPath"));
  // The flag is text and not a boolean, so it is not believed and the file is not listed as added.
  EXPECT_EQ(files[103]["status"], "modified");
  EXPECT_EQ(files[103]["blobSha"], diff_fingerprint("empty", ""));
  EXPECT_EQ(files[103]["viewed"], "unviewed");
  // Pins the fingerprint to a fixed value. Viewed marks are compared with it, so a change to the
  // function would turn marks made before into `changedSinceViewed`.
  EXPECT_EQ(diff_fingerprint("a.txt", "x"), "764b43446b2d73667dc3");

  // The map holds, for each path, the fingerprint at the time of viewing. The same fingerprint
  // means viewed; any other text means the file changed since, even the word \"viewed\" in the
  // last line of this test.
  PrFileEntry marked = gitlab_file_entry(page[0], {{"f0", diff_fingerprint("f0", "@@ -1 +1 @@\n-a\n+b\n")}});
  EXPECT_EQ(marked.viewed, "viewed");
  EXPECT_EQ(gitlab_file_entry(page[0], {{"f0", "viewed"}}).viewed, "changedSinceViewed");
}

// Two sections: a text file with one line removed and two added, and a new binary file. The test
// below cuts the first section out at the second `diff --git` line, so that header must keep its
// wording.
constexpr std::string_view kGiteaDiff =
    "diff --git a/src/a.cc b/src/a.cc\nindex 1..2 100644\n--- a/src/a.cc\n+++ b/src/a.cc\n@@ -1 +1,2 @@\n-x\n+y\n+z\n"
    "diff --git a/logo.png b/logo.png\nnew file mode 100644\nindex 0..3\nBinary files /dev/null and b/logo.png "
    "differ\n";

TEST(PrFiles, GiteaListingDiffAndFallback) {
  HostFixture f(ForgeKind::kGitea);
  std::string pull = "/api/v1/repos/acme/widgets/pulls/7";
  // The head commit read here also goes into the fingerprint of a file that has no diff section.
  f.fake.route("GET", pull, FakeAnswer{.body = R"({"head":{"sha":"a1a1a1a"}})"});
  // A 404 on the listing is taken as a server without it, and the files are then read out of the
  // plain diff, counts and status included.
  f.fake.route("GET", pull + "/files", FakeAnswer{.status = 404, .body = R"({"message":"not found"})"});
  f.fake.route("GET", pull + ".diff", FakeAnswer{.body = std::string(kGiteaDiff), .content_type = "text/plain"});
  Json files = f.answer("pr_files", {{"key", f.key(7)}});
  ASSERT_TRUE(files.is_array()) << files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], "src/a.cc");
  EXPECT_EQ(files[0]["additions"], 2);
  EXPECT_EQ(files[0]["deletions"], 1);
  EXPECT_EQ(files[1]["path"], "logo.png");
  EXPECT_EQ(files[1]["status"], "added");
  EXPECT_EQ(files[1]["binary"], true);
  auto targets = f.targets();
  EXPECT_EQ(targets,
            (std::vector<std::string>{"GET " + pull, "GET " + pull + "/files?limit=50", "GET " + pull + ".diff"}));
  EXPECT_EQ(f.fake.requests()[2].header("accept"), "text/plain");

  // Statuses are mapped to the common names, with `changed` read as modified and `removed` as
  // deleted. An empty previous name gives no `oldPath`, and a negative count becomes 0. Copies do
  // carry an `oldPath` here.
  f.fake.route("GET", pull + "/files", FakeAnswer{.body = R"([{"filename":"src/a.cc","status":"changed","additions":2,
      "deletions":1},{"filename":"b.cc","status":"renamed","previous_filename":"","additions":-1},
      {"filename":"c.cc","status":"copied","previous_filename":"d.cc"},{"filename":"e","status":"removed"}])"});
  files = f.answer("pr_files", {{"key", f.key(7)}});
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0]["status"], "modified");
  EXPECT_FALSE(files[1].contains("oldPath"));
  EXPECT_EQ(files[1]["additions"], 0);
  EXPECT_EQ(files[2]["oldPath"], "d.cc");
  EXPECT_EQ(files[3]["status"], "deleted");
  // The fingerprint covers the file's own section of the diff, from its `diff --git` line up to
  // the next one, so a change in another file leaves this mark alone.
  EXPECT_EQ(files[0]["blobSha"],
            diff_fingerprint("src/a.cc", kGiteaDiff.substr(0, kGiteaDiff.find("diff --git a/logo"))));
  EXPECT_EQ(files[3]["blobSha"], diff_fingerprint("e", "deleted:0:0:a1a1a1a"))
      << "no diff section: status, counts and head";

  f.fake.route("GET", pull + ".diff", FakeAnswer{.status = 500});
  EXPECT_EQ(f.answer("pr_files", {{"key", f.key(7)}}).size(), 4u) << "the listing stands without the diff";
  f.fake.route("GET", pull + "/files", FakeAnswer{.status = 404});
  // With the listing gone the diff is the only source left, so now its error ends the call, while
  // a moment ago its failure was ignored.
  f.fake.route("GET", pull + ".diff", FakeAnswer{.status = 429, .headers = {{"retry-after", "30"}}});
  EXPECT_TRUE(f.answer("pr_files", {{"key", f.key(7)}}).get<std::string>().starts_with("rate:"));
  f.fake.route("GET", pull + "/files", FakeAnswer{.status = 403, .body = R"({"message":"no"})"});
  // Only a 404 leads to the diff. Had the 403 done so too, the diff route, still answering 429,
  // would have given a `rate:` error.
  EXPECT_TRUE(f.answer("pr_files", {{"key", f.key(7)}}).get<std::string>().starts_with("scope:"));
}

TEST(PrThreads, GitlabDiscussionsAndDrafts) {
  // Builds a note by user 5 and lays the given fields over it. `update` replaces whole fields, so
  // a case that changes the author has to give both id and name.
  auto note = [](uint64_t id, Json extra) {
    Json n = {{"id", id},
              {"author", {{"id", 5}, {"username", "tanuki"}}},
              {"body", "b"},
              {"created_at", "2024-05-01T10:00:00Z"},
              {"updated_at", "2024-05-01T10:00:00Z"}};
    n.update(extra);
    return n;
  };
  std::string d1(40, 'a'), d2(40, 'b'), d3(40, 'c'), d4(40, 'd');
  // In order: a discussion of system notes only, which is left out; one on a range of new lines
  // with one of its two notes still open; one on an old line; one that cannot be resolved; and an
  // entry that is no object, which is skipped.
  std::vector<Json> discussions = {
      {{"id", d1}, {"notes", {note(1, {{"system", true}})}}},
      {{"id", d2},
       {"notes",
        {note(2, {{"resolvable", true},
                  {"resolved", true},
                  {"position",
                   {{"new_line", 7},
                    {"new_path", "a.cc"},
                    {"head_sha", "old"},
                    {"line_range", {{"start", {{"new_line", 5}}}}}}}}),
         note(3, {{"resolvable", true},
                  {"resolved", false},
                  {"author", {{"id", 9}, {"username", "tanuki"}}},
                  {"updated_at", "2024-05-02T10:00:00Z"}})}}},
      {{"id", d3},
       {"notes", {note(4, {{"position", {{"old_line", 3}, {"old_path", "gone.cc"}, {"head_sha", "a1a1a1a"}}}})}}},
      {{"id", d4}, {"notes", {note(5, {{"resolvable", false}, {"resolved", true}})}}},
      "junk",
  };
  // The first draft names the third discussion and is added to it as a reply. The second names
  // none and becomes a thread of its own, so four threads come out.
  std::vector<Json> drafts = {{{"id", 11}, {"note", "reply"}, {"discussion_id", d3}},
                              {{"id", 12}, {"note", "new"}, {"position", {{"new_line", 2}, {"new_path", "b.cc"}}}}};
  auto threads = gitlab_read_threads(discussions, drafts, 5, "tanuki", std::string("a1a1a1a"));
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0].id, d2);
  EXPECT_EQ(threads[0].path, "a.cc");
  EXPECT_EQ(threads[0].line, 7u);
  EXPECT_EQ(threads[0].startLine, 5u);
  // The position was made on the head `old`, while the current one is a1a1a1a.
  EXPECT_TRUE(threads[0].outdated);
  EXPECT_FALSE(threads[0].resolved) << "one resolvable note is open";
  ASSERT_EQ(threads[0].comments.size(), 2u);
  EXPECT_EQ(threads[0].comments[0].id, "2");
  // The update time equals the creation time, so the note counts as never edited; the second note
  // was updated a day later.
  EXPECT_FALSE(threads[0].comments[0].editedAt);
  EXPECT_TRUE(threads[0].comments[0].canEdit);
  EXPECT_EQ(threads[0].comments[1].editedAt, "2024-05-02T10:00:00Z");
  EXPECT_FALSE(threads[0].comments[1].canEdit) << "another user id, though the same name";
  // A position with only an old line lies on the left side and takes its path from `old_path`.
  EXPECT_EQ(threads[1].side, "left");
  EXPECT_EQ(threads[1].path, "gone.cc");
  EXPECT_FALSE(threads[1].outdated);
  ASSERT_EQ(threads[1].comments.size(), 2u);
  EXPECT_EQ(threads[1].comments[1].id, "draft:11");
  EXPECT_TRUE(threads[1].comments[1].pending);
  EXPECT_FALSE(threads[2].resolved) << "no resolvable note";
  EXPECT_FALSE(threads[2].path);
  EXPECT_EQ(threads[3].id, "draft:12");
  EXPECT_EQ(threads[3].line, 2u);
  EXPECT_EQ(threads[3].comments[0].body, "new");

  // The same notes without user id, drafts or head: each missing value switches to a weaker rule
  // or leaves the question out instead of failing.
  auto by_name = gitlab_read_threads(discussions, {}, std::nullopt, "tanuki", std::nullopt);
  EXPECT_TRUE(by_name[0].comments[1].canEdit) << "user id unknown: the user name decides";
  EXPECT_FALSE(by_name[0].outdated) << "head unknown";
}

TEST(PrThreads, GitlabLoadSurvivesUserAndDraftFailures) {
  HostFixture f(ForgeKind::kGitlab);
  std::string mr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  f.fake.route("GET", mr + "/discussions",
               FakeAnswer{.body = R"([{"id":"x","notes":[{"id":1,"body":"hi","author":{"username":"tanuki"}}]}])"});
  // Neither the user nor the drafts are needed to show the discussions. Without the user's id, the
  // right to edit is decided by the account's login, which matches the note's author.
  f.fake.route("GET", "/api/v4/user", FakeAnswer{.status = 500});
  f.fake.route("GET", mr + "/draft_notes", FakeAnswer{.status = 404});
  Json threads = f.answer("pr_threads", {{"key", f.key(7)}});
  ASSERT_TRUE(threads.is_array()) << threads;
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["comments"][0]["canEdit"], true);
  // All three reads take place: the failed user lookup does not keep the drafts from being asked
  // for.
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET " + mr + "/discussions?per_page=100", "GET /api/v4/user",
                                                   "GET " + mr + "/draft_notes?per_page=100"}));
  f.fake.route("GET", mr + "/discussions", FakeAnswer{.status = 403, .body = R"({"message":"403 Forbidden"})"});
  EXPECT_TRUE(f.answer("pr_threads", {{"key", f.key(7)}}).get<std::string>().starts_with("scope:"));
}

TEST(PrThreads, GithubConversations) {
  Fixture f;
  FakeGithubPull pull;
  // A right counts only as a real boolean, so the text \"yes\" gives `canDelete` false.
  pull.comments = {{{"id", "IC_1"},
                    {"author", {{"login", "ann"}}},
                    {"body", "LGTM"},
                    {"createdAt", "t1"},
                    {"url", "https://x/1"},
                    {"viewerCanUpdate", true},
                    {"viewerCanDelete", "yes"}}};
  Json comment = {{"id", "RC_1"},      {"author", nullptr},    {"body", "nit"},
                  {"createdAt", "t2"}, {"lastEditedAt", "t3"}, {"state", "PENDING"}};
  pull.threads = {{{"id", "T_1"},
                   {"path", "a.c"},
                   {"line", nullptr},
                   {"originalLine", 12},
                   {"startLine", 10},
                   {"isResolved", true},
                   {"isOutdated", true},
                   {"comments", {{"nodes", {comment}}}}},
                  {{"id", "T_2"}, {"path", "b.c"}, {"diffSide", "LEFT"}, {"line", 3}, {"originalStartLine", 1}}};
  // The model now says after every page that there is another, which only the loader's page limit
  // can end: one query for comments and a hundred for threads make 101.
  pull.endless_threads = true;
  f.put(std::move(pull));
  auto threads = f.call("pr_threads", {{"key", f.key()}});
  ASSERT_TRUE(threads) << threads.error();
  EXPECT_EQ(f.github.queries().size(), 101u)
      << "the comments, then review threads from a host that always has more up to the hundredth page";
  Json list = f.answer(threads);
  ASSERT_EQ(list.size(), 3u) << "the later pages hold no threads";
  // Each plain comment is a conversation of its own under the comment's id, with null for path and
  // lines, and stands before the review threads.
  EXPECT_PRED2(
      [](const std::string& text, const std::string& head) { return text.starts_with(head); }, answer_to_text(*threads),
      R"([{"id":"IC_1","path":null,"side":null,"line":null,"startLine":null,"outdated":false,"resolved":false,)"
      R"("comments":[{"id":"IC_1","author":{"login":"ann"},"body":"LGTM","createdAt":"t1","pending":false,)"
      R"("canEdit":true,"canDelete":false,"url":"https://x/1"}]},{"id":"T_1","path":"a.c","side":"right",)"
      R"("line":12,"startLine":10,"outdated":true,"resolved":true,"comments":[{"id":"RC_1","author":{"login":"ghost"},)");
  EXPECT_EQ(list[1]["comments"][0]["editedAt"], "t3");
  EXPECT_EQ(list[1]["comments"][0]["pending"], true);
  EXPECT_FALSE(list[1]["comments"][0].contains("url"));
  EXPECT_EQ(list[2]["side"], "left");
  EXPECT_EQ(list[2]["startLine"], 1);
  EXPECT_EQ(f.call("pr_threads", {{"key", f.key(99)}}).error(), "notfound:" + f.key(99) + " not found");

  FakeGithubPull quiet;
  f.put(std::move(quiet), 8);
  // The earlier calls stay in the log, so the queries are counted as a difference.
  auto before = f.github.queries().size();
  EXPECT_EQ(answer_to_text(*f.call("pr_threads", {{"key", f.key(8)}})), "[]");
  EXPECT_EQ(f.github.queries().size(), before + 2) << "one page of comments, one of review threads";
}

// A long conversation is read whole, page by page: 3,000 comments, 300 review threads, a thread of 120
// comments; the detail counts the conversations the list holds.
TEST(PrThreads, GithubReadsLongConversationsWhole) {
  Fixture f;
  FakeGithubPull pull;
  for (int i = 0; i < 3000; ++i) pull.comments.push_back({{"id", "IC_" + std::to_string(i)}, {"body", "c"}});
  // Thread 7 alone has more comments than fit on one page: the first 100 come with the thread, and
  // the other 20 need a query of their own.
  for (int i = 0; i < 300; ++i) {
    Json comments = Json::array();
    for (int c = 0; c < (i == 7 ? 120 : 1); ++c) comments.push_back({{"id", fmt::format("RC_{}_{}", i, c)}});
    pull.threads.push_back({{"id", "T_" + std::to_string(i)}, {"path", "a.c"}, {"comments", {{"nodes", comments}}}});
  }
  pull.node = detail_node();
  // The standard node says 2 comments. Taken out, that count cannot stand in for the 3,000 put
  // into the model.
  pull.node.erase("comments");
  f.put(std::move(pull));
  auto threads = f.call("pr_threads", {{"key", f.key()}});
  ASSERT_TRUE(threads) << threads.error();
  Json list = f.answer(threads);
  ASSERT_EQ(list.size(), 3300u);
  EXPECT_EQ(list[0]["id"], "IC_0");
  EXPECT_EQ(list[2999]["id"], "IC_2999") << "the oldest comments first, none left out";
  EXPECT_EQ(list[3299]["id"], "T_299");
  // Review threads follow the 3,000 comments, so thread 7 is at index 3007.
  ASSERT_EQ(list[3007]["comments"].size(), 120u) << "a thread's later comments are read by the thread";
  EXPECT_EQ(list[3007]["comments"][119]["id"], "RC_7_119");
  EXPECT_FALSE(list[3007].contains("truncated"));
  EXPECT_EQ(f.github.queries().size(), 30u + 6u + 1u) << "100 comments, 50 threads, 100 thread comments a page";
  // 3,000 comments and 300 threads; the 120 comments inside one thread count once, as that thread.
  EXPECT_EQ(f.answer(f.call("pr_get", {{"key", f.key()}}))["threadCount"], 3300);
}

// The host lists 250 commits of a pull request; the detail says how many it has.
TEST(PrCommits, GithubSaysHowManyOfHowMany) {
  Fixture f;
  FakeGithubPull pull;
  for (int i = 0; i < 10000; ++i) {
    // Forty digits, zero-padded and different for each commit, so that every id passes the check
    // on commit ids.
    pull.commits.push_back({{"sha", fmt::format("{:040x}", i + 1)}, {"commit", {{"message", "c"}}}});
  }
  f.put(std::move(pull));
  // `pr_commits` comes from the history table, built on the same state so that it finds the same
  // account.
  CommandTable history = pr_history_commands(f.state);
  Json commits = test::command_json(history, "pr_commits", {{"key", f.key()}});
  ASSERT_TRUE(commits.is_array()) << commits;
  EXPECT_EQ(commits.size(), 250u);
  EXPECT_EQ(f.answer(f.call("pr_get", {{"key", f.key()}}))["commitCount"], 10000);
}

// Commit ids that are not 7 to 64 hexadecimal digits reach neither a view nor git: dropped as they are read.
TEST(PrGet, MalformedCommitIdsAreDropped) {
  Fixture f;
  FakeGithubPull pull;
  pull.node = detail_node();
  // Text that a shell or git's option parser could act on, in the two places where a commit id is
  // expected; the commit list below adds one shaped like a path.
  pull.node["headRefOid"] = "HEAD; rm -rf ~";
  pull.node["baseRefOid"] = "--upload-pack=x";
  pull.commits = {{{"sha", "../../etc"}, {"commit", {{"message", "odd"}}}},
                  {{"sha", "0123456789abcdef0123456789abcdef01234567"}, {"commit", {{"message", "fine"}}}}};
  f.put(std::move(pull));
  Json d = f.answer(f.call("pr_get", {{"key", f.key()}}));
  // The load goes through and the id becomes empty, so code that takes a head from a detail must
  // be ready for an empty one.
  EXPECT_EQ(d["headSha"], "");
  EXPECT_EQ(d["baseSha"], "");
  auto target = resolve_pr_target(f.state, f.key());
  ASSERT_TRUE(target);
  EXPECT_EQ(cached_pr_detail(f.state, *target)->headSha, "") << "nor does the cache that git commands read";
  CommandTable history = pr_history_commands(f.state);
  Json commits = test::command_json(history, "pr_commits", {{"key", f.key()}});
  // The commit with the bad id stays in the list and only its id is emptied, so the count still
  // matches the host's.
  ASSERT_EQ(commits.size(), 2u) << commits;
  EXPECT_EQ(commits[0]["sha"], "");
  EXPECT_EQ(commits[1]["sha"], "0123456789abcdef0123456789abcdef01234567");
  Json merge = f.answer(f.call("pr_merge_info", {{"key", f.key()}}));
  EXPECT_EQ(merge["headSha"], "") << "nor the head a merge would name";
}

// A fine-grained token that may not read a team gets the detail with that reviewer null and a field error at
// its place: the pull request opens, the team is listed as one the token cannot see. Only an error that takes
// the pull request itself away fails the load.
TEST(GithubDetail, PartialAnswerOpensWithTheUnseenTeamMarked) {
  Fixture f;
  FakeGithubPull pull;
  pull.node = detail_node();
  pull.node["reviewRequests"] = {
      {"nodes", Json::array({{{"requestedReviewer", nullptr}}, {{"requestedReviewer", {{"login", "bo"}}}}})}};
  // The path leads to the first review request, the one set to null above, which is how the reader
  // can tell a hidden reviewer from an absent one.
  pull.detail_errors = Json::parse(R"([{"type":"FORBIDDEN",
      "path":["repository","pullRequest","reviewRequests","nodes",0,"requestedReviewer"],
      "extensions":{"saml_failure":false},"locations":[{"line":1,"column":330}],
      "message":"Resource not accessible by personal access token"}])");
  f.put(pull);
  auto detail = f.call("pr_get", {{"key", f.key()}});
  ASSERT_TRUE(detail) << detail.error();
  Json d = f.answer(detail);
  EXPECT_EQ(d["title"], "Fix");
  // Three latest reviews and two requests. ann is not requested here, so nobody is listed twice
  // and the hidden team comes fourth.
  ASSERT_EQ(d["reviewers"].size(), 5u) << d["reviewers"];
  EXPECT_EQ(d["reviewers"][3], Json::parse(R"({"user":{"login":""},"state":"pending","kind":"team","visible":false})"));
  EXPECT_EQ(d["reviewers"][4], Json::parse(R"({"user":{"login":"bo"},"state":"pending"})"));

  // The same error, now placed at the pull request, above it, or nowhere. The node is still put
  // into the model each time, so it is the error's place alone that fails the load.
  struct Case {
    Json path;
    std::string error;
  } fatal[] = {
      {Json::array({"repository", "pullRequest"}), "scope:Resource not accessible by personal access token"},
      {Json::array({"repository"}), "scope:Resource not accessible by personal access token"},
      {nullptr, "scope:Resource not accessible by personal access token"},
  };
  for (const auto& c : fatal) {
    pull.detail_errors[0]["path"] = c.path;
    // The case without a path removes the field altogether, instead of sending it as null.
    if (c.path.is_null()) pull.detail_errors[0].erase("path");
    // Passed as a copy, since the next turn of the loop changes the same object again.
    f.put(pull);
    EXPECT_EQ(f.call("pr_get", {{"key", f.key()}}).error(), c.error) << c.path;
  }
}

TEST(GithubNodes, CommentsAndPostedReviews) {
  // A missing author gives an empty person; only an author that is present and null is shown as
  // ghost.
  EXPECT_EQ(github_read_issue_comment(Json{{"id", "c"}}).author, Person{});
  EXPECT_EQ(github_expect_comment_id(Json{{"thread", {{"comments", {{"nodes", {{{"id", "X"}}}}}}}}},
                                     "/thread/comments/nodes/0/id"),
            "X");
  // Nothing there, a null on the way, and an id that is a number: each is the same failure,
  // because without a text id the posted comment cannot be named.
  for (Json refused :
       {Json::object(), Json{{"commentEdge", nullptr}}, Json{{"commentEdge", {{"node", {{"id", 5}}}}}}}) {
    EXPECT_EQ(github_expect_comment_id(refused, "/commentEdge/node/id").error(),
              ForgeError::network("GitHub did not return the comment"));
  }
  // Line ends become plain newlines and the outer white space goes, so a text that the host has
  // reshaped still compares equal to the one sent.
  EXPECT_EQ(normalize_comment_text(" a\r\nb \r\n"), "a\nb");
  auto review = [](const char* login, const char* at, const char* body) {
    return Json{{"author", {{"login", login}}},
                {"state", "APPROVED"},
                {"commit", {{"oid", "a1a1a1a"}}},
                {"submittedAt", at},
                {"body", body}};
  };
  // Two reviews can match. The third is older than the earliest time allowed and the fourth is by
  // someone else; the login is compared without regard to case.
  Json nodes =
      Json::array({review("Octo", "2024-05-01T10:00:00Z", "ok"), review("octo", "2024-05-01T10:00:05Z", "older\r\n"),
                   review("octo", "2024-05-01T09:00:00Z", "ok"), review("other", "2024-05-01T11:00:00Z", "ok")});
  // The search only points at `nodes`, which therefore has to outlive it. `earlier_bodies` lists
  // further texts that are accepted besides `body`.
  ReviewSearch search{.nodes = &nodes,
                      .viewer = "OCTO",
                      .state = "APPROVED",
                      .commit = "a1a1a1a",
                      .earliest_ms = *parse_timestamp_ms("2024-05-01T09:30:00Z"),
                      .body = "ok",
                      .earlier_bodies = {"older"}};
  // The second review matches through the earlier text once its line end is trimmed, and is five
  // seconds newer than the first, whose body is the current one.
  EXPECT_EQ(github_find_posted_review(search), nodes[1]) << "the newest match wins";
  search.earlier_bodies.clear();
  // With the earlier texts gone, \"older\" matches nothing and the search falls back to the first
  // review.
  EXPECT_EQ(github_find_posted_review(search), nodes[0]);
  // The commit must match too: the same reviews made on another head give no result.
  search.commit = "a2a2a2a";
  EXPECT_FALSE(github_find_posted_review(search));
}

}  // namespace
}  // namespace q7::forge
