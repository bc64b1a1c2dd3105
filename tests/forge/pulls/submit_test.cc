// The end of a review on the GitHub model of the fake code host: the pending review read, submitted and
// discarded, the refusals before anything is sent, a lost approval found instead of sent twice, the one review
// action per pull request, and what a submission leaves in the outbox and the reviewed heads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/signin_internal.h"
#include "forge/gitea/gitea_internal.h"
#include "forge/github_fixture.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/host_fixture.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/reviewed_internal.h"
#include "forge/pulls/submit_internal.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeForge;
using test::FakeGithub;
using test::FakeGithubPull;

// Runs the review commands against fake code hosts and compares the answer of each step with what
// it left behind. On GitHub a call goes through the command table to the fake host, and the tests
// then read the host's log of mutations, its stored reviews, the summary entry in the outbox and
// the ledger of reviewed heads. The GitLab and Gitea tests mostly call submit_review directly and
// watch the SummaryAttempt it fills in. A fixture keeps its state for a whole test, so the order
// of the steps matters and a list of mutations includes the earlier writes.
struct SubmitFixture : test::GithubPullsFixture {
  // The pull is edited as a copy, so it has to be put back before the fake serves the changed
  // file. That file is the one add_review_comment anchors to, and abc1234 is the head a review's
  // commit is compared with.
  SubmitFixture() : GithubPullsFixture("abc1234") {
    FakeGithubPull pull = github.pull("acme/widgets", 7);
    pull.files = {{{"path", "src/a.cc"}, {"changeType", "MODIFIED"}}};
    github.put("acme/widgets", 7, pull);
  }
  static fs::path data() { return *app_data_dir(); }

  CommandResult call(const std::string& name, const Json& args) { return test::run_command(table, name, args); }
  // The extra arguments are merged over the three basic ones, which is how a test adds
  // reviewedHead. Without it the call names no head the user has reviewed.
  CommandResult submit(const std::string& event, const std::string& body, Json extra = Json::object()) {
    Json args = {{"key", key}, {"event", event}, {"body", body}};
    args.update(extra);
    return call("pr_review_submit", args);
  }
  // A failed call is recorded as a test failure and gives back a null Json, so the error is never
  // read as an answer.
  Json review_get() {
    auto got = call("pr_review_get", {{"key", key}});
    EXPECT_TRUE(got) << got.error();
    return got ? Json::parse(answer_to_text(*got)) : Json();
  }
  CommandResult add_review_comment(const std::string& client_id) {
    // A context line exists on both sides of a diff, so the anchor carries an old and a new
    // number, here both 4, next to the side it was picked on.
    Json anchor = {{"path", "src/a.cc"},
                   {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
    return call("pr_comment_add", {{"key", key},
                                   {"clientId", client_id},
                                   {"body", "rename"},
                                   {"mode", "review"},
                                   {"anchor", anchor},
                                   {"headSha", "abc1234"}});
  }
  // The summary is stored under one fixed id, so an account has a single entry per pull request
  // and a later failure rewrites it. The outer result is unwrapped here; the optional inside is
  // empty when no entry is stored.
  std::optional<OutboxEntry> summary_entry() {
    return *find_outbox_entry(data() / "pr-review", account, key, kReviewSummaryId);
  }
  // Counts the queries that contain the text, not its occurrences: the comparison adds 0 or 1 per
  // query.
  size_t query_count(const std::string& part) {
    size_t n = 0;
    for (const auto& query : github.queries()) n += query.find(part) != std::string::npos;
    return n;
  }

  // Built from the state of the base fixture, which is complete before the members of this struct
  // are initialised.
  CommandTable table = forge_commands(state);
};

// The cases share one fixture, so the checks after the loop cover all of them together: one
// mutation or one stored entry from any case would show.
TEST(ReviewSubmit, RefusalsBeforeAnythingIsSent) {
  SubmitFixture f;
  struct Case {
    std::string event;
    std::string body;
    Json extra;
    std::string error;
  };
  // The rows also fix which check wins. 65537 bytes is one over 64 * 1024 = 65536. A summary of
  // spaces and a line break counts as empty. An empty "reject" gets the error about the missing
  // summary, while an empty "approveWithSuggestions" is already refused for its verdict.
  const Case cases[] = {
      {"approve",
       "ok",
       {{"reviewedHead", "0ld0123"}},
       "stale:the pull request has new commits since you reviewed it; show the new changes first"},
      {"requestChanges",
       "ok",
       {{"reviewedHead", "0ld0123"}},
       "stale:the pull request has new commits since you reviewed it; show the new changes first"},
      {"comment", std::string(65537, 'a'), Json::object(), "bad:the summary is too long (64 KB max)"},
      {"comment", "", Json::object(), "bad:write a summary or add comments first"},
      {"requestChanges", " \n ", Json::object(), "bad:write a summary or add comments first"},
      {"reject", "", Json::object(), "bad:write a summary or add comments first"},
      {"approveWithSuggestions", "", Json::object(), "bad:this verdict is only available on Azure DevOps"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.submit(c.event, c.body, c.extra).error(), c.error) << c.event;
  // Event names are matched by case, so "Approve" fails while the arguments are read. Only the
  // start of the message is compared, because the list of accepted names goes on after `comment`.
  auto unknown = f.submit("Approve", "x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(
      unknown.error().starts_with("invalid args `event` for command `pr_review_submit`: unknown variant "
                                  "`Approve`, expected one of `comment`"))
      << unknown.error();
  EXPECT_TRUE(f.github.mutations().empty());
  EXPECT_FALSE(f.summary_entry()) << "a refusal leaves nothing to send again";
  // The host branch refuses a verdict it does not know; the text written for it is kept.
  EXPECT_EQ(f.submit("reject", "no").error(), "bad:this verdict is only available on Azure DevOps");
  EXPECT_EQ(f.summary_entry()->body, "no");

  // The limit is on the untrimmed text; "comment" goes on over a head the user did not review.
  ASSERT_TRUE(f.submit("comment", std::string(65536, 'a'), {{"reviewedHead", "0ld0123"}}));
  // An approval needs no text, unlike the other verdicts with nothing pending.
  ASSERT_TRUE(f.submit("approve", ""));
  // Only the last two submissions reached the host, the long comment and the approval; the refused
  // "reject" added no mutation.
  EXPECT_EQ(f.github.mutations(), (std::vector<std::string>{"addPullRequestReview", "addPullRequestReview"}));
  auto reviews = f.github.pull("acme/widgets", 7).reviews;
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0]["state"], "COMMENTED");
  EXPECT_EQ(reviews[1]["state"], "APPROVED");
  EXPECT_EQ(reviews[1]["body"], "");
  EXPECT_EQ(reviews[1]["commit"]["oid"], "abc1234");

  // A read-only sign-in is refused first, even with a summary that is too long.
  auto stored = find_forge_account(*app_config_dir(), f.account);
  // The flag is saved to the config folder and the commands run again on the same fixture, so they
  // have to pick it up from the stored account without a new sign-in.
  stored->readOnly = true;
  ASSERT_TRUE(update_forge_account(*app_config_dir(), *stored));
  EXPECT_EQ(f.submit("approve", std::string(65537, 'a')).error(),
            "scope:this sign-in is read-only; reconnect with write access");
  EXPECT_EQ(f.call("pr_review_discard", {{"key", f.key}}).error(),
            "scope:this sign-in is read-only; reconnect with write access");
}

TEST(ReviewSubmit, LostApprovalIsFoundInsteadOfSentTwice) {
  SubmitFixture f;
  // The host carries out the next write but its answer never arrives, so the caller sees a network
  // error for a review that exists.
  f.github.drop_after_next_write();
  auto lost = f.submit("approve", "Looks good\r\n");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("network:")) << lost.error();
  auto entry = f.summary_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, OutboxState::kFailed);
  // Uncertain means the caller cannot tell whether the host applied the write. It is what makes
  // the next submission look on the host before sending.
  EXPECT_TRUE(entry->uncertain);
  EXPECT_EQ(entry->attempts, 1u);
  EXPECT_EQ(entry->mode, CommentMode::kSummary);
  // The text is kept without its trailing line break, in the form a later search compares with the
  // host's reviews.
  EXPECT_EQ(entry->attemptedBodies, std::vector<std::string>{"Looks good"});
  EXPECT_EQ(entry->error, lost.error());

  // The reviewed head equals the current one, so the stale check lets it through. The earlier
  // approval is then found by its text and counts as the result of this call.
  auto again = f.submit("approve", "Looks good", {{"reviewedHead", "abc1234"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.github.pull("acme/widgets", 7).reviews.size(), 1u);
  EXPECT_EQ(f.github.mutations(), std::vector<std::string>{"addPullRequestReview"});
  // The list of recent reviews is read once over both submissions: the first has nothing to look
  // for, the second follows an uncertain attempt.
  EXPECT_EQ(f.query_count("reviews(last: 20)"), 1u);
  EXPECT_FALSE(f.summary_entry());
  // Finding the earlier review has to end like a normal submission, with the outbox entry gone and
  // the head recorded as reviewed.
  auto head = lookup_reviewed_head(f.data(), f.account, f.key, unix_millis_now());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->sha, "abc1234");

  // Lost again, then sent with an edited text: the review found is brought up to the new text.
  f.github.drop_after_next_write();
  ASSERT_FALSE(f.submit("requestChanges", "Needs tests"));
  ASSERT_TRUE(f.submit("requestChanges", "Needs tests and docs"));
  // The list covers the whole test so far: the approval, the lost request for changes and the edit
  // of its body. A third addPullRequestReview would mean the lost review had been sent twice.
  EXPECT_EQ(f.github.mutations(),
            (std::vector<std::string>{"addPullRequestReview", "addPullRequestReview", "updatePullRequestReview"}));
  auto reviews = f.github.pull("acme/widgets", 7).reviews;
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1]["state"], "CHANGES_REQUESTED");
  EXPECT_EQ(reviews[1]["body"], "Needs tests and docs");

  // An attempt whose first try came more than two minutes after a review does not take that review for its own.
  uint64_t later = static_cast<uint64_t>(unix_millis_now()) + 600000;
  // The text is the same as that of the approval already on the host and the attempt is uncertain,
  // so time alone keeps the two apart.
  OutboxEntry early = new_review_summary_outbox_entry(
      {.body = "Looks good", .headSha = "abc1234", .firstAttemptAt = later, .attemptedBodies = {"Looks good"}},
      "network:lost", true, {}, std::nullopt, later);
  ASSERT_TRUE(put_outbox_entry(f.data() / "pr-review", f.account, f.key, early));
  ASSERT_TRUE(f.submit("approve", "Looks good"));
  EXPECT_EQ(f.github.mutations().back(), "addPullRequestReview");
  // Two reviews from the steps above and the one just added.
  EXPECT_EQ(f.github.pull("acme/widgets", 7).reviews.size(), 3u);
}

TEST(ReviewSubmit, FailedSubmissionKeepsTheSummaryOnlyWhenWorthKeeping) {
  SubmitFixture f;
  // GraphQL reports a refusal in the body, as a null result beside an error. The FORBIDDEN type is
  // what turns into the "scope:" prefix.
  Json refusal = {{"data", {{"addPullRequestReview", nullptr}}},
                  {"errors", Json::array({{{"type", "FORBIDDEN"}, {"message", "no rights"}}})}};
  f.fake.graphql("addPullRequestReview", FakeAnswer{.body = refusal.dump()});
  EXPECT_EQ(f.submit("approve", "").error(), "scope:no rights");
  // An approval without text leaves no entry after a definite refusal, as there are no words of
  // the user to lose.
  EXPECT_FALSE(f.summary_entry());
  // An untyped error beside a null result is the host refusing the change, not a success.
  Json untyped = {{"data", {{"addPullRequestReview", nullptr}}},
                  {"errors", Json::array({{{"message", "Review cannot be empty"}}})}};
  f.fake.graphql("addPullRequestReview", FakeAnswer{.body = untyped.dump()});
  EXPECT_EQ(f.submit("approve", "").error(), "bad:Review cannot be empty");
  // Neither failed approval may mark the head as reviewed, or commits the user has not dealt with
  // would count as seen.
  EXPECT_FALSE(lookup_reviewed_head(f.data(), f.account, f.key, unix_millis_now()));
  f.fake.graphql("addPullRequestReview", FakeAnswer{.body = refusal.dump()});
  EXPECT_EQ(f.submit("comment", "my words").error(), "scope:no rights");
  auto kept = f.summary_entry();
  ASSERT_TRUE(kept);
  // The host answered, so it is known that nothing was applied and the next try has no lost review
  // to look for.
  EXPECT_FALSE(kept->uncertain);
  EXPECT_EQ(kept->error, "scope:no rights");
  EXPECT_EQ(f.submit("comment", "my words, again").error(), "scope:no rights");
  kept = f.summary_entry();
  // The second failure updates the same entry: the count goes from 1 to 2 and the body becomes the
  // newest text. Both texts stay in attemptedBodies, in the order they were tried, so a search can
  // match either.
  EXPECT_EQ(kept->attempts, 2u);
  EXPECT_EQ(kept->body, "my words, again");
  EXPECT_EQ(kept->attemptedBodies, (std::vector<std::string>{"my words", "my words, again"}));
}

TEST(ReviewSubmit, PendingReviewIsReadSubmittedAndDiscarded) {
  SubmitFixture f;
  EXPECT_EQ(f.review_get(), (Json{{"pendingId", nullptr}, {"pendingCount", 0}, {"batching", true}}));
  // Discarding with nothing pending succeeds, so a caller need not check for a pending review
  // first.
  ASSERT_TRUE(f.call("pr_review_discard", {{"key", f.key}}));
  EXPECT_TRUE(f.github.mutations().empty()) << "nothing pending, nothing sent";

  auto added = f.add_review_comment("client-one");
  ASSERT_TRUE(added) << added.error();
  auto pending = f.review_get();
  EXPECT_TRUE(pending["pendingId"].is_string());
  EXPECT_EQ(pending["pendingCount"], 1);
  // Here the raw text is compared instead of the parsed value, which also fixes the order of the
  // fields and the lack of spaces.
  auto got = f.call("pr_review_get", {{"key", f.key}});
  EXPECT_EQ(answer_to_text(*got),
            R"({"pendingId":")" + pending["pendingId"].get<std::string>() + R"(","pendingCount":1,"batching":true})");

  // An empty summary is enough when comments wait in the pending review.
  ASSERT_TRUE(f.submit("comment", ""));
  // A pending review is submitted as it stands. Adding a new review instead would leave the
  // waiting comment behind.
  EXPECT_EQ(f.github.mutations().back(), "submitPullRequestReview");
  auto pull = f.github.pull("acme/widgets", 7);
  EXPECT_EQ(pull.reviews.at(0)["state"], "COMMENTED");
  // The comment changes state together with its review, without a write of its own.
  EXPECT_EQ(pull.threads.at(0)["comments"]["nodes"][0]["state"], "SUBMITTED");
  EXPECT_EQ(f.review_get()["pendingId"], nullptr);

  ASSERT_TRUE(f.add_review_comment("client-two"));
  ASSERT_TRUE(f.call("pr_review_discard", {{"key", f.key}}));
  EXPECT_EQ(f.github.mutations().back(), "deletePullRequestReview");
  EXPECT_EQ(f.review_get(), (Json{{"pendingId", nullptr}, {"pendingCount", 0}, {"batching", true}}));
  EXPECT_EQ(f.github.pull("acme/widgets", 7).threads.size(), 1u) << "the discarded comment went with its review";
}

TEST(ReviewSubmit, PendingReviewIsTheUsersOnly) {
  SubmitFixture f;
  FakeGithubPull pull = f.github.pull("acme/widgets", 7);
  // Builds a pending review on 0ld0123, which differs from the head abc1234. The count is a Json
  // so that a test can pass null as well as a number.
  auto pending = [](const std::string& id, const std::string& login, Json count) {
    return Json{{"id", id},
                {"state", "PENDING"},
                {"author", {{"login", login}}},
                {"commit", {{"oid", "0ld0123"}}},
                {"body", ""},
                {"comments", {{"totalCount", count}}}};
  };
  pull.reviews = {pending("PRR_other", "someone", 4)};
  f.github.put("acme/widgets", 7, pull);
  EXPECT_EQ(f.review_get(), (Json{{"pendingId", nullptr}, {"pendingCount", 0}, {"batching", true}}));
  ASSERT_TRUE(f.call("pr_review_discard", {{"key", f.key}}));
  EXPECT_TRUE(f.github.mutations().empty()) << "another user's pending review is left alone";

  // The review under OCTO is taken for the signed-in user's and picked out from behind the other
  // user's. Its null comment count reads as 0 and does not fail the call.
  pull.reviews.push_back(pending("PRR_mine", "OCTO", nullptr));
  f.github.put("acme/widgets", 7, pull);
  EXPECT_EQ(f.review_get(), (Json{{"pendingId", "PRR_mine"}, {"pendingCount", 0}, {"batching", true}}));
  // A review comment does not join a pending review started on an older commit.
  auto added = f.add_review_comment("client-late");
  EXPECT_EQ(added.error(), "stale:your pending review is on an older commit; submit or discard it first");

  // The id comes from the host, yet one with a space is refused before it goes into a mutation,
  // for a discard and for a submission alike.
  pull.reviews.back()["id"] = "PRR bad";
  f.github.put("acme/widgets", 7, pull);
  EXPECT_EQ(f.call("pr_review_discard", {{"key", f.key}}).error(), "bad:invalid id");
  EXPECT_EQ(f.submit("approve", "ok").error(), "bad:invalid id");
  // Holds for the whole test: the refused comment, the bad ids and the discard that found nothing
  // of the user's all sent no write.
  EXPECT_TRUE(f.github.mutations().empty());
}

TEST(ReviewSubmit, OneReviewActionPerPullRequestAtATime) {
  SubmitFixture f;
  // Holds the approval at the host, so the first submission keeps the lock for as long as the test
  // needs.
  f.github.pause_writes();
  // The async policy starts a thread at once. A deferred call would run only at get(), and the
  // loop below would wait for a write that never comes.
  auto first = std::async(std::launch::async, [&] { return f.submit("approve", "LGTM"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the write has reached the host, which proves that the lock is taken. Calling the
  // discard earlier could let it win the lock. The 30 seconds only bound a failing run.
  while (f.github.waiting_writes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.github.waiting_writes(), 1);
  EXPECT_EQ(f.call("pr_review_discard", {{"key", f.key}}).error(),
            "bad:a review action on this pull request is still running");
  EXPECT_EQ(f.submit("comment", "also").error(), "bad:a review action on this pull request is still running");
  // Another pull request is not held up.
  EXPECT_TRUE(f.call("pr_review_discard", {{"key", f.fake.http_host() + "/acme/widgets#8"}}));
  // Has to come before get(), which would otherwise wait on a write that is still held.
  f.github.resume_writes();
  auto done = first.get();
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(f.call("pr_review_discard", {{"key", f.key}})) << "the lock is given back";
}

TEST(ReviewSubmit, AccountRemovalTakesItsReviewedHeadsAndDrafts) {
  SubmitFixture f;
  ASSERT_TRUE(f.submit("approve", "LGTM"));
  // Saves a draft so that the account has a folder under pr-review; the approval above fills only
  // the ledger.
  ASSERT_TRUE(f.call(
      "pr_draft_save",
      {{"key", f.key},
       {"entry", {{"clientId", "client-left"}, {"body", "later"}, {"mode", "single"}, {"headSha", "abc1234"}}}}));
  // The ledger is one file whose path does not name the account, so removal has to cut the
  // account's entries out of it. The drafts lie in a folder of the account and go with it. These
  // checks come first so that the absence checks below mean something.
  auto ledger = test::read_text(f.data() / "pr-reviewed.json");
  EXPECT_NE(ledger.find(R"("sha":"abc1234")"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find(f.account), std::string::npos);
  ASSERT_TRUE(fs::exists(f.data() / "pr-review" / f.account));

  ASSERT_TRUE(f.call("pr_account_remove", {{"accountId", f.account}}));
  EXPECT_EQ(test::read_text(f.data() / "pr-reviewed.json").find(f.account), std::string::npos);
  EXPECT_FALSE(fs::exists(f.data() / "pr-review" / f.account));
}

// A GitLab merge request whose draft notes the fake keeps: POST adds one, bulk_publish empties the list.
struct GitlabSubmitFixture : HostFixture {
  // The three draft routes share one list, so a draft that was posted shows up in the next read
  // until bulk_publish clears it. Each handler takes the mutex before it touches that state. The
  // approval and note routes give fixed answers, which a test replaces by routing the same path
  // again.
  GitlabSubmitFixture() : HostFixture(ForgeKind::kGitlab) {
    fake.route("GET", kMr + "/draft_notes", [this](const test::FakeRequest&) {
      std::lock_guard lock(mutex);
      return drafts_supported ? FakeAnswer{.body = Json(drafts).dump()} : FakeAnswer{.status = 404};
    });
    fake.route("POST", kMr + "/draft_notes", [this](const test::FakeRequest& request) {
      std::lock_guard lock(mutex);
      Json draft = parse_json(request.body).value();
      draft["id"] = next_id++;
      drafts.push_back(draft);
      return FakeAnswer{.body = draft.dump()};
    });
    fake.route("POST", kMr + "/draft_notes/bulk_publish", [this](const test::FakeRequest&) {
      std::lock_guard lock(mutex);
      drafts.clear();
      return FakeAnswer{.status = 204, .body = ""};
    });
    fake.route("GET", kMr + "/approvals", FakeAnswer{.body = R"({"user_has_approved":false})"});
    fake.route("POST", kMr + "/approve", FakeAnswer{.status = 201, .body = "{}"});
    fake.route("POST", kMr + "/notes", FakeAnswer{.body = R"({"id":90})"});
  }
  PrTarget target() { return *resolve_pr_target(state, key(7)); }
  // Submits without a pending id and with h1 as the loaded head, the value an approval sends
  // along. The attempt is passed by reference so the test can read the reference and the floor
  // that were noted on the way.
  ForgeResult<void> submit(ReviewVerdict verdict, std::string_view summary, SummaryAttempt& attempt) {
    return submit_review(state, target(), LoadedPull{.headSha = "h1"}, std::nullopt, summary, verdict, attempt);
  }
  // The slash in the project name is encoded as %2F, which keeps the name in one path segment.
  inline static const std::string kMr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  std::mutex mutex;
  std::vector<Json> drafts;
  // The first draft posted gets id 41, which is where "draft:41" in the tests comes from.
  int next_id = 41;
  bool drafts_supported = true;
};

TEST(ReviewSubmit, GitlabApproveWithASummary) {
  GitlabSubmitFixture f;
  SummaryAttempt attempt;
  ASSERT_TRUE(f.submit(ReviewVerdict::kApprove, "Looks good", attempt));
  std::string mr = f.kMr;
  // The order is fixed: the summary is posted as a draft and published before the approval is read
  // and sent.
  EXPECT_EQ(f.targets(), (std::vector<std::string>{
                             "GET " + mr + "/draft_notes?per_page=100", "GET " + mr + "/draft_notes?per_page=100",
                             "POST " + mr + "/draft_notes", "POST " + mr + "/draft_notes/bulk_publish",
                             "GET " + mr + "/approvals", "POST " + mr + "/approve"}));
  EXPECT_EQ(attempt.refId, "draft:41");
  // The floor is 0 because no draft existed before this attempt.
  EXPECT_EQ(attempt.draftFloor, 0u);
  auto log = f.fake.requests();
  // Indexes follow the list of targets above: 2 is the posted draft and 5 the approval, which
  // names the loaded head so that the host can refuse it if the branch has moved.
  EXPECT_EQ(parse_json(log[2].body).value(), (Json{{"note", "Looks good"}}));
  EXPECT_EQ(parse_json(log[5].body).value(), (Json{{"sha", "h1"}}));

  f.fake.clear_log();
  SummaryAttempt refused;
  EXPECT_EQ(f.submit(ReviewVerdict::kRequestChanges, "no", refused).error(),
            ForgeError::bad("request changes is not available on this code host"));
  EXPECT_EQ(f.submit(ReviewVerdict::kComment, "  ", refused).error(),
            ForgeError::bad("write a summary or add comments"));
  f.fake.route("GET", f.kMr + "/approvals", FakeAnswer{.body = R"({"user_has_approved":true})"});
  ASSERT_TRUE(f.submit(ReviewVerdict::kApprove, "", refused));
  EXPECT_EQ(f.targets().back(), "GET " + mr + "/approvals") << "an approval that stands is not sent again";
  // An answer without user_has_approved counts as not approved, so the approval is sent. The 409
  // for a moved head then becomes a stale error.
  f.fake.route("GET", f.kMr + "/approvals", FakeAnswer{.body = "{}"});
  f.fake.route("POST", f.kMr + "/approve", FakeAnswer{.status = 409, .body = R"({"message":"SHA does not match"})"});
  EXPECT_EQ(f.submit(ReviewVerdict::kApprove, "", refused).error(),
            ForgeError::stale("the merge request changed; reload and approve again"));
  // A reference with the right prefix but no number after it is refused, not taken as the lack of
  // one.
  SummaryAttempt bad_ref{.refId = "note:"};
  EXPECT_EQ(f.submit(ReviewVerdict::kComment, "x", bad_ref).error(), ForgeError::bad("invalid summary id"));
}

TEST(ReviewSubmit, GitlabRerunFindsTheSummaryDraft) {
  GitlabSubmitFixture f;
  // Only draft 41 fits. 39 has the right text but lies below the floor of 40, 40 is not above it
  // and belongs to a discussion, and 42 has another text and a position in the diff. The line
  // break at the end of 41 does not spoil the match.
  f.drafts = {{{"id", 39}, {"note", "old text"}},
              {{"id", 40}, {"note", "old text"}, {"discussion_id", "d"}},
              {{"id", 41}, {"note", "old text\r\n"}},
              {{"id", 42}, {"note", "line"}, {"position", {{"new_line", 1}}}}};
  f.fake.route("PUT", f.kMr + "/draft_notes/41", FakeAnswer{.body = R"({"id":41})"});
  SummaryAttempt attempt{.draftFloor = 40, .attemptedBodies = {"old text"}, .uncertain = true};
  auto submitted = f.submit(ReviewVerdict::kComment, "new text", attempt);
  ASSERT_TRUE(submitted) << forge_error_display(submitted.error());
  EXPECT_EQ(attempt.refId, "draft:41");
  std::vector<std::string> writes;
  for (const auto& r : f.fake.requests()) {
    if (r.method != "GET") writes.push_back(r.method + " " + r.path + " " + r.body);
  }
  // The draft found is edited to the new text and then published, with no second draft posted. The
  // space at the end of the last entry comes from joining an empty body.
  EXPECT_EQ(writes, (std::vector<std::string>{"PUT " + f.kMr + "/draft_notes/41 {\"note\":\"new text\"}",
                                              "POST " + f.kMr + "/draft_notes/bulk_publish "}));

  GitlabSubmitFixture plain;
  // The draft route now answers 404, so the summary goes out as a plain note. Its reference is
  // "note:90", from the id the notes route gives, and nothing is published in bulk.
  plain.drafts_supported = false;
  SummaryAttempt note_attempt;
  ASSERT_TRUE(plain.submit(ReviewVerdict::kComment, "Looks good", note_attempt));
  EXPECT_EQ(note_attempt.refId, "note:90");
  for (const auto& r : plain.fake.requests()) EXPECT_NE(r.path, plain.kMr + "/draft_notes/bulk_publish");
}

TEST(ReviewSubmit, GiteaReviewsWithTheHeadCheckAndEarlierAttempts) {
  HostFixture f(ForgeKind::kGitea);
  std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  f.fake.route("GET", pr, FakeAnswer{.body = R"({"head":{"sha":"h1"}})"});
  f.fake.route("POST", pr + "/reviews", FakeAnswer{.body = R"({"id":3})"});
  f.fake.route("POST", pr + "/reviews/17", FakeAnswer{.body = R"({"id":17})"});
  PrTarget target = *resolve_pr_target(f.state, f.key(7));
  // The log is cleared before each call, so the targets read afterwards belong to that call alone.
  // The head is the one the user loaded; the host's own is h1.
  auto submit = [&](ReviewVerdict verdict, std::string_view summary, std::optional<std::string> pending,
                    SummaryAttempt& attempt, std::string head = "h1") {
    f.fake.clear_log();
    return submit_review(f.state, target, LoadedPull{.headSha = head}, pending, summary, verdict, attempt);
  };
  SummaryAttempt attempt;
  EXPECT_EQ(submit(ReviewVerdict::kRequestChanges, "  \n ", std::nullopt, attempt).error(),
            ForgeError::bad("Request changes needs a summary"));
  EXPECT_TRUE(f.fake.requests().empty());
  // The user loaded h0 while the host has h1, so the one request made is the read that finds this
  // out.
  EXPECT_EQ(submit(ReviewVerdict::kApprove, "ok", std::nullopt, attempt, "h0").error(),
            ForgeError::stale("the pull request has new commits; reload and review again"));
  EXPECT_EQ(f.targets(), std::vector<std::string>{"GET " + pr});
  EXPECT_EQ(submit(ReviewVerdict::kComment, " ", std::nullopt, attempt).error(),
            ForgeError::bad("write a summary or add comments"));
  EXPECT_TRUE(f.fake.requests().empty()) << "a comment verdict reads no head";
  // The id is read as a number and written out again, so "+17" ends in the path as 17. "17a" below
  // is not a whole number and is refused.
  ASSERT_TRUE(submit(ReviewVerdict::kComment, "", "+17", attempt));
  EXPECT_EQ(f.targets(), std::vector<std::string>{"POST " + pr + "/reviews/17"});
  EXPECT_EQ(parse_json(f.fake.requests()[0].body).value(), (Json{{"event", "COMMENT"}, {"body", ""}}));
  EXPECT_EQ(submit(ReviewVerdict::kComment, "x", "17a", attempt).error(), ForgeError::bad("invalid id"));
  ASSERT_TRUE(submit(ReviewVerdict::kApprove, "Looks good", std::nullopt, attempt));
  // Request 0 is the read of the head, so the review is request 1. It carries commit_id, which
  // ties the approval to the head just checked.
  EXPECT_EQ(parse_json(f.fake.requests()[1].body).value(),
            (Json{{"event", "APPROVED"}, {"body", "Looks good"}, {"commit_id", "h1"}}));

  f.fake.route("GET", pr + "/reviews", FakeAnswer{.body = R"([
      {"id":1,"user":{"login":"Gitty"},"state":"APPROVED","submitted_at":"2024-05-01T10:00:00Z","body":"old"},
      {"id":2,"user":{"login":"gitty"},"state":"APPROVED","submitted_at":"2024-05-01T10:00:00Z","body":"old\r\n"}])"});
  // 1714557600000 is 2024-05-01T10:00:00Z in milliseconds, exactly when the listed reviews were
  // submitted, so the floor is inclusive. One millisecond more, as in the attempt named later,
  // rules them out and the review is posted.
  SummaryAttempt rerun{.notBefore = 1714557600000, .attemptedBodies = {"old"}, .uncertain = true};
  ASSERT_TRUE(submit(ReviewVerdict::kApprove, "new", std::nullopt, rerun));
  // The text sent now is "new" while the review found says "old". It still counts as published,
  // and no request is made to change it.
  EXPECT_TRUE(rerun.alreadyPublished);
  for (const auto& r : f.fake.requests()) EXPECT_EQ(r.method, "GET") << "nothing posted twice";
  SummaryAttempt later{.notBefore = 1714557600001, .attemptedBodies = {"old"}, .uncertain = true};
  ASSERT_TRUE(submit(ReviewVerdict::kApprove, "new", std::nullopt, later));
  EXPECT_EQ(f.targets().back(), "POST " + pr + "/reviews") << "the earlier review is older than the floor";

  f.fake.route("GET", pr + "/reviews", FakeAnswer{.body = R"([{"id":17,"user":{"login":"gitty"},"state":"PENDING",
      "comments_count":2,"commit_id":""},{"id":18,"user":{"login":"gitty"},"state":"COMMENT"}])"});
  // Only review 17 is in the PENDING state. Its number from the host comes back as a string, and
  // the empty commit_id does not hide it.
  Json review = f.answer("pr_review_get", {{"key", f.key(7)}});
  EXPECT_EQ(review["pendingId"], "17");
  EXPECT_EQ(review["pendingCount"], 2);
  EXPECT_EQ(review["batching"], true);
}

// Hosts without pending reviews answer without a request; the refusals come before the lock, the lock before
// anything else.
TEST(ReviewSubmit, HostsWithoutPendingReviews) {
  ForgeState state;
  for (ForgeKind kind : {ForgeKind::kBitbucket, ForgeKind::kBitbucketDc, ForgeKind::kAzure}) {
    // No fake listens at this address and the state holds no account, so a call that tried to
    // reach the host would fail. The plain successes below therefore show that no request was
    // needed.
    PrTarget target{.key = {"127.0.0.1:1", "acme/widgets", 3}};
    target.account.kind = kind;
    target.account.host = "127.0.0.1:1";
    auto review = load_review_state(state, target);
    ASSERT_TRUE(review);
    EXPECT_FALSE(review->pendingId);
    EXPECT_EQ(review->pendingCount, 0u);
    EXPECT_FALSE(review->batching);
    EXPECT_TRUE(discard_pending_review(state, target));
    {
      // Holds the lock for the rest of the block, and the next round of the loop takes it afresh.
      auto held = lock_pr_review_action(state, target.key);
      ASSERT_TRUE(held);
      EXPECT_EQ(discard_pending_review(state, target).error(),
                ForgeError::bad("a review action on this pull request is still running"));
      EXPECT_EQ(run_review_submit(state, target, "/nonexistent", ReviewVerdict::kApprove, "", std::nullopt).error(),
                ForgeError::bad("a review action on this pull request is still running"));
      // The lock is still held, yet the error is now about the scope, which shows that the
      // read-only check comes before the lock.
      target.account.readOnly = true;
      EXPECT_EQ(discard_pending_review(state, target).error().kind, ForgeErrorKind::kScope);
    }
  }
}

TEST(ReviewSubmit, SummaryEntryAndTimeWindow) {
  // Two minutes, 120000 ms, are taken off: 600000 gives 480000. Below that the result stops at 0,
  // since an unsigned subtraction would wrap to a huge floor that no review could reach.
  EXPECT_EQ(summary_not_before(119999), 0u);
  EXPECT_EQ(summary_not_before(120000), 0u);
  EXPECT_EQ(summary_not_before(600000), 480000u);

  SummaryAttempt attempt{.draftFloor = 12, .refId = "draft:13"};
  auto fresh =
      new_review_summary_outbox_entry({.body = "b", .headSha = "h", .firstAttemptAt = 5, .attemptedBodies = {"b"}},
                                      "network:x", true, attempt, std::nullopt, 900);
  // Without a previous entry the count starts at 1 and both times are the 900 passed as now, not
  // the 5 of the first attempt.
  EXPECT_EQ(fresh.attempts, 1u);
  EXPECT_EQ(fresh.createdAt, 900u);
  EXPECT_EQ(fresh.updatedAt, 900u);
  EXPECT_EQ(fresh.clientId, "review-summary");
  EXPECT_EQ(fresh.mode, CommentMode::kSummary);
  EXPECT_EQ(fresh.attemptMode, CommentMode::kSummary);
  EXPECT_EQ(fresh.refId, "draft:13");
  EXPECT_EQ(fresh.draftFloor, 12u);
  EXPECT_FALSE(fresh.anchor);
  OutboxEntry previous = fresh;
  // The three values differ from those of the fresh entry, so the checks below can tell what is
  // carried over from what is made anew.
  previous.attempts = 3;
  previous.createdAt = 100;
  previous.refId = "note:1";
  auto next = new_review_summary_outbox_entry({.body = "b", .headSha = "h", .previous = previous}, "bad:y", false,
                                              attempt, "UNAPPROVED:abc1234", 950);
  // 3 earlier attempts and this one make 4, and the creation time stays at 100 although now is
  // 950.
  EXPECT_EQ(next.attempts, 4u);
  EXPECT_EQ(next.createdAt, 100u);
  EXPECT_EQ(next.refId, "draft:13") << "the attempt's reference, not the previous entry's";
  EXPECT_EQ(next.compensate, "UNAPPROVED:abc1234");
}

}  // namespace
}  // namespace q7::forge
