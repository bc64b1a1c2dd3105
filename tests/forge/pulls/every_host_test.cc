// The same cases on a connected account of each of the six kinds of code host, on its loopback fake: what every
// host's road must refuse before anything is kept or sent, and a write whose answer a network fault lost.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/azure_fixture.h"
#include "forge/bitbucket_dc_fixture.h"
#include "forge/bitbucket_fixture.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/outbox_internal.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "forge/pulls/pr_history.h"
#include "secrets/secret_store.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

// One account of one kind behind one face: its pull request 7, its commands and its fake's log.
struct AnyHost {
  std::string name;
  std::string key;
  // Holds the fixture with its type erased; `shared_ptr<void>` still runs the right destructor.
  // The raw pointers in this struct point into that fixture, so they stay valid as long as some
  // copy of the struct lives, and copies share one fake and one state.
  std::shared_ptr<void> owner;
  ForgeState* state = nullptr;
  test::FakeForge* fake = nullptr;
  /// GitHub's model of the fake host; null on the other kinds.
  test::FakeGithub* github = nullptr;
  CommandTable* table = nullptr;
  /// The history commands (commits, checks), which the window's table holds apart.
  std::shared_ptr<CommandTable> history;

  // Hands back the raw result, so a test can tell a refusal from an answer and read `error()`. It
  // looks in `table` alone; a history command has to go through `answer`.
  CommandResult call(const std::string& command, const Json& args) const {
    return test::run_command(*table, command, args);
  }
  // Picks the table by the command's name and gives the answer as JSON. A name found in neither
  // table falls to the main one.
  Json answer(const std::string& command, const Json& args) const {
    bool of_history = std::ranges::any_of(*history, [&](const Command& c) { return c.name == command; });
    return test::command_json(of_history ? *history : *table, command, args);
  }
  // Resolves the key afresh on each call and dereferences the result unchecked, so the key must
  // belong to an account that the state knows.
  PrTarget target() const { return *resolve_pr_target(*state, key); }
};

// Gives the GitHub fixture the `table` member that `any_host` expects of a fixture. The base class
// is built first, so `state` exists by the time the commands are made from it.
struct GithubHost : test::GithubPullsFixture {
  GithubHost() : GithubPullsFixture("abc1234") {}
  CommandTable table = forge_commands(state);
};

// Works for a fixture with public `state`, `fake` and `table` members. `github` stays null here;
// `connect_host` sets it for the one kind that has it.
template <class Fixture>
AnyHost any_host(std::string name, std::shared_ptr<Fixture> fixture, std::string key) {
  // The fixture is copied into `owner`, not moved, because the lines below still read through it.
  AnyHost host{.name = std::move(name), .key = std::move(key), .owner = fixture};
  host.state = &fixture->state;
  host.fake = &fixture->fake;
  host.table = &fixture->table;
  // The history commands are built from the same state as the main table, so both see the same
  // account. They need a shared owner of their own, as the fixture has no member for them.
  host.history = std::make_shared<CommandTable>(pr_history_commands(fixture->state));
  return host;
}

// These spellings are what `connect_host` compares with. The case tables further down name their
// hosts the same way.
const char* const kHostNames[] = {"GitHub",      "GitLab", "Gitea", "Bitbucket Cloud", "Bitbucket Data Center",
                                  "Azure DevOps"};

// Builds a new fixture on each call, so routes and state set on one host do not reach the next
// one. The last branch takes whatever name is left: a misspelt name gives an Azure DevOps host,
// not an error.
AnyHost connect_host(std::string_view name) {
  AnyHost host;
  if (name == "GitHub") {
    auto github = std::make_shared<GithubHost>();
    // The key is copied out of the fixture while the fixture itself goes into `owner`, so the
    // order in which the arguments are evaluated does not matter.
    host = any_host("GitHub", github, github->key);
    host.github = &github->github;
  } else if (name == "GitLab" || name == "Gitea") {
    auto fixture = std::make_shared<HostFixture>(name == "GitLab" ? ForgeKind::kGitlab : ForgeKind::kGitea);
    host = any_host(std::string(name), fixture, fixture->key(7));
  } else if (name == "Bitbucket Cloud") {
    auto cloud = std::make_shared<BitbucketFixture>();
    host = any_host("Bitbucket Cloud", cloud, cloud->key(7));
  } else if (name == "Bitbucket Data Center") {
    // The fixture is a temporary here, and the copy in `owner` is what keeps it alive after this
    // statement.
    host = any_host("Bitbucket Data Center", std::make_shared<DcFixture>(), "bbdc.test/PROJ/app#7");
  } else {
    host = any_host("Azure DevOps", std::make_shared<AzureFixture>(), AzureFixture::key(7));
  }
  // Drops whatever connecting the account asked of the fake, so that a test can take an empty log
  // to mean that nothing was sent, and the first entry to be its own first request.
  host.fake->clear_log();
  return host;
}

// Connects the hosts side by side, in the order of `kHostNames`, each with its own fixture.
std::vector<AnyHost> six_hosts() {
  std::vector<AnyHost> hosts;
  for (const char* name : kHostNames) hosts.push_back(connect_host(name));
  return hosts;
}

// The folder the tests hand to the outbox functions to look at what the commands kept on disk. The
// lookup's result is dereferenced unchecked, so the data folder must be resolvable.
fs::path drafts_folder() { return *app_data_dir() / "pr-review"; }

Json line_at(const std::string& path) {
  return {{"path", path}, {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
}

// Runs 6 hosts by 6 paths by 6 roads, 216 refusals in all. They share one client id and, on a
// host, one outbox, so each run has to leave the outbox empty for the next.
TEST(EveryHost, ACommentOnAPathThatNamesNoFileIsRefusedAndNeitherKeptNorSent) {
  fs::remove_all(drafts_folder());
  // The ways a comment can reach the code that keeps or sends it. Each has to refuse the path by
  // itself, since a check on one road does not cover an entry that arrives by another.
  enum class Road { kLine, kFile, kReviewDraft, kKeptDraft, kResend, kSignedOut };
  const std::pair<Road, const char*> roads[] = {{Road::kLine, "line comment"},
                                                {Road::kFile, "file comment"},
                                                {Road::kReviewDraft, "review draft"},
                                                {Road::kKeptDraft, "saved draft"},
                                                {Road::kResend, "resend of a kept comment"},
                                                {Road::kSignedOut, "comment while the sign-in fails"}};
  for (const auto& host : six_hosts()) {
    // Resolved once, while the sign-in is still in place; the signed-out road below takes the
    // stored credential away for the length of one call.
    const PrTarget target = host.target();
    const std::string credential_name = credential_key(target.account.id);
    // Read up front so that the signed-out road can put the same credential back. The result has
    // two layers, whether the read worked and whether a credential was there, and both must hold
    // before `**credential` is used below.
    const auto credential = read_stored_credential(target.config_dir, target.account.id);
    ASSERT_TRUE(credential && *credential) << host.name;
    // Paths that name no file of the repository: none, or one outside it.
    for (const std::string path : {"", ".", "./", "./.", "../elsewhere.c", "/etc/passwd"}) {
      for (const auto& [road, what] : roads) {
        const std::string id = "client-anchor";
        // An anchor for a whole file has a path and no position, while the other roads use the one
        // with a position. A path check tied to just one of the two shapes would show up here.
        Json anchor = road == Road::kFile ? Json{{"path", path}, {"file", true}} : line_at(path);
        Json comment = {{"key", host.key},     {"clientId", id},   {"anchor", anchor},
                        {"body", "a comment"}, {"mode", "single"}, {"headSha", "abc1234"}};
        CommandResult result;
        if (road == Road::kLine || road == Road::kFile) {
          result = host.call("pr_comment_add", comment);
        } else if (road == Road::kSignedOut) {
          // The stored sign-in is gone: a comment that can be sent later is kept as unsent, this one is not.
          ASSERT_TRUE(secret_store_put(target.config_dir, credential_name, std::nullopt));
          // With no credential stored, a refusal that starts with "bad:" shows that the path is
          // judged before the sign-in is missed. In the other order the comment would be kept for
          // later with a path that can never be sent.
          result = host.call("pr_comment_add", comment);
          // Put back before the result is looked at, so the next road runs signed in again.
          ASSERT_TRUE(secret_store_put(target.config_dir, credential_name, **credential));
        } else if (road == Road::kReviewDraft) {
          // The command stays the same and the mode alone changes, which makes the comment part of
          // a review draft instead of one that is sent at once.
          comment["mode"] = "review";
          result = host.call("pr_comment_add", comment);
        } else if (road == Road::kKeptDraft) {
          // The draft command takes the pull request's key beside the entry, not inside it.
          comment.erase("key");
          result = host.call("pr_draft_save", {{"key", host.key}, {"entry", comment}});
        } else {
          // Kept by an earlier version that did not check the path.
          OutboxEntry kept{.clientId = id,
                           .anchor = FileAnchor{.path = path},
                           .body = "a comment",
                           .headSha = "abc1234",
                           .state = OutboxState::kFailed,
                           .error = "network:timeout"};
          // Written straight to disk, past the commands and their checks, so that the retry is the
          // one step left that can refuse the path.
          ASSERT_TRUE(write_outbox_entries(drafts_folder(), target.account.id, target.key.canonical(), {kept}));
          result = host.call("pr_outbox_retry", {{"key", host.key}, {"clientId", id}});
        }
        const std::string where = host.name + ", " + what + " at \"" + path + "\"";
        ASSERT_FALSE(result) << where;
        // True for a path made of nothing but dots and slashes: "", ".", "./" and "./." match and
        // must give the exact error. "../elsewhere.c" and "/etc/passwd" hold letters, so for them
        // the "bad:" prefix is enough.
        if (path.find_first_not_of("./") == std::string::npos) {
          EXPECT_EQ(result.error(), "bad:empty path") << where;
        } else {
          EXPECT_TRUE(result.error().starts_with("bad:")) << where << ": " << result.error();
        }
        // The `front()` in the message is evaluated just when the check fails, and then the log is
        // not empty. The log is not cleared between runs, so one stray request also fails the
        // later runs on the same host.
        EXPECT_TRUE(host.fake->requests().empty()) << where << ": " << host.fake->requests().front().target;
        // Looks at the disk itself, not at what a command reports, under the account and the
        // canonical form of the pull request's key.
        auto stored = load_outbox_entries(drafts_folder(), target.account.id, target.key.canonical());
        ASSERT_TRUE(stored) << where;
        // The entry was there before the call, so a refusal has to leave it alone. Zero attempts
        // and the old error text show that the retry was not counted as a try and did not
        // overwrite the reason of the earlier failure.
        if (road == Road::kResend) {
          ASSERT_EQ(stored->size(), 1u) << where;
          EXPECT_EQ(stored->front().attempts, 0u) << where << ": the kept comment is left as it was";
          EXPECT_EQ(stored->front().error, "network:timeout") << where;
        } else {
          EXPECT_TRUE(stored->empty()) << where;
        }
        // The next run uses the same id and the same list, and would otherwise find the entry that
        // the resend road planted.
        ASSERT_TRUE(write_outbox_entries(drafts_folder(), target.account.id, target.key.canonical(), {}));
      }
    }
  }
  fs::remove_all(drafts_folder());
}

// A comment is on disk before the host is asked anything: while the first check hangs (a host that does not
// answer), the outbox holds it, so a window that goes meanwhile loses nothing; what the host then answers decides.
TEST(EveryHost, ACommentIsKeptOnDiskWhileItsChecksWaitOnTheHost) {
  // Starts from an empty outbox, because the checks below count the entries and expect exactly
  // one.
  fs::remove_all(drafts_folder());
  for (const char* name : kHostNames) {
    // The first request a fresh account's comment makes, learned on a host of its own.
    const Json comment = {
        {"clientId", "client-held"}, {"body", "kept while the host hangs"}, {"mode", "single"}, {"headSha", "abc1234"}};
    std::string first;
    {
      AnyHost probe = connect_host(name);
      // A copy, since the shared comment has no key: the probe and the real host each add their
      // own.
      Json ask = comment;
      ask["key"] = probe.key;
      (void)probe.call("pr_comment_add", ask);
      auto requests = probe.fake->requests();
      if (requests.empty() || requests.front().method != "GET") continue;  // a host that asks nothing first
      // Keeps the path of that request, which is the form in which a route is given to the fake
      // below.
      first = requests.front().path;
      // The probe's comment may have been kept. Left on disk, it would count as an entry when the
      // second host of the same kind is looked at.
      ASSERT_TRUE(write_outbox_entries(drafts_folder(), probe.target().account.id, probe.target().key.canonical(), {}));
    }
    AnyHost host = connect_host(name);
    std::promise<void> release;
    // A shared future, because the route may be asked more than once: each call can wait on it,
    // and after the release later calls pass straight through.
    std::shared_future<void> released = release.get_future().share();
    // Set from the handler and read by the test's own thread, hence atomic.
    std::atomic<bool> asked{false};
    // Takes over the first request the comment makes. It signals that the request has arrived,
    // holds it until the test lets go, and then answers 503, so the check ends in a failure and
    // not in a go-ahead.
    host.fake->route("GET", first, [&](const test::FakeRequest&) {
      asked = true;
      released.wait();
      return test::FakeAnswer{.status = 503, .body = R"({"message":"unavailable"})"};
    });
    Json ask = comment;
    ask["key"] = host.key;
    // The explicit launch policy matters. A deferred call would not start until `sent.get()`, so
    // the wait below would run out without the request having been made.
    auto sent = std::async(std::launch::async, [&] { return host.call("pr_comment_add", ask); });
    const PrTarget target = host.target();
    // Reads the outbox from disk on each call and wants exactly one entry with this body. A read
    // that fails or a second entry counts as not held.
    auto held = [&] {
      auto stored = load_outbox_entries(drafts_folder(), target.account.id, target.key.canonical());
      return stored && stored->size() == 1 && stored->front().body == "kept while the host hangs";
    };
    // Polls for at most 3000 times 10 ms, about 30 seconds, and goes on as soon as the handler has
    // been entered.
    for (int i = 0; i < 3000 && !asked.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The release has to come before `FAIL()` returns from the test. The future of an async call
    // waits for its thread when it is destroyed, so a request still held in the handler would hang
    // the test for good.
    if (!asked.load()) {
      release.set_value();
      (void)sent.get();
      FAIL() << name << ": " << first << " was never asked";
    }
    // An `EXPECT`, not an `ASSERT`: returning here would skip the release below and leave the
    // destructor of `sent` waiting on the held request.
    EXPECT_TRUE(held()) << name << ": the comment is on no disk while " << first << " waits";
    release.set_value();
    auto result = sent.get();
    EXPECT_FALSE(result) << name;
    // The 503 says nothing against the comment itself, so the entry must outlast the failed call
    // and not just the wait.
    EXPECT_TRUE(held()) << name << ": the comment the host did not take is kept as unsent";
    // Clears the entry that was just checked, so the next host starts with none.
    ASSERT_TRUE(write_outbox_entries(drafts_folder(), target.account.id, target.key.canonical(), {}));
  }
  fs::remove_all(drafts_folder());
}

// How many elements the log says the hosts refused, over all of its lines.
size_t refused_in_log(const std::string& log) {
  // Compiled once, on the first call. The count must be followed by a space, and the host is one
  // run of non-blank characters. Two matching lines that say 2 and 1 add up to 3.
  static const std::regex said(R"(q7 forge: \S+ refused (\d+) )");
  size_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), said); it != std::sregex_iterator(); ++it) {
    // Group 1 holds digits alone, so `stoul` has something to read; the remaining way for it to
    // throw is a number too large for its type.
    total += std::stoul((*it)[1].str());
  }
  return total;
}

// A list a host answers, with `null` appended to it: the reader leaves the element out and counts it, where the
// pull-request view notes what the host refused ("files" and "threads" answer "refused"; checks count it hidden;
// a list page says it in its notes; the detail answers each people and label list's count in "refused", and
// says it in the log, as the people search does), and shows no blank record for it.
TEST(EveryHost, ANullInAListIsLeftOutAndCounted) {
  // GitLab takes a project's path as one segment, so the slash inside it is encoded as %2F.
  const std::string lab = "/api/v4/projects/acme%2Fwidgets";
  const std::string mr = lab + "/merge_requests/7";
  const std::string tea = "/api/v1/repos/acme/widgets";
  const std::string bb = "/2.0/repositories/acme/web";
  const std::string dc = std::string(DcFixture::kApiPath) + "/projects/PROJ/repos/app/pull-requests/7";
  // The lists below a pull request are routed with this spelling, while the pull request itself is
  // routed as "pullrequests" in the cases below, so this prefix does not serve for the detail.
  const std::string ado = kAzureRepoPath + "/pullRequests/7";
  // A full hash of 40 characters. Bitbucket Cloud's pull request carries just the first 12, and
  // its checks case routes the commit lookup that turns those into the full one.
  const std::string head = "abcdef1234567890abcdef1234567890abcdef12";
  // Takes a copy and appends a null to it. An empty pair of braces arrives as a JSON null, which
  // `push_back` turns into a list first, so `with_null({})` gives `[null]`: a list with nothing in
  // it but the refused element.
  auto nulled = [](Json list) {
    list.push_back(nullptr);
    return list;
  };
  auto with_null = [&](Json list) { return nulled(std::move(list)).dump(); };
  // The nulled list is parsed back from text before it goes into the wrapper, as `with_null`
  // returns a finished body and not a JSON value.
  auto values = [&](Json list) { return Json{{"values", Json::parse(with_null(std::move(list)))}}.dump(); };
  // Bitbucket Data Center says whether more pages follow; marking this one as the last ends the
  // list here.
  auto dc_page = [&](Json list) {
    return Json{{"values", Json::parse(with_null(std::move(list)))}, {"isLastPage", true}}.dump();
  };
  auto azure_value = [&](Json list) { return Json{{"value", Json::parse(with_null(std::move(list)))}}.dump(); };
  const Json commit_github = {{"sha", head}, {"commit", {{"message", "Fix"}}}};
  const Json note = {{"id", 1}, {"body", "a note"}, {"author", {{"username", "ann"}}}};
  // Already holds one null among its comments. `azure_value` adds another beside the thread, which
  // is why the threads case that uses it expects 2.
  const Json azure_thread = {{"id", 3}, {"comments", {{{"id", 1}, {"content", "a comment"}}, nullptr}}};
  const Json bb_pull = {{"source", {{"commit", {{"hash", head.substr(0, 12)}}}}}};

  // The pull requests the hosts' lists show; where a list's summary reads the reviewers, the only one is refused.
  const Json reviewers_refused = {{"reviewers", {nullptr}}};
  const Json lab_pull = {{"iid", 1}, {"references", {{"full", "acme/widgets!1"}}}};
  const Json tea_pull = {{"number", 1}, {"state", "open"}, {"base", {{"repo", {{"full_name", "acme/widgets"}}}}}};
  const Json bb_listed = {{"id", 1}, {"destination", {{"repository", {{"full_name", "acme/web"}}}}}};
  const Json dc_repository = {{"repository", {{"slug", "app"}, {"project", {{"key", "PROJ"}}}}}};
  const Json ado_repository = {{"name", "repo"}, {"project", {{"name", "proj"}}}};
  // Adds the members of the second object to a copy of the first and replaces those of the same
  // name: with `{"id", 7}`, the listed pull request 1 becomes 7 for the detail case.
  auto merged = [](Json pull, const Json& more) {
    pull.update(more);
    return pull;
  };

  // One command on one host: the answers the fake gives and what must come out of them. The
  // members are filled by position in the table below, so their order matters.
  struct Case {
    const char* host;
    const char* command;  // "pr_files" and "pr_threads" are asked with notes
    // Pairs of a path and the body that a GET for it answers with.
    std::vector<std::pair<std::string, std::string>> routes;
    // For "pr_get" and "pr_people_search" this is the sum the log must say, which can differ from
    // the counts in `shown`. GitHub's detail expects 0 in the log while its answer counts 2 + 1 +
    // 1, and Gitea's expects 4 in the log against 1 + 1 + 1.
    size_t refused;        // elements left out
    // Members that are not named here are not compared, so a case can leave out what it says
    // nothing about.
    Json shown = nullptr;  // "pr_get": members of the detail, as the host's answer without its nulls gives them
  };
  // The count follows what the reader reports, not simply the number of nulls in the routes.
  // GitLab's threads expect 3: one among the discussions, one inside a discussion's notes and one
  // among the draft notes. Gitea's threads have nulls in three lists and expect 2.
  const std::vector<Case> cases = {
      {"GitHub", "pr_commits", {{"/api/v3/repos/acme/widgets/pulls/7/commits", with_null({commit_github})}}, 1},
      {"GitHub",
       "pr_labels_options",
       {{"/api/v3/repos/acme/widgets/labels", with_null({{{"name", "bug"}}})},
        {"/api/v3/repos/acme/widgets/milestones", "[]"},
        {"/api/v3/repos/acme/widgets/issues/7", "{}"}},
       1},
      {"GitLab", "pr_files", {{mr + "/diffs", with_null({{{"new_path", "src/a.c"}, {"diff", "@@ -1 +1 @@\n"}}})}}, 1},
      {"GitLab",
       "pr_threads",
       {{mr + "/discussions", with_null({{{"id", "d1"}, {"notes", {note, nullptr}}}})},
        {mr + "/draft_notes", with_null({})}},
       3},
      {"GitLab", "pr_commits", {{mr + "/commits", with_null({{{"id", head}, {"title", "Fix"}}})}}, 1},
      {"GitLab",
       "pr_checks",
       {{mr, Json{{"head_pipeline", {{"id", 5}}}, {"sha", head}}.dump()},
        {lab + "/pipelines/5/jobs", with_null({{{"id", 9}, {"name", "build"}, {"status", "success"}}})}},
       1},
      {"GitLab",
       "pr_labels_options",
       {{lab + "/labels", with_null({{{"name", "bug"}}})}, {lab + "/milestones", "[]"}, {mr, "{}"}},
       1},
      {"Gitea",
       "pr_files",
       {{tea + "/pulls/7/files", with_null({{{"filename", "src/a.c"}, {"status", "changed"}}})},
        {tea + "/pulls/7.diff", ""}},
       1},
      {"Gitea",
       "pr_threads",
       {{tea + "/pulls/7/reviews", with_null({{{"id", 5}, {"state", "COMMENT"}, {"comments_count", 1}}})},
        {tea + "/pulls/7/reviews/5/comments", with_null({{{"id", 6}, {"path", "a"}, {"position", 1}, {"body", "x"}}})},
        {tea + "/issues/7/comments", with_null({{{"id", 7}, {"body", "a comment"}}})}},
       2},
      {"Gitea",
       "pr_get",
       {{tea + "/pulls/7", Json{{"number", 7},
                                {"state", "open"},
                                {"head", {{"sha", head}}},
                                {"labels", nulled({{{"name", "bug"}}})},
                                {"assignees", nulled({{{"login", "ann"}}})},
                                {"requested_reviewers", nulled({{{"login", "bo"}}})}}
                               .dump()},
        {tea, "{}"},
        {tea + "/pulls/7/reviews", with_null({{{"id", 5}, {"state", "APPROVED"}, {"user", {{"login", "cy"}}}}})}},
       4,
       {{"reviewers",
         {{{"user", {{"login", "cy"}}}, {"state", "approved"}}, {{"user", {{"login", "bo"}}}, {"state", "pending"}}}},
        {"reviewDecision", "approved"},
        {"labels", {{{"name", "bug"}}}},
        {"assignees", {{{"login", "ann"}}}},
        {"refused", {{"reviewers", 1}, {"assignees", 1}, {"labels", 1}}}}},
      {"Gitea", "pr_commits", {{tea + "/pulls/7/commits", with_null({{{"sha", head}}})}}, 1},
      {"Gitea",
       "pr_checks",
       {{tea + "/pulls/7", Json{{"head", {{"sha", head}}}}.dump()},
        {tea + "/commits/" + head + "/status",
         Json{{"statuses", Json::parse(with_null({{{"context", "ci"}, {"status", "success"}}}))}}.dump()}},
       1},
      {"Gitea",
       "pr_labels_options",
       {{tea + "/labels", with_null({{{"name", "bug"}}})}, {tea + "/milestones", "[]"}, {tea + "/issues/7", "{}"}},
       1},
      {"Bitbucket Cloud",
       "pr_files",
       {{bb + "/pullrequests/7/diffstat", values({{{"status", "modified"}, {"new", {{"path", "src/a.c"}}}}})}},
       1},
      {"Bitbucket Cloud",
       "pr_threads",
       {{bb + "/pullrequests/7/comments", values({{{"id", 4}, {"content", {{"raw", "a comment"}}}}})}},
       1},
      {"Bitbucket Cloud", "pr_commits", {{bb + "/pullrequests/7/commits", values({{{"hash", head}}})}}, 1},
      {"Bitbucket Cloud",
       "pr_checks",
       {{bb + "/pullrequests/7", bb_pull.dump()},
        {bb + "/commit/" + head.substr(0, 12), Json{{"hash", head}}.dump()},
        {bb + "/pullrequests/7/statuses", values({{{"key", "ci"}, {"state", "SUCCESSFUL"}}})}},
       1},
      {"Bitbucket Data Center",
       "pr_files",
       {{dc + "/changes", dc_page({{{"type", "MODIFY"}, {"path", {{"toString", "src/a.c"}}}}})}},
       1},
      {"Bitbucket Data Center",
       "pr_threads",
       {{dc + "/activities", dc_page({{{"action", "COMMENTED"},
                                       {"commentAction", "ADDED"},
                                       {"comment", {{"id", 8}, {"text", "a comment"}, {"comments", {nullptr}}}}}})}},
       2},
      {"Bitbucket Data Center", "pr_commits", {{dc + "/commits", dc_page({{{"id", head}}})}}, 1},
      {"Bitbucket Data Center",
       "pr_checks",
       {{dc, Json{{"fromRef", {{"latestCommit", head}}}}.dump()},
        {"/bitbucket/rest/build-status/latest/commits/" + head, dc_page({{{"key", "ci"}, {"state", "SUCCESSFUL"}}})}},
       1},
      {"Azure DevOps",
       "pr_threads",
       {{"/myorg/_apis/connectionData", azure_connection_data()},
        {ado + "/threads", azure_value({azure_thread})},
        {ado + "/iterations", R"({"value":[]})"}},
       2},
      {"Azure DevOps",
       "pr_files",
       {{ado + "/iterations", Json{{"value", {{{"id", 1}, {"sourceRefCommit", {{"commitId", head}}}}}}}.dump()},
        {ado + "/iterations/1/changes",
         Json{{"changeEntries", Json::parse(with_null({{{"item", {{"path", "/src/a.c"}}}, {"changeType", "edit"}}}))}}
             .dump()}},
       1},
      {"Azure DevOps", "pr_commits", {{ado + "/commits", azure_value({{{"commitId", head}}})}}, 1},
      {"Azure DevOps",
       "pr_checks",
       {{kAzureRepoPath + "/pullrequests/7", Json{{"lastMergeSourceCommit", {{"commitId", head}}}}.dump()},
        {ado + "/iterations", R"({"value":[]})"},
        {ado + "/statuses", azure_value({{{"state", "succeeded"}, {"context", {{"name", "build"}}}}})}},
       1},
      // The people of the detail, read from the pull request's own answer.
      {"GitHub",
       "pr_get",
       {},
       0,
       {{"reviewers", {{{"user", {{"login", "ann"}}}, {"state", "approved"}}}},
        {"assignees", {{{"login", "bo"}}}},
        {"labels", {{{"name", "bug"}}}},
        {"refused", {{"reviewers", 2}, {"assignees", 1}, {"labels", 1}}}}},
      {"GitLab",
       "pr_get",
       {{mr, Json{{"iid", 7},
                  {"references", {{"full", "acme/widgets!7"}}},
                  {"reviewers", nulled({{{"username", "bob"}}})},
                  {"labels", nulled({"bug"})}}
                 .dump()},
        {mr + "/approvals", Json{{"approved_by", nulled({{{"user", {{"username", "ann"}}}}})}}.dump()}},
       3,
       {{"reviewers",
         {{{"user", {{"login", "ann"}}}, {"state", "approved"}}, {{"user", {{"login", "bob"}}}, {"state", "pending"}}}},
        {"labels", {{{"name", "bug"}}}},
        {"refused", {{"reviewers", 2}, {"assignees", 0}, {"labels", 1}}}}},
      {"Bitbucket Cloud",
       "pr_get",
       {{bb + "/pullrequests/7",
         merged(bb_listed, {{"id", 7},
                            {"participants", nulled({{{"user", {{"nickname", "ann"}}}, {"approved", true}}})},
                            {"reviewers", nulled({{{"nickname", "bob"}}})}})
             .dump()}},
       2,
       {{"reviewers",
         {{{"user", {{"login", "ann"}}}, {"state", "approved"}}, {{"user", {{"login", "bob"}}}, {"state", "pending"}}}},
        {"reviewDecision", "approved"},
        {"refused", {{"reviewers", 2}, {"assignees", 0}, {"labels", 0}}}}},
      {"Bitbucket Data Center",
       "pr_get",
       {{dc, Json{{"id", 7},
                  {"toRef", dc_repository},
                  {"reviewers", nulled({{{"user", {{"slug", "kim"}}}, {"status", "NEEDS_WORK"}}})}}
                 .dump()}},
       1,
       {{"reviewers", {{{"user", {{"login", "kim"}}}, {"state", "changesRequested"}}}},
        {"reviewDecision", "changesRequested"},
        {"refused", {{"reviewers", 1}, {"assignees", 0}, {"labels", 0}}}}},
      {"Azure DevOps",
       "pr_get",
       {{kAzureRepoPath + "/pullrequests/7",
         Json{{"pullRequestId", 7},
              {"repository", ado_repository},
              {"lastMergeSourceCommit", {{"commitId", head}}},
              {"reviewers", nulled({{{"id", "r2"}, {"vote", 10}, {"displayName", "Rae"}}})},
              {"labels", nulled({{{"name", "bug"}}})}}
             .dump()},
        {ado + "/iterations", R"({"value":[]})"},
        {ado + "/threads", R"({"value":[]})"}},
       2,
       {{"reviewers", {{{"user", {{"login", "Rae"}}}, {"state", "approved"}}}},
        {"reviewDecision", "approved"},
        {"labels", {{{"name", "bug"}}}},
        {"refused", {{"reviewers", 1}, {"assignees", 0}, {"labels", 1}}}}},
      // The people a reviewer is chosen from.
      {"GitHub", "pr_people_search", {{"/api/v3/repos/acme/widgets/assignees", with_null({{{"login", "bob"}}})}}, 1},
      {"GitLab", "pr_people_search", {{lab + "/users", with_null({{{"username", "bob"}}})}}, 1},
      {"Gitea", "pr_people_search", {{tea + "/reviewers", with_null({{{"login", "bob"}}})}}, 1},
      {"Bitbucket Data Center",
       "pr_people_search",
       {{std::string(DcFixture::kApiPath) + "/users", dc_page({{{"slug", "bob"}, {"name", "bob"}}})}},
       1},
      // A list of pull requests; a reviewer the host refused asks no review of the one it shows.
      {"GitLab", "pr_list", {{lab + "/merge_requests", with_null({lab_pull})}}, 1},
      {"Gitea", "pr_list", {{tea + "/pulls", with_null({tea_pull})}}, 1},
      {"Bitbucket Cloud", "pr_list", {{bb + "/pullrequests", values({merged(bb_listed, reviewers_refused)})}}, 1},
      {"Bitbucket Data Center",
       "pr_list",
       {{std::string(DcFixture::kApiPath) + "/projects/PROJ/repos/app/pull-requests",
         dc_page({merged(Json{{"id", 1}, {"toRef", dc_repository}}, reviewers_refused)})}},
       1},
      {"Azure DevOps",
       "pr_list",
       {{kAzureRepoPath + "/pullrequests",
         azure_value({merged(Json{{"pullRequestId", 1}, {"repository", ado_repository}}, reviewers_refused)})}},
       1},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so that the routes of one case cannot answer for another.
    AnyHost host = connect_host(c.host);
    for (const auto& [path, body] : c.routes) host.fake->route("GET", path, FakeAnswer{.body = body});
    // One side is made a `std::string` so that the texts are compared; two `const char*` would
    // compare their addresses.
    if (host.github != nullptr && c.command == std::string("pr_get")) {
      test::FakeGithubPull pull;
      // GitHub's detail comes from the fake's model and not from a route. The update replaces
      // whole members of the node: one null in `latestReviews` and the lone null in
      // `reviewRequests` make the 2 refused reviewers expected above.
      pull.node = test::github_pull_node(7, "abc1234");
      pull.node.update(
          {{"latestReviews", {{"nodes", nulled({{{"author", {{"login", "ann"}}}, {"state", "APPROVED"}}})}}},
           {"reviewRequests", {{"nodes", {nullptr}}}},
           {"assignees", {{"nodes", nulled({{{"login", "bo"}}})}}},
           {"labels", {{"nodes", nulled({{{"name", "bug"}}})}}}});
      host.github->put("acme/widgets", 7, pull);
    }
    const std::string command = c.command;
    const bool notes = command == "pr_files" || command == "pr_threads";
    const bool logged = command == "pr_get" || command == "pr_people_search";
    Json args = {{"key", host.key}};
    if (notes) args["notes"] = true;
    // The people search also needs the role; the empty query puts no text to search for in the
    // way, so the expected person does not have to match one.
    if (command == "pr_people_search") args.update({{"role", "reviewers"}, {"query", ""}});
    const PrTarget target = host.target();
    // A list is asked for by host and project, not by the key of one pull request, so the
    // arguments are replaced here and not added to.
    if (command == "pr_list") {
      args = {{"host", target.account.host}, {"project", target.key.project}, {"listState", "open"}};
    }
    const std::string where = host.name + " " + command;
    // Capturing must be ended by reading the text back. Nothing between the two calls returns from
    // the test, so standard error is not left captured.
    if (logged) testing::internal::CaptureStderr();
    Json answer = host.answer(command, args);
    if (logged) {
      EXPECT_EQ(refused_in_log(testing::internal::GetCapturedStderr()), c.refused) << where;
    }
    // What is read below is an object or a list. Looking up a member by name in a string would
    // throw, so the test stops here and shows the text instead.
    ASSERT_FALSE(answer.is_string()) << where << ": " << answer;
    if (notes) {
      // A member the answer lacks is read as null, which counts as empty, so a missing list fails
      // the `ASSERT` below instead of passing a loop that has no rows.
      const Json& list = answer[command == "pr_files" ? "files" : "threads"];
      EXPECT_EQ(answer["refused"], c.refused) << where;
      ASSERT_FALSE(list.empty()) << where;
      for (const Json& row : list) {
        // Checks each row, so a blank record made from the null would fail by its path.
        if (command == "pr_files") {
          EXPECT_EQ(row["path"], "src/a.c") << where;
          continue;
        }
        // Some of these threads carry a null beside their one comment. Exactly one must remain,
        // and it must have text, so that a blank comment cannot stand in for the refused one.
        ASSERT_EQ(row["comments"].size(), 1u) << where << ": " << list;
        EXPECT_FALSE(row["comments"][0]["body"].get<std::string>().empty()) << where;
      }
    } else if (command == "pr_checks") {
      EXPECT_EQ(answer["checks"].size(), 1u) << where << ": " << answer;
      // Checks report what was left out as "hidden", next to the one check that is shown.
      EXPECT_EQ(answer["hidden"], c.refused) << where;
    } else if (command == "pr_get") {
      // Compares whole members, lists included, so a blank reviewer or label added for a null
      // would fail here as well as a wrong count.
      for (const auto& [member, value] : c.shown.items()) EXPECT_EQ(answer[member], value) << where << " " << member;
    } else if (command == "pr_people_search") {
      EXPECT_EQ(answer, Json::parse(R"([{"login":"bob"}])")) << where;
    } else if (command == "pr_list") {
      ASSERT_EQ(answer["items"].size(), 1u) << where << ": " << answer;
      // Where the listed pull request has reviewers, the only one is a null. Reading that null as
      // a pending reviewer would put a decision here.
      EXPECT_EQ(answer["items"][0]["reviewDecision"], nullptr) << where;
      // Counts the refused pull request alone. The null inside `reviewers` does not add to it,
      // which is why the cases that have both still expect 1.
      const std::string note = "1 result not shown: " + target.account.host + " refused it";
      EXPECT_EQ(answer["notes"], Json::array({note})) << where;
    } else if (command == "pr_labels_options") {
      ASSERT_EQ(answer["labels"].size(), 1u) << where << ": " << answer;
      EXPECT_EQ(answer["labels"][0]["name"], "bug") << where;
    } else {
      // What is left is "pr_commits", whose answer is the bare list, with no member that could
      // hold a count.
      ASSERT_EQ(answer.size(), 1u) << where << ": " << answer;
      EXPECT_EQ(answer[0]["sha"], head) << where;
    }
  }
}

// What a scripted host holds: the general comments posted to it (listed as the account's own), and whether it
// merged the pull request.
struct HostWorld {
  // The routes' handlers and the test's own checks both reach this object, possibly from different
  // threads, so each method takes the lock.
  std::mutex mutex;
  std::vector<std::string> posted;
  bool merged = false;

  // Takes a JSON text, stores its "body" member and returns the new length as the comment's id.
  // Comments are only appended, so the first is 1 here and 1 again in `list`. Hosts that name the
  // text differently wrap it in a "body" member before they call this; without that member the
  // whole text is stored.
  size_t post(const std::string& body) {
    std::lock_guard lock(mutex);
    posted.push_back(Json::parse(body).value("body", Json(body)).get<std::string>());
    return posted.size();
  }
  // Each posted comment through `shape` (its number from 1, its text), as a JSON list.
  template <class Shape>
  std::string list(const Shape& shape) {
    // The lock is held while `shape` runs and is not recursive, so `shape` must not call back into
    // this object.
    std::lock_guard lock(mutex);
    Json out = Json::array();
    for (size_t i = 0; i < posted.size(); ++i) out.push_back(shape(i + 1, posted[i]));
    return out.dump();
  }
  bool merge() {
    std::lock_guard lock(mutex);
    // Returns whether it was merged before this call; a second merge changes nothing.
    return std::exchange(merged, true);
  }
  bool is_merged() {
    std::lock_guard lock(mutex);
    return merged;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return posted.size();
  }
};

// A host of the lost-answer cases: what it answers for the pull request the comment, review and merge roads
// read, and its general comments and merge kept in a HostWorld.
struct HostScript {
  const char* host;
  // Sets the routes on a host that is already connected. Handlers keep the world by shared
  // pointer, so it lives as long as a route may still use it. GitHub's script leaves the world
  // unused, since the fake's own model keeps the comments and the merge.
  std::function<void(AnyHost&, std::shared_ptr<HostWorld>)> install;
  /// Whether the host merges and takes line comments (where not, they are refused before any request).
  bool merges = true;
  bool line_comments = true;
};

FakeAnswer json_answer(const Json& body, int status = 200) { return FakeAnswer{.status = status, .body = body.dump()}; }

// Counts what the fake logged. A write that was cut before the fake read it does not count, which
// the last part of the test relies on.
size_t writes_in(const std::vector<test::FakeRequest>& log) {
  return std::ranges::count_if(log, test::FakeForge::is_write);
}

// Gives one text for either outcome, so a check can compare an answer or an error alike and a
// failure message can show whichever it was.
std::string text_of(const CommandResult& result) { return result ? answer_to_text(*result) : result.error(); }

// The head that each script below reports and that the test sends as `headSha`, so that a write is
// not turned away for an outdated head.
const std::string kLostHead = "abcdef1234567890abcdef1234567890abcdef12";

// Each script routes what the comment, review and merge commands read. Where the outcome of a
// write has to show up in a later read, the route is a handler over the world; the rest are fixed
// answers.
std::vector<HostScript> lost_answer_hosts() {
  return {
      {"GitHub",
       [](AnyHost& host, const std::shared_ptr<HostWorld>&) {
         test::FakeGithubPull pull;
         pull.node = test::github_pull_node(7, kLostHead);
         pull.node.update(test::github_merge_fields());
         pull.head_sha = kLostHead;
         // The changed file has the path of the test's line comment. The other scripts that take
         // line comments list the same file for the same reason.
         pull.files = {{{"path", "src/a.c"}, {"changeType", "MODIFIED"}}};
         host.github->put("acme/widgets", 7, pull);
         host.github->set_repo("acme/widgets", {{"viewerPermission", "WRITE"}, {"viewerDefaultMergeMethod", "MERGE"}});
       }},
      {"GitLab",
       [](AnyHost& host, std::shared_ptr<HostWorld> world) {
         const std::string project = "/api/v4/projects/acme%2Fwidgets";
         const std::string mr = project + "/merge_requests/7";
         auto& fake = *host.fake;
         // Answered by a handler because the state turns to "merged" once the merge has been
         // taken. That change is how a merge whose answer was lost can still be seen.
         fake.route("GET", mr, [world](const test::FakeRequest&) {
           return json_answer(
               {{"iid", 7},
                {"references", {{"full", "acme/widgets!7"}}},
                {"state", world->is_merged() ? "merged" : "opened"},
                {"detailed_merge_status", "mergeable"},
                {"user", {{"can_merge", true}}},
                {"author", {{"username", "ann"}}},
                {"diff_refs", {{"base_sha", "b1b1b1b"}, {"start_sha", "b1b1b1b"}, {"head_sha", kLostHead}}}});
         });
         fake.route(
             "GET", project,
             json_answer(
                 {{"merge_method", "merge"}, {"squash_option", "default_off"}, {"merge_trains_enabled", false}}));
         fake.route("GET", mr + "/discussions", [world](const test::FakeRequest&) {
           // Numbers the discussions as the POST below does: the first comment posted is answered
           // as "d1" and listed as "d1".
           return FakeAnswer{.body = world->list([](size_t i, const std::string& body) {
             return Json{{"id", fmt::format("d{}", i)},
                         {"notes", {{{"id", i}, {"body", body}, {"author", {{"username", "tanuki"}}}}}}};
           })};
         });
         fake.route("POST", mr + "/discussions", [world](const test::FakeRequest& request) {
           size_t id = world->post(request.body);
           return json_answer({{"id", fmt::format("d{}", id)}, {"notes", {{{"id", id}}}}}, 201);
         });
         fake.route("GET", mr + "/diffs", json_answer({{{"new_path", "src/a.c"}, {"old_path", "src/a.c"}}}));
         fake.route("GET", mr + "/draft_notes", json_answer(Json::array()));
         fake.route("POST", mr + "/draft_notes", json_answer({{"id", 41}}, 201));
         fake.route("GET", mr + "/approvals", json_answer(Json::object()));
         // Records the merge before it answers, so that cutting the answer leaves the pull request
         // merged.
         fake.route("PUT", mr + "/merge", [world](const test::FakeRequest&) {
           world->merge();
           return json_answer({{"state", "merged"}});
         });
       }},
      {"Gitea",
       [](AnyHost& host, std::shared_ptr<HostWorld> world) {
         const std::string repo = "/api/v1/repos/acme/widgets";
         const std::string pr = repo + "/pulls/7";
         auto& fake = *host.fake;
         // After the merge just "merged" changes, while "state" goes on saying "open".
         fake.route("GET", pr, [world](const test::FakeRequest&) {
           return json_answer({{"number", 7},
                               {"state", "open"},
                               {"merged", world->is_merged()},
                               {"head", {{"sha", kLostHead}}},
                               {"base", {{"sha", "b1b1b1b"}}}});
         });
         fake.route("GET", repo, json_answer({{"allow_merge_commits", true}, {"permissions", {{"push", true}}}}));
         fake.route("GET", repo + "/commits/" + kLostHead + "/status", json_answer(Json::object()));
         fake.route("GET", pr + "/reviews", json_answer(Json::array()));
         fake.route("GET", pr + "/files", json_answer({{{"filename", "src/a.c"}, {"status", "changed"}}}));
         fake.route("POST", pr + "/reviews", json_answer({{"id", 5}}));
         fake.route("GET", repo + "/issues/7/comments", [world](const test::FakeRequest&) {
           return FakeAnswer{.body = world->list([](size_t i, const std::string& body) {
             return Json{{"id", i}, {"body", body}, {"user", {{"login", "gitty"}}}};
           })};
         });
         fake.route("POST", repo + "/issues/7/comments", [world](const test::FakeRequest& request) {
           // The world's number is the comment's id here, and the list above gives the same one.
           return json_answer({{"id", world->post(request.body)}}, 201);
         });
         fake.route("POST", pr + "/merge", [world](const test::FakeRequest&) {
           world->merge();
           return FakeAnswer{.body = ""};
         });
       }},
      {"Bitbucket Cloud",
       [](AnyHost& host, std::shared_ptr<HostWorld> world) {
         const std::string repo = "/2.0/repositories/acme/web";
         const std::string pr = repo + "/pullrequests/7";
         const std::string base = std::string(40, 'b');
         // 12 and 28 characters make a full hash of 40. The pull request names its commits by
         // their first 12, and the two commit routes below answer with the full ones.
         const std::string destination = "0123456789ab" + std::string(28, '2');
         auto& fake = *host.fake;
         fake.route("GET", pr,
                    json_answer({{"id", 7},
                                 {"title", "Fix"},
                                 {"author", {{"uuid", "{u-2}"}, {"nickname", "ann"}}},
                                 {"state", "OPEN"},
                                 {"source",
                                  {{"branch", {{"name", "feature"}}},
                                   {"commit", {{"hash", kLostHead.substr(0, 12)}}},
                                   {"repository", {{"full_name", "acme/web"}}}}},
                                 {"destination",
                                  {{"branch", {{"name", "main"}}},
                                   {"commit", {{"hash", destination.substr(0, 12)}}},
                                   {"repository", {{"full_name", "acme/web"}}}}}}));
         fake.route("GET", repo + "/commit/" + kLostHead.substr(0, 12), json_answer({{"hash", kLostHead}}));
         fake.route("GET", repo + "/commit/" + destination.substr(0, 12), json_answer({{"hash", destination}}));
         // The route spells out both full hashes, the head first, so it is reached after the short
         // ones have been looked up.
         fake.route("GET", repo + "/merge-base/" + kLostHead + ".." + destination, json_answer({{"hash", base}}));
         fake.route("GET", pr + "/diffstat",
                    json_answer({{"values", {{{"status", "modified"}, {"new", {{"path", "src/a.c"}}}}}}}));
         fake.route("GET", pr + "/comments", [world](const test::FakeRequest&) {
           Json values = Json::parse(world->list([](size_t i, const std::string& body) {
             return Json{{"id", i}, {"content", {{"raw", body}}}, {"user", {{"uuid", "{u-1}"}}}};
           }));
           return json_answer({{"values", values}});
         });
         fake.route("POST", pr + "/comments", [world](const test::FakeRequest& request) {
           Json sent = Json::parse(request.body);
           // This host sends the text as `content.raw`, so it is wrapped as "body", the member
           // that `post` reads.
           return json_answer({{"id", world->post(Json{{"body", sent["content"]["raw"]}}.dump())}}, 201);
         });
       },
       false},
      {"Bitbucket Data Center",
       [](AnyHost& host, std::shared_ptr<HostWorld> world) {
         const std::string pr = std::string(DcFixture::kApiPath) + "/projects/PROJ/repos/app/pull-requests/7";
         const Json repository = {{"id", 1}, {"slug", "app"}, {"project", {{"key", "PROJ"}}}};
         auto& fake = *host.fake;
         fake.route(
             "GET", pr,
             json_answer(
                 {{"id", 7},
                  {"version", 1},
                  {"title", "Fix"},
                  {"state", "OPEN"},
                  {"author", {{"user", {{"slug", "bob"}, {"name", "Bob"}}}}},
                  {"fromRef", {{"displayId", "feature"}, {"latestCommit", kLostHead}, {"repository", repository}}},
                  {"toRef",
                   {{"displayId", "main"}, {"latestCommit", std::string(40, 'b')}, {"repository", repository}}}}));
         fake.route("GET", pr + "/changes",
                    json_answer({{"values", {{{"type", "MODIFY"}, {"path", {{"toString", "src/a.c"}}}}}},
                                 {"isLastPage", true}}));
         fake.route("GET", pr + "/activities", [world](const test::FakeRequest&) {
           // `list` returns finished text, which is parsed again so that it can go inside the page
           // object.
           Json values = Json::parse(world->list([](size_t i, const std::string& body) {
             return Json{{"action", "COMMENTED"},
                         {"commentAction", "ADDED"},
                         {"comment", {{"id", i}, {"text", body}, {"author", {{"slug", "jane"}}}}}};
           }));
           return json_answer({{"values", values}, {"isLastPage", true}});
         });
         fake.route("POST", pr + "/comments", [world](const test::FakeRequest& request) {
           Json sent = Json::parse(request.body);
           // The text arrives as "text" here and is wrapped as "body" for `post`.
           return json_answer({{"id", world->post(Json{{"body", sent["text"]}}.dump())}}, 201);
         });
       },
       false},
      {"Azure DevOps",
       [](AnyHost& host, std::shared_ptr<HostWorld> world) {
         const std::string pr = kAzureRepoPath + "/pullRequests/7";
         const std::string viewer = "6b1c2d3e-0000-4000-8000-00000000000a";
         auto& fake = *host.fake;
         fake.route("GET", kAzureRepoPath + "/pullrequests/7",
                    json_answer({{"pullRequestId", 7},
                                 {"status", "active"},
                                 {"repository", {{"name", "repo"}, {"project", {{"name", "proj"}}}}},
                                 {"reviewers", Json::array()},
                                 {"lastMergeSourceCommit", {{"commitId", kLostHead}}}}));
         fake.route("GET", pr + "/iterations",
                    json_answer({{"value", {{{"id", 1}, {"sourceRefCommit", {{"commitId", kLostHead}}}}}}}));
         fake.route("GET", pr + "/threads", [world, viewer](const test::FakeRequest&) {
           // This inner function may capture by reference, since `list` runs it before it returns.
           // The route around it is called long after this script has ended, so it holds its own
           // copies of the world and the viewer's id.
           Json values = Json::parse(world->list([&](size_t i, const std::string& body) {
             return Json{{"id", i},
                         {"comments",
                          {{{"id", 1},
                            {"content", body},
                            {"commentType", "text"},
                            {"author", {{"id", viewer}, {"uniqueName", "ada@example.com"}}}}}}};
           }));
           return json_answer({{"value", values}});
         });
         fake.route("POST", pr + "/threads", [world](const test::FakeRequest& request) {
           Json sent = Json::parse(request.body);
           // The text sits in the first comment of the new thread. The world's number becomes the
           // thread's id, and the comment inside it is 1, as in the list above.
           size_t id = world->post(Json{{"body", sent["comments"][0]["content"]}}.dump());
           return json_answer({{"id", id}, {"comments", {{{"id", 1}}}}});
         });
       },
       false, false},
  };
}

// The fault behind a posted-twice comment: a host that keeps connections open, and a write whose connection is
// cut after the host read (and did) it, before any byte of the answer. On every host each write reaches the host
// once; the comment waits in the outbox as uncertain and Send again finds it there instead of posting it again;
// a merge that went through reads as merged. A host that cut before it read the write gets it once more with
// Send again, after the look finds nothing.
TEST(EveryHost, AWriteWhoseAnswerIsLostReachesTheHostOnce) {
  fs::remove_all(drafts_folder());
  // Written before the hosts are connected, so that the merge command is allowed on the hosts that
  // merge. The end of the test sets the file back to an empty object.
  test::write_text(*app_config_dir() / "settings.json", R"({"pullsAllowMerge":true})");
  TEST_ClockRestore clock;
  for (const HostScript& script : lost_answer_hosts()) {
    AnyHost host = connect_host(script.host);
    // A wait moves the test clock forward by its length and returns at once, so waits between
    // tries take no real time. `clock` above puts the clock back when the test ends.
    host.state->TEST_sleep = [](std::chrono::milliseconds wait) { TEST_advance_clock(wait); };
    auto world = std::make_shared<HostWorld>();
    script.install(host, world);
    const PrTarget target = host.target();
    // Reads the entry from disk on each call and gives an empty value when there is none. The
    // outer dereference expects the read itself to succeed.
    auto stored = [&](const std::string& id) {
      return *find_outbox_entry(drafts_folder(), target.account.id, target.key.canonical(), id);
    };
    auto comment = [&](const std::string& id, const std::string& body, Json anchor) {
      Json args = {{"key", host.key}, {"clientId", id}, {"body", body}, {"mode", "single"}, {"headSha", kLostHead}};
      // A general comment has no anchor at all, so a null one is left out instead of being sent as
      // null.
      if (!anchor.is_null()) args["anchor"] = anchor;
      return host.call("pr_comment_add", args);
    };
    auto retry = [&](const std::string& id) {
      return host.call("pr_outbox_retry", {{"key", host.key}, {"clientId", id}});
    };
    // Runs `write` with the next write cut; the writes that reached the host.
    auto cut = [&](bool read, const auto& write) {
      // The log is cleared first, so the count covers this one command. With `read` true the fake
      // takes the write and drops the answer; with false it drops the connection before it has
      // read anything.
      host.fake->clear_log();
      host.fake->cut_next_write(read);
      auto result = write();
      return std::pair(result, writes_in(host.fake->requests()));
    };
    const std::string where = script.host;
    // GitHub's comments live in the fake's model and the other hosts' in the world, so the count
    // comes from the place that the kind writes to.
    auto posted = [&] { return host.github ? host.github->pull("acme/widgets", 7).comments.size() : world->count(); };

    auto [general, general_writes] = cut(true, [&] { return comment("client-general", "a general comment", nullptr); });
    EXPECT_EQ(text_of(general), "network:the answer was lost") << where;
    EXPECT_EQ(general_writes, 1u) << where << ": a general comment";
    ASSERT_TRUE(stored("client-general")) << where;
    EXPECT_TRUE(stored("client-general")->uncertain) << where;
    host.fake->clear_log();
    // Send again is a separate command with no cut set, so the lookup gets through. It finds the
    // text on the host and ends well without a write: 0 writes, still 1 comment posted, and the
    // entry gone from the outbox.
    auto again = retry("client-general");
    EXPECT_TRUE(again) << where << ": " << text_of(again);
    EXPECT_EQ(writes_in(host.fake->requests()), 0u) << where << ": Send again found the comment on the host";
    EXPECT_EQ(posted(), 1u) << where;
    EXPECT_FALSE(stored("client-general")) << where;

    // The same fault on a comment with a line anchor. Where the script says the host takes none,
    // the command must refuse it with "bad:" before any write.
    auto [line, line_writes] = cut(true, [&] { return comment("client-line", "a line comment", line_at("src/a.c")); });
    if (script.line_comments) {
      EXPECT_EQ(text_of(line), "network:the answer was lost") << where;
      EXPECT_EQ(line_writes, 1u) << where << ": a line comment";
      ASSERT_TRUE(stored("client-line")) << where;
      EXPECT_TRUE(stored("client-line")->uncertain) << where;
    } else {
      EXPECT_TRUE(text_of(line).starts_with("bad:")) << where << ": " << text_of(line);
      EXPECT_EQ(line_writes, 0u) << where;
    }

    auto [review, review_writes] = cut(true, [&] {
      return host.call("pr_review_submit", {{"key", host.key}, {"event", "comment"}, {"body", "a summary"}});
    });
    EXPECT_TRUE(text_of(review).starts_with("network:")) << where << ": " << text_of(review);
    // The lost answer must not set off a silent second try, which would submit the review twice.
    EXPECT_EQ(review_writes, 1u) << where << ": a review";

    auto [merge, merge_writes] = cut(true, [&] {
      return host.call("pr_merge", {{"key", host.key}, {"method", "merge"}, {"headSha", kLostHead}});
    });
    if (script.merges) {
      EXPECT_EQ(merge_writes, 1u) << where << ": a merge";
      // Two outcomes are accepted after the one write: the merge was found on the host and is
      // reported as recovered, or the text says that it may have gone through. A plain failure
      // would invite a second merge.
      const std::string said = text_of(merge);
      EXPECT_TRUE(said == R"({"merged":true,"already":false,"recovered":true})" ||
                  said.find("may have been merged") != std::string::npos)
          << where << ": " << said;
    } else {
      EXPECT_EQ(merge_writes, 0u) << where;
    }

    // Cut before the host read it: nothing was posted, and Send again posts it once.
    const size_t before = posted();
    auto [unread, unread_writes] = cut(false, [&] { return comment("client-unread", "an unread comment", nullptr); });
    // The same text as for the answer lost after posting: from this side the two faults look
    // alike, so both entries are marked uncertain and have to be looked up before they are sent
    // again.
    EXPECT_EQ(text_of(unread), "network:the answer was lost") << where;
    EXPECT_EQ(unread_writes, 0u) << where;
    ASSERT_TRUE(stored("client-unread")) << where;
    EXPECT_TRUE(stored("client-unread")->uncertain) << where;
    host.fake->clear_log();
    // This time the lookup finds nothing, so the comment is written. One write and one more
    // comment than before show that it went out, and went out once.
    auto sent = retry("client-unread");
    EXPECT_TRUE(sent) << where << ": " << text_of(sent);
    EXPECT_EQ(writes_in(host.fake->requests()), 1u) << where << ": sent again once";
    EXPECT_FALSE(stored("client-unread")) << where;
    EXPECT_EQ(posted(), before + 1) << where << ": posted once";
    // Removes what the cut line comment may have left in the outbox, so the next host starts
    // clean.
    fs::remove_all(drafts_folder());
  }
  test::write_text(*app_config_dir() / "settings.json", "{}");
}

}  // namespace
}  // namespace q7::forge
