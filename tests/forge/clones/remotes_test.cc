// Remote addresses and the repository links made from them: the address forms, the public hosts, SSH aliases
// (through a stand-in `ssh` on the search path), Bitbucket Data Center and Azure DevOps forms, account choice.
#include "forge/clones/remotes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace q7::forge {
namespace {

TEST(RemoteAddresses, ParseTable) {
  struct Case {
    std::string text;
    std::optional<RemoteAddress> want;
  };
  const Case cases[] = {
      {"https://github.com/acme/widgets.git", RemoteAddress{"github.com", "acme/widgets", std::nullopt, false}},
      {"  git@GitHub.com:acme/widgets.git ", RemoteAddress{"github.com", "acme/widgets", std::nullopt, true}},
      {"ssh+git://u@h.example:+22/a/b/", RemoteAddress{"h.example", "a/b", 22, true}},
      {"http://127.0.0.1:8080/acme/widgets.git", RemoteAddress{"127.0.0.1", "acme/widgets", 8080, false}},
      {"HTTP://x:y@host/a/b", RemoteAddress{"host", "a/b", std::nullopt, false}},
      {"ssh://me@Git.Example:2222/team/app.git/", RemoteAddress{"git.example", "team/app", 2222, true}},
      {"https://host/a/b\xC2\xA0", std::nullopt},       // a no-break space
      {"https://host/a/b\xE2\x80\x83x", std::nullopt},  // an em space
      {"https://host/caf\xC3\xA9/b", RemoteAddress{"host", "caf\xC3\xA9/b", std::nullopt, false}},
      {"C:\\Users\\me\\repo", std::nullopt},
      {"https://host:/a/b", std::nullopt},       // empty port
      {"https://host:+/a/b", std::nullopt},      // lone sign
      {"https://host:65536/a/b", std::nullopt},  // beyond 16 bits
      {"ftp://host/a/b", std::nullopt},
      {"https://host/a", std::nullopt},  // no "/" left in the path
      {"https://host/a//b", std::nullopt},
      {"https://host/a/../b", std::nullopt},
      {"https://host/a\\b/c", std::nullopt},
      {"https://ho st/a/b", std::nullopt},
      {"c:/a/b", std::nullopt},  // a one-letter host is a drive, not a server
      {"./x:a/b", std::nullopt},
      {"https://ho$t/a/b", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_remote_address(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(RemoteAddresses, KnownHostsAndEffectiveHost) {
  EXPECT_EQ(known_host_kind("GitHub.COM"), ForgeKind::kGithub);
  EXPECT_EQ(known_host_kind("acme.ghe.com"), ForgeKind::kGithub);
  EXPECT_EQ(known_host_kind("ghe.com"), std::nullopt);
  EXPECT_EQ(known_host_kind("codeberg.org"), ForgeKind::kGitea);
  EXPECT_EQ(known_host_kind(""), std::nullopt);

  int asked = 0;
  SshResolver resolve = [&](const std::string&) -> std::optional<std::string> {
    ++asked;
    return "user git\nHostName GitHub.Example \nport 22\n";
  };
  auto at = [&](std::string_view text) { return effective_remote_host(*parse_remote_address(text), resolve); };
  EXPECT_EQ(at("work:acme/widgets"), "github.example");
  EXPECT_EQ(at("git@github.com:acme/widgets"), "github.com");
  EXPECT_EQ(at("git@ssh.dev.azure.com:v3/o/p/r"), "ssh.dev.azure.com");
  EXPECT_EQ(at("localhost:a/b"), "localhost");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(at("https://h.example:8443/a/b"), "h.example:8443");
  EXPECT_EQ(at("http://h.example:80/a/b"), "h.example");
  SshResolver odd = [](const std::string&) -> std::optional<std::string> { return "hostname bad/host\n"; };
  EXPECT_EQ(effective_remote_host(*parse_remote_address("alias:a/b"), odd), "alias");
}

// A stand-in ssh that prints a hostname line and counts its runs, so the cache and the argument form show.
class SshCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("q7-ssh-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ssh") << "#!/bin/sh\necho run >> \"" << (dir_ / "runs").string()
                                << "\"\n[ \"$1\" = -G ] && [ \"$2\" = -- ] || exit 3\n"
                                << "[ \"$3\" = broken ] && exit 255\necho \"hostname github.example\"\n";
    std::filesystem::permissions(dir_ / "ssh", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  int runs() const {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::filesystem::path dir_;
};

TEST_F(SshCacheTest, AliasResolvedOnceAndOptionsNeverReachSsh) {
  SshConfigCache cache(dir_.string());
  auto link = repo_link_for_remote("origin", "git@work:acme/widgets.git", {}, "/p", "/p/app", cache.resolver());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->host, "github.example");
  EXPECT_EQ(link->project, "acme/widgets");
  EXPECT_EQ(link->kind, std::nullopt);
  EXPECT_EQ(cache.lookup("work"), "hostname github.example\n");
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(cache.lookup("broken"), std::nullopt);
  EXPECT_EQ(cache.lookup("broken"), std::nullopt);
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(cache.lookup("-oProxyCommand=x"), std::nullopt);
  EXPECT_EQ(cache.lookup("a b"), std::nullopt);
  EXPECT_EQ(runs(), 2);
  SshConfigCache missing((dir_ / "none").string());
  EXPECT_EQ(missing.lookup("work"), std::nullopt);
}

ForgeAccount account(std::string id, ForgeKind kind, std::string host, std::string base = "",
                     std::optional<std::string> org = std::nullopt) {
  ForgeAccount a;
  a.id = std::move(id);
  a.kind = kind;
  a.host = std::move(host);
  a.basePath = std::move(base);
  a.org = std::move(org);
  return a;
}

TEST(RepoLinks, HostFormsTable) {
  const std::vector<ForgeAccount> accounts = {
      account("bd-1", ForgeKind::kBitbucketDc, "bb.example"),
      account("bd-2", ForgeKind::kBitbucketDc, "git.example:7990", "/bitbucket"),
      account("az-1", ForgeKind::kAzure, "tfs.example", "/tfs/coll", "coll"),
      account("gt-1", ForgeKind::kGitea, "forge.example", "", "acme"),
      account("gt-2", ForgeKind::kGitea, "forge.example"),
  };
  struct Case {
    std::string address;
    std::string host;
    std::string project;
    std::optional<std::string> org;
    std::optional<std::string> account;
    std::optional<ForgeKind> kind;
  };
  const Case cases[] = {
      {"git@ssh.dev.azure.com:v3/MyOrg/My%20Project/Repo", "dev.azure.com", "myorg/my%20project/repo", "myorg",
       std::nullopt, ForgeKind::kAzure},
      {"https://dev.azure.com/org/_git/repo", "dev.azure.com", "org/repo/repo", "org", std::nullopt, ForgeKind::kAzure},
      {"https://dev.azure.com/org/proj/_git/repo", "dev.azure.com", "org/proj/repo", "org", std::nullopt,
       ForgeKind::kAzure},
      {"https://acme.visualstudio.com/DefaultCollection/proj/_git/repo", "dev.azure.com", "acme/proj/repo", "acme",
       std::nullopt, ForgeKind::kAzure},
      {"https://acme.visualstudio.com/proj/_git/repo", "dev.azure.com", "acme/proj/repo", "acme", std::nullopt,
       ForgeKind::kAzure},
      {"https://dev.azure.com/" + std::string(51, 'a') + "/p/_git/r", "dev.azure.com",
       std::string(51, 'a') + "/p/_git/r", std::nullopt, std::nullopt, ForgeKind::kAzure},
      {"https://dev.azure.com/-org/p/_git/r", "dev.azure.com", "-org/p/_git/r", std::nullopt, std::nullopt,
       ForgeKind::kAzure},
      {"ssh://git@bb.example:7999/scm/proj/Repo.git", "bb.example", "PROJ/repo", std::nullopt, "bd-1",
       ForgeKind::kBitbucketDc},
      {"https://git.example:7990/bitbucket/scm/proj/Repo.git", "git.example:7990", "PROJ/repo", std::nullopt, "bd-2",
       ForgeKind::kBitbucketDc},
      {"https://git.example:7990/scm/proj/repo.git", "git.example:7990", "scm/proj/repo", std::nullopt, std::nullopt,
       std::nullopt},
      {"https://tfs.example/TFS/Coll/Proj/_git/Repo", "tfs.example", "coll/proj/repo", "coll", "az-1",
       ForgeKind::kAzure},
      {"https://forge.example/other/x", "forge.example", "other/x", std::nullopt, "gt-2", ForgeKind::kGitea},
      {"https://forge.example/ACME/x", "forge.example", "ACME/x", std::nullopt, "gt-1", ForgeKind::kGitea},
      {"https://self.example/team/app", "self.example", "team/app", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto link = repo_link_for_remote("origin", c.address, accounts, "/p", "/p/app", nullptr);
    ASSERT_TRUE(link) << c.address;
    EXPECT_EQ(link->host, c.host) << c.address;
    EXPECT_EQ(link->project, c.project) << c.address;
    EXPECT_EQ(link->org, c.org) << c.address;
    EXPECT_EQ(link->accountId, c.account) << c.address;
    EXPECT_EQ(link->kind, c.kind) << c.address;
    EXPECT_EQ(link->remote, "origin");
    EXPECT_EQ(link->root, "/p");
  }
  EXPECT_FALSE(repo_link_for_remote("origin", "/local/path", accounts, "/p", "/p/app", nullptr));
}

TEST(RepoLinks, CollectPutsUpstreamThenOriginFirst) {
  auto links = collect_remote_repo_refs({{"origin", "git@github.com:me/app.git"},
                                         {"bad", "nowhere"},
                                         {"fork", "https://github.com/fork/app"},
                                         {"upstream", "https://github.com/up/app"}},
                                        {}, "/p", "/p/app", nullptr);
  std::vector<std::string> names;
  for (const auto& link : links) names.push_back(link.remote);
  EXPECT_EQ(names, (std::vector<std::string>{"upstream", "origin", "fork"}));
}

}  // namespace
}  // namespace q7::forge
