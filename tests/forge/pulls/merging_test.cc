// Merging and state changes on the GitHub model of the fake code host: the merge switch, the head and method
// checks, the merge request's body, answers lost after the host merged or never confirmed, the pending window,
// host refusals, the change lock, the readiness rules, and close/reopen/draft/ready with their read-backs; and the
// same roads on scripted GitLab and Gitea hosts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/signin_internal.h"
#include "forge/gitea/gitea_internal.h"
#include "forge/github/github_internal.h"
#include "forge/github_fixture.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/host_fixture.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/merging_internal.h"
#include "forge/pulls/people_internal.h"
#include "forge/pulls/pr_state_internal.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;
using test::FakeGithub;
using test::FakeGithubPull;

// Both constants are well-formed 40-digit hex commits, so either one passes the format check and a
// test can fail only on the comparison with the host. The host reports kHead; its first seven
// digits, abcdef1, are what the head-moved error shows. kOtherHead stands for a commit the user
// reviewed earlier.
const std::string kHead = "abcdef1234567890abcdef1234567890abcdef12";
const std::string kOtherHead = "0123456789012345678901234567890123456789";

// Lays the merge fields over the plain pull request node. update replaces keys that are already
// there, so a test changes further fields on the returned node afterwards and its values win.
Json pull_node(uint64_t number) {
  Json node = test::github_pull_node(number, kHead);
  node.update(test::github_merge_fields());
  return node;
}

// GitHub fixture for changes to pull request 7: the viewer has WRITE permission, squash is the
// default method, and merging is switched off. A test that expects a merge or an auto-merge to go
// through must first call allow_merging(true).
struct MergeFixture : test::GithubPullsFixture {
  explicit MergeFixture(const std::string& token = "tok_abcdef")
      : GithubPullsFixture(kHead, test::github_merge_fields(), token) {
    github.set_repo("acme/widgets", {{"viewerPermission", "WRITE"}, {"viewerDefaultMergeMethod", "SQUASH"}});
    // Replaces real sleeping: each wait is recorded and the test clock moves on by the same
    // amount, so time windows measured on that clock see the wait as having passed. The lock is
    // needed because a command may run on another thread, as the test of two simultaneous changes
    // does. The lambda holds this, so the fixture must stay where it was built.
    state.TEST_sleep = [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(waits_mutex);
      waits.push_back(wait.count());
      TEST_advance_clock(wait);
    };
    // The settings are a file in the app's config directory, not a member of the fixture. Writing
    // it here keeps a test from starting with the switch that a previous test turned on.
    allow_merging(false);
  }
  // Static, so tests built on HostFixture can flip the switch without creating a MergeFixture. Off
  // is written as an empty object rather than an explicit false, which also checks that a missing
  // setting means off.
  static void allow_merging(bool on) {
    test::write_text(*app_config_dir() / "settings.json", on ? R"({"pullsAllowMerge":true})" : "{}");
  }

  // Goes through the command table rather than straight to the function behind it, so argument
  // parsing is part of what is tested: an unknown change or role fails here before any merge or
  // people code sees it.
  CommandResult call(const std::string& name, const Json& args) { return test::run_command(table, name, args); }
  // extra is applied last, so it can add a title or message and could also override the three
  // standard arguments.
  CommandResult merge(const std::string& method, const std::string& head, Json extra = Json::object()) {
    Json args = {{"key", key}, {"method", method}, {"headSha", head}};
    args.update(extra);
    return call("pr_merge", args);
  }
  // Folds success and failure into one string, so a single comparison covers both. The "error "
  // prefix keeps a refusal from being mistaken for an answer, and the error text after it starts
  // with its kind, such as bad: or stale:.
  static std::string text(const CommandResult& result) {
    return result ? answer_to_text(*result) : "error " + result.error();
  }
  // Counts PUT and PATCH requests. POST is left out because GraphQL reads are POSTs too, so
  // mutations, added reviewers and DELETE requests do not show up here; tests of those look at
  // github.mutations() or filter the request log themselves.
  std::vector<test::FakeRequest> writes() {
    std::vector<test::FakeRequest> out;
    for (auto& request : fake.requests()) {
      if (request.method == "PUT" || request.method == "PATCH") out.push_back(request);
    }
    return out;
  }
  // Hands over the waits since the previous call and leaves the list empty. A test can therefore
  // check one command's waits without subtracting those of earlier commands.
  std::vector<int64_t> taken_waits() {
    std::lock_guard lock(waits_mutex);
    return std::exchange(waits, {});
  }

  // Built from the base fixture's state, which is complete by the time this member is initialised.
  CommandTable table = forge_commands(state);
  std::mutex waits_mutex;
  std::vector<int64_t> waits;
  // The sleeper and the tests move the clock forward; the next test starts on the real time.
  TEST_ClockRestore clock;
};

// Walks the checks in their order: the settings switch, then the format of the arguments, then the
// comparison with the host. The first two groups must not cause any request, and the last may read
// but must not write.
TEST(PrMerge, RefusedBeforeAnythingIsSent) {
  MergeFixture f;
  f.fake.clear_log();
  // The head and method are valid here, so the switch alone causes the refusal.
  EXPECT_EQ(f.text(f.merge("squash", kHead)), "error bad:Merging from q7 is off (Settings \u203a Code hosting)");
  EXPECT_TRUE(f.fake.requests().empty());
  f.allow_merging(true);
  struct Case {
    std::string method;
    std::string head;
    Json extra;
    std::string error;
  };
  // Each entry breaks one rule by the smallest step: 41 digits instead of 40, a g among hex
  // digits, a capital letter in the method name, a title of 257 characters against a limit of 256,
  // a line break in the title, and a message of 65,537 bytes against 65,536.
  const std::vector<Case> cases = {
      {"squash", kHead + "0", Json::object(), "bad:invalid head commit"},
      {"squash", std::string(39, 'a') + "g", Json::object(), "bad:invalid head commit"},
      {"Squash", kHead, Json::object(), "bad:unknown merge method Squash"},
      {"merge", kHead, {{"title", std::string(257, 'x')}}, "bad:the commit title is too long or has line breaks"},
      {"merge", kHead, {{"title", "a\nb"}}, "bad:the commit title is too long or has line breaks"},
      {"merge", kHead, {{"message", std::string(65537, 'x')}}, "bad:the commit message is too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.text(f.merge(c.method, c.head, c.extra)), "error " + c.error) << c.error;
  EXPECT_TRUE(f.fake.requests().empty());
  // The head is checked against the host's before the merge request.
  EXPECT_EQ(f.text(f.merge("squash", kOtherHead)),
            "error stale:head-moved: The pull request changed since you reviewed it (now abcdef1)");
  // rebaseMerge is a method name the command knows, so it passes the argument check that stopped
  // "Squash". It fails later, against the methods the repository allows, which takes a read from
  // the host.
  EXPECT_EQ(f.text(f.merge("rebaseMerge", kHead)), "error bad:The repository does not allow rebaseMerge merges");
  EXPECT_TRUE(f.writes().empty());
}

// A confirmed squash merge from start to end: the exact request, the answer with the new commit,
// and then a repeated merge that finds the pull request already merged.
TEST(PrMerge, SquashSendsTheTitleAndAnswersTheMergeCommit) {
  MergeFixture f;
  f.allow_merging(true);
  // A title of exactly 256 characters and a message of exactly 65,536 bytes pass; blank texts count as absent.
  auto merged = f.merge("squash", kHead, {{"title", "  Ship it  "}, {"message", "   "}});
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(merged) << merged.error();
  Json answer = Json::parse(answer_to_text(*merged));
  // Looks at the raw text, since a parsed Json object sorts its keys and would hide their order.
  // Position 1 is right behind the opening brace, so merged comes first and sha follows directly.
  EXPECT_EQ(answer_to_text(*merged).find("\"merged\":true,\"sha\":"), 1u);
  EXPECT_FALSE(answer["already"]);
  EXPECT_FALSE(answer["recovered"]);
  auto writes = f.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, "/api/v3/repos/acme/widgets/pulls/7/merge");
  // The title arrives trimmed, "  Ship it  " becoming "Ship it", and the message of three spaces
  // produces no commit_message key at all. The head travels as sha, so the host can refuse if the
  // branch moves after the check.
  EXPECT_EQ(writes[0].body, R"({"commit_title":"Ship it","merge_method":"squash","sha":")" + kHead + "\"}");
  // Now merged on the host: answered without another request.
  EXPECT_EQ(f.text(f.merge("squash", kHead)), R"({"merged":true,"already":true,"recovered":false})");
  // The count is unchanged from the first merge, which shows that the second call ended at the
  // read. Its answer has already set and carries no sha.
  EXPECT_EQ(f.writes().size(), 1u);

  f.fake.clear_log();
  // Uses pull request 8 because 7 is merged by now and would be answered without looking at a
  // merge request. The two texts sit exactly on their limits, 256 and 65,536, so both limits are
  // inclusive.
  auto long_texts = f.call("pr_merge", {{"key", f.fake.http_host() + "/acme/widgets#8"},
                                        {"method", "merge"},
                                        {"headSha", kHead},
                                        {"title", std::string(256, 'x')},
                                        {"message", std::string(65536, 'y')}});
  EXPECT_TRUE(long_texts) << long_texts.error();
}

// The host performs the merge but the connection drops before its answer arrives. The command
// cannot tell this from a failed merge, so it waits one second and reads the pull request; finding
// it merged, it reports recovered, without a sha since the answer that held one is gone.
TEST(PrMerge, AnswerLostAfterTheHostMergedIsRecovered) {
  MergeFixture f;
  f.allow_merging(true);
  f.github.drop_after_next_write();
  EXPECT_EQ(f.text(f.merge("merge", kHead)), R"({"merged":true,"already":false,"recovered":true})");
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{1000}));
}

// The scripted route drops each merge request and the host's pull request stays open, so the
// confirming reads find nothing. The test then checks how the unconfirmed attempt blocks a second
// one, and that the block ends with time.
TEST(PrMerge, NeverConfirmedOpensThePendingWindow) {
  MergeFixture f;
  f.allow_merging(true);
  f.fake.route("PUT", "/api/v3/repos/acme/widgets/pulls/7/merge", FakeAnswer{.drop = true});
  EXPECT_EQ(f.text(f.merge("merge", kHead)),
            "error network:merge-unknown: The code host did not confirm the merge. Not merged yet \u2014 wait a moment "
            "and reload before trying again.");
  // Three confirming reads with doubling waits, 1 s, 2 s and 4 s, and then the command gives up.
  // The fixture's sleeper also moves the clock by these seven seconds.
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{1000, 2000, 4000}));
  // A second PUT while the first is undecided could merge something the user did not expect, so
  // the attempt is refused locally. The count of one write a few lines below confirms that nothing
  // was sent.
  EXPECT_EQ(f.text(f.merge("merge", kHead)),
            "error bad:merge-pending: The last merge attempt is not confirmed yet. Reload in a moment before trying "
            "again.");
  // Reading the merge info still works during the window and carries pendingUntil, so the caller
  // can show the state instead of running into the refusal.
  auto info = f.call("pr_merge_info", {{"key", f.key}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(Json::parse(answer_to_text(*info)).contains("pendingUntil"));
  EXPECT_EQ(f.writes().size(), 1u);
  // Past the window the merge goes ahead again, and a host that merged clears the record.
  TEST_advance_clock(std::chrono::seconds(31));
  // The route now answers 502 instead of dropping the connection. Both leave the outcome unknown:
  // a gateway error does not say whether the host behind it carried out the merge.
  f.fake.route("PUT", "/api/v3/repos/acme/widgets/pulls/7/merge", FakeAnswer{.status = 502});
  f.github.set_repo("acme/widgets", {{"viewerPermission", "WRITE"}});
  // The first 29 characters hold the kind and the code, "error network:merge-unknown: ", which
  // tells this apart from the earlier merge-pending refusal. The second write counted below proves
  // the request really went out.
  EXPECT_EQ(f.text(f.merge("merge", kHead)).substr(0, 29), "error network:merge-unknown: ");
  EXPECT_EQ(f.writes().size(), 2u);
}

// An HTTP answer that clearly refuses the merge is translated into an error kind at once. The kind
// matters to the caller: stale asks for a reload, auth for a new sign-in, and rate carries the
// time to wait for.
TEST(PrMerge, HostRefusalsKeepTheirKinds) {
  MergeFixture f;
  f.allow_merging(true);
  struct Case {
    FakeAnswer answer;
    std::string error;
  };
  // An empty body gets a default text. The reason is taken from message or else from error, and a
  // list is joined with its non-strings skipped, so ["a",3,"b"] becomes "a; b". A status without a
  // meaning of its own, 418, is shown by number, and the account's token is blotted out of the
  // host's words.
  const std::vector<Case> cases = {
      {{.status = 405, .body = ""}, "bad:not-mergeable: The code host refused to merge"},
      {{.status = 409, .body = R"({"message":"Head branch was modified"})"},
       "stale:head-moved: Head branch was modified"},
      {{.status = 406, .body = R"({"error":"x"})"}, "bad:conflicts: x"},
      {{.status = 422, .body = R"({"message":["a",3,"b"]})"}, "bad:a; b"},
      {{.status = 401, .body = ""}, "auth:The sign-in expired"},
      {{.status = 429,
        .body = R"({"message":"You have exceeded a secondary rate limit"})",
        .headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1700000000"}}},
       "rate:1700000000:HTTP 429: You have exceeded a secondary rate limit"},
      {{.status = 418, .body = R"({"message":"tok_abcdef no"})"}, "bad:HTTP 418: [redacted] no"},
  };
  // The cases share one pull request and follow each other without moving the clock. That works
  // only because a clear refusal leaves no pending record; otherwise the second case would answer
  // merge-pending.
  for (const auto& c : cases) {
    f.fake.route("PUT", "/api/v3/repos/acme/widgets/pulls/7/merge", c.answer);
    std::string got = f.text(f.merge("merge", kHead));
    EXPECT_TRUE(got.starts_with("error " + c.error)) << got;
  }
  // No waits means no confirming reads: the host has already said that it did not merge.
  EXPECT_TRUE(f.taken_waits().empty());
}

// Holds a merge open inside the fake host and, while it hangs, tries further changes from the
// test's thread. Changes to the same pull request must be refused at once instead of queueing;
// another pull request must be unaffected.
TEST(PrMerge, OneChangeOfAPullRequestAtATime) {
  MergeFixture f;
  f.allow_merging(true);
  std::promise<void> release;
  // Shared, because the route handler keeps its own copy and runs twice: once for the blocked
  // merge and again for the last merge of the test, when the future is already ready and wait
  // returns immediately.
  auto released = release.get_future().share();
  f.fake.route("PUT", "/api/v3/repos/acme/widgets/pulls/7/merge", [released](const test::FakeRequest&) {
    released.wait();
    return FakeAnswer{.body = R"({"sha":"m1","merged":true})"};
  });
  // The async policy is needed. A deferred call would not start until get, so the merge request
  // awaited below would never arrive.
  auto first = std::async(std::launch::async, [&] { return f.text(f.merge("merge", kHead)); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Once the PUT is in the log, the first merge has passed its checks, holds the lock and is stuck
  // in the handler. The deadline uses the steady clock, so moving the test clock does not affect
  // it, and it ends the loop if the merge never gets that far.
  while (f.writes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.writes().size(), 1u);
  // The text depends on what the refused caller wanted: a second merge says that a merge is
  // running, while closing gets the general busy text. Both are about the same lock.
  EXPECT_EQ(f.text(f.merge("merge", kHead)), "error bad:A merge of this pull request is already running");
  EXPECT_EQ(f.text(f.call("pr_set_state", {{"key", f.key}, {"change", "close"}})),
            "error bad:busy: Another change to this pull request is running");
  // Another pull request of the project is not held up.
  auto other = f.call("pr_set_state", {{"key", f.fake.http_host() + "/acme/widgets#8"}, {"change", "reopen"}});
  // Pull request 8 is open, so reopening it is answered as already done. A lock shared by the
  // whole project would have given the busy error instead.
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(Json::parse(answer_to_text(*other))["already"]);
  release.set_value();
  EXPECT_EQ(first.get(), R"({"merged":true,"sha":"m1","already":false,"recovered":false})");
  // The lock went with the merge.
  EXPECT_EQ(f.text(f.merge("merge", kHead)), R"({"merged":true,"sha":"m1","already":false,"recovered":false})");
}

// Tests the lock without any host. It belongs to the returned value: holding that value holds the
// key, and destroying it frees the key, so a command that returns early with an error needs no
// explicit unlock.
TEST(ChangeLock, KeysAreIndependentAndReleasedOnEveryWayOut) {
  ForgeState state;
  {
    auto a = lock_pr_change(state, "h/o/n#1", kBusyChangeText);
    ASSERT_TRUE(a);
    // The text passed by the caller being refused is the one reported, not the text given by the
    // holder, which was kBusyChangeText.
    auto again = lock_pr_change(state, "h/o/n#1", kMergeBusyText);
    ASSERT_FALSE(again);
    EXPECT_EQ(forge_error_display(again.error()), "bad:A merge of this pull request is already running");
    // Another number in the same repository is a separate key. This lock is a temporary and is
    // gone at the end of the statement.
    EXPECT_TRUE(lock_pr_change(state, "h/o/n#2", kBusyChangeText));
  }
  // The first lock went out of scope with the block above, so the same key can be taken again.
  EXPECT_TRUE(lock_pr_change(state, "h/o/n#1", kBusyChangeText));
}

// Checks how GitHub's fields become one state with reasons, then the full answer text with its key
// order, and last the hosts where merging is not offered.
TEST(MergeInfo, GithubRulesAndFixedHostRefusals) {
  MergeFixture f;
  struct Case {
    Json fields;
    std::string state;
    std::string reasons;
  };
  // A blocked pull request lists the specific causes it can find, here a missing review and
  // failing checks. With no such cause it falls back to branch protection, so blocked does not
  // come without a reason. A null merge status means GitHub has not worked it out yet and gives
  // checking, not ready.
  const std::vector<Case> cases = {
      {{{"mergeStateStatus", "CLEAN"}}, "ready", "[]"},
      {{{"isDraft", true}}, "draft", R"([{"code":"draft","message":"This pull request is still a draft"}])"},
      {{{"mergeable", "CONFLICTING"}},
       "conflicts",
       R"([{"code":"conflicts","message":"This branch has conflicts that must be resolved"}])"},
      {{{"mergeStateStatus", "BLOCKED"},
        {"reviewDecision", "REVIEW_REQUIRED"},
        {"commits", {{"nodes", {{{"commit", {{"statusCheckRollup", {{"state", "FAILURE"}}}}}}}}}}},
       "blocked",
       R"([{"code":"reviewRequired","message":"Review required"},{"code":"checksFailing","message":"Required checks are failing"}])"},
      {{{"mergeStateStatus", "BLOCKED"}},
       "blocked",
       R"([{"code":"protected","message":"Blocked by branch protection"}])"},
      {{{"mergeStateStatus", nullptr}}, "checking", R"([{"code":"checking","message":"Checking mergeability…"}])"},
      {{{"state", "MERGED"}}, "merged", "[]"},
  };
  // put replaces pull request 7 on the fake, so each case starts from a fresh node with its own
  // fields laid over it and inherits nothing from the case before.
  for (const auto& c : cases) {
    FakeGithubPull pull;
    pull.node = pull_node(7);
    pull.node.update(c.fields);
    pull.head_sha = kHead;
    f.github.put("acme/widgets", 7, pull);
    auto info = f.call("pr_merge_info", {{"key", f.key}});
    ASSERT_TRUE(info) << info.error();
    Json answer = Json::parse(answer_to_text(*info));
    EXPECT_EQ(answer["state"], c.state) << c.fields;
    EXPECT_EQ(answer["reasons"].dump(), c.reasons) << c.fields;
  }
  FakeGithubPull pull;
  pull.node = pull_node(7);
  // Being behind the base is a warning here and leaves the state at ready. GitLab's need_rebase,
  // by contrast, becomes a state of its own.
  pull.node["mergeStateStatus"] = "BEHIND";
  f.github.put("acme/widgets", 7, pull);
  f.github.set_repo(
      "acme/widgets",
      {{"viewerPermission", "READ"}, {"squashMergeAllowed", false}, {"viewerDefaultMergeMethod", "SQUASH"}});
  auto info = f.call("pr_merge_info", {{"key", f.key}});
  ASSERT_TRUE(info) << info.error();
  // Squash is the repository's default but not allowed, so methods loses it and the default moves
  // to merge, the first one left. READ permission makes viewerCanMerge false without changing the
  // state. The text default for squash stays in the answer although the method is gone.
  EXPECT_EQ(
      answer_to_text(*info),
      R"({"state":"ready","reasons":[],"warnings":[{"code":"behind","message":"The branch is out of date with the base branch"}],)"
      R"("methods":["merge","rebase"],"defaultMethod":"merge","headSha":")" +
          kHead +
          R"(","baseRef":"main","headRef":"feature","viewerCanMerge":false,)"
          R"x("defaults":{"merge":{"title":"Merge pull request #7","message":"Fix"},"squash":{"title":"Fix (#7)"}},)x"
          R"("mergeOngoing":false,"canAutoMerge":false,"autoMergeMethods":[],"autoMergeReason":"Nothing to wait for — merge now"})");

  // Hosts on which q7 does not merge answer without a request.
  f.fake.clear_log();
  // Each host has two texts: one given as the reason in the merge info, the other as the error
  // when a merge is tried anyway.
  const std::tuple<ForgeKind, std::string, std::string> hosts[] = {
      {ForgeKind::kBitbucket, "Merge on bitbucket.org: this code host cannot refuse a merge when new commits arrive",
       "bad:Merging from q7 isn't available on Bitbucket Cloud"},
      {ForgeKind::kBitbucketDc, "Merge on the code host: merging from q7 isn't available on Bitbucket Data Center yet",
       "bad:Merging from q7 isn't available on Bitbucket Data Center yet"},
      {ForgeKind::kAzure, "Merging from q7 isn't available on this code host yet",
       "bad:Merging from q7 isn't available on Azure DevOps yet"}};
  // The targets are filled in by hand with made-up names, so these functions are called directly
  // instead of through the commands. Asking for the info succeeds with a blocked state, which a
  // caller can display; asking for the merge is an error.
  for (const auto& [kind, message, merge_refusal] : hosts) {
    PrTarget target;
    target.account.kind = kind;
    target.key = {"h", "o/n", 1};
    auto blocked = load_merge_readiness(f.state, target);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->state, "blocked");
    ASSERT_EQ(blocked->reasons.size(), 1u);
    EXPECT_EQ(blocked->reasons[0], new_merge_reason("host", message));
    auto refused = merge_pull_request(f.state, target, {"merge", kHead, {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(forge_error_display(refused.error()), merge_refusal);
    EXPECT_FALSE(blocked->viewerCanMerge || blocked->canAutoMerge || blocked->mergeOngoing) << message;
    // With methods and head empty, a caller has nothing from which it could build a merge request.
    EXPECT_TRUE(blocked->methods.empty() && blocked->warnings.empty() && blocked->headSha.empty()) << message;
  }
  EXPECT_TRUE(f.fake.requests().empty());
}

// GraphQL rejects a whole query when the server does not know one of its fields. The loader
// therefore asks again with fewer fields, and what it could not ask for is simply missing from the
// answer.
TEST(MergeInfo, OlderServersGetNarrowerQueries) {
  MergeFixture f;
  f.github.refuse_field("viewerCanEnableAutoMerge");
  f.github.refuse_field("viewerMergeHeadlineText");
  auto info = f.call("pr_merge_info", {{"key", f.key}});
  ASSERT_TRUE(info) << info.error();
  Json answer = Json::parse(answer_to_text(*info));
  EXPECT_EQ(answer["state"], "ready");
  EXPECT_EQ(answer["defaults"], Json::object());
  EXPECT_EQ(answer["autoMergeReason"], "Auto-merge is not available on this server");
  // Two refused fields cost two extra rounds, which makes three queries. The last one leaves out
  // both groups of fields, yet still yields the state.
  EXPECT_EQ(f.github.queries().size(), 3u);
  EXPECT_EQ(f.github.queries().back(), github_merge_readiness_fallback(github_merge_readiness_document(false)));
}

// Calls the GitLab translation directly with a merge request and its project, then goes through
// the command to see what happens when one of the two reads fails.
TEST(MergeInfo, GitlabRules) {
  struct Case {
    Json merge_request;
    std::string state;
    std::string reasons;
  };
  // A merge request that is already merged is reported so even with detailed status conflict,
  // while not_open gives closed although the state says opened. A missing detailed status counts
  // as checking. An unknown one blocks the merge and is shown with its underscores turned into
  // spaces, so a status added by a newer server is not taken for ready.
  const std::vector<Case> cases = {
      {{{"state", "opened"}, {"detailed_merge_status", "mergeable"}}, "ready", "[]"},
      {{{"state", "merged"}, {"detailed_merge_status", "conflict"}}, "merged", "[]"},
      {{{"state", "opened"}, {"detailed_merge_status", "not_open"}}, "closed", "[]"},
      {{{"state", "opened"}}, "checking", R"([{"code":"checking","message":"Checking mergeability…"}])"},
      {{{"state", "opened"}, {"detailed_merge_status", "approvals_syncing"}},
       "checking",
       R"([{"code":"checking","message":"Checking mergeability…"}])"},
      {{{"state", "opened"}, {"detailed_merge_status", "broken_status"}},
       "conflicts",
       R"([{"code":"conflicts","message":"The branch cannot be merged"}])"},
      {{{"state", "opened"}, {"detailed_merge_status", "need_rebase"}},
       "behind",
       R"([{"code":"behind","message":"The branch must be rebased onto the target branch"}])"},
      {{{"state", "opened"}, {"detailed_merge_status", "discussions_not_resolved"}},
       "blocked",
       R"([{"code":"threads","message":"Unresolved threads must be resolved"}])"},
      {{{"state", "opened"}, {"detailed_merge_status", "merge_request_blocked"}},
       "blocked",
       R"([{"code":"protected","message":"Blocked by another merge request"}])"},
      {{{"state", "opened"}, {"detailed_merge_status", "security_policy_violations_x"}},
       "blocked",
       R"([{"code":"protected","message":"Blocked: security policy violations x"}])"},
  };
  const Json project = {{"merge_trains_enabled", false}};
  for (const auto& c : cases) {
    MergeReadiness info = gitlab_merge_readiness(c.merge_request, project);
    EXPECT_EQ(info.state, c.state) << c.merge_request;
    EXPECT_EQ(merge_info_json(info, std::nullopt)["reasons"].dump(), c.reasons) << c.merge_request;
  }
  // Methods and auto-merge from the project.
  struct Methods {
    Json project;
    std::vector<std::string> methods;
    std::string preferred;
  };
  // squash_option decides about squash: never removes it, always leaves nothing else, and
  // default_on puts it first and makes it the default. A project of type rebase_merge is offered
  // as merge. The empty project shows the fallback, merge before squash.
  const std::vector<Methods> methods = {
      {Json::object(), {"merge", "squash"}, "merge"},
      {{{"merge_method", "ff"}, {"squash_option", "never"}}, {"ff"}, "ff"},
      {{{"merge_method", "rebase_merge"}, {"squash_option", "default_on"}}, {"squash", "merge"}, "squash"},
      {{{"squash_option", "always"}}, {"squash"}, "squash"},
  };
  for (const auto& m : methods) {
    MergeReadiness info = gitlab_merge_readiness({{"state", "opened"}}, m.project);
    EXPECT_EQ(info.methods, m.methods) << m.project;
    EXPECT_EQ(info.defaultMethod, m.preferred) << m.project;
  }
  // The combination in which auto-merge is on offer: the pipeline is still running, the viewer may
  // merge, and the project is known not to use merge trains.
  Json running = {{"state", "opened"},
                  {"detailed_merge_status", "ci_still_running"},
                  {"user", {{"can_merge", true}}},
                  {"sha", "abc"},
                  {"target_branch", "main"},
                  {"source_branch", "topic"}};
  MergeReadiness info = gitlab_merge_readiness(running, project);
  EXPECT_TRUE(info.canAutoMerge);
  EXPECT_EQ(info.autoMergeMethods, info.methods);
  EXPECT_EQ(info.headSha, "abc");
  // The reason exists to explain why auto-merge is missing, so its key is left out when auto-merge
  // is available.
  EXPECT_EQ(merge_info_json(info, std::nullopt).contains("autoMergeReason"), false);
  // The top-level sha is still "abc" here. The head in diff_refs takes precedence, so the result
  // becomes "def".
  running["diff_refs"] = {{"head_sha", "def"}};
  running["detailed_merge_status"] = "not_approved";
  info = gitlab_merge_readiness(running, project);
  EXPECT_EQ(info.headSha, "def");
  EXPECT_EQ(info.autoMergeReason, "Available while the pipeline is running");
  // Several obstacles can apply at once, but one reason is given. The status is still not_approved
  // here, and the merge queue is named first, since waiting for a pipeline would not help.
  EXPECT_EQ(gitlab_merge_readiness(running, {{"merge_trains_enabled", true}}).autoMergeReason,
            "This repository uses a merge queue \u2014 use the code host");
  running["user"]["can_merge"] = false;
  // Missing permission also comes before the hint about the pipeline.
  EXPECT_EQ(gitlab_merge_readiness(running, project).autoMergeReason, "You don't have permission to merge");
  // GitLab holds a merge request in state locked while it is merging it. It is reported as closed
  // with mergeOngoing set, and the running merge is given as the reason although this input also
  // lacks any permission entry.
  MergeReadiness locked = gitlab_merge_readiness({{"state", "locked"}}, project);
  EXPECT_EQ(locked.state, "closed");
  EXPECT_TRUE(locked.mergeOngoing);
  EXPECT_EQ(locked.autoMergeReason, "The code host is merging this merge request");

  // From the host: a project that cannot be read leaves the settings unknown.
  HostFixture f(ForgeKind::kGitlab);
  f.fake.route("GET", "/api/v4/projects/acme%2Fwidgets/merge_requests/7",
               FakeAnswer{.body = R"({"state":"opened","detailed_merge_status":"mergeable"})"});
  // A failed project read does not fail the command. The methods fall back to those of an empty
  // project, and auto-merge is declined with a reason of its own, because whether merge trains are
  // in use is unknown.
  f.fake.route("GET", "/api/v4/projects/acme%2Fwidgets", FakeAnswer{.status = 500});
  Json answer = f.answer("pr_merge_info", {{"key", f.key(7)}});
  EXPECT_EQ(answer["state"], "ready") << answer;
  EXPECT_EQ(answer["methods"], Json::array({"merge", "squash"}));
  EXPECT_EQ(answer["defaultMethod"], "merge");
  EXPECT_EQ(answer["autoMergeReason"], "The repository's merge settings could not be read \u2014 use the code host");
  f.fake.route("GET", "/api/v4/projects/acme%2Fwidgets/merge_requests/7", FakeAnswer{.status = 404});
  // Without the merge request itself there is nothing to report, so this failure does reach the
  // caller. The fixture's answer gives errors as a JSON string, hence get<std::string>.
  EXPECT_TRUE(f.answer("pr_merge_info", {{"key", f.key(7)}}).get<std::string>().starts_with("notfound:"));
}

// Gitea offers a mergeable flag instead of a detailed status, so the state has to be pieced
// together from several fields. The last part goes through the command and covers the extra read
// of the commit statuses.
TEST(MergeInfo, GiteaRules) {
  struct Case {
    Json pull;
    std::string state;
    std::string reasons;
  };
  // The x delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  const std::string draft = R"x([{"code":"draft","message":"This pull request is a draft (work in progress)"}])x";
  // mergeable blocks only when it is explicitly false; null counts as ready. The merged flag and
  // draft both come before it. A draft is recognised by its flag or by a [WIP] title, even behind
  // leading spaces and with the flag set to false.
  const std::vector<Case> cases = {
      {{{"state", "open"}, {"mergeable", nullptr}}, "ready", "[]"},
      {{{"merged", true}, {"mergeable", false}}, "merged", "[]"},
      {{{"state", "closed"}}, "closed", "[]"},
      {{{"state", "open"}, {"draft", true}, {"mergeable", false}}, "draft", draft},
      {{{"state", "open"}, {"draft", false}, {"title", "  [WIP] later"}}, "draft", draft},
      {{{"state", "open"}, {"mergeable", false}},
       "conflicts",
       R"x([{"code":"conflicts","message":"This branch has conflicts that must be resolved (or the code host is still checking it)"}])x"},
  };
  for (const auto& c : cases) {
    MergeReadiness info = gitea_parse_merge_info(c.pull, Json::object());
    EXPECT_EQ(info.state, c.state) << c.pull;
    EXPECT_EQ(merge_info_json(info, std::nullopt)["reasons"].dump(), c.reasons) << c.pull;
    // The warning is added to a ready pull request and ignored in other states, where the state
    // itself already says why a merge is not possible.
    add_checks_failing_warning(info, "failure");
    EXPECT_EQ(info.warnings.size(), c.state == "ready" ? 1u : 0u) << c.pull;
  }
  struct Methods {
    Json repository;
    std::vector<std::string> methods;
    std::optional<std::string> preferred;
  };
  // A default style that is not allowed gives way to the first allowed method, so merge becomes
  // squash in the first case. Gitea's fast-forward-only is called ff here. The string "yes" is not
  // a boolean true, so the last repository allows no method and has no default.
  const std::vector<Methods> methods = {
      {{{"allow_squash_merge", true}, {"allow_rebase", true}, {"default_merge_style", "merge"}},
       {"squash", "rebase"},
       "squash"},
      {{{"allow_merge_commits", true},
        {"allow_fast_forward_only_merge", true},
        {"default_merge_style", "fast-forward-only"}},
       {"merge", "ff"},
       "ff"},
      {{{"allow_merge_commits", "yes"}, {"default_merge_style", "merge"}}, {}, std::nullopt},
  };
  for (const auto& m : methods) {
    MergeReadiness info = gitea_parse_merge_info(Json::object(), m.repository);
    EXPECT_EQ(info.methods, m.methods) << m.repository;
    EXPECT_EQ(info.defaultMethod, m.preferred) << m.repository;
    // The repository has no permissions entry, and that counts as not being allowed to merge.
    EXPECT_FALSE(info.viewerCanMerge);
  }

  // From the host: the statuses are read only for a ready pull request, and their failure is dropped.
  HostFixture f(ForgeKind::kGitea);
  const std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  f.fake.route("GET", pr,
               FakeAnswer{.body = R"({"state":"open","title":"Fix","head":{"sha":")" + kHead +
                                  R"(","ref":"topic"},"base":{"ref":"main"}})"});
  f.fake.route("GET", "/api/v1/repos/acme/widgets",
               FakeAnswer{.body = R"({"allow_merge_commits":true,"permissions":{"push":true}})"});
  // The path holds the head commit, so the statuses can be read only after the pull request has
  // been.
  const std::string status = "/api/v1/repos/acme/widgets/commits/" + kHead + "/status";
  f.fake.route("GET", status,
               FakeAnswer{.body = R"({"state":"failure","statuses":[{"id":1,"context":"ci","status":"failure"}]})"});
  auto info = f.call("pr_merge_info", {{"key", f.key(7)}});
  ASSERT_TRUE(info) << info.error();
  // The failing check becomes a warning and leaves the state at ready. The push permission is what
  // sets viewerCanMerge.
  EXPECT_EQ(
      answer_to_text(*info),
      R"({"state":"ready","reasons":[],"warnings":[{"code":"checksFailing","message":"Some checks are failing"}],)"
      R"("methods":["merge"],"defaultMethod":"merge","headSha":")" +
          kHead +
          R"(","baseRef":"main","headRef":"topic","viewerCanMerge":true,"defaults":{"squash":{"title":"Fix"}},)"
          R"("mergeOngoing":false,"canAutoMerge":false,"autoMergeMethods":[]})");
  // The statuses only feed a warning, so losing them must not cost the caller the rest of the
  // answer.
  f.fake.route("GET", status, FakeAnswer{.status = 500});
  Json answer = f.answer("pr_merge_info", {{"key", f.key(7)}});
  EXPECT_EQ(answer["warnings"], Json::array()) << answer;
}

// The same merge command on hosts with different request formats. The scripted reads keep saying
// open, so each call goes all the way to the merge request instead of stopping at already merged.
TEST(PrMerge, GitlabAndGiteaRequests) {
  MergeFixture::allow_merging(true);
  HostFixture lab(ForgeKind::kGitlab);
  const std::string mr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  lab.fake.route(
      "GET", mr,
      FakeAnswer{.body = R"({"state":"opened","detailed_merge_status":"mergeable","user":{"can_merge":true},)"
                         R"("diff_refs":{"head_sha":")" +
                         kHead + R"("}})"});
  lab.fake.route(
      "GET", "/api/v4/projects/acme%2Fwidgets",
      FakeAnswer{.body = R"({"merge_method":"merge","squash_option":"default_off","merge_trains_enabled":false})"});
  lab.fake.route("PUT", mr + "/merge", FakeAnswer{.body = R"({"state":"merged","squash_commit_sha":"s1"})"});
  struct LabCase {
    std::string method;
    Json extra;
    std::string body;
  };
  // GitLab takes one text where the command has two: title and message are joined by an empty
  // line, "T\n\nM", and a message alone is sent as it is. The key depends on the method,
  // squash_commit_message or merge_commit_message, and is left out when there is no text.
  const std::vector<LabCase> lab_cases = {
      {"squash",
       {{"title", "T"}, {"message", "M"}},
       R"({"sha":")" + kHead + R"(","squash":true,"squash_commit_message":"T\n\nM"})"},
      {"merge", Json::object(), R"({"sha":")" + kHead + R"(","squash":false})"},
      {"merge", {{"message", "only"}}, R"({"merge_commit_message":"only","sha":")" + kHead + R"(","squash":false})"},
  };
  for (const auto& c : lab_cases) {
    lab.fake.clear_log();
    Json args = {{"key", lab.key(7)}, {"method", c.method}, {"headSha", kHead}};
    args.update(c.extra);
    Json answer = lab.answer("pr_merge", args);
    EXPECT_EQ(answer, Json::parse(R"({"merged":true,"sha":"s1","already":false,"recovered":false})")) << c.method;
    auto requests = lab.fake.requests();
    ASSERT_FALSE(requests.empty());
    // The merge request is the last one in the log, so a confirmed merge is not followed by a
    // read.
    EXPECT_EQ(requests.back().method + " " + requests.back().path, "PUT " + mr + "/merge");
    EXPECT_EQ(parse_json(requests.back().body).value(), parse_json(c.body).value()) << c.method;
  }
  // GitLab's merge endpoint answers 401 to a user who may not merge. Reporting that as an expired
  // sign-in would send the user to sign in again for nothing, so it becomes a scope error here.
  lab.fake.route("PUT", mr + "/merge", FakeAnswer{.status = 401});
  EXPECT_EQ(lab.answer("pr_merge", {{"key", lab.key(7)}, {"method", "merge"}, {"headSha", kHead}}),
            "scope:You don't have permission to merge");
  // A successful answer does not yet mean merged: the state still says opened, so merged is false.
  // The commit is taken from merge_commit_sha when there is no squash commit.
  lab.fake.route("PUT", mr + "/merge", FakeAnswer{.body = R"({"state":"opened","merge_commit_sha":"m1"})"});
  EXPECT_EQ(lab.answer("pr_merge", {{"key", lab.key(7)}, {"method", "merge"}, {"headSha", kHead}}),
            Json::parse(R"({"merged":false,"sha":"m1","already":false,"recovered":false})"));

  HostFixture tea(ForgeKind::kGitea);
  const std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  tea.fake.route("GET", pr, FakeAnswer{.body = R"({"state":"open","head":{"sha":")" + kHead + R"("}})"});
  tea.fake.route("GET", "/api/v1/repos/acme/widgets",
                 FakeAnswer{.body = R"({"allow_fast_forward_only_merge":true,"permissions":{"push":true}})"});
  tea.fake.route("GET", "/api/v1/repos/acme/widgets/commits/" + kHead + "/status", FakeAnswer{.body = "{}"});
  // Gitea confirms a merge with an empty body. The status alone makes it a success, and the answer
  // then has no sha.
  tea.fake.route("POST", pr + "/merge", FakeAnswer{.body = ""});
  Json done = tea.answer("pr_merge", {{"key", tea.key(7)}, {"method", "ff"}, {"headSha", kHead}, {"title", "T"}});
  EXPECT_EQ(done, Json::parse(R"({"merged":true,"already":false,"recovered":false})"));
  // The method's name changes on the way: ff goes out as fast-forward-only. The head is called
  // head_commit_id here and serves the same purpose as GitHub's sha.
  EXPECT_EQ(parse_json(tea.fake.requests().back().body).value(),
            (Json{{"Do", "fast-forward-only"}, {"MergeTitleField", "T"}, {"head_commit_id", kHead}}));
  struct TeaCase {
    FakeAnswer answer;
    std::string error;
  };
  // Gitea uses 409 both for a moved head and for other refusals, so the message has to decide.
  // Only the out-of-date text gives stale; the others become not-mergeable, where GitHub's 409
  // means head-moved.
  const std::vector<TeaCase> tea_cases = {
      {{.status = 409, .body = R"({"message":"Head Out Of Date"})"},
       "stale:head-moved: The pull request changed since you reviewed it"},
      {{.status = 409, .body = R"({"message":"merge conflict"})"}, "bad:not-mergeable: merge conflict"},
      {{.status = 409, .body = ""}, "bad:not-mergeable: The code host refused to merge"},
      {{.status = 405, .body = R"({"message":"no"})"}, "bad:not-mergeable: no"},
  };
  for (const auto& c : tea_cases) {
    tea.fake.route("POST", pr + "/merge", c.answer);
    EXPECT_EQ(tea.answer("pr_merge", {{"key", tea.key(7)}, {"method", "ff"}, {"headSha", kHead}}), c.error);
  }
  tea.fake.clear_log();
  auto target = resolve_pr_target(tea.state, tea.key(7));
  ASSERT_TRUE(target);
  // Calling the function directly skips the command's own checks. A method that Gitea has no name
  // for is still refused before anything is sent.
  auto refused = merge_pull_request(tea.state, *target, {"rebaseMerge", kHead, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(forge_error_display(refused.error()), "bad:unknown merge method rebaseMerge");
  EXPECT_TRUE(tea.fake.requests().empty());
}

// The translation of a failed merge answer on its own. An empty result means that the status is
// not a refusal and the outcome has to be found out by reading.
TEST(MergeFailure, HostMessagesAndDefaults) {
  struct Case {
    bool scope401;
    uint16_t status;
    std::string body;
    std::string shown;
  };
  const std::string long_text(400, 'x');
  std::string accented;
  // The accented letter takes two bytes in UTF-8, so this text has 300 characters in 600 bytes. It
  // must come through whole, which shows that the limit of 300 counts characters and does not cut
  // through the middle of one.
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  // An empty list or string counts as no message and gives the default text, and a page of HTML is
  // not shown to the user. scope401 changes the meaning of 401 alone. The text of 400 letters is
  // cut to its first 300.
  const std::vector<Case> cases = {
      {false, 405, "", "bad:not-mergeable: The code host refused to merge"},
      {false, 406, R"({"error":"x"})", "bad:conflicts: x"},
      {false, 409, R"({"message":"moved"})", "stale:head-moved: moved"},
      {false, 409, "", "stale:head-moved: The pull request changed since you reviewed it"},
      {false, 400, R"({"message":[]})", "bad:The code host refused to merge"},
      {false, 400, R"({"message":""})", "bad:The code host refused to merge"},
      {false, 401, "", "auth:The sign-in expired"},
      {true, 401, "", "scope:You don't have permission to merge"},
      {false, 404, "<html>", "notfound:Pull request not found"},
      {false, 418, R"({"message":"no"})", "bad:HTTP 418: no"},
      {false, 400, Json{{"message", long_text}}.dump(), "bad:" + long_text.substr(0, 300)},
      {false, 400, Json{{"message", accented}}.dump(), "bad:" + accented},
  };
  for (const auto& c : cases) {
    auto error = parse_merge_failure(c.scope401, c.status, c.body, {});
    ASSERT_TRUE(error) << c.status;
    EXPECT_EQ(forge_error_display(*error), c.shown);
  }
  // With 502 the host may or may not have merged. Turning it into an error here would skip the
  // confirming reads.
  EXPECT_FALSE(parse_merge_failure(false, 502, "", {}));
}

// A write has three outcomes, and callers act differently on each: confirmed, refused with an
// error, or unknown. Unknown covers server errors and lost connections, where the change may have
// happened, so the caller has to read back.
TEST(ForgeSendWrite, SortsOutcomes) {
  FakeForge fake;
  ForgeState state;
  ForgeAuth auth{.account_id = "a", .token = "tok_secret", .origin = fake.http_url()};
  // Replaces the route before each request, so every call meets exactly the answer passed in.
  auto send = [&](FakeAnswer answer) {
    fake.route("PATCH", "/w", std::move(answer));
    return forge_send_write(
        *state.http,
        {.body = Json{{"state", "closed"}}, .method = "PATCH", .url = fake.http_url() + "/w", .auth = &auth});
  };
  EXPECT_TRUE(std::holds_alternative<WriteConfirmed>(send({.status = 202})));
  auto unknown = send({.status = 503});
  ASSERT_TRUE(std::holds_alternative<WriteUnknown>(unknown));
  EXPECT_EQ(std::get<WriteUnknown>(unknown).reason, "HTTP 503");
  EXPECT_TRUE(std::holds_alternative<WriteUnknown>(send({.drop = true})));
  auto refused = send({.status = 409, .body = R"({"message":"tok_secret conflict"})"});
  ASSERT_TRUE(std::holds_alternative<ForgeError>(refused));
  // The host's message repeats the token, and it is replaced before the error reaches the caller.
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(refused)), "bad:HTTP 409: [redacted] conflict");
  // A 403 usually means missing permission, but with no requests remaining it means the rate
  // limit, which passes by itself.
  auto rate = send({.status = 403, .body = R"({"message":"limit"})", .headers = {{"X-RateLimit-Remaining", "0"}}});
  ASSERT_TRUE(std::holds_alternative<ForgeError>(rate));
  EXPECT_EQ(std::get<ForgeError>(rate).kind, ForgeErrorKind::kRate);
  EXPECT_EQ(std::get<ForgeError>(rate).message, "HTTP 403: limit") << "the host's reason, as a read shows it";
  auto missing = send({.status = 404, .body = R"({"message":"Not Found"})"});
  ASSERT_TRUE(std::holds_alternative<ForgeError>(missing));
  EXPECT_EQ(std::get<ForgeError>(missing).kind, ForgeErrorKind::kNotFound);
}

// Closing, draft changes and people on the two other hosts, through the commands where a read-back
// matters and through the host functions where the exact requests do.
TEST(PrSetState, GitlabAndGiteaRoads) {
  HostFixture lab(ForgeKind::kGitlab);
  const std::string mr_path = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  // One object shared by both routes: the PUT changes it and later GETs show the change, so the
  // command's read-back sees a host that really applied it.
  auto mr = std::make_shared<Json>(Json{{"iid", 7},
                                        {"references", {{"full", "acme/widgets!7"}}},
                                        {"state", "opened"},
                                        {"draft", false},
                                        {"diff_refs", {{"head_sha", "h1"}}}});
  lab.fake.route("GET", mr_path, [mr](const test::FakeRequest&) { return FakeAnswer{.body = mr->dump()}; });
  lab.fake.route("PUT", mr_path, [mr](const test::FakeRequest& request) {
    if (parse_json(request.body).value()["state_event"] == "close") (*mr)["state"] = "closed";
    return FakeAnswer{.body = mr->dump()};
  });
  Json closed = lab.answer("pr_set_state", {{"key", lab.key(7)}, {"change", "close"}});
  ASSERT_TRUE(closed.is_object()) << closed;
  EXPECT_EQ(closed["detail"]["state"], "closed") << closed;
  auto puts = lab.fake.requests();
  // The PUT is searched for because reads surround it in the log.
  auto put = std::ranges::find(puts, std::string("PUT"), &test::FakeRequest::method);
  ASSERT_NE(put, puts.end());
  EXPECT_EQ(put->body, R"({"state_event":"close"})");

  (*mr)["state"] = "opened";
  // GitLab reports a refused mutation with HTTP 200 and a list of errors inside the data. Judging
  // by the status alone would take this for success.
  lab.fake.graphql("mergeRequestSetDraft",
                   FakeAnswer{.body = R"({"data":{"mergeRequestSetDraft":{"errors":["Draft is locked"]}}})"});
  lab.fake.clear_log();
  EXPECT_EQ(lab.answer("pr_set_state", {{"key", lab.key(7)}, {"change", "draft"}}), "bad:Draft is locked");
  auto posts = lab.fake.requests();
  auto post = std::ranges::find(posts, std::string("POST"), &test::FakeRequest::method);
  ASSERT_NE(post, posts.end());
  EXPECT_EQ(post->path, "/api/graphql");
  // The number is sent as the string "7", not as a JSON number.
  EXPECT_EQ(parse_json(post->body).value()["variables"], (Json{{"p", "acme/widgets"}, {"i", "7"}, {"d", true}}));
  // Errors at the top level mean that the query itself failed. Their messages are joined with ";
  // ", and an entry without a message is shown as the word error.
  lab.fake.graphql("mergeRequestSetDraft", FakeAnswer{.body = R"({"errors":[{"message":"a"},{"no":1}],"data":null})"});
  EXPECT_EQ(lab.answer("pr_set_state", {{"key", lab.key(7)}, {"change", "draft"}}), "bad:a; error");

  // People: one mutation per list, additions first.
  auto target = resolve_pr_target(lab.state, lab.key(7));
  ASSERT_TRUE(target);
  lab.fake.graphql("mergeRequestSetReviewers",
                   FakeAnswer{.body = R"({"data":{"mergeRequestSetReviewers":{"errors":["ann is not a member"]}}})"});
  lab.fake.clear_log();
  // Adding and removing go out as separate mutations. The removal is sent although the addition
  // was refused, so each half has its own outcome.
  PeopleOutcomes outcomes = set_pr_people_on_host(lab.state, *target, PeopleRole::kReviewers, {"ann", "bob"}, {"cy"});
  ASSERT_TRUE(std::holds_alternative<ForgeError>(outcomes.added));
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(outcomes.added)), "bad:ann is not a member");
  auto mutations = lab.fake.requests();
  ASSERT_EQ(mutations.size(), 2u);
  Json first = parse_json(mutations[0].body).value();
  EXPECT_EQ(first["query"], gitlab_people_mutation(PeopleRole::kReviewers));
  EXPECT_EQ(first["variables"]["u"], Json::array({"ann", "bob"}));
  EXPECT_EQ(first["variables"]["m"], "APPEND");
  EXPECT_EQ(parse_json(mutations[1].body).value()["variables"]["m"], "REMOVE");

  HostFixture tea(ForgeKind::kGitea);
  auto gitea = resolve_pr_target(tea.state, tea.key(7));
  ASSERT_TRUE(gitea);
  const std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  tea.fake.route("PATCH", pr, FakeAnswer{.body = "{}"});
  EXPECT_TRUE(
      std::holds_alternative<WriteConfirmed>(set_pr_state_on_host(tea.state, *gitea, StateChange::kReopen, {})));
  EXPECT_EQ(tea.fake.requests().back().body, R"({"state":"open"})");
  // Gitea has no draft switch in this code, so the request is refused as not supported instead of
  // being turned into something else.
  WriteOutcome refused = set_pr_state_on_host(tea.state, *gitea, StateChange::kDraft, {});
  EXPECT_EQ(forge_error_display(std::get<ForgeError>(refused)),
            "bad:not-supported: This code host does not support that here");
  tea.fake.clear_log();
  std::vector<Person> current = {{.login = "Ann"}, {.login = "bob"}};
  // Gitea replaces the whole list of assignees, so the new list is worked out here, without regard
  // to letter case. From Ann and bob, adding Bob changes nothing and keeps the host's spelling,
  // adding carl appends him, and removing ANN takes out Ann, leaving bob and carl.
  EXPECT_EQ(gitea_new_assignees(current, {"Bob", "carl"}, {"ANN"}), (std::vector<std::string>{"bob", "carl"}));
  outcomes = set_pr_people_on_host(tea.state, *gitea, PeopleRole::kAssignees, {}, {}, current);
  EXPECT_EQ(tea.targets(), (std::vector<std::string>{"PATCH " + pr}));
  EXPECT_EQ(tea.fake.requests().back().body, R"({"assignees":["Ann","bob"]})") << "sent even with nothing to change";
  tea.fake.route("POST", pr + "/requested_reviewers", FakeAnswer{.status = 422, .body = R"({"message":"no"})"});
  tea.fake.route("DELETE", pr + "/requested_reviewers", FakeAnswer{.status = 204});
  // Reviewers, unlike assignees, are added with POST and removed with DELETE, so no full list is
  // needed. The refused addition does not stop the removal.
  outcomes = set_pr_people_on_host(tea.state, *gitea, PeopleRole::kReviewers, {"dan"}, {"eve"});
  EXPECT_TRUE(std::holds_alternative<ForgeError>(outcomes.added));
  EXPECT_TRUE(std::holds_alternative<WriteConfirmed>(outcomes.removed));
  EXPECT_EQ(tea.fake.requests().back().body, R"({"reviewers":["eve"]})");
  // A reviewer asked again, answered with the reloaded pull request.
  tea.fake.route("GET", pr,
                 FakeAnswer{.body = R"({"number":7,"state":"open","base":{"repo":{"full_name":"acme/widgets"}},)"
                                    R"("head":{"sha":"h1"}})"});
  tea.fake.route("GET", "/api/v1/repos/acme/widgets", FakeAnswer{.body = "{}"});
  tea.fake.route("POST", pr + "/requested_reviewers", FakeAnswer{.status = 201, .body = "{}"});
  tea.fake.clear_log();
  Json detail = tea.answer("pr_rerequest_review", {{"key", tea.key(7)}, {"login", "ann"}});
  ASSERT_TRUE(detail.is_object()) << detail;
  EXPECT_EQ(detail["number"], 7) << detail;
  // The request comes first and the reads follow, so the detail in the answer describes the pull
  // request after the change.
  EXPECT_EQ(tea.targets()[0], "POST " + pr + "/requested_reviewers");
}

// The outcomes of a state change: nothing to do, shown at the first read, shown after some
// waiting, and never shown.
TEST(PrSetState, AlreadyRecoveredAndNeverShown) {
  MergeFixture f;
  FakeGithubPull closed;
  closed.node = pull_node(8);
  closed.node["state"] = "CLOSED";
  f.github.put("acme/widgets", 8, closed);
  std::string key8 = f.fake.http_host() + "/acme/widgets#8";
  auto already = f.call("pr_set_state", {{"key", key8}, {"change", "close"}});
  ASSERT_TRUE(already) << already.error();
  Json answer = Json::parse(answer_to_text(*already));
  EXPECT_TRUE(answer["already"]);
  EXPECT_FALSE(answer["recovered"]);
  EXPECT_EQ(answer["detail"]["state"], "closed");
  EXPECT_TRUE(f.writes().empty());
  // A closed pull request cannot be made ready. The refusal says what to do first instead of
  // forwarding the host's own error.
  EXPECT_EQ(f.text(f.call("pr_set_state", {{"key", key8}, {"change", "ready"}})), "error bad:closed: Reopen it first");
  // The names of the changes are matched with their letter case. "Close" fails while the arguments
  // are parsed, and the test compares just the part of the text that names the argument.
  EXPECT_EQ(f.text(f.call("pr_set_state", {{"key", key8}, {"change", "Close"}})).substr(0, 42),
            "error invalid args `change` for command `p");

  // Shown at once.
  auto reopened = f.call("pr_set_state", {{"key", key8}, {"change", "reopen"}});
  ASSERT_TRUE(reopened) << reopened.error();
  answer = Json::parse(answer_to_text(*reopened));
  EXPECT_FALSE(answer["already"]);
  EXPECT_FALSE(answer["recovered"]);
  auto writes = f.writes();
  // One write in total, so the close that was already done and the two refusals before it sent
  // none.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].body, R"({"state":"open"})");
  // The first read after a write happens without waiting, and here it already shows the change.
  EXPECT_TRUE(f.taken_waits().empty());

  // Shown only at the read after the 2 s wait.
  f.github.hide_writes(2);
  // Two reads are hidden: the immediate one and the one after 1 s. The next, after another 2 s,
  // shows the change. recovered is then true, meaning that the change was not visible at once,
  // although the host did answer the write.
  auto slow = f.call("pr_set_state", {{"key", f.key}, {"change", "close"}});
  ASSERT_TRUE(slow) << slow.error();
  answer = Json::parse(answer_to_text(*slow));
  EXPECT_FALSE(answer["already"]);
  EXPECT_TRUE(answer["recovered"]);
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{1000, 2000}));

  // Never shown.
  f.github.hide_writes(-1);
  // The first read and the three after 1, 2 and 4 s show nothing. The command then says that it
  // does not know, rather than claiming failure, since the host may still show the change later.
  EXPECT_EQ(f.text(f.call("pr_set_state", {{"key", f.key}, {"change", "reopen"}})),
            "error network:state-unknown: The code host did not confirm the change. Reload before trying again.");
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{1000, 2000, 4000}));
}

TEST(PrSetState, DraftAndReadyGoThroughMutations) {
  MergeFixture f;
  auto drafted = f.call("pr_set_state", {{"key", f.key}, {"change", "draft"}});
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_EQ(Json::parse(answer_to_text(*drafted))["detail"]["draft"], true);
  auto readied = f.call("pr_set_state", {{"key", f.key}, {"change", "ready"}});
  ASSERT_TRUE(readied) << readied.error();
  EXPECT_EQ(Json::parse(answer_to_text(*readied))["detail"]["draft"], false);
  // Draft and ready are GraphQL mutations and so do not appear in writes(). Checking their names
  // also ensures that neither was sent twice.
  EXPECT_EQ(f.github.mutations(),
            (std::vector<std::string>{"convertPullRequestToDraft", "markPullRequestReadyForReview"}));
  // A merged pull request refuses every change.
  FakeGithubPull merged;
  merged.node = pull_node(8);
  merged.node["state"] = "MERGED";
  f.github.put("acme/widgets", 8, merged);
  std::string key8 = f.fake.http_host() + "/acme/widgets#8";
  EXPECT_EQ(f.text(f.call("pr_set_state", {{"key", key8}, {"change", "reopen"}})),
            "error bad:merged: A merged pull request can't be reopened");
  EXPECT_EQ(f.text(f.call("pr_set_state", {{"key", key8}, {"change", "close"}})),
            "error bad:merged: This pull request is already merged");
}

// Bad lists are refused with a message that names the problem. Most cases need no host at all;
// removing a reviewer does, because the current requests must be known.
TEST(PrPeopleSet, ListsAreCheckedBeforeAnythingIsSent) {
  MergeFixture f;
  f.fake.clear_log();
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("user" + std::to_string(i));
  struct Case {
    Json args;
    std::string error;
  };
  // Names are compared without regard to letter case, so Bob and bob clash. In the case with
  // quotes and a line break, the name is shown escaped, which keeps the message on one line. In
  // the last case ann has no pending request, so there is nothing that could be taken back.
  const std::vector<Case> cases = {
      {{{"role", "reviewers"}, {"add", eleven}, {"remove", Json::array()}}, "bad:at most 10 people per change"},
      {{{"role", "reviewers"}, {"add", {"Bob"}}, {"remove", {"bob"}}}, "bad:a user can't be added and removed at once"},
      {{{"role", "assignees"}, {"add", Json::array()}, {"remove", Json::array()}}, "bad:nothing to change"},
      {{{"role", "assignees"}, {"add", {"-x"}}, {"remove", Json::array()}}, "bad:invalid user name \"-x\""},
      {{{"role", "assignees"}, {"add", {"ok"}}, {"remove", {"a \"b\"\n"}}}, "bad:invalid user name \"a \\\"b\\\"\\n\""},
      {{{"role", "reviewers"}, {"add", Json::array()}, {"remove", {"ann"}}},
       "bad:ann can't be removed here (only pending review requests and assignees)"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["key"] = f.key;
    EXPECT_EQ(f.text(f.call("pr_people_set", args)), "error " + c.error);
  }
  EXPECT_EQ(
      f.text(f.call("pr_people_set", {{"key", f.key}, {"role", "owners"}, {"add", {"a"}}, {"remove", Json::array()}}))
          .substr(0, 28),
      "error invalid args `role` fo");
  for (const auto& request : f.fake.requests()) EXPECT_EQ(request.method, "POST") << request.path;  // reads only
  EXPECT_TRUE(f.writes().empty());
  // Ten names, the first ten of the eleven, are exactly the limit and pass.
  std::vector<std::string> ten(eleven.begin(), eleven.end() - 1);
  EXPECT_TRUE(check_people_change(ten, {}));
}

// Success is judged by the lists on the reloaded pull request, not by the status of the writes.
// The reviewers requested in the first step are still there for the second.
TEST(PrPeopleSet, ChangesAreJudgedOnTheReloadedPullRequest) {
  MergeFixture f;
  auto set = [&](const char* role, Json add, Json remove) {
    return f.text(f.call("pr_people_set", {{"key", f.key}, {"role", role}, {"add", add}, {"remove", remove}}));
  };
  std::string added = set("reviewers", {"bob", "carl"}, Json::array());
  ASSERT_FALSE(added.starts_with("error")) << added;
  EXPECT_EQ(Json::parse(added)["reviewers"].size(), 2u);
  std::string swapped = set("reviewers", {"dora"}, {"BOB"});
  ASSERT_FALSE(swapped.starts_with("error")) << swapped;
  Json reviewers = Json::parse(swapped)["reviewers"];
  // Of bob and carl, bob left and dora came. The removal was asked for as BOB, so names are
  // matched without regard to letter case.
  ASSERT_EQ(reviewers.size(), 2u);
  EXPECT_EQ(reviewers[0]["user"]["login"], "carl");
  EXPECT_EQ(reviewers[1]["user"]["login"], "dora");
  std::vector<std::string> people_writes;
  for (const auto& request : f.fake.requests()) {
    if (request.path.ends_with("/requested_reviewers")) people_writes.push_back(request.method + " " + request.body);
  }
  // The addition goes out before the removal, and the name is sent in the spelling the caller
  // gave. The first call has nothing to remove and therefore sends no DELETE.
  EXPECT_EQ(people_writes,
            (std::vector<std::string>{R"(POST {"reviewers":["bob","carl"]})", R"(POST {"reviewers":["dora"]})",
                                      R"(DELETE {"reviewers":["BOB"]})"}));
  // Assignees go to the issue's address.
  std::string assigned = set("assignees", {"erin"}, Json::array());
  ASSERT_FALSE(assigned.starts_with("error")) << assigned;
  EXPECT_EQ(Json::parse(assigned)["assignees"][0]["login"], "erin");
  // A host that answers but never shows the change.
  f.github.hide_writes(-1);
  // The write was accepted but the list did not change, so this is a definite error rather than an
  // unknown state.
  EXPECT_EQ(set("assignees", {"fay"}, Json::array()),
            "error bad:The code host did not apply the change: the code host did not apply it");
  // Half of it shows: the addition, not the removal.
  f.fake.route("DELETE", "/api/v3/repos/acme/widgets/issues/7/assignees", FakeAnswer{.status = 503});
  // When one half worked, the message says which, so the user does not repeat the addition. The
  // removal's status is passed on as the reason.
  EXPECT_EQ(set("assignees", {"gus"}, {"erin"}),
            "error bad:partial: Assignees added; removing failed: no answer (HTTP 503)");
}

// An edit is compared in three ways: the user's text, the text the user started from, and the text
// now on the host. A field is sent only if it differs from the host's, and is refused if the
// host's text has moved away from the starting text.
TEST(PrEdit, ThreeWayCheckWriteAndReadBack) {
  MergeFixture f;
  FakeGithubPull pull;
  pull.node = pull_node(7);
  pull.node["title"] = "Fix the parser";
  pull.node["body"] = "Line one\nLine two";
  f.github.put("acme/widgets", 7, pull);
  auto edit = [&](Json fields) { return f.text(f.call("pr_edit", {{"key", f.key}, {"edit", fields}})); };
  // On an error it reports the text and returns an empty object, so looking up a field afterwards
  // gives null instead of an exception from parsing "error ...".
  auto edited_detail = [&](Json fields) {
    std::string answer = edit(fields);
    EXPECT_FALSE(answer.starts_with("error")) << answer;
    return answer.starts_with("error") ? Json::object() : Json::parse(answer);
  };
  struct Case {
    Json edit;
    std::string error;
  };
  // Limits first, each passed by one: 257 characters and 65,537. In the stale cases the host still
  // has "Fix the parser" while the user started from "Fix the lexer", so someone changed it in
  // between and writing would undo their work.
  const std::vector<Case> refusals = {
      {{{"title", "   "}}, "bad:The title cannot be empty"},
      {{{"title", std::string(257, 'x')}}, "bad:The title must be one line of at most 256 characters"},
      {{{"title", "a\n"}}, "bad:The title must be one line of at most 256 characters"},
      {{{"body", std::string(65537, 'x')}}, "bad:The description is longer than 65536 characters"},
      {{{"title", "New"}, {"baseTitle", "Fix the lexer"}},
       "stale:The title was changed on the code host while you were editing. Reload to see it."},
      {{{"body", "New"}, {"baseBody", "Other"}},
       "stale:The description was changed on the code host while you were editing. Your text is kept; reload to "
       "compare."},
  };
  for (const auto& c : refusals) EXPECT_EQ(edit(c.edit), "error " + c.error) << c.edit;
  // The same texts up to trailing spaces and line ends: nothing is sent.
  std::string same = edit({{"title", "Fix the parser  "}, {"body", "Line one\r\nLine two"}, {"baseTitle", "x"}});
  // baseTitle is "x", which matches nothing, yet there is no stale error: a title that is not
  // being changed is not compared with its base.
  ASSERT_FALSE(same.starts_with("error")) << same;
  EXPECT_EQ(Json::parse(same)["title"], "Fix the parser");
  EXPECT_TRUE(f.writes().empty());
  // Only the description changes: a moved title does not matter.
  EXPECT_EQ(edited_detail({{"title", "Fix the parser "},
                           {"baseTitle", "Old"},
                           {"body", "One\r\nTwo  "},
                           {"baseBody", "Line one\nLine two\n"}})["body"],
            "One\nTwo  ");
  EXPECT_EQ(edited_detail({{"title", "  Fix the grammar  "}})["title"], "Fix the grammar");
  auto writes = f.writes();
  // Each write holds just the field that changed, so an edit of the description cannot overwrite a
  // title changed by someone else.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].body, R"({"body":"One\nTwo  "})");
  EXPECT_EQ(writes[1].body, R"({"title":"Fix the grammar"})");
  EXPECT_TRUE(f.taken_waits().empty());
  // Shown at the read after 0.8 s; never shown.
  f.github.hide_writes(1);
  // One hidden read is the immediate one, so the next, after 0.8 s, finds the title. Edits use
  // shorter waits than merges and state changes: 0.8 s and then 2 s.
  EXPECT_EQ(edited_detail({{"title", "Third"}})["title"], "Third");
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{800}));
  f.github.hide_writes(-1);
  EXPECT_EQ(edit({{"title", "Fourth"}}),
            "error network:state-unknown: The code host did not confirm the edit. Reload before trying again.");
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{800, 2000}));
}

// Auto-merge passes the same switch and head checks as a merge, and its result is confirmed by
// reading. The sequence of calls depends on the state left by the one before.
TEST(PrAutoMerge, SwitchedOnAndOffWithTheMergeChecks) {
  MergeFixture f;
  FakeGithubPull pull;
  pull.node = pull_node(7);
  // A blocked pull request gives auto-merge something to wait for; on a ready one the merge info
  // says to merge now. The null request below means that auto-merge is off.
  pull.node["mergeStateStatus"] = "BLOCKED";
  pull.node["autoMergeRequest"] = nullptr;
  f.github.put("acme/widgets", 7, pull);
  auto call = [&](Json args) {
    args["key"] = f.key;
    return f.text(f.call("pr_auto_merge", args));
  };
  Json on = {{"enable", true}, {"method", "squash"}, {"headSha", kHead}};
  EXPECT_EQ(call(on), "error bad:Merging from q7 is off (Settings \u203a Code hosting)");
  f.allow_merging(true);
  EXPECT_EQ(call({{"enable", true}, {"method", "rebaseMerge"}, {"headSha", kHead}}),
            "error bad:unknown merge method rebaseMerge");
  EXPECT_EQ(call({{"enable", true}, {"method", "squash"}, {"headSha", kOtherHead}}),
            "error stale:head-moved: The pull request changed since you reviewed it (now abcdef1)");
  EXPECT_EQ(call(on), R"({"enabled":true,"merged":false,"already":false,"recovered":false})");
  // It is already on with the same method, so nothing is sent. Asking for another method is
  // refused below, because quietly answering already would hide that squash is still the one that
  // will be used.
  EXPECT_EQ(call(on), R"({"enabled":true,"merged":false,"already":true,"recovered":false})");
  EXPECT_EQ(call({{"enable", true}, {"method", "merge"}, {"headSha", kHead}}),
            "error bad:auto-merge-on: Auto-merge is already on (squash). Turn it off first.");
  // Turning it off needs neither a method nor a head, since no commit gets merged by it.
  EXPECT_EQ(call({{"enable", false}}), R"({"enabled":false,"merged":false,"already":false,"recovered":false})");
  EXPECT_EQ(call({{"enable", false}}), R"({"enabled":false,"merged":false,"already":true,"recovered":false})");
  EXPECT_TRUE(f.taken_waits().empty());
  // A lost answer is settled by the read after 1 s.
  f.github.drop_after_next_write();
  EXPECT_EQ(call(on), R"({"enabled":true,"merged":false,"already":false,"recovered":true})");
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{1000}));
  // A switch-off the host never shows.
  f.github.hide_writes(-1);
  // The wording differs from a lost answer on purpose: after three waits the host still shows
  // auto-merge on, so the user must expect that it may merge.
  EXPECT_EQ(call({{"enable", false}}), "error bad:auto-merge-still-on: The code host did not turn auto-merge off");
  EXPECT_EQ(f.taken_waits(), (std::vector<int64_t>{1000, 2000, 4000}));
  // Four mutations for all the calls: on, off, on with the answer lost, and off without effect.
  // The refused calls and the ones answered with already are not among them.
  EXPECT_EQ(f.github.mutations(),
            (std::vector<std::string>{"enablePullRequestAutoMerge", "disablePullRequestAutoMerge",
                                      "enablePullRequestAutoMerge", "disablePullRequestAutoMerge"}));
}

// The same edit on both hosts: method and address differ, and so does the name of the description
// field. One request must carry both changed fields.
TEST(PrEdit, GitlabAndGiteaWrites) {
  struct Case {
    ForgeKind kind;
    std::string path;
    Json pull;
    std::string method;
    std::string body_key;
    // body_key is the field's name in the request that is expected, and text_key its name in the
    // pull request that the fake keeps and returns.
    std::string text_key;
  };
  const Case cases[] = {
      {ForgeKind::kGitlab,
       "/api/v4/projects/acme%2Fwidgets/merge_requests/7",
       {{"iid", 7},
        {"references", {{"full", "acme/widgets!7"}}},
        {"state", "opened"},
        {"title", "Old"},
        {"description", "Text"}},
       "PUT",
       "description",
       "description"},
      {ForgeKind::kGitea,
       "/api/v1/repos/acme/widgets/pulls/7",
       {{"number", 7},
        {"state", "open"},
        {"title", "Old"},
        {"body", "Text"},
        {"base", {{"repo", {{"full_name", "acme/widgets"}}}}}},
       "PATCH",
       "body",
       "body"},
  };
  for (const auto& c : cases) {
    HostFixture f(c.kind);
    auto pull = std::make_shared<Json>(c.pull);
    f.fake.route("GET", c.path, [pull](const test::FakeRequest&) { return FakeAnswer{.body = pull->dump()}; });
    f.fake.route("GET", "/api/v1/repos/acme/widgets", FakeAnswer{.body = "{}"});
    std::string text_key = c.text_key;
    // Copies only the fields that were sent, as a host would, so a field missing from the request
    // would show up as the old text in the read-back.
    f.fake.route(c.method, c.path, [pull, text_key](const test::FakeRequest& request) {
      Json body = parse_json(request.body).value();
      if (body.contains("title")) (*pull)["title"] = body["title"];
      if (body.contains(text_key)) (*pull)[text_key] = body[text_key];
      return FakeAnswer{.body = pull->dump()};
    });
    Json detail = f.answer("pr_edit", {{"key", f.key(7)}, {"edit", {{"title", "New"}, {"body", "More"}}}});
    EXPECT_EQ(detail["title"], "New") << detail;
    std::vector<std::string> writes;
    for (const auto& r : f.fake.requests()) {
      if (r.method != "GET") writes.push_back(r.method + " " + r.body);
    }
    // Built with Json so that the keys come out sorted, as in the request: body or description
    // stands before title.
    EXPECT_EQ(writes, (std::vector<std::string>{c.method + " " + Json{{c.body_key, "More"}, {"title", "New"}}.dump()}));
  }
}

// GitLab: merge when the pipeline succeeds, and its cancel under the newer name or the older one.
TEST(PrAutoMerge, GitlabMergeWhenThePipelineSucceeds) {
  MergeFixture::allow_merging(true);
  HostFixture f(ForgeKind::kGitlab);
  std::vector<int64_t> waits;
  // Only records the waits and leaves the clock alone, unlike the sleeper in MergeFixture. The
  // test has to move the clock itself when a time window must pass.
  f.state.TEST_sleep = [&](std::chrono::milliseconds wait) { waits.push_back(wait.count()); };
  const std::string mr_path = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  auto mr = std::make_shared<Json>(Json{{"iid", 7},
                                        {"references", {{"full", "acme/widgets!7"}}},
                                        {"state", "opened"},
                                        {"detailed_merge_status", "ci_still_running"},
                                        {"user", {{"can_merge", true}}},
                                        {"diff_refs", {{"head_sha", kHead}}},
                                        {"merge_when_pipeline_succeeds", false}});
  f.fake.route("GET", mr_path, [mr](const test::FakeRequest&) { return FakeAnswer{.body = mr->dump()}; });
  f.fake.route("GET", "/api/v4/projects/acme%2Fwidgets",
               FakeAnswer{.body = R"({"merge_method":"merge","merge_trains_enabled":false})"});
  // Marks the merge request as waiting for its pipeline and remembers squash, which later reads
  // need to tell which method auto-merge was turned on with.
  f.fake.route("PUT", mr_path + "/merge", [mr](const test::FakeRequest& request) {
    (*mr)["merge_when_pipeline_succeeds"] = true;
    (*mr)["squash"] = parse_json(request.body).value()["squash"];
    return FakeAnswer{.body = mr->dump()};
  });
  Json on = {{"key", f.key(7)}, {"enable", true}, {"method", "squash"}, {"headSha", kHead}, {"title", "T"}};
  EXPECT_EQ(f.answer("pr_auto_merge", on).dump(),
            R"({"already":false,"enabled":true,"merged":false,"recovered":false})");
  auto requests = f.fake.requests();
  auto put = std::ranges::find(requests, std::string("PUT"), &test::FakeRequest::method);
  ASSERT_NE(put, requests.end());
  // The switch is sent under both its newer and its older name, so a server that knows just one of
  // them still waits for the pipeline instead of merging at once. With no message given, the title
  // stands alone without an empty line after it.
  EXPECT_EQ(parse_json(put->body).value(), (Json{{"auto_merge", true},
                                                 {"merge_when_pipeline_succeeds", true},
                                                 {"sha", kHead},
                                                 {"squash", true},
                                                 {"squash_commit_message", "T"}}));
  // The reads now show auto-merge on with squash, the method being asked for, so nothing more
  // needs to be sent.
  EXPECT_EQ(f.answer("pr_auto_merge", on)["already"], true);

  // Off: a server without the newer action answers 404 to it.
  f.fake.route("POST", mr_path + "/cancel_auto_merge", FakeAnswer{.status = 404});
  f.fake.route("POST", mr_path + "/cancel_merge_when_pipeline_succeeds", [mr](const test::FakeRequest&) {
    (*mr)["merge_when_pipeline_succeeds"] = false;
    return FakeAnswer{.body = mr->dump()};
  });
  f.fake.clear_log();
  EXPECT_EQ(f.answer("pr_auto_merge", {{"key", f.key(7)}, {"enable", false}}).dump(),
            R"({"already":false,"enabled":false,"merged":false,"recovered":false})");
  std::vector<std::string> posts;
  for (const auto& target : f.targets()) {
    if (target.starts_with("POST")) posts.push_back(target);
  }
  // The newer address is tried first, and its 404 leads to the older one. The log was cleared
  // beforehand, so these are the requests of this one call.
  EXPECT_EQ(posts, (std::vector<std::string>{"POST " + mr_path + "/cancel_auto_merge",
                                             "POST " + mr_path + "/cancel_merge_when_pipeline_succeeds"}));

  // Accepted but never shown: three reads, then the refusal.
  f.fake.route("PUT", mr_path + "/merge",
               FakeAnswer{.body = R"({"state":"opened","merge_when_pipeline_succeeds":false})"});
  EXPECT_EQ(f.answer("pr_auto_merge", on),
            "bad:auto-merge-not-set: The code host accepted the request but did not turn auto-merge on");
  // These are the waits of the whole test so far, so the earlier switches on and off were
  // confirmed without waiting.
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000}));

  // A rate-limited switch, on or off, says why and until when, as a refused read does.
  FakeAnswer limited{.status = 429,
                     .body = R"({"message":"Retry later"})",
                     .headers = {{"RateLimit-Remaining", "0"}, {"RateLimit-Reset", "1700000000"}}};
  f.fake.route("PUT", mr_path + "/merge", limited);
  TEST_advance_clock(std::chrono::seconds(31));  // past the window of the unconfirmed switch above
  EXPECT_EQ(f.answer("pr_auto_merge", on), Json("rate:1700000000:HTTP 429: Retry later"));
  (*mr)["merge_when_pipeline_succeeds"] = true;
  // The flag was set to true first, because otherwise the switch-off would be answered as already
  // done. A rate limit does not lead on to the older cancel address, which would have succeeded
  // here; a 404 does.
  f.fake.route("POST", mr_path + "/cancel_auto_merge", limited);
  EXPECT_EQ(f.answer("pr_auto_merge", {{"key", f.key(7)}, {"enable", false}}),
            Json("rate:1700000000:HTTP 429: Retry later"));
}

// The host refusing the switch because the head moved after the check answers head-moved, with the host's words.
TEST(PrAutoMerge, RefusedByTheHostBecauseTheHeadMoved) {
  MergeFixture f;
  f.allow_merging(true);
  FakeGithubPull pull;
  pull.node = pull_node(7);
  pull.node["mergeStateStatus"] = "BLOCKED";
  pull.node["autoMergeRequest"] = nullptr;
  f.github.put("acme/widgets", 7, pull);
  // Overrides the fake's own mutation with an error in a successful HTTP answer. The local check
  // has passed by then, since the given head equals kHead, so the host's words are what turns this
  // into a stale error.
  f.fake.graphql("enablePullRequestAutoMerge",
                 FakeAnswer{.body = R"({"errors":[{"message":"Expected head sha didn't match current head ref."}]})"});
  EXPECT_EQ(
      f.text(f.call("pr_auto_merge", {{"key", f.key}, {"enable", true}, {"method", "squash"}, {"headSha", kHead}})),
      "error stale:head-moved: Expected head sha didn't match current head ref.");
  EXPECT_TRUE(f.taken_waits().empty()) << "a refusal is not read back";
}

// Asks one reviewer to look again, with the name checked before any request and the reloaded pull
// request as the answer.
TEST(PrRerequestReview, AsksOnceAndAnswersTheReloadedPullRequest) {
  MergeFixture f;
  auto call = [&](const std::string& login) {
    return f.text(f.call("pr_rerequest_review", {{"key", f.key}, {"login", login}}));
  };
  f.fake.clear_log();
  // Empty, starting with a hyphen, 101 characters long, holding a space, and holding a letter
  // outside ASCII: each breaks a different rule for user names.
  for (const std::string& login :
       {std::string(), std::string("-bob"), std::string(101, 'a'), std::string("b ob"), std::string("b\u00e9")}) {
    EXPECT_EQ(call(login), "error bad:invalid user name") << login;
  }
  EXPECT_TRUE(f.fake.requests().empty());
  std::string answered = call("carl");
  // Exceptions are turned off, so an error text gives a discarded value. The assertion below then
  // fails and prints the text, instead of the test stopping with a parse error.
  Json detail = Json::parse(answered, nullptr, false);
  ASSERT_TRUE(detail.is_object()) << answered;
  EXPECT_NE(detail.dump().find("\"carl\""), std::string::npos) << "the reloaded reviewers hold carl";
  std::vector<test::FakeRequest> posts;
  // GraphQL reads are POSTs as well, so they are filtered out to leave the one request that
  // changes something.
  for (auto& request : f.fake.requests()) {
    if (request.method == "POST" && request.path != "/api/graphql") posts.push_back(request);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/v3/repos/acme/widgets/pulls/7/requested_reviewers");
  EXPECT_EQ(Json::parse(posts[0].body), Json({{"reviewers", {"carl"}}}));
  f.fake.route("POST", "/api/v3/repos/acme/widgets/pulls/7/requested_reviewers", FakeAnswer{.status = 502});
  // With a 502 the request may have reached the reviewer, so the error says that the state is
  // unknown and does not claim a refusal.
  EXPECT_EQ(call("carl"), "error network:state-unknown: HTTP 502");
}

// GitLab searches on the server, so each query is a new request. Gitea returns its whole list of
// reviewers, which is kept and filtered for later queries.
TEST(PrPeopleSearch, GitlabAsksEveryTimeGiteaOnce) {
  HostFixture lab(ForgeKind::kGitlab);
  lab.fake.route("GET", "/api/v4/projects/acme%2Fwidgets/users",
                 FakeAnswer{.body = R"([{"username":"bob","avatar_url":"https://a/b"},{"username":"ann"},null])"});
  for (int i = 0; i < 2; ++i) {
    Json found = lab.answer("pr_people_search", {{"key", lab.key(7)}, {"role", "assignees"}, {"query", "b o"}});
    // The scripted host returns both users whatever is asked. "b o" matches neither name, so the
    // empty result shows that the host's answer is filtered once more here.
    EXPECT_EQ(found, Json::array()) << found;
  }
  Json found = lab.answer("pr_people_search", {{"key", lab.key(7)}, {"role", "reviewers"}, {"query", "b"}});
  // ann has no b and drops out, and the null entry is skipped instead of failing the search.
  EXPECT_EQ(found, Json::parse(R"([{"avatarUrl":"https://a/b","login":"bob"}])"));
  // Three searches, three requests: repeating the same query does not reuse the earlier answer.
  EXPECT_EQ(lab.targets().size(), 3u);
  EXPECT_EQ(lab.targets().back(), "GET /api/v4/projects/acme%2Fwidgets/users?per_page=20&search=b");

  HostFixture tea(ForgeKind::kGitea);
  tea.fake.route("GET", "/api/v1/repos/acme/widgets/reviewers",
                 FakeAnswer{.body = R"([{"login":"carl"},{"login":"cy"}])"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tea.answer("pr_people_search", {{"key", tea.key(7)}, {"role", "reviewers"}, {"query", "c"}}).size(), 2u);
  }
  EXPECT_EQ(tea.targets(), (std::vector<std::string>{"GET /api/v1/repos/acme/widgets/reviewers"}));
}

// GitHub's list is read once and each query filters it locally, without regard to letter case and
// anywhere in the name.
TEST(PrPeopleSearch, OneHostReadFilteredLocally) {
  MergeFixture f;
  Json users = Json::array();
  for (const char* login : {"zed", "Bob", "bob", "alice", "robert", "carl", "\u00c9mile"}) {
    users.push_back({{"login", login}, {"avatar_url", std::string("https://a/") + login}});
  }
  f.fake.route("GET", "/api/v3/repos/acme/widgets/assignees", FakeAnswer{.body = users.dump()});
  auto search = [&](const std::string& query) {
    return f.text(f.call("pr_people_search", {{"key", f.key}, {"role", "reviewers"}, {"query", query}}));
  };
  Json found = Json::parse(search("  B "));
  // The query is trimmed to "B" and matches the start of Bob and the middle of robert. bob is the
  // same user as Bob in another spelling and is dropped, the first spelling being kept.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["login"], "Bob");
  EXPECT_EQ(found[1]["login"], "robert");
  // An empty query returns everyone: seven entries less the repeated bob make six.
  EXPECT_EQ(Json::parse(search("")).size(), 6u);
  EXPECT_EQ(Json::parse(search("\u00c9M"))[0]["login"], "\u00c9mile") << "letter case folds beyond ASCII";
  size_t reads = 0;
  for (const auto& request : f.fake.requests()) reads += request.path.ends_with("/assignees");
  // One read served the three searches so far. Adding the result of ends_with counts one for each
  // matching request.
  EXPECT_EQ(reads, 1u);
  // 101 characters are too many while 100, tested last, are fine and simply match nobody. A tab
  // inside the query is refused as a control character.
  EXPECT_EQ(search(std::string(101, 'a')), "error bad:invalid search");
  EXPECT_EQ(search("a\tb"), "error bad:invalid search");
  EXPECT_EQ(search(std::string(100, 'a')), "[]");
}

}  // namespace
}  // namespace q7::forge
