// GitHub's GraphQL reads against answers the published schema makes (schema_github.h): a field the token may
// not read leaves the rest of the timeline, the checks, the inbox and the list standing, marked where the
// user would miss it; a long timeline is paged, its cut marked with the count; a cursor that does not move
// stops the reading with a note; a refused field that may not be null names itself and who refused it.
#include <gtest/gtest.h>

#include <set>

#include "core/app_dirs.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/github/github_internal.h"
#include "forge/github/schema_github.h"
#include "forge/github_fixture.h"
#include "forge/pulls/inbox_internal.h"
#include "forge/pulls/pr_history.h"

namespace q7::forge {
namespace {

// A `$error` object stands in a model where a value would be, either as an element of a list or as
// one field of an element. The tests then look for its message in the notes, so the notes and log
// checks below depend on this exact text.
const Json kSamlRefusal = {{"$error",
                            {{"type", "FORBIDDEN"},
                             {"message",
                              "Resource protected by organization SAML enforcement. You must grant your Personal "
                              "Access token access to this organization."}}}};
// The same kind of refusal with another message. It is used where a single reviewer or a single
// review comment is hidden and no test compares the message itself.
const Json kTeamRefusal = {
    {"$error", {{"type", "FORBIDDEN"}, {"message", "Resource not accessible by personal access token"}}}};

// One shape serves for authors, commit users and event actors alike. The avatar address is built
// from the login, so two actors never share one.
Json actor(const std::string& login) { return {{"login", login}, {"avatarUrl", "https://a.test/" + login}}; }

// The id is `C` and the index, which lets a test tell where a run of commits begins. The oid is
// the index plus one in 40 hex digits, so commit_node(1) has the oid that `fmt::format("{:040x}",
// 2)` gives, the value used below as `headRefOid`.
Json commit_node(size_t i) {
  return {{"__typename", "PullRequestCommit"},
          {"id", fmt::format("C{}", i)},
          {"commit",
           {{"oid", fmt::format("{:040x}", i + 1)},
            {"messageHeadline", fmt::format("Change {}", i)},
            {"committedDate", "2024-05-01T10:00:00Z"},
            {"author", {{"name", "Ann"}, {"user", actor("ann")}}}}}};
}

// `extra` adds top-level fields that only some event types have, or replaces one of the four set
// here. It has to be an object: the default is an empty one because update() throws on a null
// value.
Json event(const std::string& type, const std::string& id, Json extra = Json::object()) {
  Json node = {{"__typename", type}, {"id", id}, {"actor", actor("bo")}, {"createdAt", "2024-05-02T10:00:00Z"}};
  node.update(extra);
  return node;
}

// A pull request as the PR fragment of the inbox and the list selects it.
Json summary_node(uint64_t number, const std::string& repo) {
  // The day in `updatedAt` is number % 9 + 1, which stays within 1 to 9, so the fixed zero before
  // it gives a valid two-digit day: 7 becomes 2024-05-08, 8 becomes 2024-05-09 and 9 becomes
  // 2024-05-01.
  return {{"__typename", "PullRequest"},
          {"number", number},
          {"title", "Fix"},
          {"url", "https://gh.test/pr"},
          {"isDraft", false},
          {"state", "OPEN"},
          {"updatedAt", fmt::format("2024-05-0{}T10:00:00Z", number % 9 + 1)},
          {"createdAt", "2024-05-01T10:00:00Z"},
          {"reviewDecision", nullptr},
          {"headRefName", "feature"},
          {"baseRefName", "main"},
          {"headRefOid", "abc1234abc1234abc1234abc1234abc1234abc1"},
          {"totalCommentsCount", 0},
          {"author", actor("ann")},
          {"repository", {{"nameWithOwner", repo}}},
          {"comments", Json::array()},
          {"commits", Json::array()}};
}

// A finished, successful run. Name and id differ from run to run, so a test that expects two
// checks is not looking at one check twice.
Json check_run(const std::string& name, int id) {
  return {{"__typename", "CheckRun"},
          {"databaseId", id},
          {"name", name},
          {"status", "COMPLETED"},
          {"conclusion", "SUCCESS"},
          {"isRequired", false},
          {"checkSuite", {{"app", {{"name", "CI"}}}, {"workflowRun", nullptr}}}};
}

// Wraps the fields at the place where the pull-request queries look. The inbox sections, `search`
// and `node` are not below the repository, so tests that need them add them to the result at its
// root.
Json pull_model(Json pull) { return {{"repository", {{"pullRequest", std::move(pull)}}}}; }

// A general comment, or with `state` a review comment, with every field the schema says may not be null.
Json comment_node(const std::string& id, const char* state = nullptr) {
  Json node = {{"id", id},
               {"author", actor("ann")},
               {"body", "hi " + id},
               {"createdAt", "2024-05-01T10:00:00Z"},
               {"lastEditedAt", nullptr},
               {"url", "https://gh.test/c"},
               {"viewerCanUpdate", true},
               {"viewerCanDelete", true}};
  // A general comment must have no `state` key at all, which is why it is added here and not set
  // to null above.
  if (state != nullptr) node["state"] = state;
  return node;
}

// `comments` is either a plain array or an object with `$nodes` and `$stuck`, the form a test uses
// to control the cursor of that one list.
Json review_thread(const std::string& id, Json comments) {
  return {{"__typename", "PullRequestReviewThread"},
          {"id", id},
          {"isResolved", false},
          {"isOutdated", false},
          {"path", "src/a.cc"},
          {"line", 3},
          {"originalLine", 3},
          {"startLine", nullptr},
          {"originalStartLine", nullptr},
          {"diffSide", "RIGHT"},
          {"comments", std::move(comments)}};
}

Json file_node(const std::string& path) {
  return {{"path", path},
          {"additions", 1},
          {"deletions", 2},
          {"changeType", "MODIFIED"},
          {"viewerViewedState", "UNVIEWED"}};
}

// One fake host with a connected account and the two command tables the tests call. Members are
// initialised in the order they are declared: `github` needs `fake`, and `history_table` needs
// `state`, so neither may move above what it takes. The constructor body runs after all of them,
// which is when the account is connected.
struct SchemaFixture {
  SchemaFixture() {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    // The account list is written empty before connecting. Some tests build a fixture for each
    // case of a loop in one process, and an account kept from the case before would add a second
    // one to the inbox.
    EXPECT_TRUE(write_forge_accounts(*app_config_dir(), {}));
    account = test::connect_fake_github(fake, state);
    add_pull_request_commands(state, pulls);
  }
  // The host is part of the key because the fake's address is known only at run time. Error texts
  // leave it out and say `acme/widgets#7`.
  std::string key() const { return fake.http_host() + "/acme/widgets#7"; }
  // A command that fails comes back as a JSON string with the error text, not as an exception. So
  // the tests ask for is_array() or is_object() before they index the answer, and compare the
  // whole answer with a string when they expect a failure.
  Json history(const std::string& command) { return test::command_json(history_table, command, {{"key", key()}}); }
  // Counts everything since the last clear_log(). A test that checks the number clears the log
  // after the fixture is built, so that requests made while connecting cannot add to it.
  size_t graphql_requests() const {
    return static_cast<size_t>(std::ranges::count(fake.requests(), "/api/graphql", &test::FakeRequest::path));
  }

  test::FakeForge fake;
  test::SchemaGithub github{fake};
  ForgeState state;
  std::string account;
  CommandTable pulls;
  CommandTable history_table = pr_history_commands(state);
};

// Both commands read the same model. A refused reviewer hides only its name, because the event
// around it can still be read; a refused check run is gone as a whole and can only be counted.
TEST(GithubPartialAnswers, AnUnseenTeamLeavesTheTimelineAndTheChecksStanding) {
  SchemaFixture f;
  Json contexts = Json::array({check_run("build", 1), kSamlRefusal, check_run("lint", 2)});
  // The commit that carries the checks has the same oid as `headRefOid`, so the checks belong to
  // the current head.
  f.github.set_model(pull_model(
      {{"headRefOid", fmt::format("{:040x}", 2)},
       {"timelineItems",
        Json::array(
            {commit_node(0), commit_node(1), event("ReviewRequestedEvent", "E1", {{"requestedReviewer", kTeamRefusal}}),
             event("ReviewRequestedEvent", "E2", {{"requestedReviewer", {{"__typename", "User"}, {"login", "cy"}}}}),
             event("ClosedEvent", "E3")})},
       {"commits", Json::array({{{"commit",
                                  {{"oid", fmt::format("{:040x}", 2)},
                                   {"statusCheckRollup", {{"state", "SUCCESS"}, {"contexts", contexts}}}}}}})}}));

  Json timeline = f.history("pr_timeline");
  ASSERT_TRUE(timeline.is_array()) << timeline;
  // Five nodes give four entries: commits 0 and 1 stand next to each other and fold into one entry
  // with a count of 2, while the three events keep one entry each.
  ASSERT_EQ(timeline.size(), 4u) << timeline;
  EXPECT_EQ(timeline[0]["kind"], "commits");
  EXPECT_EQ(timeline[0]["count"], 2);
  EXPECT_EQ(timeline[1]["kind"], "reviewRequested");
  EXPECT_EQ(timeline[1]["text"], kHiddenReviewerText) << "marked, not dropped";
  EXPECT_EQ(timeline[2]["text"], "cy");
  EXPECT_EQ(timeline[3]["kind"], "closed");

  Json checks = f.history("pr_checks");
  ASSERT_TRUE(checks.is_object()) << checks;
  ASSERT_EQ(checks["checks"].size(), 2u) << checks;
  EXPECT_EQ(checks["hidden"], 1) << "the refused check run is counted where the user would miss it";
  // The rollup is the state the host gave for the whole commit. A hidden run does not turn it into
  // a failure or an unknown.
  EXPECT_EQ(checks["rollup"], "success");
}

TEST(GithubPartialAnswers, ASsoRefusedResultLeavesTheInboxAndTheListStanding) {
  SchemaFixture f;
  Json empty = {{"$nodes", Json::array()}, {"issueCount", 0}};
  // The five inbox sections and the list's `search` are separate searches at the root of the
  // answer, so one model can serve both commands. Only `needsReview` and `search` hold a refusal;
  // the other sections are there, but empty.
  f.github.set_model(
      {{"needsReview",
        {{"$nodes", Json::array({summary_node(7, "acme/widgets"), kSamlRefusal, summary_node(8, "acme/widgets")})},
         {"issueCount", 3}}},
       {"returned", empty},
       {"approved", empty},
       {"waiting", empty},
       {"drafts", empty},
       {"search", Json::array({summary_node(7, "acme/widgets"), kSamlRefusal})}});
  // The callback answers with a default result, so no repository links take part and what the
  // inbox shows comes from the host alone.
  auto inbox = collect_pr_inbox(f.state, {{"kind", "all"}}, false,
                                [](const std::string&) { return ForgeResult<std::vector<RepoLink>>{}; });
  ASSERT_TRUE(inbox) << inbox.error();
  Json answer = Json::parse(*inbox);
  // Compared as a whole object: an account entry with anything beside its id, such as an error for
  // the account, would fail here. The refusal belongs to the section, not to the account.
  EXPECT_EQ(answer["accounts"][0], Json({{"accountId", f.account}})) << answer;
  const Json& review = answer["sections"][0];
  EXPECT_EQ(review["items"].size(), 2u) << review;
  // The total stays at the `issueCount` of the host, 3, although only two items could be read. The
  // note below accounts for the difference.
  EXPECT_EQ(review["total"], 3);
  ASSERT_EQ(review["notes"].size(), 1u) << review;
  // The note is checked to its last character, since it has to give the count, the host that
  // refused and the host's own reason.
  EXPECT_EQ(review["notes"][0]["text"], "1 result not shown: " + f.fake.http_host() +
                                            " refused it (Resource protected by organization SAML enforcement. You "
                                            "must grant your Personal Access token access to this organization.)");

  Json list = test::command_json(f.pulls, "pr_list",
                                 {{"host", f.fake.http_host()}, {"project", "acme/widgets"}, {"listState", "open"}});
  ASSERT_TRUE(list.is_object()) << list;
  // One of two search results is left. The list's notes are plain strings, while those of an inbox
  // section are objects with a `text`.
  EXPECT_EQ(list["items"].size(), 1u) << list;
  ASSERT_EQ(list["notes"].size(), 1u) << list;
  EXPECT_TRUE(list["notes"][0].get<std::string>().starts_with("1 result not shown: " + f.fake.http_host() +
                                                              " refused it (Resource protected by organization SAML"))
      << list;
}

// 10,000 commits and the merge: the newest 10,000 events are read in 100 pages, and the one left is counted.
TEST(GithubPartialAnswers, ALongTimelineIsPagedFromTheEndAndItsCutCounted) {
  SchemaFixture f;
  Json nodes = Json::array();
  // Together with the merge below this makes 10,001 nodes. Reading from the end keeps the merge
  // and commits 9,999 down to 1, so commit 0 is the one that falls outside the limit.
  for (size_t i = 0; i < 10'000; ++i) nodes.push_back(commit_node(i));
  nodes.push_back(event("MergedEvent", "M1", {{"mergeCommit", {{"oid", fmt::format("{:040x}", 99)}}}}));
  f.github.set_model(pull_model({{"timelineItems", nodes}}));
  // Cleared here so that the request count at the end holds nothing but the pages of the timeline.
  f.fake.clear_log();
  Json timeline = f.history("pr_timeline");
  ASSERT_TRUE(timeline.is_array()) << timeline.dump().substr(0, 400);
  ASSERT_EQ(timeline.size(), 3u) << timeline;
  // Compared whole, because the cut entry has no event behind it: its actor is null, its time is
  // empty and its count is the number of events left out, here 1.
  EXPECT_EQ(timeline[0], Json::parse(R"({"id":"cut","kind":"cut","actor":null,"at":"","count":1})"));
  EXPECT_EQ(timeline[1]["kind"], "commits");
  // The run goes on across page borders. If each page were folded by itself, every entry would end
  // at 100 commits.
  EXPECT_EQ(timeline[1]["count"], 9'999) << "not 100";
  // A run takes the id of its oldest commit that was read: C1, since C0 was cut.
  EXPECT_EQ(timeline[1]["id"], "C1");
  EXPECT_EQ(timeline[2]["kind"], "merged");
  EXPECT_EQ(f.graphql_requests(), 100u);
}

// A host that says "more" with a null cursor, or with the cursor it gave before, is read no further.
TEST(GithubPartialAnswers, ACursorThatDoesNotMoveStopsTheReading) {
  // `stuck` goes into the model as the way the cursor fails. Each page holds 100, so `events` is
  // 100 times `requests`: the page that brings the bad cursor is still kept, and only the next
  // request is not made.
  struct Case {
    const char* stuck;
    size_t events;    // read before the reading stops
    size_t requests;  // timeline requests
  };
  // "cycle": the third page names the first page's cursor again, and the fourth would be the second once more.
  for (const Case& c : {Case{"null", 100, 1}, Case{"same", 200, 2}, Case{"cycle", 300, 3}}) {
    SchemaFixture f;
    Json nodes = Json::array();
    // The types alternate and no commits are among them, so nothing folds and the number of
    // entries equals the number of events read. Distinct ids let the set below find a page that
    // was read twice.
    for (size_t i = 0; i < 1000; ++i)
      nodes.push_back(event(i % 2 ? "ClosedEvent" : "ReopenedEvent", fmt::format("E{}", i)));
    Json comments = Json::array();
    // 300 comments are enough for the longest case, which reads three pages of 100.
    for (size_t i = 0; i < 300; ++i) {
      comments.push_back({{"id", fmt::format("IC{}", i)},
                          {"author", actor("ann")},
                          {"body", "hi"},
                          {"createdAt", "2024-05-01T10:00:00Z"},
                          {"lastEditedAt", nullptr},
                          {"url", "https://gh.test/c"},
                          {"viewerCanUpdate", false},
                          {"viewerCanDelete", false}});
    }
    // The timeline and the general comments get the same fault, so one case tests both readers.
    // With no review threads, what `pr_threads` answers comes from the general comments alone.
    f.github.set_model(pull_model({{"timelineItems", {{"$nodes", nodes}, {"$stuck", c.stuck}}},
                                   {"comments", {{"$nodes", comments}, {"$stuck", c.stuck}}},
                                   {"reviewThreads", Json::array()}}));
    f.fake.clear_log();
    Json timeline = f.history("pr_timeline");
    ASSERT_TRUE(timeline.is_array()) << c.stuck << timeline;
    // One more than the events read, for the cut entry at the front.
    ASSERT_EQ(timeline.size(), c.events + 1) << c.stuck;
    EXPECT_EQ(timeline[0]["kind"], "cut") << c.stuck;
    // With the null cursor 100 of 1000 events are read, so the cut counts 900; with `same` it is
    // 800 and with `cycle` 700.
    EXPECT_EQ(timeline[0]["count"], 1000 - c.events) << c.stuck;
    // This has to be checked before `pr_threads` runs, because that command sends GraphQL requests
    // to the same log.
    EXPECT_EQ(f.graphql_requests(), c.requests) << c.stuck;
    std::set<std::string> ids;
    for (const auto& item : timeline) ids.insert(item["id"].get<std::string>());
    EXPECT_EQ(ids.size(), timeline.size()) << c.stuck << ": no page read twice";

    Json threads = test::command_json(f.pulls, "pr_threads", {{"key", f.key()}});
    ASSERT_TRUE(threads.is_array()) << c.stuck << threads;
    // A general comment becomes a thread of its own, so the number of threads is the number of
    // comments read.
    EXPECT_EQ(threads.size(), c.events) << c.stuck << ": the comments stop where the cursor stops";
    ids.clear();
    for (const auto& thread : threads) ids.insert(thread["id"].get<std::string>());
    EXPECT_EQ(ids.size(), threads.size()) << c.stuck << ": no comment read twice";
  }
}

// Review threads (50 a page) and the later comments of a long thread (100 a page) whose cursors go round: each
// read stops at the first cursor it has followed before, and the thread whose comments were cut says so.
TEST(GithubPartialAnswers, CursorsThatGoRoundStopTheThreadsAndTheirComments) {
  SchemaFixture f;
  Json threads = Json::array();
  // The threads have no comments at first, so that T0, changed below, is the only one that can
  // cause further requests for comments.
  for (size_t i = 0; i < 300; ++i) threads.push_back(review_thread(fmt::format("T{}", i), Json::array()));
  Json long_comments = Json::array();
  for (size_t i = 0; i < 1000; ++i) long_comments.push_back(comment_node(fmt::format("RC{}", i), "SUBMITTED"));
  // Only T0 gets a comment list whose cursor goes round. Its `$stuck` is separate from the one on
  // the list of threads, so both loops have to be stopped on their own.
  threads[0]["comments"] = {{"$nodes", long_comments}, {"$stuck", "cycle"}};
  Json model = pull_model({{"comments", Json::array()}, {"reviewThreads", {{"$nodes", threads}, {"$stuck", "cycle"}}}});
  // The later comments are asked of the thread's own node.
  model["node"] = {{"__typename", "PullRequestReviewThread"}, {"comments", threads[0]["comments"]}};
  f.github.set_model(model);
  f.fake.clear_log();
  Json read = test::command_json(f.pulls, "pr_threads", {{"key", f.key()}});
  ASSERT_TRUE(read.is_array()) << read.dump().substr(0, 400);
  // The third page of threads is kept although its cursor has been followed before: 3 times 50 is
  // 150 of the 300 threads.
  EXPECT_EQ(read.size(), 150u) << "three pages of 50, not 5,000 of 150";
  std::set<std::string> ids;
  for (const auto& thread : read) ids.insert(thread["id"].get<std::string>());
  EXPECT_EQ(ids.size(), read.size());
  // Its first 50 with the thread (c50); then pages of 100: after c50 -> c150, after c150 -> c250, and after c250
  // the host names c150 again.
  const Json& first = read[0];
  EXPECT_EQ(first["id"], "T0");
  // 50 comments come with the thread, then three pages of 100 through the node, which makes 350 of
  // 1000. The page that names c150 again still counts; only its cursor is not followed.
  EXPECT_EQ(first["comments"].size(), 350u);
  EXPECT_EQ(first["truncated"], true) << "the thread says it shows fewer comments than it has";
  // Seven requests in all. The general comments are empty and still cost one, and the other 149
  // threads cost none of their own.
  EXPECT_EQ(f.graphql_requests(), 1u + 3u + 3u) << "the general comments, the threads, the long thread";
}

// GitHub leaves null where it refused an element of a list, with an error at the element's path: the element
// is left out, never a blank comment, a review thread without comments or a file without a name.
TEST(GithubPartialAnswers, ARefusedElementOfAListIsLeftOutNotBlank) {
  SchemaFixture f;
  Json long_comments = Json::array();
  // 60 comments are ten more than come with the thread, so indexes 50 to 59 have to be read on a
  // second page.
  for (size_t i = 0; i < 60; ++i) long_comments.push_back(comment_node(fmt::format("L{}", i), "SUBMITTED"));
  long_comments[55] = kSamlRefusal;  // on the second page, read through the thread's own node
  Json model =
      pull_model({{"comments", Json::array({comment_node("IC0"), kSamlRefusal, comment_node("IC2")})},
                  {"reviewThreads",
                   Json::array({review_thread("T0", Json::array({comment_node("RC0", "SUBMITTED"), kTeamRefusal})),
                                kSamlRefusal, review_thread("T2", long_comments)})},
                  {"files", Json::array({file_node("a.txt"), kSamlRefusal, file_node("b.txt")})}});
  // The same list as T2 holds, refusal included, because the second page is asked of the node and
  // must continue where the thread's own first 50 end.
  model["node"] = {{"__typename", "PullRequestReviewThread"}, {"comments", long_comments}};
  f.github.set_model(model);

  // Both commands run inside one capture, since the log lines of both are checked below.
  // GetCapturedStderr() ends it, so later reads print as usual.
  testing::internal::CaptureStderr();
  Json threads = test::command_json(f.pulls, "pr_threads", {{"key", f.key()}});
  Json files = test::command_json(f.pulls, "pr_files", {{"key", f.key()}});
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(threads.is_array()) << threads;
  std::vector<std::string> ids;
  for (const auto& thread : threads) ids.push_back(thread["id"].get<std::string>());
  // The order is fixed: general comments first, then review threads, each in the order of the
  // host. The refused ones leave no gap and no empty id.
  EXPECT_EQ(ids, (std::vector<std::string>{"IC0", "IC2", "T0", "T2"})) << threads;
  for (const auto& thread : threads) {
    for (const auto& comment : thread["comments"]) EXPECT_FALSE(comment["id"].get<std::string>().empty()) << thread;
  }
  EXPECT_EQ(threads[2]["comments"].size(), 1u);
  EXPECT_EQ(threads[2]["truncated"], true) << "its refused comment is not shown, and the thread says so";
  // 60 comments less the refused one at index 55. Its refusal on the later page marks the thread
  // just as one on the first page marks T0.
  EXPECT_EQ(threads[3]["comments"].size(), 59u);
  EXPECT_EQ(threads[3]["truncated"], true);
  // Read with a default because the key may be missing where nothing was cut. The refused general
  // comment next to IC0 must not mark IC0 itself.
  EXPECT_FALSE(threads[0].value("truncated", false));

  ASSERT_TRUE(files.is_array()) << files;
  ASSERT_EQ(files.size(), 2u) << files;
  EXPECT_EQ(files[0]["path"], "a.txt");
  EXPECT_EQ(files[1]["path"], "b.txt");

  EXPECT_NE(log.find(f.fake.http_host() + " refused 1 file of " + f.key() + "; it is not shown"), std::string::npos)
      << log;
  // The count of 2 is one general comment and one whole review thread. The comments refused inside
  // T0 and T2 are not part of it; those are told by `truncated` on their threads.
  EXPECT_NE(
      log.find(f.fake.http_host() + " refused 2 comments and review threads of " + f.key() + "; they are not shown"),
      std::string::npos)
      << log;

  // The window asks for the count with the list, for its "not shown" note; a later read without refusals has none.
  Json noted = test::command_json(f.pulls, "pr_files", {{"key", f.key()}, {"notes", true}});
  // With `notes` set the answer is an object with the list and the count. Without it, as above,
  // the answer is the bare list.
  EXPECT_EQ(noted["refused"], 1) << noted;
  EXPECT_EQ(noted["files"], files);
  noted = test::command_json(f.pulls, "pr_threads", {{"key", f.key()}, {"notes", true}});
  EXPECT_EQ(noted["refused"], 2) << noted;
  EXPECT_EQ(noted["threads"].size(), 4u) << noted;
  model["repository"]["pullRequest"]["files"] = Json::array({file_node("a.txt")});
  f.github.set_model(model);
  EXPECT_EQ(test::command_json(f.pulls, "pr_files", {{"key", f.key()}, {"notes", true}})["refused"], 0);
  // A value of the wrong type is refused with an error and not taken as true, and the message
  // names the argument and the command.
  EXPECT_EQ(test::command_json(f.pulls, "pr_files", {{"key", f.key()}, {"notes", "yes"}}),
            "invalid args `notes` for command `pr_files`: invalid type: string, expected a boolean");
}

// A refused field that may not be null takes its element with it: the element is null and the error's path
// names the field below it. Counted as a refused element, as a refusal of the element itself is.
TEST(GithubPartialAnswers, ARefusedFieldInsideAnElementIsCountedAsARefusedElement) {
  // Both passes must give the same counts; the expectations below do not look at `inside`. A new
  // fixture for each pass keeps the first model and its account out of the second.
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "refused field inside the element" : "refused element");
    SchemaFixture f;
    // Gives the refused search result for this pass: the bare refusal, or a summary that is
    // complete except for its `repository`. The number matters only in the second form.
    auto refused_summary = [&](uint64_t number) {
      if (!inside) return kSamlRefusal;
      Json node = summary_node(number, "acme/widgets");
      node["repository"] = kSamlRefusal;
      return node;
    };
    // Both start as refused elements. For the inner form they are rebuilt as full nodes with one
    // object refused, so the type and id would be readable if the element were not lost with that
    // field.
    Json refused_check = kSamlRefusal;
    Json refused_commit = kSamlRefusal;
    if (inside) {
      refused_check = check_run("deploy", 3);
      refused_check["checkSuite"] = kSamlRefusal;
      refused_commit = commit_node(1);
      refused_commit["commit"] = kSamlRefusal;
    }
    Json empty = {{"$nodes", Json::array()}, {"issueCount", 0}};
    // The refused commit stands between two readable ones, so a reader that just dropped it would
    // join them into one run of 2.
    Json model = pull_model(
        {{"headRefOid", fmt::format("{:040x}", 2)},
         {"timelineItems", Json::array({commit_node(0), refused_commit, commit_node(2)})},
         {"commits",
          Json::array(
              {{{"commit",
                 {{"oid", fmt::format("{:040x}", 2)},
                  {"statusCheckRollup",
                   {{"state", "SUCCESS"},
                    {"contexts", Json::array({check_run("build", 1), refused_check, check_run("lint", 2)})}}}}}}})}});
    model["needsReview"] = {
        {"$nodes", Json::array({summary_node(7, "acme/widgets"), refused_summary(9), summary_node(8, "acme/widgets")})},
        {"issueCount", 3}};
    for (const char* section : {"returned", "approved", "waiting", "drafts"}) model[section] = empty;
    model["search"] = Json::array({summary_node(7, "acme/widgets"), refused_summary(9)});
    f.github.set_model(model);

    auto inbox = collect_pr_inbox(f.state, {{"kind", "all"}}, false,
                                  [](const std::string&) { return ForgeResult<std::vector<RepoLink>>{}; });
    ASSERT_TRUE(inbox) << inbox.error();
    // Held by value: the parsed document is a temporary that is gone at the end of the statement,
    // so a reference into it would dangle.
    const Json review = Json::parse(*inbox)["sections"][0];
    EXPECT_EQ(review["items"].size(), 2u) << review;
    ASSERT_EQ(review["notes"].size(), 1u) << review;
    EXPECT_TRUE(review["notes"][0]["text"].get<std::string>().starts_with("1 result not shown: " + f.fake.http_host() +
                                                                          " refused it ("))
        << review;

    Json list = test::command_json(f.pulls, "pr_list",
                                   {{"host", f.fake.http_host()}, {"project", "acme/widgets"}, {"listState", "open"}});
    ASSERT_TRUE(list.is_object()) << list;
    EXPECT_EQ(list["items"].size(), 1u) << list;
    ASSERT_EQ(list["notes"].size(), 1u) << list;
    EXPECT_TRUE(list["notes"][0].get<std::string>().starts_with("1 result not shown: ")) << list;

    Json checks = f.history("pr_checks");
    ASSERT_TRUE(checks.is_object()) << checks;
    EXPECT_EQ(checks["checks"].size(), 2u) << checks;
    EXPECT_EQ(checks["hidden"], 1) << checks;

    Json timeline = f.history("pr_timeline");
    ASSERT_TRUE(timeline.is_array()) << timeline;
    ASSERT_EQ(timeline.size(), 3u) << "the commits on either side are not merged into one run: " << timeline;
    EXPECT_EQ(timeline[0]["kind"], "commits");
    EXPECT_EQ(timeline[0]["count"], 1);
    EXPECT_EQ(timeline[1]["kind"], "hidden");
    // The timeline shows the refusal at its place, with the reason the host gave as the text of
    // the entry. The checks above give only a number.
    EXPECT_TRUE(timeline[1]["text"].get<std::string>().starts_with("Resource protected by organization SAML"))
        << timeline;
    EXPECT_EQ(timeline[2]["kind"], "commits");
    EXPECT_EQ(timeline[2]["count"], 1);
  }
}

// A refused field that may not be null takes the pull request with it: the error names the field and the host.
TEST(GithubPartialAnswers, ARefusedFieldThatMayNotBeNullSaysWhoRefusedIt) {
  // The same refused `headRefOid` is in the model for both commands, so what differs is whether
  // the query asks for it.
  SchemaFixture f;
  f.github.set_model(pull_model(
      {{"headRefOid", {{"$error", {{"type", "FORBIDDEN"}, {"message", "Resource not accessible by integration"}}}}},
       {"commits", Json::array()},
       {"timelineItems", Json::array()}}));
  // The part before the colon is the kind of error. A refusal is reported as `scope`, with the
  // field, the pull request and the host's message, so it cannot be mistaken for a missing pull
  // request.
  EXPECT_EQ(f.history("pr_checks"), "scope:" + f.fake.http_host() +
                                        " refused `headRefOid` of acme/widgets#7: Resource not accessible by "
                                        "integration");
  EXPECT_TRUE(f.history("pr_timeline").is_array()) << "the timeline does not ask for it";
  // With an empty model there is no refusal to report, so the same command has to answer
  // `notfound` instead.
  f.github.set_model(Json::object());
  EXPECT_EQ(f.history("pr_checks"), "notfound:acme/widgets#7 not found") << "a pull request that is not there";
}

}  // namespace
}  // namespace q7::forge
