// The same cases on a connected account of each of the six kinds of code host, on its loopback fake: what every
// host's road must refuse before anything is kept or sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "core/app_dirs.h"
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
  std::shared_ptr<void> owner;
  ForgeState* state = nullptr;
  test::FakeForge* fake = nullptr;
  CommandTable* table = nullptr;
  /// The history commands (commits, checks), which the window's table holds apart.
  std::shared_ptr<CommandTable> history;

  CommandResult call(const std::string& command, const Json& args) const {
    return test::run_command(*table, command, args);
  }
  Json answer(const std::string& command, const Json& args) const {
    bool of_history = std::ranges::any_of(*history, [&](const Command& c) { return c.name == command; });
    return test::command_json(of_history ? *history : *table, command, args);
  }
  PrTarget target() const { return *resolve_pr_target(*state, key); }
};

struct GithubHost : test::GithubPullsFixture {
  GithubHost() : GithubPullsFixture("abc1234") {}
  CommandTable table = forge_commands(state);
};

template <class Fixture>
AnyHost any_host(std::string name, std::shared_ptr<Fixture> fixture, std::string key) {
  AnyHost host{.name = std::move(name), .key = std::move(key), .owner = fixture};
  host.state = &fixture->state;
  host.fake = &fixture->fake;
  host.table = &fixture->table;
  host.history = std::make_shared<CommandTable>(pr_history_commands(fixture->state));
  return host;
}

const char* const kHostNames[] = {"GitHub",      "GitLab", "Gitea", "Bitbucket Cloud", "Bitbucket Data Center",
                                  "Azure DevOps"};

AnyHost connect_host(std::string_view name) {
  AnyHost host;
  if (name == "GitHub") {
    auto github = std::make_shared<GithubHost>();
    host = any_host("GitHub", github, github->key);
  } else if (name == "GitLab" || name == "Gitea") {
    auto fixture = std::make_shared<HostFixture>(name == "GitLab" ? ForgeKind::kGitlab : ForgeKind::kGitea);
    host = any_host(std::string(name), fixture, fixture->key(7));
  } else if (name == "Bitbucket Cloud") {
    auto cloud = std::make_shared<BitbucketFixture>();
    host = any_host("Bitbucket Cloud", cloud, cloud->key(7));
  } else if (name == "Bitbucket Data Center") {
    host = any_host("Bitbucket Data Center", std::make_shared<DcFixture>(), "bbdc.test/PROJ/app#7");
  } else {
    host = any_host("Azure DevOps", std::make_shared<AzureFixture>(), AzureFixture::key(7));
  }
  host.fake->clear_log();
  return host;
}

std::vector<AnyHost> six_hosts() {
  std::vector<AnyHost> hosts;
  for (const char* name : kHostNames) hosts.push_back(connect_host(name));
  return hosts;
}

fs::path drafts_folder() { return *app_data_dir() / "pr-review"; }

Json line_at(const std::string& path) {
  return {{"path", path}, {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
}

TEST(EveryHost, ACommentOnAPathThatNamesNoFileIsRefusedAndNeitherKeptNorSent) {
  fs::remove_all(drafts_folder());
  enum class Road { kLine, kFile, kReviewDraft, kKeptDraft, kResend, kSignedOut };
  const std::pair<Road, const char*> roads[] = {{Road::kLine, "line comment"},
                                                {Road::kFile, "file comment"},
                                                {Road::kReviewDraft, "review draft"},
                                                {Road::kKeptDraft, "saved draft"},
                                                {Road::kResend, "resend of a kept comment"},
                                                {Road::kSignedOut, "comment while the sign-in fails"}};
  for (const auto& host : six_hosts()) {
    const PrTarget target = host.target();
    const std::string credential_name = credential_key(target.account.id);
    const auto credential = read_stored_credential(target.config_dir, target.account.id);
    ASSERT_TRUE(credential && *credential) << host.name;
    // Paths that name no file of the repository: none, or one outside it.
    for (const std::string path : {"", ".", "./", "./.", "../elsewhere.c", "/etc/passwd"}) {
      for (const auto& [road, what] : roads) {
        const std::string id = "client-anchor";
        Json anchor = road == Road::kFile ? Json{{"path", path}, {"file", true}} : line_at(path);
        Json comment = {{"key", host.key},     {"clientId", id},   {"anchor", anchor},
                        {"body", "a comment"}, {"mode", "single"}, {"headSha", "abc1234"}};
        CommandResult result;
        if (road == Road::kLine || road == Road::kFile) {
          result = host.call("pr_comment_add", comment);
        } else if (road == Road::kSignedOut) {
          // The stored sign-in is gone: a comment that can be sent later is kept as unsent, this one is not.
          ASSERT_TRUE(secret_store_put(target.config_dir, credential_name, std::nullopt));
          result = host.call("pr_comment_add", comment);
          ASSERT_TRUE(secret_store_put(target.config_dir, credential_name, **credential));
        } else if (road == Road::kReviewDraft) {
          comment["mode"] = "review";
          result = host.call("pr_comment_add", comment);
        } else if (road == Road::kKeptDraft) {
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
          ASSERT_TRUE(write_outbox_entries(drafts_folder(), target.account.id, target.key.canonical(), {kept}));
          result = host.call("pr_outbox_retry", {{"key", host.key}, {"clientId", id}});
        }
        const std::string where = host.name + ", " + what + " at \"" + path + "\"";
        ASSERT_FALSE(result) << where;
        if (path.find_first_not_of("./") == std::string::npos) {
          EXPECT_EQ(result.error(), "bad:empty path") << where;
        } else {
          EXPECT_TRUE(result.error().starts_with("bad:")) << where << ": " << result.error();
        }
        EXPECT_TRUE(host.fake->requests().empty()) << where << ": " << host.fake->requests().front().target;
        auto stored = load_outbox_entries(drafts_folder(), target.account.id, target.key.canonical());
        ASSERT_TRUE(stored) << where;
        if (road == Road::kResend) {
          ASSERT_EQ(stored->size(), 1u) << where;
          EXPECT_EQ(stored->front().attempts, 0u) << where << ": the kept comment is left as it was";
          EXPECT_EQ(stored->front().error, "network:timeout") << where;
        } else {
          EXPECT_TRUE(stored->empty()) << where;
        }
        ASSERT_TRUE(write_outbox_entries(drafts_folder(), target.account.id, target.key.canonical(), {}));
      }
    }
  }
  fs::remove_all(drafts_folder());
}

// How many elements the log says the hosts refused, over all of its lines.
size_t refused_in_log(const std::string& log) {
  static const std::regex said(R"(q7 forge: \S+ refused (\d+) )");
  size_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), said); it != std::sregex_iterator(); ++it) {
    total += std::stoul((*it)[1].str());
  }
  return total;
}

// A list a host answers, with `null` appended to it: the reader leaves the element out and counts it, where the
// pull-request view notes what the host refused ("files" and "threads" answer "refused"; checks count it hidden;
// a list page says it in its notes; the detail and the people search say it in the log), and shows no blank
// record for it.
TEST(EveryHost, ANullInAListIsLeftOutAndCounted) {
  const std::string lab = "/api/v4/projects/acme%2Fwidgets";
  const std::string mr = lab + "/merge_requests/7";
  const std::string tea = "/api/v1/repos/acme/widgets";
  const std::string bb = "/2.0/repositories/acme/web";
  const std::string dc = std::string(DcFixture::kApiPath) + "/projects/PROJ/repos/app/pull-requests/7";
  const std::string ado = kAzureRepoPath + "/pullRequests/7";
  const std::string head = "abcdef1234567890abcdef1234567890abcdef12";
  auto nulled = [](Json list) {
    list.push_back(nullptr);
    return list;
  };
  auto with_null = [&](Json list) { return nulled(std::move(list)).dump(); };
  auto values = [&](Json list) { return Json{{"values", Json::parse(with_null(std::move(list)))}}.dump(); };
  auto dc_page = [&](Json list) {
    return Json{{"values", Json::parse(with_null(std::move(list)))}, {"isLastPage", true}}.dump();
  };
  auto azure_value = [&](Json list) { return Json{{"value", Json::parse(with_null(std::move(list)))}}.dump(); };
  const Json commit_github = {{"sha", head}, {"commit", {{"message", "Fix"}}}};
  const Json note = {{"id", 1}, {"body", "a note"}, {"author", {{"username", "ann"}}}};
  const Json azure_thread = {{"id", 3}, {"comments", {{{"id", 1}, {"content", "a comment"}}, nullptr}}};
  const Json bb_pull = {{"source", {{"commit", {{"hash", head.substr(0, 12)}}}}}};

  // The pull requests the hosts' lists show; where a list's summary reads the reviewers, the only one is refused.
  const Json reviewers_refused = {{"reviewers", {nullptr}}};
  const Json lab_pull = {{"iid", 1}, {"references", {{"full", "acme/widgets!1"}}}};
  const Json tea_pull = {{"number", 1}, {"state", "open"}, {"base", {{"repo", {{"full_name", "acme/widgets"}}}}}};
  const Json bb_listed = {{"id", 1}, {"destination", {{"repository", {{"full_name", "acme/web"}}}}}};
  const Json dc_repository = {{"repository", {{"slug", "app"}, {"project", {{"key", "PROJ"}}}}}};
  const Json ado_repository = {{"name", "repo"}, {"project", {{"name", "proj"}}}};
  auto merged = [](Json pull, const Json& more) {
    pull.update(more);
    return pull;
  };

  struct Case {
    const char* host;
    const char* command;  // "pr_files" and "pr_threads" are asked with notes
    std::vector<std::pair<std::string, std::string>> routes;
    size_t refused;        // elements left out
    Json shown = nullptr;  // "pr_get": members of the detail, as the host's answer without its nulls gives them
  };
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
        {"assignees", {{{"login", "ann"}}}}}},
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
        {"labels", {{{"name", "bug"}}}}}},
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
        {"reviewDecision", "approved"}}},
      {"Bitbucket Data Center",
       "pr_get",
       {{dc, Json{{"id", 7},
                  {"toRef", dc_repository},
                  {"reviewers", nulled({{{"user", {{"slug", "kim"}}}, {"status", "NEEDS_WORK"}}})}}
                 .dump()}},
       1,
       {{"reviewers", {{{"user", {{"login", "kim"}}}, {"state", "changesRequested"}}}},
        {"reviewDecision", "changesRequested"}}},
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
        {"labels", {{{"name", "bug"}}}}}},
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
    AnyHost host = connect_host(c.host);
    for (const auto& [path, body] : c.routes) host.fake->route("GET", path, FakeAnswer{.body = body});
    const std::string command = c.command;
    const bool notes = command == "pr_files" || command == "pr_threads";
    const bool logged = command == "pr_get" || command == "pr_people_search";
    Json args = {{"key", host.key}};
    if (notes) args["notes"] = true;
    if (command == "pr_people_search") args.update({{"role", "reviewers"}, {"query", ""}});
    const PrTarget target = host.target();
    if (command == "pr_list") {
      args = {{"host", target.account.host}, {"project", target.key.project}, {"listState", "open"}};
    }
    const std::string where = host.name + " " + command;
    if (logged) testing::internal::CaptureStderr();
    Json answer = host.answer(command, args);
    if (logged) {
      EXPECT_EQ(refused_in_log(testing::internal::GetCapturedStderr()), c.refused) << where;
    }
    ASSERT_FALSE(answer.is_string()) << where << ": " << answer;
    if (notes) {
      const Json& list = answer[command == "pr_files" ? "files" : "threads"];
      EXPECT_EQ(answer["refused"], c.refused) << where;
      ASSERT_FALSE(list.empty()) << where;
      for (const Json& row : list) {
        if (command == "pr_files") {
          EXPECT_EQ(row["path"], "src/a.c") << where;
          continue;
        }
        ASSERT_EQ(row["comments"].size(), 1u) << where << ": " << list;
        EXPECT_FALSE(row["comments"][0]["body"].get<std::string>().empty()) << where;
      }
    } else if (command == "pr_checks") {
      EXPECT_EQ(answer["checks"].size(), 1u) << where << ": " << answer;
      EXPECT_EQ(answer["hidden"], c.refused) << where;
    } else if (command == "pr_get") {
      for (const auto& [member, value] : c.shown.items()) EXPECT_EQ(answer[member], value) << where << " " << member;
    } else if (command == "pr_people_search") {
      EXPECT_EQ(answer, Json::parse(R"([{"login":"bob"}])")) << where;
    } else if (command == "pr_list") {
      ASSERT_EQ(answer["items"].size(), 1u) << where << ": " << answer;
      EXPECT_EQ(answer["items"][0]["reviewDecision"], nullptr) << where;
      const std::string note = "1 result not shown: " + target.account.host + " refused it";
      EXPECT_EQ(answer["notes"], Json::array({note})) << where;
    } else if (command == "pr_labels_options") {
      ASSERT_EQ(answer["labels"].size(), 1u) << where << ": " << answer;
      EXPECT_EQ(answer["labels"][0]["name"], "bug") << where;
    } else {
      ASSERT_EQ(answer.size(), 1u) << where << ": " << answer;
      EXPECT_EQ(answer[0]["sha"], head) << where;
    }
  }
}

}  // namespace
}  // namespace q7::forge
