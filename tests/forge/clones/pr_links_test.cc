// Pull-request web addresses, ref kinds, and the project link commands on real repositories: remotes of the
// root and of sub-repositories become links, unreadable remotes are reported only when nothing was found.
#include "forge/clones/pr_links.h"

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/records_internal.h"
#include "git/fixture.h"
#include "project/app_state.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using git::test::sh;

// Covers the way from a git remote or a pull-request key to a web link. Addresses are first built
// from plain values in a table; the later tests run the link commands on a real project folder,
// with accounts stored through the file backend. Those tests put remotes in place by shell,
// resolve them into links, and compare the JSON answers or the error text. Accounts have to be
// saved before a command is called, since the links take their kind and account id from them.
TEST(PrWebAddress, KindsHostsAndRefusals) {
  struct Case {
    ForgeKind kind;
    std::string host;
    std::string project;
    std::string base;
    std::string want;  // the address, or the error text
  };
  // On Azure DevOps the project has three parts. With no base, "myorg/proj/repo" becomes
  // /myorg/proj/_git/repo; with base "/tfs/Coll" the base takes the place of the first part,
  // "coll". Two parts are refused. A host must already be in its normal form: upper case and the
  // default port 443 are refused, while 8443 is kept. The base "@evil.example" is refused because,
  // joined to the host, it would turn bb.example into a user name on another host.
  const Case cases[] = {
      {ForgeKind::kGithub, "github.com", "acme/app", "", "https://github.com/acme/app/pull/7"},
      {ForgeKind::kGitlab, "gitlab.com", "g/s/app", "", "https://gitlab.com/g/s/app/-/merge_requests/7"},
      {ForgeKind::kGitea, "codeberg.org", "a/b", "", "https://codeberg.org/a/b/pulls/7"},
      {ForgeKind::kBitbucket, "bitbucket.org", "w/r", "", "https://bitbucket.org/w/r/pull-requests/7"},
      {ForgeKind::kAzure, "dev.azure.com", "myorg/proj/repo", "",
       "https://dev.azure.com/myorg/proj/_git/repo/pullrequest/7"},
      {ForgeKind::kAzure, "tfs.example", "coll/proj/repo", "/tfs/Coll",
       "https://tfs.example/tfs/Coll/proj/_git/repo/pullrequest/7"},
      {ForgeKind::kAzure, "dev.azure.com", "myorg/proj", "", "bad:invalid Azure DevOps project"},
      {ForgeKind::kBitbucketDc, "bb.example", "PROJ/repo", "/bb",
       "https://bb.example/bb/projects/PROJ/repos/repo/pull-requests/7/overview"},
      {ForgeKind::kBitbucketDc, "bb.example", "PROJ", "", "bad:invalid Bitbucket project"},
      {ForgeKind::kGithub, "GitHub.com", "acme/app", "", "bad:refused to open a non-https or foreign URL"},
      {ForgeKind::kGithub, "ghe.example:443", "acme/app", "", "bad:refused to open a non-https or foreign URL"},
      {ForgeKind::kGithub, "ghe.example:8443", "acme/app", "", "https://ghe.example:8443/acme/app/pull/7"},
      {ForgeKind::kGithub, "evil.example/x?", "a/b", "", "bad:refused to open a non-https or foreign URL"},
      {ForgeKind::kBitbucketDc, "bb.example", "P/r", "@evil.example", "bad:refused to open a non-https or foreign URL"},
  };
  for (const Case& c : cases) {
    auto got = pr_web_address(c.kind, c.host, c.project, 7, c.base);
    // Address and error are both reduced to text, so one comparison serves the accepted and the
    // refused rows.
    EXPECT_EQ(got ? *got : forge_error_display(got.error()), c.want) << c.host << " " << c.project;
  }
  PrCapabilities caps;
  // No ref name gives no kind. Names must match exactly: "pull-merge" is known, but "Pull" with a
  // capital is not.
  EXPECT_EQ(parse_pr_ref_kind(caps), std::nullopt);
  caps.localHeadRef = "pull-merge";
  EXPECT_EQ(parse_pr_ref_kind(caps), PrRefKind::kPullMerge);
  caps.localHeadRef = "Pull";
  EXPECT_EQ(parse_pr_ref_kind(caps), std::nullopt);
}

class LinkCommands : public ::testing::Test {
 protected:
  // The backend variable is set before any test saves an account. The root is registered as an
  // open project here, because the resolve command refuses folders that are not open.
  LinkCommands() : root_(fs::canonical(dir_.path())) {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    git::test::hermetic_git();
    apps_.register_project_window(root_, "main");
    table_ = pr_link_commands(state_, apps_, std::make_shared<SshConfigCache>(""));
  }
  // Runs a command body directly with an empty context. An unknown name comes back as an error
  // text, so a typing mistake shows up in the comparison.
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : table_) {
      if (command.name == name) return command.body(CallContext{}, args);
    }
    return std::unexpected("no command " + name);
  }
  // Folds success and failure into one JSON value; a failure becomes a plain string. Tests that
  // expect a list therefore assert is_array first, with the dump as message.
  Json answer(const std::string& name, const Json& args) {
    auto result = call(name, args);
    if (!result) return Json(result.error());
    return parse_json(answer_to_text(*result)).value();
  }
  // A failed assertion leaves this helper but not the calling test, which would go on without the
  // account.
  void add_account(const std::string& id, ForgeKind kind, const std::string& host) {
    ForgeAccount account = new_forge_account(id, kind, host);
    account.login = "octo";
    ASSERT_TRUE(save_forge_account(*app_config_dir(), account, "tok"));
  }

  test::TempDir dir_;
  // Must follow dir_, from whose path it is computed.
  fs::path root_;
  AppState apps_;
  ForgeState state_;
  CommandTable table_;
};

TEST_F(LinkCommands, ResolveListsRootAndSubRepositoryRemotes) {
  add_account("gh-00000001", ForgeKind::kGithub, "ghe.example:8443");
  // The remotes are added as origin, fork, upstream, and the links come back as upstream, origin,
  // fork. The section header without a closing bracket makes the configuration of "broken"
  // unreadable.
  sh(root_,
     "git init -q . && git remote add origin https://ghe.example:8443/me/app.git"
     " && git remote add fork git@github.com:fork/app.git && git remote add upstream https://ghe.example:8443/Acme/App"
     " && mkdir lib && cd lib && git init -q . && git remote add origin https://self.example:443/team/lib.git"
     " && mkdir ../broken && cd ../broken && git init -q . && echo '[broken' >> .git/config");
  Json links = answer("pr_repos_resolve", {{"root", root_.string()}});
  ASSERT_TRUE(links.is_array()) << links.dump();
  // Three links from the root and one from lib. The unreadable sub-repository adds neither a link
  // nor an error, since others were found.
  ASSERT_EQ(links.size(), 4u);
  // The project keeps the spelling of the remote address, and the host keeps its unusual port,
  // which is how it matches the account. Both sides are parsed, so key order and spacing do not
  // matter.
  EXPECT_EQ(links[0], Json::parse(R"({"root":")" + root_.string() + R"(","repo":"","remote":"upstream",
      "host":"ghe.example:8443","kind":"github","accountId":"gh-00000001","project":"Acme/App","org":null})"));
  EXPECT_EQ(links[1]["remote"], "origin");
  EXPECT_EQ(links[2]["remote"], "fork");
  // github.com is recognised without an account, so the kind is set while the account id stays
  // null.
  EXPECT_EQ(links[2]["kind"], "github");
  EXPECT_EQ(links[2]["accountId"], nullptr);
  EXPECT_EQ(links[3]["repo"], "lib");
  // The default port 443 is dropped from the host. No account names this host, so its kind stays
  // null.
  EXPECT_EQ(links[3]["host"], "self.example");
  EXPECT_EQ(links[3]["kind"], nullptr);

  // The project is compared without regard to case: "acme/app" finds the remote that spells it
  // "Acme/App", and passes over origin, which is me/app.
  auto found = find_pr_repo_in_project(apps_, root_.string(), "", "ghe.example:8443", "acme/app",
                                       load_forge_accounts(*app_config_dir()), nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->remote, "upstream");
  EXPECT_EQ(found->folder, root_);
  // When nothing matches, the result is empty and carries no error; a project folder that is not
  // open ends the same way.
  EXPECT_FALSE(find_pr_repo_in_project(apps_, root_.string(), "", "GHE.example:8443", "acme/app", {}, nullptr));
  EXPECT_FALSE(find_pr_repo_in_project(apps_, "/nowhere", "", "ghe.example:8443", "acme/app", {}, nullptr));
}

TEST_F(LinkCommands, ResolveFailuresAndEmptyProjects) {
  EXPECT_EQ(answer("pr_repos_resolve", {{"root", "/nowhere"}}), "bad:project not open: /nowhere");
  // A broken configuration in two sub-repositories and nothing else: the first failure, with its path.
  sh(root_,
     "mkdir a b && (cd a && git init -q . && echo '[broken' >> .git/config)"
     " && (cd b && git init -q . && echo '[broken' >> .git/config)");
  Json failed = answer("pr_repos_resolve", {{"root", root_.string()}});
  ASSERT_TRUE(failed.is_string()) << failed.dump();
  // Only the start is compared, "bad:" and the sub-repository's path; what follows is left open.
  EXPECT_EQ(failed.get<std::string>().rfind("bad:a: ", 0), 0u) << failed.dump();
}

// The Bitbucket Cloud inbox searches the recent projects of the account: a linked repository is one.
TEST_F(LinkCommands, BitbucketCloudLinksJoinTheAccountsRecentProjects) {
  add_account("bb-00000001", ForgeKind::kBitbucket, "bitbucket.org");
  // Gives the list an older entry, so that the order of the two new ones can be seen against it.
  remember_recent_project(*state_.bitbucket, "bb-00000001", "acme/older");
  sh(root_,
     "git init -q . && git remote add origin https://bitbucket.org/acme/web.git"
     " && git remote add mirror https://ghe.example/acme/web.git"
     " && mkdir lib && cd lib && git init -q . && git remote add origin git@bitbucket.org:tools/cli.git");
  Json links = answer("pr_repos_resolve", {{"root", root_.string()}});
  ASSERT_TRUE(links.is_array()) << links.dump();
  ASSERT_EQ(links.size(), 3u) << links.dump();
  // Newest first: the list starts as acme/older, the root's acme/web goes in front of it, then
  // lib's tools/cli in front of both. The mirror is the third link, but it belongs to no account
  // and is left out.
  EXPECT_EQ(recent_projects(*state_.bitbucket, "bb-00000001"),
            (std::vector<std::string>{"tools/cli", "acme/web", "acme/older"}));
  EXPECT_TRUE(recent_projects(*state_.bitbucket, "").empty()) << "a link without an account is not remembered";
}

TEST_F(LinkCommands, AProjectWithoutRepositoriesHasNoLinks) {
  // The folder is open but holds no repository. Nothing failed to be read, so the answer is an
  // empty list and not an error.
  EXPECT_EQ(answer("pr_repos_resolve", {{"root", root_.string()}}), Json::array());
}

TEST_F(LinkCommands, WebAndCheckLinksNeedTheKeysAccount) {
  add_account("gh-00000002", ForgeKind::kGithub, "ghe.example:8443");
  // A key is the host with its port, the project, then # and the number. The account is looked up
  // by the host part.
  const std::string key = "ghe.example:8443/acme/app#7";
  EXPECT_EQ(answer("pr_web_url", {{"key", key}}), "https://ghe.example:8443/acme/app/pull/7");
  EXPECT_EQ(answer("pr_web_url", {{"key", "other.example/acme/app#7"}}), "bad:no account for other.example");
  EXPECT_EQ(answer("pr_web_url", {{"key", "nope"}}), "bad:invalid pull request key \"nope\"");
  // The host of a check link is compared without regard to case, and the answer carries it in
  // lower case.
  EXPECT_EQ(answer("pr_check_url", {{"key", key}, {"url", "https://GHE.example:8443/acme/app/pull/7/checks"}}),
            "https://ghe.example:8443/acme/app/pull/7/checks");
  // Another host, another scheme, plain http on the right host, and no link at all: the four get
  // the same refusal.
  for (std::string link : {"https://ci.example/run/1", "javascript:alert(1)", "http://ghe.example:8443/x", ""}) {
    EXPECT_EQ(answer("pr_check_url", {{"key", key}, {"url", link}}), "bad:refused to open a link outside the code host")
        << link;
  }
}

}  // namespace
}  // namespace q7::forge
