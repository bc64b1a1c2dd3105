// A pull request's commits, timeline and checks: the readers over host answers, and the `pr_commits`,
// `pr_timeline` and `pr_checks` commands against the fake code host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/core/signin_internal.h"
#include "forge/gitea/gitea_internal.h"
#include "forge/github/github_documents.h"
#include "forge/github/github_internal.h"
#include "forge/gitlab/gitlab_internal.h"
#include "forge/host_fixture.h"
#include "forge/pulls/history_internal.h"
#include "forge/pulls/pr_history.h"
#include "support/fake_forge.h"

namespace q7::forge {
namespace {

using test::FakeAnswer;
using test::FakeForge;
using test::FakeRequest;

// Checks in two layers how host JSON becomes commits, timeline items and check results. The reader
// tests pass literal answers straight to the parsing functions, with no server involved. The
// command tests route canned answers on a fake host, look a command up by name in the table built
// from a ForgeState, and compare its JSON or its error text. Routes have to be in place before a
// command runs, and routing the same path again changes what the next call gets. The two JSON
// builders at the top shape GitHub check answers for both layers.
Json check_run(const std::string& name, const std::string& status, const std::string& conclusion, int id = 1) {
  return {{"__typename", "CheckRun"},
          {"databaseId", id},
          {"name", name},
          {"status", status},
          {"conclusion", conclusion},
          {"startedAt", "2024-05-01T10:00:00Z"},
          {"completedAt", "2024-05-01T10:00:59.9Z"}};
}

// Wraps check nodes in the nesting of a GraphQL pull request answer, with `more` as the page's
// hasNextPage. The head ref and the commit's oid differ on purpose: a test that sees "abc1234"
// knows the sha came from the commit whose checks these are, not from headRefOid.
Json pull_with(const Json& contexts, bool more = false) {
  return {{"headRefOid", "head-ref"},
          {"commits",
           {{"nodes",
             Json::array({{{"commit",
                            {{"oid", "abc1234"},
                             {"statusCheckRollup",
                              {{"state", "FAILURE"},
                               {"contexts", {{"pageInfo", {{"hasNextPage", more}}}, {"nodes", contexts}}}}}}}}})}}}};
}

// The contexts are listed out of order so that the expected sequence can only come from the
// reader's sorting: failure, pending, neutral, success, and by name within one state. Alpha
// follows beta in the input but comes first in the result.
TEST(CheckReaders, GithubOrderStatesLinksAndTimes) {
  Json contexts = Json::array({
      {{"__typename", "StatusContext"},
       {"id", "S1"},
       {"context", "deploy"},
       {"state", "SUCCESS"},
       {"targetUrl", "https://ci.example/1"},
       {"createdAt", "t0"},
       {"isRequired", true}},
      check_run("queued", "QUEUED", "", 2),
      check_run("beta", "COMPLETED", "TIMED_OUT", 3),
      check_run("Alpha", "COMPLETED", "FAILURE", 4),
      {{"__typename", "CheckRun"},
       {"name", "bare"},
       {"status", "COMPLETED"},
       {"detailsUrl", "https://gh.test/acme/widgets/runs/9"},
       {"checkSuite", {{"app", {{"name", "GitHub Actions"}}}}}},
      "not an object",
  });
  // Index 2 is beta. It gets both an app name and a workflow name, and the group "CI" expected
  // below shows that the workflow wins. The run named bare has just the app, so its group falls
  // back to "GitHub Actions".
  contexts[2]["checkSuite"] = {{"app", {{"name", "app"}}}, {"workflowRun", {{"workflow", {{"name", "CI"}}}}}};
  PrChecks checks = github_parse_checks("gh.test", pull_with(contexts, true));
  EXPECT_EQ(checks.headSha, "abc1234");
  EXPECT_EQ(checks.rollup, "failure");
  EXPECT_TRUE(checks.truncated);
  std::vector<std::string> order;
  for (const CheckRun& run : checks.checks) order.push_back(run.name + ":" + run.state);
  // TIMED_OUT counts as a failure, and a completed run without a conclusion is neutral. The plain
  // string in the list is not dropped: it becomes a pending entry with an empty name, which sorts
  // ahead of "queued".
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha:failure", "beta:failure", ":pending", "queued:pending",
                                             "bare:neutral", "deploy:success"}));
  const CheckRun& beta = checks.checks[1];
  EXPECT_EQ(beta.id, "run:3");
  EXPECT_EQ(beta.group, "CI");
  EXPECT_EQ(beta.durationSec, 59u) << "59.9 seconds cut to whole seconds";
  // Nothing in beta's node says whether it is required, and the reader keeps that apart from
  // false.
  EXPECT_EQ(beta.required, std::nullopt);
  const CheckRun& bare = checks.checks[4];
  // A run without a databaseId gets 0 in its id.
  EXPECT_EQ(bare.id, "run:0");
  EXPECT_EQ(bare.group, "GitHub Actions");
  EXPECT_EQ(bare.url, "https://gh.test/acme/widgets/runs/9");
  // A link is kept as a url when its host is the forge's own, here gh.test. For a link to another
  // host, as deploy has, just the host name is kept, in `external`, and the url stays empty.
  EXPECT_EQ(bare.external, std::nullopt);
  const CheckRun& deploy = checks.checks[5];
  EXPECT_EQ(deploy.id, "status:S1");
  EXPECT_EQ(deploy.external, "ci.example");
  EXPECT_EQ(deploy.url, std::nullopt);
  EXPECT_EQ(deploy.required, true);
  EXPECT_EQ(deploy.startedAt, "t0");
  EXPECT_EQ(checks.checks[2].id, "status:") << "an element that is not an object is a status";

  // A commit without checks has a null rollup. The commit's oid "c" must still win over headRefOid
  // "h", and the rollup reads "none" instead of failing.
  Json no_rollup = {
      {"headRefOid", "h"},
      {"commits", {{"nodes", Json::array({{{"commit", {{"oid", "c"}, {"statusCheckRollup", nullptr}}}}})}}}};
  PrChecks none = github_parse_checks("gh.test", no_rollup);
  EXPECT_EQ(none.headSha, "c");
  EXPECT_EQ(none.rollup, "none");
  EXPECT_TRUE(none.checks.empty());
  // With no commits in the answer, headRefOid is the fallback for the sha.
  EXPECT_EQ(github_parse_checks("gh.test", Json{{"headRefOid", "h"}}).headSha, "h");

  // Comparing the dumped text pins the key order as well as the values. Deploy has no url, group,
  // completion time or duration, and those keys are left out instead of being written as null.
  OrderedJson answer = serialize_pr_checks(checks);
  EXPECT_EQ(
      answer["checks"][5].dump(),
      R"({"id":"status:S1","name":"deploy","state":"success","required":true,"external":"ci.example","startedAt":"t0"})");
  EXPECT_EQ(answer["checks"][1]["required"], nullptr);
}

TEST(CheckReaders, Durations) {
  struct Case {
    std::optional<std::string> from, to;
    std::optional<uint64_t> want;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", 0},
      {"2024-05-01T10:00:01Z", "2024-05-01T10:00:00.5Z", 0},
      {"2024-05-01T10:00:01Z", "2024-05-01T10:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:01:00Z", 60},
      {"2024-05-01t10:00:00z", "2024-05-01 10:00:30.25+00:00", 30},
      {"2024-05-01 10:00:00", "2024-05-01T10:02:00.9", 120},
      {"2024-05-01", "2024-05-01T10:00:00Z", std::nullopt},
      {"nope", "2024-05-01T10:00:00Z", std::nullopt},
      {std::nullopt, "2024-05-01T10:00:00Z", std::nullopt},
  };
  // The failure message dereferences `to`, so a new case must give it a value; `from` may be
  // empty.
  for (const Case& c : cases) EXPECT_EQ(check_duration(c.from, c.to), c.want) << c.from.value_or("-") << " " << *c.to;
}

TEST(CheckReaders, GitlabJobsAndGiteaStatuses) {
  // Two candidate shas are given so that the "hs" expected below proves diff_refs.head_sha is
  // preferred over sha.
  Json mr = {{"diff_refs", {{"head_sha", "hs"}}}, {"sha", "s"}, {"head_pipeline", {{"status", "running"}}}};
  // The durations cover the reader's choices: 12.5 is rounded to 13, unlike the cutting of
  // timestamp differences; -3 is raised to 0; null falls back to the start and finish times, which
  // are 30 s apart. A negative job id becomes 0.
  Json jobs = Json::parse(R"([
    {"id":1,"name":"lint","stage":"test","status":"failed","allow_failure":true,"duration":12.5},
    {"id":2,"name":"build","status":"failed","allow_failure":true,"duration":-3},
    {"id":3,"name":"unit","stage":"test","status":"failed","duration":null,
     "started_at":"2024-05-01T10:00:00Z","finished_at":"2024-05-01T10:00:30Z"},
    {"id":-4,"name":"deploy","status":"manual","web_url":"https://elsewhere.example/j"}
  ])");
  // get_ref hands over the array held inside `jobs` without a copy, so `jobs` has to stay alive
  // during the call.
  PrChecks checks = gitlab_parse_checks("gitlab.test", mr, jobs.get_ref<const Json::array_t&>());
  EXPECT_EQ(checks.headSha, "hs");
  // The rollup follows the pipeline's own status, "running", even though one of its jobs has
  // already failed.
  EXPECT_EQ(checks.rollup, "pending");
  EXPECT_FALSE(checks.truncated);
  ASSERT_EQ(checks.checks.size(), 4u);
  // Unit is third in the input but leads the result as the one failure that counts. Build failed
  // too, yet allow_failure turns it neutral and moves it behind unit.
  EXPECT_EQ(checks.checks[0].name, "unit");
  EXPECT_EQ(checks.checks[0].durationSec, 30u);
  EXPECT_EQ(checks.checks[1].name, "build");
  EXPECT_EQ(checks.checks[1].state, "neutral");
  EXPECT_EQ(checks.checks[1].group, std::nullopt) << "allowed to fail without a stage: no group";
  EXPECT_EQ(checks.checks[1].durationSec, 0u);
  EXPECT_EQ(checks.checks[2].id, "job:0");
  EXPECT_EQ(checks.checks[2].external, "elsewhere.example");
  // The allowance is noted after the stage name. Build has no stage to attach it to, so its group
  // stays empty.
  EXPECT_EQ(checks.checks[3].group, "test \u00b7 allowed to fail");
  EXPECT_EQ(checks.checks[3].durationSec, 13u);
  // A pipeline that is waiting for a person, canceled or without a status says nothing about
  // success, so it maps to "none". One that is merely created is already pending.
  for (auto [status, rollup] : {std::pair{"success", "success"},
                                {"failed", "failure"},
                                {"manual", "none"},
                                {"canceled", "none"},
                                {"", "none"},
                                {"created", "pending"}}) {
    EXPECT_EQ(gitlab_parse_checks("h", {{"head_pipeline", {{"status", status}}}}, {}).rollup, rollup) << status;
  }
  // A merge request without a head pipeline is treated like one without checks.
  EXPECT_EQ(gitlab_parse_checks("h", {{"sha", "s"}}, {}).rollup, "none");
  // A full page of 100 jobs is reported as truncated, because the reader sees just the jobs and
  // cannot tell whether more follow. Exactly 100 jobs therefore also count as cut off, while 99 do
  // not.
  std::vector<Json> hundred(100, Json::object());
  EXPECT_TRUE(gitlab_parse_checks("h", mr, hundred).truncated);
  EXPECT_FALSE(gitlab_parse_checks("h", mr, std::span(hundred).first(99)).truncated);

  // The status has an updated_at, but while it is pending that time is not an end: completion time
  // and duration stay empty. An empty description gives no group instead of an empty one.
  CheckRun pending = gitea_parse_status("h", Json::parse(R"({"id":5,"status":"pending","context":"ci","description":"",
      "created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:09Z"})"));
  EXPECT_EQ(pending.id, "status:5");
  EXPECT_EQ(pending.state, "pending");
  EXPECT_EQ(pending.group, std::nullopt);
  EXPECT_EQ(pending.completedAt, std::nullopt);
  EXPECT_EQ(pending.durationSec, std::nullopt);
  // Here the result is under "state" instead of "status", and the reader takes either key. Since
  // "error" is final, updated_at now serves as the end, giving 9 s.
  CheckRun done = gitea_parse_status("h", Json::parse(R"({"state":"error","context":"ci","description":"Build",
      "created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:09Z"})"));
  EXPECT_EQ(done.state, "failure");
  EXPECT_EQ(done.group, "Build");
  EXPECT_EQ(done.durationSec, 9u);
  EXPECT_EQ(gitea_parse_status("h", Json{{"status", "warning"}}).state, "neutral");
}

// Consecutive commits fold into one item. C1 to C3 become a single run although their authors
// differ, and the review R2 ends it, so C4 starts a new one. The unsubmitted review R1 and the
// LabeledEvent are left out, which turns twelve nodes into seven items.
TEST(TimelineReader, GithubRunsReviewsAndRequests) {
  Json nodes = Json::parse(R"([
    {"__typename":"PullRequestCommit","id":"C1","commit":{"oid":"o1","messageHeadline":"first","committedDate":"d1",
      "author":{"name":"Ann","user":{"login":"ann","avatarUrl":"av"}}}},
    {"__typename":"PullRequestCommit","id":"C2","commit":{"oid":"o2","committedDate":"d2","author":{"name":"Bo"}}},
    {"__typename":"PullRequestCommit","id":"C3","commit":{"oid":"o3","committedDate":"d3"}},
    {"__typename":"PullRequestReview","id":"R1","author":{"login":"cy"},"state":"PENDING","createdAt":"x"},
    {"__typename":"PullRequestReview","id":"R2","author":{"login":"cy"},"state":"COMMENTED","createdAt":"r2"},
    {"__typename":"PullRequestCommit","id":"C4","commit":{"oid":"o4","committedDate":"d4","author":{"name":"Bo","user":null}}},
    {"__typename":"ReviewRequestedEvent","id":"Q1","actor":null,"createdAt":"q","requestedReviewer":{"slug":"core"}},
    {"__typename":"HeadRefForcePushedEvent","id":"F1","createdAt":"f","beforeCommit":{"oid":"b"},"afterCommit":null},
    {"__typename":"MergedEvent","id":"M1","actor":{"login":"ann"},"createdAt":"m","mergeCommit":{"oid":"d0d0d0d"}},
    {"__typename":"LabeledEvent","id":"L1"},
    {"__typename":"ConvertToDraftEvent","id":"D1","createdAt":"dr"}
  ])");
  auto items = read_github_timeline(nodes);
  ASSERT_EQ(items.size(), 7u);
  // A run takes its id, actor and text from the first commit but its time and sha from the last,
  // so C1 to C3 give id "C1", time "d3" and sha "o3".
  TimelineItem run = new_timeline_item("C1", Person{"ann", "av"}, "d3", "commits");
  run.text = "first";
  run.sha = "o3";
  run.count = 3;
  EXPECT_EQ(items[0], run);
  TimelineItem review = new_timeline_item("R2", Person{"cy", std::nullopt}, "r2", "review");
  review.state = "commented";
  EXPECT_EQ(items[1], review);
  EXPECT_EQ(items[2].count, 1u);
  // Without a linked account the name from the git author stands in for the login.
  EXPECT_EQ(items[2].actor, (Person{"Bo", std::nullopt}));
  // The requested reviewer has a slug and no login, as a team does, and the slug is shown with the
  // same @ prefix.
  EXPECT_EQ(items[3].text, "@core");
  EXPECT_EQ(items[3].actor, std::nullopt);
  EXPECT_EQ(items[4].before, "b");
  // The force push has a null afterCommit, which leaves that side empty without losing the item or
  // its `before`.
  EXPECT_EQ(items[4].after, std::nullopt);
  EXPECT_EQ(items[5].sha, "d0d0d0d");
  EXPECT_EQ(items[6].kind, "draft");
  // A missing actor is written as null, while other unset fields such as sha or count have no key
  // at all.
  EXPECT_EQ(timeline_to_json({items[3], items[6]}),
            R"([{"id":"Q1","kind":"reviewRequested","actor":null,"at":"q","text":"@core"},)"
            R"({"id":"D1","kind":"draft","actor":null,"at":"dr"}])");
  // A null node list is read as an empty timeline, not as an error.
  EXPECT_TRUE(read_github_timeline(nullptr).empty());
}

// The first line of a message is the title and the rest is the body, both trimmed. For GitHub the
// account comes from the outer author and the name and date from the one inside "commit". GitLab's
// own title is taken over the message's first line: "other" is dropped, and "second" remains as
// the body. Its answer names no account, so the author stays empty beside the name "Bo".
TEST(CommitReaders, GithubAndGitlab) {
  PrCommit two = read_github_commit(Json::parse(R"({"sha":"c1c1c1c","commit":{"message":"Title  \n\nbody line\n",
      "author":{"name":"Ann","date":"t"}},"author":{"login":"ann"}})"));
  EXPECT_EQ(two, (PrCommit{"c1c1c1c", "Title", "body line", Person{"ann", std::nullopt}, "Ann", "t"}));
  PrCommit one = read_github_commit(Json::parse(R"({"sha":"c2c2c2c","commit":{"message":"only  "},"author":null})"));
  EXPECT_EQ(one.title, "only");
  EXPECT_EQ(one.body, "");
  EXPECT_EQ(one.author, std::nullopt);
  PrCommit lab = read_gitlab_commit(Json::parse(R"({"id":"g1","title":"Host title","message":"other\n second ",
      "author_name":"Bo","authored_date":"d"})"));
  EXPECT_EQ(lab, (PrCommit{"g1", "Host title", "second", std::nullopt, "Bo", "d"}));
  EXPECT_EQ(pr_commits_to_json({lab}),
            R"([{"sha":"g1","title":"Host title","body":"second","author":null,"authorName":"Bo","authoredAt":"d"}])");
}

// A GitHub Enterprise account on the fake's HTTP listener.
class HistoryCommands : public ::testing::Test {
 protected:
  // The order matters: the secrets backend is chosen and the user route is set before the account
  // is connected. The request log is cleared last, so that a test can later claim that its command
  // sent nothing.
  HistoryCommands() {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    fake_.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
    auto account = connect_token_account({.config_dir = *app_config_dir(),
                                          .host = fake_.http_host(),
                                          .token = "tok_abcdef",
                                          .state = &state_,
                                          .kind = ForgeKind::kGithub});
    EXPECT_TRUE(account) << forge_error_display(account.error());
    fake_.clear_log();
  }
  std::string key() const { return fake_.http_host() + "/acme/widgets#7"; }
  // Runs a command by name and folds both outcomes into one Json: the parsed answer on success,
  // the error as a JSON string otherwise. Tests can thus compare an error with plain text, and
  // they check is_object or is_array before reading fields. An empty `key_text` means the
  // fixture's own pull request.
  Json call(const std::string& name, const std::string& key_text = "") {
    for (const auto& command : table_) {
      if (command.name != name) continue;
      auto result = command.body(CallContext{}, Json{{"key", key_text.empty() ? key() : key_text}});
      if (!result) return Json(result.error());
      return Json::parse(answer_to_text(*result));
    }
    return Json("no command " + name);
  }
  // Answers the checks query with `contexts`, at most the first 100 as the query asks.
  void serve_checks(Json contexts, const std::string& refused_field = "") {
    // The handler copies `contexts`, since it runs after this function has returned, and records
    // each query so that tests can count and compare them.
    fake_.route("POST", "/api/graphql", [contexts, refused_field, this](const FakeRequest& request) {
      std::string query = Json::parse(request.body)["query"];
      queries_.push_back(query);
      // Imitates a server whose schema lacks a field: the reply has HTTP status 200 with an
      // "errors" list and no data.
      if (!refused_field.empty() && query.find(refused_field) != std::string::npos) {
        return FakeAnswer{.body =
                              Json{{"errors", {{{"message", "Field '" + refused_field + "' doesn't exist"}}}}}.dump()};
      }
      Json first = Json::array();
      for (size_t i = 0; i < contexts.size() && i < 100; ++i) first.push_back(contexts[i]);
      // A GraphQL server returns just the fields that were asked for. Without this, the reduced
      // query would still receive isRequired and a test could not see that it is missing.
      if (query.find("isRequired") == std::string::npos) {
        for (auto& node : first) node.erase("isRequired");
      }
      return FakeAnswer{
          .body = Json{{"data", {{"repository", {{"pullRequest", pull_with(first, contexts.size() > 100)}}}}}}.dump()};
    });
  }

  FakeForge fake_;
  ForgeState state_;
  // Must stay declared after `state_`: members are initialized in declaration order, and this
  // initializer uses the state.
  CommandTable table_ = pr_history_commands(state_);
  std::vector<std::string> queries_;
};

// Takes one merge request through the three commands on GitLab. The routes name paths without a
// query string, although the jobs request recorded at the end carries one.
TEST(HistoryCommandsGitlab, CommitsTimelineAndPipelineJobs) {
  HostFixture f(ForgeKind::kGitlab);
  CommandTable table = pr_history_commands(f.state);
  auto run = [&](const std::string& name) {
    // The iterator is used without a check, so `name` has to be a command that is in the table.
    auto command = std::ranges::find(table, name, &Command::name);
    auto result = command->body(CallContext{}, Json{{"key", f.key(7)}});
    return result ? parse_json(answer_to_text(*result)).value() : Json(result.error());
  };
  // The project path is a single URL segment, hence the encoded slash.
  std::string mr = "/api/v4/projects/acme%2Fwidgets/merge_requests/7";
  f.fake.route("GET", mr + "/commits",
               FakeAnswer{.body = R"([{"id":"b2b2b2b","title":"second"},{"id":"a1a1a1a","title":"first"}])"});
  Json commits = run("pr_commits");
  ASSERT_TRUE(commits.is_array()) << commits;
  EXPECT_EQ(commits[0]["title"], "first") << "reversed";
  // The host lists the newest note first. Notes written by people are skipped, and the system
  // notes are recognized by their text: the approval becomes a review and "merged" a merged item.
  f.fake.route("GET", mr + "/notes", FakeAnswer{.body = R"([{"id":3,"system":true,"body":"merged"},
      {"id":2,"system":false,"body":"a comment"},{"id":1,"system":true,"body":"approved this merge request"}])"});
  Json timeline = run("pr_timeline");
  ASSERT_EQ(timeline.size(), 2u) << timeline;
  EXPECT_EQ(timeline[0]["kind"], "review") << "oldest first";
  EXPECT_EQ(timeline[1]["kind"], "merged");
  // The jobs are fetched with the project and pipeline ids given in the merge request. Project 9
  // differs from the path acme/widgets, so a request built from the key would miss the route
  // below.
  f.fake.route("GET", mr, FakeAnswer{.body = R"({"sha":"a1a1a1a","diff_refs":{"head_sha":"a1a1a1a"},
      "head_pipeline":{"id":55,"project_id":9,"status":"failed"}})"});
  f.fake.route(
      "GET", "/api/v4/projects/9/pipelines/55/jobs",
      FakeAnswer{.body = R"([{"id":1,"name":"lint","status":"success"},{"id":2,"name":"build","status":"failed"}])"});
  Json checks = run("pr_checks");
  ASSERT_TRUE(checks.is_object()) << checks;
  EXPECT_EQ(checks["rollup"], "failure");
  EXPECT_EQ(checks["checks"][0]["name"], "build");
  EXPECT_EQ(f.targets().back(), "GET /api/v4/projects/9/pipelines/55/jobs?per_page=100");
}

// Gitea's versions of the three commands, with the commits reversed to oldest first and the
// statuses gathered over two pages.
TEST(HistoryCommandsGitea, CommitsTimelineAndStatusPages) {
  HostFixture f(ForgeKind::kGitea);
  CommandTable table = pr_history_commands(f.state);
  auto run = [&](const std::string& name) {
    auto command = std::ranges::find(table, name, &Command::name);
    auto result = command->body(CallContext{}, Json{{"key", f.key(7)}});
    return result ? parse_json(answer_to_text(*result)).value() : Json(result.error());
  };
  std::string pr = "/api/v1/repos/acme/widgets/pulls/7";
  f.fake.route("GET", pr + "/commits", FakeAnswer{.body = R"([{"sha":"b2b2b2b"},{"sha":"a1a1a1a"}])"});
  EXPECT_EQ(run("pr_commits")[0]["sha"], "a1a1a1a");
  f.fake.route("GET", "/api/v1/repos/acme/widgets/issues/7/timeline", FakeAnswer{.status = 404});
  EXPECT_EQ(run("pr_timeline"), Json::array()) << "a server without the timeline";
  // The head sha read here forms the path of the status request that follows.
  f.fake.route("GET", pr, FakeAnswer{.body = R"({"head":{"sha":"a1a1a1a"}})"});
  std::string status = "/api/v1/repos/acme/widgets/commits/a1a1a1a/status";
  // Serves 50 statuses on page 1 and 10 on any other. Ids 0 to 9 and names c0 to c9 occur on both
  // pages, so the total of 60 also shows that entries are not merged by id or name.
  f.fake.route("GET", status, [](const test::FakeRequest& request) {
    Json page = Json::array();
    // The trailing ampersand keeps a target such as page=10 from counting as the first page.
    bool first = request.target.find("page=1&") != std::string::npos;
    for (int i = 0; i < (first ? 50 : 10); ++i) {
      page.push_back({{"id", i}, {"context", fmt::format("c{}", i)}, {"status", first ? "success" : "pending"}});
    }
    // The host claims "success" on both pages, but the second page's statuses are pending. The
    // expected "pending" can therefore come just from the statuses themselves.
    return FakeAnswer{.body = Json{{"state", "success"}, {"total_count", 60}, {"statuses", page}}.dump()};
  });
  Json checks = run("pr_checks");
  ASSERT_TRUE(checks.is_object()) << checks;
  EXPECT_EQ(checks["checks"].size(), 60u);
  EXPECT_EQ(checks["rollup"], "pending") << "more than one page: decided from the statuses";
  EXPECT_EQ(checks["truncated"], false);
  EXPECT_EQ(f.targets().back(), "GET " + status + "?page=2&limit=50");
}

// Besides order and cap, this covers a side effect of `pr_checks`: when the head it reads differs
// from that of the cached pull request detail, the cached entry is removed.
TEST_F(HistoryCommands, ChecksOrderCapAndStaleDetail) {
  Json contexts =
      Json::array({check_run("build", "COMPLETED", "FAILURE"),
                   check_run("queued", "QUEUED", "", 2),
                   {{"__typename", "StatusContext"}, {"id", "S"}, {"context", "ok"}, {"state", "SUCCESS"}}});
  serve_checks(contexts);
  {
    // The block ends the lock before the command is called, because the command works on this same
    // cache.
    std::lock_guard lock(state_.pr_details.mutex);
    state_.pr_details.value[key()] = CachedPrDetail{.headSha = "abc1234"};
  }
  Json answer = call("pr_checks");
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["headSha"], "abc1234");
  std::vector<std::string> states;
  for (const auto& check : answer["checks"]) states.push_back(check["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"failure", "pending", "success"}));
  EXPECT_EQ(answer["truncated"], false);
  {
    std::lock_guard lock(state_.pr_details.mutex);
    EXPECT_TRUE(state_.pr_details.value.contains(key())) << "the same head keeps the cached detail";
    // The fake keeps answering with abc1234, so this changed sha makes the next call see a moved
    // head.
    state_.pr_details.value[key()].headSha = "older";
  }
  Json many = Json::array();
  // One more than a page holds: the fake sends 100 runs and sets hasNextPage, which must surface
  // as `truncated`.
  for (int i = 0; i < 101; ++i) many.push_back(check_run(fmt::format("c{}", i), "COMPLETED", "SUCCESS", i));
  serve_checks(many);
  Json capped = call("pr_checks");
  EXPECT_EQ(capped["checks"].size(), 100u);
  EXPECT_EQ(capped["truncated"], true);
  std::lock_guard lock(state_.pr_details.mutex);
  EXPECT_FALSE(state_.pr_details.value.contains(key())) << "a moved head drops the cached detail";
}

// When the server rejects a field, the command repeats the question with a smaller query. Just the
// rejected information is lost: `required` turns null while the group from checkSuite survives.
TEST_F(HistoryCommands, ChecksAskAgainWithoutFieldsTheServerLacks) {
  Json contexts = Json::array({check_run("build", "COMPLETED", "SUCCESS")});
  contexts[0]["isRequired"] = true;
  contexts[0]["checkSuite"] = {{"app", {{"name", "Actions"}}}};
  serve_checks(contexts, "isRequired");
  Json answer = call("pr_checks");
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  ASSERT_EQ(queries_.size(), 2u);
  EXPECT_EQ(queries_[1], github_checks_document(true));
  EXPECT_EQ(answer["checks"][0]["required"], nullptr);
  EXPECT_EQ(answer["checks"][0]["group"], "Actions");

  // Emptied so that the count below covers the rate-limited call alone.
  queries_.clear();
  fake_.route("POST", "/api/graphql", [this](const FakeRequest& request) {
    queries_.push_back(request.body);
    return FakeAnswer{.status = 403,
                      .body = R"({"message":"API rate limit exceeded"})",
                      .headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}};
  });
  // The error text is made of a kind, the reset time from the header, the HTTP status and the
  // host's message.
  EXPECT_EQ(call("pr_checks"), "rate:1700000000:HTTP 403: API rate limit exceeded");
  EXPECT_EQ(queries_.size(), 1u) << "a rate limit is no reason for the reduced query";

  // A null pull request is an error for the checks, whereas the timeline command answers the same
  // reply with an empty list.
  fake_.route("POST", "/api/graphql", FakeAnswer{.body = R"({"data":{"repository":{"pullRequest":null}}})"});
  EXPECT_EQ(call("pr_checks"), "notfound:acme/widgets#7 not found");
}

// Follows the commit list over two pages, then checks the timeline query and finally what a
// rejected token does to the stored account.
TEST_F(HistoryCommands, CommitsPageByPageAndTimeline) {
  std::string base = "/api/v3/repos/acme/widgets/pulls/7/commits";
  fake_.route("GET", base, [this, base](const FakeRequest& request) {
    if (request.target.find("page=2") != std::string::npos) {
      return FakeAnswer{.body = R"([{"sha":"c2c2c2c","commit":{"message":"two"}}])"};
    }
    // The next page is announced through the Link header with a full URL on the fake itself. Page
    // 2 sends no such header, and that ends the loop.
    return FakeAnswer{
        .body = R"([{"sha":"c1c1c1c","commit":{"message":"one"},"author":{"login":"ann","avatar_url":"a"}}])",
        .headers = {{"Link", "<" + fake_.http_url() + base + "?per_page=100&page=2>; rel=\"next\""}}};
  });
  Json commits = call("pr_commits");
  ASSERT_TRUE(commits.is_array()) << commits.dump();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0]["author"], (Json{{"login", "ann"}, {"avatarUrl", "a"}}));
  EXPECT_EQ(commits[1]["title"], "two");

  fake_.route("POST", "/api/graphql", [this](const FakeRequest& request) {
    queries_.push_back(Json::parse(request.body)["query"]);
    return FakeAnswer{.body = R"({"data":{"repository":{"pullRequest":{"timelineItems":{"nodes":[
        {"__typename":"ClosedEvent","id":"X","actor":{"login":"ann"},"createdAt":"t"}]}}}}})"};
  });
  EXPECT_EQ(call("pr_timeline"), Json::parse(R"([{"id":"X","kind":"closed","actor":{"login":"ann"},"at":"t"}])"));
  EXPECT_EQ(queries_.back(), github_timeline_document());
  fake_.route("POST", "/api/graphql", FakeAnswer{.body = R"({"data":{"repository":{"pullRequest":null}}})"});
  EXPECT_EQ(call("pr_timeline"), Json::array());

  fake_.route("GET", base, FakeAnswer{.status = 401, .body = R"({"message":"Bad credentials"})"});
  EXPECT_EQ(call("pr_commits"), "auth:HTTP 401: Bad credentials");
  // The accounts are loaded again from the config directory, so the check covers what the 401 left
  // in storage, not just the state in memory.
  for (const ForgeAccount& account : load_forge_accounts(*app_config_dir())) {
    if (account.host == fake_.http_host()) {
      EXPECT_EQ(account.health, AccountHealth::kReauth);
    }
  }
}

// The key names a host that was never connected. The three commands must fail on the account
// lookup, and the empty log relies on the fixture having cleared it after connecting.
TEST_F(HistoryCommands, AKeyWithoutAnAccountAnswersBeforeAnyRequest) {
  for (const char* name : {"pr_commits", "pr_timeline", "pr_checks"}) {
    EXPECT_EQ(call(name, "127.0.0.1:1/acme/widgets#7"), "auth:no account connected for 127.0.0.1:1") << name;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace q7::forge
