// Azure DevOps review submission (votes, the summary thread, the auto-complete guard) and the refusal of line
// comments that start a conversation, through the `pr_` commands against the fake Services host.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"
#include "forge/pulls/labels_internal.h"
#include "forge/pulls/merging_internal.h"
#include "forge/pulls/people_internal.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

// Forty hex digits, the length of a full SHA-1 commit id. The tests use the same length with other
// letters for a head that does not match.
const std::string kReviewHead = std::string(40, 'a');
// This has to equal the id that the fixture's signed-in user reports, since votes are written
// under "/reviewers/" plus that id and summaries are recognised by it as author.
const std::string kViewerId = "6b1c2d3e-0000-4000-8000-00000000000a";

// The viewer is the one reviewer, and my_vote is the vote already on the host; the submission
// compares against it to decide whether a vote needs sending.
Json review_pull(int64_t my_vote, bool auto_complete) {
  Json pull = {{"pullRequestId", 7},
               {"status", "active"},
               {"repository", {{"name", "repo"}, {"project", {{"name", "proj"}}}}},
               {"reviewers", Json::array({{{"id", kViewerId}, {"vote", my_vote}}})},
               {"lastMergeSourceCommit", {{"commitId", kReviewHead}}}};
  // The guard depends on this key being present, so it is left out altogether when auto-complete
  // is off.
  if (auto_complete) pull["autoCompleteSetBy"] = {{"uniqueName", "ann@example.com"}};
  return pull;
}

// Sets up what a submission reads and writes: the pull request, one iteration whose source commit
// is the reviewed head, an empty thread list, and answers for the summary and the vote. Tests
// route some of these paths again afterwards and count on the later answer replacing this one.
void route_review(FakeForge& fake, const Json& pull) {
  fake.route("GET", kAzureRepoPath + "/pullrequests/7", FakeAnswer{.body = pull.dump()});
  fake.route(
      "GET", kAzureRepoPath + "/pullRequests/7/iterations",
      FakeAnswer{
          .body =
              Json{{"value", Json::array({{{"id", 1}, {"sourceRefCommit", {{"commitId", kReviewHead}}}}})}}.dump()});
  fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = R"({"value":[]})"});
  fake.route("POST", kAzureRepoPath + "/pullRequests/7/threads",
             FakeAnswer{.body = R"({"id":40,"comments":[{"id":1}]})"});
  fake.route("PUT", kAzureRepoPath + "/pullRequests/7/reviewers/" + kViewerId, FakeAnswer{.body = "{}"});
}

// Lists each request other than a GET as "METHOD path body", in the order sent. It uses path and
// not target, so api-version does not appear in expectations. An empty body still leaves the space
// after the path, which is why the expected DELETE further down ends with one.
std::vector<std::string> writes(const FakeForge& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) {
    if (r.method != "GET") out.push_back(r.method + " " + r.path + " " + r.body);
  }
  return out;
}

TEST(AzureReview, VotesSummariesAndTheAutoCompleteGuard) {
  // The trailing space belongs to the format that writes() produces; the body is appended straight
  // after it.
  std::string put = "PUT " + kAzureRepoPath + "/pullRequests/7/reviewers/" + kViewerId + " ";
  std::string post = "POST " + kAzureRepoPath + "/pullRequests/7/threads ";
  // Bodies are compared as text, so the keys have to stand in the alphabetical order in which Json
  // writes them out.
  std::string thread = R"({"comments":[{"commentType":1,"content":"Looks off","parentCommentId":0}],"status":1})";
  // The rows fix the vote values: 5 for approval with suggestions, -5 for requested changes, -10
  // for rejection. A summary is posted before the vote is put. A vote that already stands is not
  // sent again: rejecting at -10 writes only the thread, and approving at 10 with no text writes
  // nothing yet still succeeds. With auto-complete on, both approving verdicts stop before any
  // write, since an approval could then complete the pull request.
  struct Case {
    std::string event;
    std::string body;
    Json pull;
    std::string outcome;
    std::vector<std::string> writes;
  } cases[] = {
      {"approve", "", review_pull(0, true), "bad:Auto-complete is on \u2014 approve on the web", {}},
      {"approveWithSuggestions", "", review_pull(0, true), "bad:Auto-complete is on \u2014 approve on the web", {}},
      {"requestChanges",
       "Looks off",
       review_pull(0, false),
       "null",
       {post + thread, put + R"({"id":")" + kViewerId + R"(","vote":-5})"}},
      {"approveWithSuggestions",
       "",
       review_pull(0, false),
       "null",
       {put + R"({"id":")" + kViewerId + R"(","vote":5})"}},
      {"reject",
       "Looks off",
       review_pull(0, false),
       "null",
       {post + thread, put + R"({"id":")" + kViewerId + R"(","vote":-10})"}},
      {"reject", "Looks off", review_pull(-10, false), "null", {post + thread}},
      {"approve", "", review_pull(10, false), "null", {}},
  };
  for (const auto& c : cases) {
    AzureFixture f;
    route_review(f.fake, c.pull);
    Json done = f.answer("pr_review_submit",
                         {{"key", f.key(7)}, {"event", c.event}, {"body", c.body}, {"reviewedHead", kReviewHead}});
    // A refusal comes back as a JSON string, and dump() would wrap it in quotes; success is JSON
    // null, whose dump is "null".
    EXPECT_EQ(done.is_string() ? done.get<std::string>() : done.dump(), c.outcome) << c.event;
    EXPECT_EQ(writes(f.fake), c.writes) << c.event;
  }
}

TEST(AzureReview, ANewHeadIsStaleAndVotesMapToVerdicts) {
  AzureFixture f;
  route_review(f.fake, review_pull(0, false));
  PrTarget target = f.target();
  // The attempt is passed by the caller and updated by the submission, so it can carry what is
  // known about an earlier try into the next one.
  SummaryAttempt attempt;
  // The reviewed head is forty times 'b' while the host reports 'a'. The verdict was formed on
  // other commits, so nothing may be written.
  auto stale = azure_submit_review(f.state, target, ReviewVerdict::kApprove, std::string(40, 'b'), "", attempt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(forge_error_display(stale.error()), "stale:the pull request has new commits; reload and review again");
  EXPECT_TRUE(writes(f.fake).empty());
  // A comment verdict casts no vote, so with a text of blanks there is nothing left to submit.
  auto empty_comment = azure_submit_review(f.state, target, ReviewVerdict::kComment, kReviewHead, "  ", attempt);
  EXPECT_EQ(forge_error_display(empty_comment.error()), "bad:write a summary or add comments");

  // An uncertain attempt whose summary reached the host is found and edited, not posted again.
  f.fake.route(
      "GET", kAzureRepoPath + "/pullRequests/7/threads",
      FakeAnswer{
          .body =
              Json{{"value", Json::array({{{"id", 40},
                                           {"comments", Json::array({{{"id", 1},
                                                                      {"content", "First try"},
                                                                      {"author", {{"id", kViewerId}}},
                                                                      {"publishedDate", "2030-01-01T00:00:00Z"}}})}}})}}
                  .dump()});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads/40/comments/1",
               FakeAnswer{.body = R"({"content":"First try"})"});
  f.fake.route("PATCH", kAzureRepoPath + "/pullRequests/7/threads/40/comments/1", FakeAnswer{.body = "{}"});
  f.fake.clear_log();
  // uncertain says that an earlier post may have arrived without its answer being seen.
  // attemptedBodies holds the text sent then, "First try", which is what to look for, while
  // "Second try" is what the summary should say now.
  SummaryAttempt uncertain{.notBefore = 1'000, .attemptedBodies = {"First try"}, .uncertain = true};
  ASSERT_TRUE(azure_submit_review(f.state, target, ReviewVerdict::kComment, kReviewHead, "Second try", uncertain));
  // The reference names thread 40 and comment 1, so the caller knows which comment on the host is
  // its summary.
  EXPECT_EQ(uncertain.refId, "t:40:1");
  EXPECT_EQ(writes(f.fake),
            (std::vector<std::string>{"PATCH " + kAzureRepoPath +
                                      "/pullRequests/7/threads/40/comments/1 {\"content\":\"Second try\"}"}));

  // Past 1000 threads the search gives up rather than risk a second summary.
  Json many = Json::array();
  // 1001 threads is one more than the search will go through. None of them carries an author or a
  // date, so no match could end the search early.
  for (int i = 1; i <= 1001; ++i)
    many.push_back({{"id", i}, {"comments", Json::array({{{"id", 1}, {"content", "x"}}})}});
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = Json{{"value", many}}.dump()});
  f.fake.clear_log();
  SummaryAttempt crowded{.notBefore = 1'000, .attemptedBodies = {"First try"}, .uncertain = true};
  // Not having found the summary is no proof that it is missing, so the submission fails without
  // writing. Posting here could leave two summaries on the pull request.
  auto refused = azure_submit_review(f.state, target, ReviewVerdict::kComment, kReviewHead, "Second try", crowded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(forge_error_display(refused.error()), "network:could not check whether the summary was already posted");
  EXPECT_TRUE(writes(f.fake).empty());
  // The rows cover an eleven-digit thread number, a six-digit comment number, a missing half on
  // either side, a plus sign and a letter. The ids end up in request paths, so they are checked
  // before use.
  for (std::string bad : {"12345678901:1", "12:123456", "12:", ":5", "12:+5", "a:5"}) {
    EXPECT_EQ(parse_azure_comment_id(bad).error().message, "invalid id") << bad;
  }
  EXPECT_EQ(*parse_azure_comment_id("40:1"), (std::pair<uint64_t, uint64_t>{40, 1}));
}

TEST(AzureComments, LineCommentsStartNoConversation) {
  AzureFixture f;
  route_review(f.fake, review_pull(0, false));
  // The anchor is complete and well formed, so the refusal comes from the host's limits. The same
  // anchor is let through in a later test, where inReplyTo turns the comment into a reply.
  Json anchor = {{"path", "src/a.cc"},
                 {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
  Json refused = f.answer("pr_comment_add", {{"key", f.key(7)},
                                             {"clientId", "client-az1"},
                                             {"body", "nit"},
                                             {"mode", "single"},
                                             {"headSha", kReviewHead},
                                             {"anchor", anchor}});
  EXPECT_EQ(refused,
            "bad:line comments aren't available on Azure DevOps yet; comment on the pull request or reply to a "
            "conversation");
  // The refusal has to come before the write, as the routes above would have accepted a new
  // thread.
  EXPECT_TRUE(writes(f.fake).empty());
}

// What this host does not do from q7 is refused with the shared operations' own texts, before any request.
TEST(AzureRefusals, MergePeopleAndLabelsAskNothing) {
  AzureFixture f;
  PrTarget target = f.target();
  // A generic lambda, because the calls below return results of different types; a success needs
  // no detail, since each row expects a refusal.
  auto shown = [](const auto& result) {
    return result ? std::string("answered") : forge_error_display(result.error());
  };
  // A WriteOutcome is a variant and not a result, so the error has to be fetched with get_if,
  // which gives null when the variant holds something else.
  auto outcome = [](const WriteOutcome& written) {
    const auto* error = std::get_if<ForgeError>(&written);
    return error != nullptr ? forge_error_display(*error) : std::string("written");
  };
  // Additions and removals are reported separately, so both halves need an error of their own. The
  // assignee call below removes nobody, and only its added half is checked.
  PeopleOutcomes reviewers = set_pr_people_on_host(f.state, target, PeopleRole::kReviewers, {"ann"}, {"bob"});
  PeopleOutcomes assignees = set_pr_people_on_host(f.state, target, PeopleRole::kAssignees, {"ann"}, {});
  // Readiness is not an error on this host: it succeeds with the state "blocked" and one reason,
  // which lets the caller show why merging is unavailable.
  auto readiness = load_merge_readiness(f.state, target);
  ASSERT_TRUE(readiness) << forge_error_display(readiness.error());
  ASSERT_EQ(readiness->reasons.size(), 1u);
  // The wording depends on the entry point. The direct write gives this text; the people search
  // and the pr_people_set command give the next one, and the label commands the third.
  const std::string people = "bad:not-supported: people editing is not available here";
  const std::string editing = "bad:not-supported: Editing people is not available on this code host";
  const std::string labels = "bad:not-supported: this code host does not support that here";
  // With merging switched on, pr_merge gives the host's own refusal, not a method the readiness does not list.
  test::write_text(*app_config_dir() / "settings.json", R"({"pullsAllowMerge":true})");
  // The calls run while this table is being built, from top to bottom, so the settings file has to
  // be written before it. Moved above that line, the pr_merge rows would run without merging
  // switched on.
  const std::pair<std::string, std::string> cases[] = {
      {shown(merge_pull_request(f.state, target, {.method = "merge", .headSha = kReviewHead})),
       "bad:Merging from q7 isn't available on Azure DevOps yet"},
      {f.answer("pr_merge", {{"key", f.key(7)}, {"method", "merge"}, {"headSha", kReviewHead}}),
       "bad:Merging from q7 isn't available on Azure DevOps yet"},
      {f.answer("pr_merge", {{"key", f.key(7)}, {"method", "squash"}, {"headSha", kReviewHead}, {"title", "T"}}),
       "bad:Merging from q7 isn't available on Azure DevOps yet"},
      {readiness->state + " " + readiness->reasons[0].message,
       "blocked Merging from q7 isn't available on this code host yet"},
      {outcome(reviewers.added), people},
      {outcome(reviewers.removed), people},
      {outcome(assignees.added), people},
      {shown(search_pr_people(f.state, target, PeopleRole::kReviewers, "a")), editing},
      {shown(search_pr_people(f.state, target, PeopleRole::kAssignees, "a")), editing},
      {f.answer("pr_people_set",
                {{"key", f.key(7)}, {"role", "reviewers"}, {"add", {"ann"}}, {"remove", Json::array()}}),
       editing},
      {f.answer("pr_labels_options", {{"key", f.key(7)}}), labels},
      {f.answer("pr_labels_set", {{"key", f.key(7)}, {"labels", {"bug"}}}), labels},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  // The count covers every call since the fixture was made, including the readiness and people
  // calls before the table.
  EXPECT_EQ(f.fake.requests().size(), 0u) << ::testing::PrintToString(f.targets());
}

// Editing, deleting and resolving name the comment as "<thread>:<comment>" and the thread by its number; a
// malformed id is refused before anything is sent, and an empty answer to a delete is a success.
TEST(AzureComments, EditDeleteAndResolveThroughTheCommands) {
  AzureFixture f;
  const std::string threads = kAzureRepoPath + "/pullRequests/7/threads/";
  f.fake.route("PATCH", threads + "12/comments/3", FakeAnswer{.body = R"({"id":3})"});
  // The host confirms a deletion with no body at all, which must count as success and not as
  // unreadable JSON.
  f.fake.route("DELETE", threads + "12/comments/3", FakeAnswer{.body = ""});
  f.fake.route("PATCH", threads + "12", FakeAnswer{.body = R"({"id":12})"});
  // answer is what the command returns: JSON null for success or the error as a string. An empty
  // write means that no request other than a GET may be sent.
  struct Case {
    std::string command;
    Json args;
    Json answer;
    std::string write;
  };
  // A comment id needs both halves, so "12" alone is refused, and so is the six-digit comment
  // number in "12:123456". The thread number is read as a number: "+12" is accepted and goes into
  // the path as 12. 4294967296 is 2^32, one more than an unsigned 32-bit value can hold, so ten
  // digits are no guarantee of a valid id. Resolving maps true to "fixed" and false to "active".
  const Case cases[] = {
      {"pr_comment_edit",
       {{"threadId", "12"}, {"commentId", "12:3"}, {"body", "Better"}},
       nullptr,
       "PATCH " + threads + "12/comments/3 {\"content\":\"Better\"}"},
      {"pr_comment_edit", {{"threadId", "12"}, {"commentId", "12:123456"}, {"body", "x"}}, "bad:invalid id", ""},
      {"pr_comment_delete",
       {{"threadId", "12"}, {"commentId", "12:3"}},
       nullptr,
       "DELETE " + threads + "12/comments/3 "},
      {"pr_comment_delete", {{"threadId", "12"}, {"commentId", "12"}}, "bad:invalid id", ""},
      {"pr_thread_resolve",
       {{"threadId", "12"}, {"resolved", true}},
       nullptr,
       "PATCH " + threads + "12 {\"status\":\"fixed\"}"},
      {"pr_thread_resolve",
       {{"threadId", "12"}, {"resolved", false}},
       nullptr,
       "PATCH " + threads + "12 {\"status\":\"active\"}"},
      {"pr_thread_resolve",
       {{"threadId", "+12"}, {"resolved", true}},
       nullptr,
       "PATCH " + threads + "12 {\"status\":\"fixed\"}"},
      {"pr_thread_resolve", {{"threadId", "4294967296"}, {"resolved", true}}, "bad:invalid id", ""},
      {"pr_thread_resolve", {{"threadId", "12345678901"}, {"resolved", true}}, "bad:invalid id", ""},
  };
  for (const Case& c : cases) {
    // Each row compares the complete list of writes, so those of the row before have to be gone.
    f.fake.clear_log();
    Json args = c.args;
    // The key comes from the fixture and cannot stand in the constant table, so it is added to a
    // copy of the arguments.
    args["key"] = f.key(7);
    EXPECT_EQ(f.answer(c.command, args), c.answer) << c.command << " " << c.args;
    auto sent = writes(f.fake);
    EXPECT_EQ(sent, c.write.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.write})
        << c.command << " " << c.args;
  }
  for (const auto& request : f.fake.requests()) EXPECT_NE(request.target.find("api-version=7.1"), std::string::npos);
}

TEST(AzureComments, LineThreadPositions) {
  auto pos = [](const char* side, uint64_t line) { return LinePos{.side = side, .line = line}; };
  auto at = [](uint64_t line) { return azure_file_position(line); };
  struct Case {
    std::optional<LinePos> start;
    LinePos end;
    Json expected;
  };
  const Case cases[] = {
      {pos("right", 10),
       pos("right", 12),
       {{"filePath", "/a.cc"}, {"rightFileStart", at(10)}, {"rightFileEnd", at(12)}}},
      {pos("left", 3), pos("right", 12), {{"filePath", "/a.cc"}, {"rightFileStart", at(12)}, {"rightFileEnd", at(12)}}},
      {pos("left", 9), pos("left", 4), {{"filePath", "/a.cc"}, {"leftFileStart", at(4)}, {"leftFileEnd", at(4)}}},
      {std::nullopt, pos("left", 4), {{"filePath", "/a.cc"}, {"leftFileStart", at(4)}, {"leftFileEnd", at(4)}}},
  };
  for (const auto& c : cases) {
    // The path in the result comes from the second argument with a slash put in front; the
    // anchor's own path, "x", must not show up.
    EXPECT_EQ(azure_thread_positions(LineAnchor{.path = "x", .end = c.end, .start = c.start}, "a.cc"), c.expected);
  }
  EXPECT_EQ(at(7), (Json{{"line", 7}, {"offset", 1}}));
}

// Line threads are tested on the adapter directly, because pr_comment_add refuses to start them on
// this host.
TEST(AzureComments, AdapterLineThreadsOnTheLatestIteration) {
  AzureFixture f;
  f.fake.route(
      "GET", kAzureRepoPath + "/pullRequests/7/iterations",
      FakeAnswer{.body = Json{{"value", Json::array({{{"id", 14},
                                                      {"sourceRefCommit", {{"commitId", kReviewHead}}},
                                                      {"commonRefCommit", {{"commitId", std::string(40, 'b')}}}}})}}
                             .dump()});
  // The first entry has tracking id 0 and serves the refusal below. The second is a rename, which
  // can be found under its old or its new path.
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/iterations/14/changes",
               FakeAnswer{.body = Json{{"changeEntries", Json::array({{{"changeType", "edit"},
                                                                       {"changeTrackingId", 0},
                                                                       {"item", {{"path", "/untracked.cc"}}}},
                                                                      {{"changeType", "rename"},
                                                                       {"changeTrackingId", 6},
                                                                       {"originalPath", "/old/a.cc"},
                                                                       {"item", {{"path", "/new/a.cc"}}}}})}}
                                      .dump()});
  f.fake.route("POST", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = R"({"id":41})"});
  PrTarget target = f.target();
  auto anchored = [](std::string path, std::optional<std::string> old_path) {
    return Anchor{LineAnchor{.path = std::move(path),
                             .oldPath = std::move(old_path),
                             .end = LinePos{.side = "right", .line = 12},
                             .start = LinePos{.side = "right", .line = 10}}};
  };
  // "renamed/a.cc" is not among the changes, but the old path "old/a.cc" matches the rename's
  // originalPath. The thread is then placed on the entry's current path, "/new/a.cc", and not on
  // the path the caller gave.
  AddCommentArgs args{.body = "nit", .anchor = anchored("renamed/a.cc", "old/a.cc"), .headSha = kReviewHead};
  auto posted = azure_add_comment(f.state, target, args);
  ASSERT_TRUE(posted) << forge_error_display(posted.error());
  EXPECT_EQ(posted->commentId, "41:1") << "an answer without comments counts the comment as 1";
  auto sent = writes(f.fake);
  ASSERT_EQ(sent.size(), 1u);
  // The text is "POST <path> <body>". The first space is at index 4, so the search from 5 finds
  // the one after the path, and the body starts one character later. This holds because the path
  // has no space in it.
  Json body = Json::parse(sent[0].substr(sent[0].find(' ', 5) + 1));
  EXPECT_EQ(body["threadContext"], (Json{{"filePath", "/new/a.cc"},
                                         {"rightFileStart", azure_file_position(10)},
                                         {"rightFileEnd", azure_file_position(12)}}));
  // The tracking id is that of the matched rename. Both iteration numbers are 14, the id of the
  // iteration whose source commit is the reviewed head.
  EXPECT_EQ(body["pullRequestThreadContext"],
            (Json{{"changeTrackingId", 6},
                  {"iterationContext", {{"firstComparingIteration", 14}, {"secondComparingIteration", 14}}}}));
  EXPECT_EQ(body["status"], 1);

  // Each row fails one check: a head that is not the iteration's source commit, a file whose
  // tracking id is 0, a file that is not among the changes, and an anchor for a whole file.
  struct Refusal {
    AddCommentArgs args;
    std::string error;
  };
  const Refusal refusals[] = {
      {{.body = "x", .anchor = anchored("new/a.cc", std::nullopt), .headSha = std::string(40, 'c')},
       "stale:the pull request has new commits; the comment was not sent"},
      {{.body = "x", .anchor = anchored("untracked.cc", std::nullopt), .headSha = kReviewHead},
       "bad:this file is not part of the pull request's latest changes"},
      {{.body = "x", .anchor = anchored("elsewhere.cc", std::nullopt), .headSha = kReviewHead},
       "bad:this file is not part of the pull request's latest changes"},
      {{.body = "x", .anchor = Anchor{FileAnchor{.path = "new/a.cc"}}, .headSha = kReviewHead},
       "bad:this code host has no file comments"},
  };
  // The thread posted above has to leave the log, or the final check for no writes would count it.
  f.fake.clear_log();
  for (const auto& r : refusals) {
    auto refused = azure_add_comment(f.state, target, r.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(forge_error_display(refused.error()), r.error);
  }
  EXPECT_TRUE(writes(f.fake).empty()) << "nothing is sent after a failed check";
}

}  // namespace
}  // namespace q7::forge

namespace q7::forge {
namespace {

Json azure_comment(uint64_t id, std::string content, Json extra = Json::object()) {
  Json c = {{"id", id},
            {"content", content},
            {"publishedDate", "2024-01-01T00:00:00Z"},
            {"author", {{"id", "u-2"}, {"uniqueName", "bob"}}}};
  // update() replaces whole top-level values. A row that passes an author with only an id
  // therefore loses the uniqueName "bob" as well, which the last comment of thread 12 makes use
  // of.
  c.update(extra);
  return c;
}

TEST(AzureThreads, ConversationsFromThreads) {
  // The id is in upper case while the comments say "u-1", so the comparison of users has to ignore
  // case.
  AzureViewer me{.id = "U-1", .login = "me"};
  // The first three threads must vanish: one opens with a system comment, even though an ordinary
  // one follows; one is deleted; one has nothing but a deleted comment. Threads 12 and 13 remain,
  // and differ in side, in the case of their status and in whether they have tracking criteria.
  std::vector<Json> threads = {
      {{"id", 1},
       {"comments", Json::array({azure_comment(1, "sys", {{"commentType", "system"}}), azure_comment(2, "mine")})}},
      {{"id", 2}, {"isDeleted", true}, {"comments", Json::array({azure_comment(1, "x")})}},
      {{"id", 3}, {"comments", Json::array({azure_comment(1, "gone", {{"isDeleted", true}})})}},
      {{"id", 12},
       {"status", "wontFix"},
       {"comments", Json::array({azure_comment(7, "reply", {{"parentCommentId", 5}}),
                                 azure_comment(5, "root", {{"isDeleted", true}}),
                                 azure_comment(6, "deleted reply", {{"parentCommentId", 5}, {"isDeleted", true}}),
                                 azure_comment(8, "mine",
                                               {{"author", {{"id", "u-1"}}},
                                                {"parentCommentId", 5},
                                                {"lastContentUpdatedDate", "2024-01-02T00:00:00Z"}})})},
       {"threadContext",
        {{"filePath", "//src/a.c"}, {"rightFileStart", {{"line", 4}}}, {"rightFileEnd", {{"line", 9}}}}},
       {"pullRequestThreadContext", {{"iterationContext", {{"secondComparingIteration", 2}}}}}},
      {{"id", 13},
       {"status", "WontFix"},
       {"comments", Json::array({azure_comment(1, "left")})},
       {"threadContext", {{"filePath", "/b.c"}, {"leftFileStart", {{"line", 3}}}, {"leftFileEnd", {{"line", 3}}}}},
       {"pullRequestThreadContext",
        {{"iterationContext", {{"secondComparingIteration", 2}}}, {"trackingCriteria", {{"x", 1}}}}}},
  };
  // The last argument is the latest iteration. Both remaining threads were placed on iteration 2,
  // so at 3 they are candidates for being outdated.
  auto parsed = azure_parse_threads(threads, me, 3);
  ASSERT_EQ(parsed.size(), 2u);
  const PrThread& file = parsed[0];
  EXPECT_EQ(file.id, "12");
  EXPECT_EQ(file.path, "src/a.c");
  EXPECT_EQ(file.side, "right");
  // line is the end of the range, 9, and startLine its beginning, 4. For thread 13, where both are
  // 3, startLine stays empty.
  EXPECT_EQ(file.line, 9u);
  EXPECT_EQ(file.startLine, 4u);
  // Iteration 2 is older than 3 and the thread has no tracking criteria. Thread 13 is just as old
  // but has them, and is not outdated.
  EXPECT_TRUE(file.outdated);
  // The status is matched exactly: "wontFix" counts as resolved, while "WontFix" on thread 13 does
  // not.
  EXPECT_TRUE(file.resolved);
  // Of four comments three remain. The deleted root is kept with a placeholder text because the
  // other comments reply to it; the deleted reply, 6, is dropped.
  ASSERT_EQ(file.comments.size(), 3u);
  // The root comes first although the host listed reply 7 before it; the rest follow by id, 7 and
  // then 8.
  EXPECT_EQ(file.comments[0].id, "12:5");
  EXPECT_EQ(file.comments[0].body, "*comment deleted*");
  EXPECT_FALSE(file.comments[0].canEdit);
  EXPECT_EQ(file.comments[1].id, "12:7");
  // This comment's author has only an id, so the login "me" can come only from the viewer. Being
  // the viewer's own, it is also the one that can be edited.
  EXPECT_EQ(file.comments[2].author.login, "me");
  EXPECT_TRUE(file.comments[2].canEdit);
  EXPECT_EQ(file.comments[2].editedAt, "2024-01-02T00:00:00Z");
  const PrThread& left = parsed[1];
  EXPECT_EQ(left.side, "left");
  EXPECT_EQ(left.line, 3u);
  EXPECT_FALSE(left.startLine);
  EXPECT_FALSE(left.outdated);
  EXPECT_FALSE(left.resolved);
  // With 0 as the latest iteration, thread 12 at iteration 2 is not behind it and stays current.
  EXPECT_FALSE(azure_parse_threads(threads, me, 0)[0].outdated);
}

TEST(AzureThreads, RepliesAndConversationComments) {
  AzureFixture f;
  route_review(f.fake, review_pull(0, false));
  // Two comments have no parent, 3 and 2, and the higher one is listed first. The reply is
  // expected under 2, so taking the first comment of the list as the root would fail.
  f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads/12",
               FakeAnswer{.body = Json{{"id", 12},
                                       {"comments", Json::array({azure_comment(3, "a"),
                                                                 azure_comment(4, "b", {{"parentCommentId", 3}}),
                                                                 azure_comment(2, "c")})}}
                                      .dump()});
  f.fake.route("POST", kAzureRepoPath + "/pullRequests/7/threads/12/comments", FakeAnswer{.body = R"({"id":9})"});
  // Replaces the answer from route_review with one that lists no comments, so the new comment's
  // number has to be assumed to be 1, giving "40:1".
  f.fake.route("POST", kAzureRepoPath + "/pullRequests/7/threads", FakeAnswer{.body = R"({"id":40})"});
  Json anchor = {{"path", "src/a.cc"},
                 {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
  // With inReplyTo the anchor is no longer a reason to refuse, and nothing of it is sent: the
  // write below has only the type, the text and the parent. The returned id joins thread 12 with
  // the 9 from the host's answer.
  Json reply = f.answer("pr_comment_add", {{"key", f.key(7)},
                                           {"clientId", "client-az2"},
                                           {"body", "yes"},
                                           {"mode", "single"},
                                           {"headSha", kReviewHead},
                                           {"anchor", anchor},
                                           {"inReplyTo", "12"}});
  EXPECT_EQ(reply["commentId"], "12:9") << reply;
  // With neither an anchor nor inReplyTo, the comment opens a conversation on the pull request as
  // a whole, posted with parent 0 and status 1.
  Json plain = f.answer(
      "pr_comment_add",
      {{"key", f.key(7)}, {"clientId", "client-az3"}, {"body", "hello"}, {"mode", "single"}, {"headSha", kReviewHead}});
  EXPECT_EQ(plain["commentId"], "40:1") << plain;
  EXPECT_EQ(
      writes(f.fake),
      (std::vector<std::string>{
          "POST " + kAzureRepoPath +
              R"(/pullRequests/7/threads/12/comments {"commentType":1,"content":"yes","parentCommentId":2})",
          "POST " + kAzureRepoPath +
              R"(/pullRequests/7/threads {"comments":[{"commentType":1,"content":"hello","parentCommentId":0}],"status":1})",
      }));
  // Mode "review" asks for the comment to be held for a later submission. Only the word "batch" is
  // looked for, so the rest of the message may change freely.
  Json batched = f.answer(
      "pr_comment_add",
      {{"key", f.key(7)}, {"clientId", "client-az4"}, {"body", "x"}, {"mode", "review"}, {"headSha", kReviewHead}});
  EXPECT_TRUE(batched.is_string() && std::string(batched).find("batch") != std::string::npos) << batched;

  // Threads a reply cannot join are refused before anything is written.
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"id", 13}, {"isDeleted", true}, {"comments", Json::array({azure_comment(1, "a")})}},
       "bad:this conversation was deleted or is a system message"},
      {Json{{"id", 13},
            {"comments", Json::array({azure_comment(1, "voted", {{"commentType", "system"}}), azure_comment(2, "a")})}},
       "bad:this conversation was deleted or is a system message"},
      {Json{{"id", 13}}, "bad:this conversation was deleted or is a system message"},
      {Json{{"id", 13}, {"comments", Json::array({azure_comment(0, "a")})}}, "notfound:conversation not found"},
      {Json{{"id", 13}, {"comments", Json::array({azure_comment(5, "a", {{"parentCommentId", 4}})})}},
       "notfound:conversation not found"},
  };
  for (const auto& [thread, refusal] : refusals) {
    f.fake.clear_log();
    // Thread 13 is routed anew in each round, so every row sees its own thread under the same id.
    f.fake.route("GET", kAzureRepoPath + "/pullRequests/7/threads/13", FakeAnswer{.body = thread.dump()});
    Json refused = f.answer("pr_comment_add", {{"key", f.key(7)},
                                               {"clientId", "client-az5"},
                                               {"body", "yes"},
                                               {"mode", "single"},
                                               {"headSha", kReviewHead},
                                               {"inReplyTo", "13"}});
    EXPECT_EQ(refused, refusal) << thread;
    // No route is set up for posting to thread 13, so the log is what shows that the check came
    // before the write.
    EXPECT_TRUE(writes(f.fake).empty()) << thread;
  }
}

}  // namespace
}  // namespace q7::forge
