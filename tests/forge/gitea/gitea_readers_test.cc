// The readers of Gitea and Forgejo pull requests, issue-search entries, people, draft titles, commit statuses and
// conversations (with the comment id scheme), and the conversations read from the fake host.
#include <gtest/gtest.h>

#include "forge/gitea/gitea_internal.h"
#include "forge/host_fixture.h"

namespace q7::forge {
namespace {

// A pull request the summary reader accepts whole. Tests patch or erase top-level members of a
// fresh copy, so a case fails for its own change alone. The empty avatar_url and the empty head
// label matter: the first must read as no avatar, the second must give way to ref.
Json pull() {
  return {{"number", 7},
          {"title", "Fix"},
          {"html_url", "https://gitea.test/acme/widgets/pulls/7"},
          {"state", "open"},
          {"user", {{"login", "gitty"}, {"avatar_url", ""}}},
          {"comments", 2},
          {"base", {{"ref", "main"}, {"repo", {{"full_name", "acme/widgets"}}}}},
          {"head", {{"label", ""}, {"ref", "feature"}, {"sha", "abc"}}}};
}

TEST(GiteaReaders, PeopleAndDraftTitles) {
  // A login that is present but empty stays empty, while a null person or an object without a
  // login becomes "ghost".
  EXPECT_EQ(gitea_parse_person(Json{{"login", ""}}), (Person{"", std::nullopt}));
  EXPECT_EQ(gitea_parse_person(Json{{"login", "a"}, {"avatar_url", "u"}}), (Person{"a", "u"}));
  EXPECT_EQ(gitea_parse_person(nullptr).login, "ghost");
  EXPECT_EQ(gitea_parse_person(Json::object()).login, "ghost");
  // Case and leading white space are ignored, and nothing need follow the colon. The last title
  // starts with the UTF-8 bytes of the ideographic space U+3000, so trimming ASCII blanks alone
  // would miss it.
  for (const char* draft : {"WIP: x", "  wIp: x", "[WIP] x", "Draft: x", "[draft] x", "\xE3\x80\x80wip:"}) {
    EXPECT_TRUE(gitea_title_marks_draft(draft)) << draft;
  }
  // A bare word without its colon or brackets is no marker, nor is one further into the title.
  // Empty and blank titles are not drafts either.
  for (const char* not_draft : {"WIP x", "draft x", "fix WIP: later", "", "   "}) {
    EXPECT_FALSE(gitea_title_marks_draft(not_draft)) << not_draft;
  }
}

TEST(GiteaReaders, PullRequestSummaries) {
  auto s = gitea_parse_pr_summary(pull(), "gitea.test", "gt-1");
  ASSERT_TRUE(s);
  // The key joins the host, the base repository's full_name and the number.
  EXPECT_EQ(s->key, "gitea.test/acme/widgets#7");
  EXPECT_EQ(s->headRef, "feature");
  EXPECT_EQ(s->headSha, "abc");
  EXPECT_EQ(s->author, (Person{"gitty", std::nullopt}));
  EXPECT_EQ(s->comments, 2u);
  EXPECT_EQ(s->checks, "none");
  EXPECT_FALSE(s->draft);

  // The check receives the optional itself, because some patches must give no summary at all.
  struct Case {
    Json patch;
    std::function<void(const std::optional<PrSummary>&)> check;
  };
  // A negative or fractional number, or a null base, makes the entry unreadable. Other odd values
  // fall back: "CLOSED" is not the exact word "closed" and reads as open, and a comment count
  // given as a string reads as 0. The merged flag beats state, and a WIP title makes a draft even
  // when the draft flag is false.
  const Case cases[] = {
      {{{"number", -1}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"number", 1.5}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"base", nullptr}}, [](auto& r) { EXPECT_FALSE(r); }},
      {{{"merged", true}, {"state", "open"}}, [](auto& r) { EXPECT_EQ(r->state, "merged"); }},
      {{{"state", "CLOSED"}}, [](auto& r) { EXPECT_EQ(r->state, "open"); }},
      {{{"state", "closed"}}, [](auto& r) { EXPECT_EQ(r->state, "closed"); }},
      {{{"draft", false}, {"title", "WIP: x"}}, [](auto& r) { EXPECT_TRUE(r->draft); }},
      {{{"draft", true}}, [](auto& r) { EXPECT_TRUE(r->draft); }},
      {{{"user", nullptr}}, [](auto& r) { EXPECT_EQ(r->author.login, "ghost"); }},
      {{{"comments", "3"}}, [](auto& r) { EXPECT_EQ(r->comments, 0u); }},
      {{{"head", {{"label", "fork:feature"}, {"ref", "feature"}, {"sha", ""}}}},
       [](auto& r) {
         // A label that is not empty wins over ref, which keeps the fork's name in view; an empty
         // sha counts as absent.
         EXPECT_EQ(r->headRef, "fork:feature");
         EXPECT_FALSE(r->headSha);
       }},
  };
  for (const auto& c : cases) {
    Json object = pull();
    // update() replaces a top-level member whole and does not merge nested objects, so the head
    // patch has to repeat ref beside label.
    object.update(c.patch);
    c.check(gitea_parse_pr_summary(object, "gitea.test", "gt-1"));
  }
  Json without_user = pull();
  // A missing user is not the same as a null one: missing gives an empty login, null gives
  // "ghost".
  without_user.erase("user");
  EXPECT_EQ(gitea_parse_pr_summary(without_user, "h", "a")->author, (Person{"", std::nullopt}));

  // A search entry names its repository at the top level and carries merged and draft inside
  // pull_request. Here state says closed, but the nested merged flag decides.
  Json issue = {{"number", 9},
                {"title", "x"},
                {"state", "closed"},
                {"repository", {{"full_name", "acme/widgets"}}},
                {"pull_request", {{"merged", true}, {"draft", true}}},
                {"head", {{"ref", "ignored"}}}};
  auto i = gitea_parse_issue_pr_summary(issue, "gitea.test", "gt-1");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->state, "merged");
  EXPECT_TRUE(i->draft);
  // The head member of a search entry is not read, even when it is there.
  EXPECT_EQ(i->headRef, "");
  EXPECT_FALSE(i->headSha);
  EXPECT_FALSE(gitea_parse_issue_pr_summary(pull(), "gitea.test", "gt-1")) << "no repository member";
}

TEST(GiteaReaders, CombinedStatuses) {
  // Every entry has id 1, yet the three-entry case below keeps all three, so equal ids must not be
  // treated as duplicates.
  auto status = [](const char* name, const char* state) {
    return Json{{"id", 1}, {"context", name}, {"status", state}};
  };
  struct Case {
    Json combined;
    std::string rollup;
  };
  // With no statuses the rollup is "none", whatever the combined state says. A combined "warning"
  // leaves the decision to the entries: success with warning gives "success", success with pending
  // gives "pending". A combined "error" or "pending" overrides an entry that succeeded, and
  // without a combined state a single "error" entry gives "failure".
  const Case cases[] = {
      {{{"state", "failure"}, {"statuses", Json::array()}}, "none"},
      {{{"state", "warning"}, {"statuses", {status("a", "success"), status("b", "warning")}}}, "success"},
      {{{"state", "warning"}, {"statuses", {status("a", "success"), status("b", "pending")}}}, "pending"},
      {{{"statuses", {status("a", "error")}}}, "failure"},
      {{{"state", "error"}, {"statuses", {status("a", "success")}}}, "failure"},
      {{{"state", "pending"}, {"statuses", {status("a", "success")}}}, "pending"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gitea_parse_statuses("gitea.test", "abc", c.combined).rollup, c.rollup) << c.combined;
  auto checks = gitea_parse_statuses(
      "gitea.test", "abc",
      Json{{"state", "failure"},
           {"statuses", {status("lint", "success"), status("build", "failure"), status("Deploy", "pending")}}});
  ASSERT_EQ(checks.checks.size(), 3u);
  // The order is not that of the input (lint, build, Deploy). A plain byte sort by name would fail
  // here too, since 'D' sorts before 'b'.
  EXPECT_EQ(checks.checks[0].name, "build");
  EXPECT_EQ(checks.checks[1].name, "Deploy");
  EXPECT_EQ(checks.checks[2].name, "lint");
  EXPECT_EQ(checks.headSha, "abc");
  EXPECT_FALSE(checks.truncated);
}

TEST(GiteaThreads, LineCommentsSummariesAndIssueComments) {
  // Members in extra override the defaults. Both times are "t1" unless patched, so a comment
  // counts as edited only where a case changes updated_at.
  auto comment = [](uint64_t id, Json extra) {
    Json c = {{"id", id},           {"path", "a.cc"},    {"body", "b"}, {"user", {{"login", "gitty"}}},
              {"created_at", "t1"}, {"updated_at", "t1"}};
    c.update(extra);
    return c;
  };
  // The reviews are out of id order. Only review 1 yields a summary thread: the body of review 2
  // is blank and review 3 is still pending.
  std::vector<Json> reviews = {{{"id", 2}, {"state", "COMMENT"}, {"comments_count", 1}, {"body", " "}},
                               {{"id", 1},
                                {"state", "APPROVED"},
                                {"comments_count", 2},
                                {"body", "LGTM"},
                                {"user", {{"login", "ann"}}},
                                {"submitted_at", "t0"}},
                               {{"id", 3}, {"state", "PENDING"}, {"body", "draft summary"}}};
  std::vector<ReviewComments> by_review = {
      {2, {comment(30, {{"position", 12}, {"resolver", nullptr}, {"diff_hunk", "@@ -10 +10,3 @@\n a\n+b\n c"}})}},
      {1,
       {comment(20, {{"position", 12}, {"resolver", {{"login", "ann"}}}, {"updated_at", "t2"}}),
        comment(21, {{"position", 0}, {"original_position", 7}}),
        comment(22, {{"position", 0}, {"original_position", 0}})}},
      {3,
       {comment(40,
                {{"position", 7}, {"path", "a.cc"}, {"diff_hunk", "@@ -1 +1 @@\n+x\n\\ No newline at end of file"}})}}};
  std::vector<Json> issues = {
      {{"id", 5}, {"body", "hi"}, {"user", {{"login", "gitty"}}}, {"created_at", "t"}, {"updated_at", "u"}}};
  std::string diff = "diff --git a/a.cc b/a.cc\n--- a/a.cc\n+++ b/a.cc\n@@ -10,2 +10,3 @@\n a\n+b\n c\n";
  auto threads = gitea_parse_review_threads(reviews, by_review, issues, diff, "gitty");
  ASSERT_EQ(threads.size(), 5u);
  EXPECT_EQ(threads[0].id, "20") << "the smaller comment id, whatever the review order";
  EXPECT_EQ(threads[0].side, "right");
  EXPECT_EQ(threads[0].line, 12u);
  // Comment 20 comes first, then 30. The thread is resolved although only 20 has a resolver.
  // Deletion depends on the review each comment belongs to: review 1 counts two comments, review 2
  // counts one and has a blank body.
  ASSERT_EQ(threads[0].comments.size(), 2u);
  EXPECT_TRUE(threads[0].resolved);
  EXPECT_EQ(threads[0].comments[0].editedAt, "t2");
  EXPECT_FALSE(threads[0].comments[0].canDelete) << "its review holds two comments";
  EXPECT_TRUE(threads[0].comments[1].canDelete) << "a review of one comment and nothing else";
  EXPECT_FALSE(threads[0].outdated) << "line 12 still reads c";
  EXPECT_EQ(threads[1].side, "left");
  EXPECT_EQ(threads[1].line, 7u);
  EXPECT_EQ(threads[2].id, "40");
  // The pending mark comes from the state of review 3, not from the comment object.
  EXPECT_TRUE(threads[2].comments[0].pending);
  EXPECT_FALSE(threads[2].outdated) << "the hunk ends with the no-newline marker: nothing remembered";
  // Summary threads take the review id with an "r" in front, and their author and time from the
  // review; issue comments get an "i". The prefixes keep the three id ranges apart.
  EXPECT_EQ(threads[3].id, "r1");
  EXPECT_EQ(threads[3].comments[0].author.login, "ann");
  EXPECT_EQ(threads[3].comments[0].createdAt, "t0");
  EXPECT_EQ(threads[4].id, "i5");
  EXPECT_TRUE(threads[4].comments[0].canEdit && threads[4].comments[0].canDelete);

  std::string changed = "diff --git a/a.cc b/a.cc\n--- a/a.cc\n+++ b/a.cc\n@@ -10,2 +10,3 @@\n a\n+b\n C\n";
  EXPECT_TRUE(gitea_parse_review_threads(reviews, by_review, issues, changed, "gitty")[0].outdated);
  EXPECT_FALSE(gitea_parse_review_threads(reviews, by_review, issues, std::nullopt, "gitty")[0].outdated);

  // Line endings are evened out before bodies are compared, so "\r\n" matches "\n". A comment
  // without a path matches nothing.
  Json posted = {{"path", "a.cc"}, {"body", "fix\r\nthis"}};
  EXPECT_TRUE(gitea_comment_matches(posted, "a.cc", "fix\nthis"));
  EXPECT_FALSE(gitea_comment_matches(posted, "A.cc", "fix\nthis")) << "paths are compared exactly";
  EXPECT_FALSE(gitea_comment_matches(posted, "a.cc", "fix that"));
  EXPECT_FALSE(gitea_comment_matches(Json{{"body", "fix\nthis"}}, "a.cc", "fix\nthis"));

  EXPECT_EQ(parse_gitea_comment_id("12"), 12u);
  EXPECT_EQ(parse_gitea_comment_id("i12"), 12u);
  EXPECT_EQ(parse_gitea_comment_id("r12").error(), ForgeError::bad("a review summary cannot be changed from q7"));
  // Twenty ones still fit in uint64_t, whose largest value is 18446744073709551615, so the
  // accepted range is narrower than the type. A sign is refused as well.
  for (const std::string& bad : {std::string("i"), std::string("+5"), std::string(20, '1')}) {
    EXPECT_EQ(parse_gitea_comment_id(bad).error(), ForgeError::bad("invalid id")) << bad;
  }
  // This test is only about the shape of an id: "r12" passes here although parse_gitea_comment_id
  // refuses to turn it into a number.
  for (const char* id : {"r12", "i12", "12"}) EXPECT_TRUE(is_gitea_comment_id(id)) << id;
  for (const std::string& id : {std::string("x12"), std::string("r"), std::string(), std::string(20, '1')}) {
    EXPECT_FALSE(is_gitea_comment_id(id)) << id;
  }
}

TEST(GiteaThreads, ConversationsFromTheHost) {
  HostFixture f(ForgeKind::kGitea);
  std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  // Review 2 has no comments_count, so its comments are never requested; the target list below
  // would show the extra call.
  f.fake.route(
      "GET", pr + "/reviews",
      FakeAnswer{.body = R"([{"id":1,"state":"COMMENT","comments_count":1},{"id":2,"state":"APPROVED","body":"ok"}])"});
  f.fake.route("GET", pr + "/reviews/1/comments", FakeAnswer{.body = R"([{"id":9,"path":"a.cc","position":3}])"});
  f.fake.route("GET", "/api/v1/repos/acme/widgets/issues/7/comments", FakeAnswer{.body = "[]"});
  // A failed diff must not fail the command: the threads are still answered.
  f.fake.route("GET", pr + ".diff", FakeAnswer{.status = 500});
  Json threads = f.answer("pr_threads", {{"key", f.key(7)}});
  ASSERT_TRUE(threads.is_array()) << threads;
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0]["id"], "9");
  EXPECT_EQ(threads[1]["id"], "r2");
  EXPECT_EQ(f.targets(), (std::vector<std::string>{
                             "GET " + pr + "/reviews?limit=50", "GET " + pr + "/reviews/1/comments",
                             "GET /api/v1/repos/acme/widgets/issues/7/comments?limit=50", "GET " + pr + ".diff"}));
}

TEST(GiteaReaders, LatestSubmittedReviewOfTheUser) {
  // A null time leaves submitted_at out of the object altogether.
  auto review = [](const char* login, const char* state, const char* at, const char* commit) {
    Json r = {{"user", {{"login", login}}}, {"state", state}, {"commit_id", commit}};
    if (at != nullptr) r["submitted_at"] = at;
    return r;
  };
  // Logins match without regard to case, so "Gitty" counts. The later entries drop out: one is
  // pending, one is by another user and one has no time.
  std::vector<Json> reviews = {review("Gitty", "APPROVED", "2024-05-01T10:00:00Z", "aaaaaaa"),
                               review("gitty", "COMMENT", "2024-05-01T10:00:00Z", "bbbbbbb"),
                               review("gitty", "PENDING", "2024-06-01T10:00:00Z", "ccccccc"),
                               review("other", "APPROVED", "2024-07-01T10:00:00Z", "ddddddd"),
                               review("gitty", "COMMENT", nullptr, "eeeeeee")};
  EXPECT_EQ(gitea_last_review_commit(reviews, "gitty"), "aaaaaaa") << "the first of equal times";
  // This time is 22:00 UTC on 1 May, twelve hours after the others. Its empty commit is returned
  // as it is, with no fallback to an older review; nullopt is kept for a user without a submitted
  // review.
  reviews.push_back(review("gitty", "REQUEST_CHANGES", "2024-05-02T00:00:00+02:00", ""));
  EXPECT_EQ(gitea_last_review_commit(reviews, "gitty"), "");
  EXPECT_EQ(gitea_last_review_commit(reviews, "nobody"), std::nullopt);
}

TEST(GiteaReaders, ReviewersCommitsAndTimeline) {
  auto review = [](uint64_t id, const char* login, const char* state, bool dismissed = false) {
    return Json{{"id", id}, {"user", {{"login", login}}}, {"state", state}, {"dismissed", dismissed}};
  };
  // This local object hides the pull() helper for the rest of the test.
  Json pull = {{"requested_reviewers", {{{"login", "zed"}}, {{"login", "ann"}}}}};
  // For zeta the higher id 9 wins over 5, although it is listed first. The reviews by zed are
  // dismissed or pending and do not count, so the open request leaves zed "pending". Submitted
  // reviewers come first, which puts zeta ahead of zed against the alphabet.
  auto read = gitea_parse_reviewers(
      pull, {review(9, "zeta", "REQUEST_CHANGES"), review(5, "zeta", "APPROVED"), review(3, "Alpha", "APPROVED"),
             review(4, "zed", "APPROVED", true), review(6, "zed", "PENDING"), review(7, "ann", "COMMENT")});
  ASSERT_EQ(read.reviewers.size(), 4u);
  EXPECT_EQ(read.reviewers[0].user.login, "Alpha");
  EXPECT_EQ(read.reviewers[1].user.login, "ann");
  EXPECT_EQ(read.reviewers[1].state, "commented");
  EXPECT_EQ(read.reviewers[2].state, "changesRequested");
  EXPECT_EQ(read.reviewers[3].user.login, "zed");
  EXPECT_EQ(read.reviewers[3].state, "pending");
  // One request for changes outweighs Alpha's approval. Comments alone give no decision, and open
  // requests without reviews give "reviewRequired".
  EXPECT_EQ(read.decision, "changesRequested");
  EXPECT_FALSE(gitea_parse_reviewers(Json::object(), {review(1, "a", "COMMENT")}).decision);
  EXPECT_EQ(gitea_parse_reviewers(pull, {}).decision, "reviewRequired");

  // The title ends at the first newline, and the rest is trimmed into the body. With a null
  // account the name comes from the git author; that author has no date, so "created" is used.
  auto commit =
      gitea_parse_commit(Json{{"sha", "s"},
                              {"author", nullptr},
                              {"created", "c"},
                              {"commit", {{"message", "Fix\r\n\n  details\n"}, {"author", {{"name", "Ann"}}}}}});
  EXPECT_EQ(commit.title, "Fix\r");
  EXPECT_EQ(commit.body, "details");
  EXPECT_FALSE(commit.author);
  EXPECT_EQ(commit.authorName, "Ann");
  EXPECT_EQ(commit.authoredAt, "c");
  EXPECT_EQ(gitea_parse_commit(Json{{"commit", {{"message", "Fix"}}}}).body, "");

  // Six entries give five items, because the plain comment is left out. A push keeps its details
  // as JSON text in body: a forced one names the commits before and after, an ordinary one is
  // counted by its ids. The body "x" is not JSON, so that push stays in the list without a count.
  auto items = gitea_parse_timeline(
      {{{"id", 1}, {"type", "pull_push"}, {"body", R"({"is_force_push":true,"commit_ids":["a1","b2"]})"}},
       {{"id", 2}, {"type", "pull_push"}, {"body", R"({"is_force_push":false,"commit_ids":["a1","b2","c3"]})"}},
       {{"id", 3}, {"type", "review"}, {"body", "  "}, {"user", {{"login", "ann"}}}},
       {{"id", 4}, {"type", "comment"}},
       {{"id", 5}, {"type", "merge_pull"}},
       {{"id", 6}, {"type", "pull_push"}, {"body", "x"}}});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, "forcePush");
  EXPECT_EQ(items[0].before, "a1");
  EXPECT_EQ(items[0].after, "b2");
  EXPECT_EQ(items[1].count, 3u);
  EXPECT_FALSE(items[2].text);
  EXPECT_EQ(items[2].actor->login, "ann");
  EXPECT_EQ(items[3].id, "t5");
  EXPECT_EQ(items[4].kind, "commits");
  EXPECT_FALSE(items[4].count);
}

}  // namespace
}  // namespace q7::forge
