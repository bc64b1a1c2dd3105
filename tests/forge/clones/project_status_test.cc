// Project code-host status: the display of remote addresses, the sentences of host failures, the choice of a
// branch's pull request; and `pr_projects_status` over real repositories linked to the fake code host's GitHub
// road: one query per linked project with every branch name, answers kept 45 s, roots that are not open.
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/clones/pr_overview.h"
#include "forge/clones/project_status_internal.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"
#include "git/fixture.h"
#include "project/app_state.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeForge;

TEST(ProjectStatusText, RemoteAddressesAndFailures) {
  const std::pair<std::string, std::string> urls[] = {
      {"https://user:secret@github.com/acme/widgets.git", "https://github.com/acme/widgets.git"},
      {"ssh://git@a@host:22/x/y", "ssh://host:22/x/y"},
      {"https://host", "https://host/"},
      {"git@github.com:acme/widgets.git", "git@github.com:acme/widgets.git"},
      {"/srv/repo.git", "/srv/repo.git"},
  };
  for (const auto& [address, shown] : urls) EXPECT_EQ(remote_display_url(address), shown) << address;
  const std::pair<std::string, std::string> errors[] = {
      {"auth:Bad credentials", "Sign-in rejected: Bad credentials. Reconnect in Settings \u203a Code hosting."},
      {"scope:needs repo", "Missing permission: needs repo"},
      {"network:reset", "Network: reset"},
      {"rate:1700000000:slow down", "Rate limit reached; it resumes shortly."},
      {"notfound:gone", "Not found: gone. The account may not have access to this repository."},
      {"bad:GitHub projects are owner/name", "GitHub projects are owner/name"},
      {"no colon", "no colon"},
  };
  for (const auto& [text, sentence] : errors) EXPECT_EQ(describe_forge_error(text), sentence) << text;
  EXPECT_EQ(link_status_cache_key("acc", "acme/widgets", {"b", "a"}), std::string("acc|acme/widgets|a\0b", 20));
}

BranchPr branch_pr(uint64_t number, std::string state, std::string updated, std::optional<std::string> owner) {
  PrSummary pr;
  pr.key = "h/me/repo#" + std::to_string(number);
  pr.state = std::move(state);
  pr.updatedAt = std::move(updated);
  return {pr, std::move(owner)};
}

TEST(ProjectStatusText, BranchPullRequestOfAFork) {
  RepoStatus row{.upstream = "origin/feature", .head = "feature"};
  row.remotes = {{.name = "origin", .project = "me/repo"}};
  LinkStatus status{.openCount = 4, .defaultBranch = "main"};
  status.heads["feature"] = {branch_pr(1, "closed", "2024-01-01", "Me"), branch_pr(2, "open", "2024-06-01", "other")};
  apply_link_status(row, status);
  ASSERT_TRUE(row.branchPr);
  EXPECT_EQ(row.branchPr->key, "h/me/repo#1") << "the head owner decides before the state";
  EXPECT_EQ(row.branchOthers, 1u);
  EXPECT_EQ(row.openCount, 4u);

  status.heads["feature"] = {branch_pr(1, "closed", "2024-09-01", "other"), branch_pr(2, "open", "2024-06-01", "x"),
                             branch_pr(3, "open", "2024-07-01", "x")};
  apply_link_status(row, status);
  EXPECT_EQ(row.branchPr->key, "h/me/repo#3") << "neither matches: open first, then the newer";

  RepoStatus on_default{.head = "main"};
  apply_link_status(on_default, status);
  EXPECT_FALSE(on_default.branchPr);
  EXPECT_EQ(on_default.defaultBranch, "main");
  apply_link_status(on_default, std::unexpected(std::string("rate:1:x")));
  EXPECT_EQ(on_default.error, "Rate limit reached; it resumes shortly.");
}

// dir/a on branch feature and dir/b on main, both with origin the fake host's acme/widgets; b has two more
// remotes that name no code host.
class ProjectsStatusCommand : public ::testing::Test {
 protected:
  ProjectsStatusCommand() : dir_(fs::canonical(tmp_.path())) {
    account_ = test::connect_fake_github(fake_, state_);
    git::test::hermetic_git();
    std::string origin = fake_.http_url() + "/acme/widgets.git";
    git::test::sh(dir_,
                  "git init -q a && cd a && git commit -q --allow-empty -m x && git checkout -qb feature"
                  " && git remote add origin " +
                      origin +
                      " && cd .. && git init -q b && cd b && git commit -q --allow-empty -m x"
                      " && git remote add origin " +
                      origin +
                      " && git remote add up https://user:pw@example.com/x/y.git && git remote add local /srv/none");
    Json pr = test::github_pull_node(7, "abc1234");
    pr["headRefName"] = "feature";
    pr["headRepositoryOwner"] = {{"login", "acme"}};
    Json data = {{"repository",
                  {{"defaultBranchRef", {{"name", "main"}}},
                   {"open", {{"totalCount", 3}}},
                   {"b0", {{"nodes", {pr}}}},
                   {"b1", {{"nodes", Json::array()}}}}}};
    fake_.graphql("repository", FakeAnswer{.body = Json{{"data", data}}.dump()});
    apps_.register_project_window(dir_, "main");
    table_ = pr_overview_commands(state_, apps_, std::make_shared<SshConfigCache>(""));
    fake_.clear_log();
  }
  Json status(const Json& roots, bool force = false) {
    return test::command_json(table_, "pr_projects_status", {{"roots", roots}, {"force", force}});
  }
  std::vector<Json> queries() const {
    std::vector<Json> out;
    for (const auto& request : fake_.requests()) {
      if (request.path == "/api/graphql") out.push_back(Json::parse(request.body));
    }
    return out;
  }

  test::TempDir tmp_;
  fs::path dir_;
  FakeForge fake_;
  ForgeState state_;
  AppState apps_;
  CommandTable table_;
  std::string account_;
};

TEST_F(ProjectsStatusCommand, OneQueryPerLinkedProjectKeptFortyFiveSeconds) {
  TEST_ClockRestore clock;  // the clock moves forward below
  Json answer = status({dir_.string(), "/not/open"});
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(answer.size(), 2u);
  const Json& project = answer[0];
  EXPECT_EQ(project["error"], nullptr);
  ASSERT_EQ(project["repos"].size(), 2u) << project.dump();
  const Json& a = project["repos"][0];
  EXPECT_EQ(a["repo"], "a");
  EXPECT_EQ(a["branch"], "feature");
  EXPECT_EQ(a["upstream"], nullptr);
  EXPECT_EQ(a["head"], "feature");
  EXPECT_EQ(a["link"]["accountId"], account_);
  EXPECT_EQ(a["branchPr"]["number"], 7);
  EXPECT_EQ(a["branchOthers"], 0);
  EXPECT_EQ(a["openCount"], 3);
  EXPECT_EQ(a["defaultBranch"], "main");
  EXPECT_EQ(a["error"], nullptr);
  const Json& b = project["repos"][1];
  EXPECT_EQ(b["branchPr"], nullptr) << "on the default branch";
  EXPECT_EQ(b["openCount"], 3);
  ASSERT_EQ(b["remotes"].size(), 3u);
  EXPECT_EQ(b["remotes"][0]["name"], "local");
  EXPECT_EQ(b["remotes"][0]["problem"], "Not a code-host URL (local path or unsupported form)");
  EXPECT_EQ(b["remotes"][1]["accountId"], account_);
  EXPECT_EQ(b["remotes"][1]["problem"], nullptr);
  EXPECT_EQ(b["remotes"][2]["url"], "https://example.com/x/y.git") << "no user part shown";
  EXPECT_EQ(b["remotes"][2]["problem"], "No account connected for example.com");
  EXPECT_EQ(answer[1]["error"], "Project not open in this window: project not open: /not/open");
  EXPECT_EQ(answer[1]["repos"], Json::array());
  EXPECT_TRUE(answer[1]["checkedAt"].is_number());

  auto sent = queries();
  ASSERT_EQ(sent.size(), 1u) << "both clones share one query";
  EXPECT_EQ(sent[0]["variables"], Json({{"owner", "acme"}, {"name", "widgets"}, {"h0", "feature"}, {"h1", "main"}}));

  fake_.clear_log();
  EXPECT_EQ(status({dir_.string()})[0]["repos"], project["repos"]);
  EXPECT_TRUE(queries().empty()) << "answered from the cache";
  status({dir_.string()}, true);
  EXPECT_EQ(queries().size(), 1u) << "force asks again";
  TEST_advance_clock(std::chrono::seconds(45));
  status({dir_.string()});
  EXPECT_EQ(queries().size(), 2u) << "45 s later the answer is stale";

  Json many = Json::array();
  for (int i = 0; i < 33; ++i) many.push_back(dir_.string());
  EXPECT_EQ(status(many).size(), 32u);
  // Reading 32 clones can outlast the 45 s on a busy machine, so the cache may have gone stale meanwhile: what
  // counts is that the 32 copies of one project cost one query at most.
  EXPECT_LE(queries().size(), 3u);
}

TEST_F(ProjectsStatusCommand, OpenRootsWithoutRepositories) {
  EXPECT_EQ(status(Json::array()), Json::array());
  fs::path empty = dir_ / "empty";
  fs::path gone = dir_ / "gone";
  fs::create_directories(empty);
  fs::create_directories(gone);
  apps_.register_project_window(empty, "main");
  apps_.register_project_window(gone, "main");
  fs::remove(gone);
  Json answer = status({empty.string(), gone.string()});
  ASSERT_EQ(answer.size(), 2u) << answer.dump();
  EXPECT_EQ(answer[0]["error"], "No git repository found in this project");
  EXPECT_EQ(answer[0]["repos"], Json::array());
  EXPECT_TRUE(answer[0]["checkedAt"].is_number());
  EXPECT_EQ(answer[1]["error"], "project folder not found: " + gone.string() + " (moved, renamed or deleted?)");
  EXPECT_EQ(answer[1]["repos"], Json::array());
  EXPECT_TRUE(queries().empty());
}

TEST_F(ProjectsStatusCommand, HostFailureInEveryLinkedRow) {
  fake_.graphql("repository", FakeAnswer{.body = R"({"data":{"repository":null}})"});
  Json answer = status({dir_.string()}, true);
  for (const Json& row : answer[0]["repos"]) {
    EXPECT_EQ(row["error"],
              "Not found: repository not found or not visible to this account. The account may not have access to "
              "this repository.");
    EXPECT_EQ(row["openCount"], nullptr);
  }
}

}  // namespace
}  // namespace q7::forge

namespace q7::forge {
namespace {

// A list host answers through its lists; Gitea and Forgejo also name the default branch, and a failed read of
// it costs nothing else.
TEST(LinkStatusOnGitea, DefaultBranchFromTheRepository) {
  HostFixture f(ForgeKind::kGitea);
  f.fake.route("GET", "/api/v1/repos/acme/widgets/pulls", FakeAnswer{.body = "[]"});
  auto account = load_forge_accounts(*app_config_dir()).back();
  for (auto [answer, expected] :
       {std::pair{FakeAnswer{.body = R"({"default_branch":"trunk"})"}, std::optional<std::string>("trunk")},
        std::pair{FakeAnswer{.body = R"({"default_branch":""})"}, std::optional<std::string>()},
        std::pair{FakeAnswer{.status = 500}, std::optional<std::string>()}}) {
    f.fake.route("GET", "/api/v1/repos/acme/widgets", answer);
    LinkStatusCache cache;
    LinkAnswer status = resolve_link_status(*app_config_dir(), f.state, cache, account, "acme/widgets", {}, false);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->defaultBranch, expected) << answer.body;
    EXPECT_EQ(status->openCount, 0u);
  }
}

}  // namespace
}  // namespace q7::forge
