// The accounts store on real files and the file secret store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "forge/core/accounts_internal.h"
#include "secrets/secret_store.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7::forge {
namespace {

struct Store {
  Store() { ::setenv("Q7_SECRETS_BACKEND", "file", 1); }
  test::TempDir dir;
  std::filesystem::path file() const { return dir / "forge-accounts.json"; }
  std::optional<std::string> secret(const std::string& id) const {
    return *secret_store_get(dir.path(), "forge." + id);
  }
};

ForgeAccount account(const std::string& id, ForgeKind kind, const std::string& host,
                     std::optional<std::string> org = std::nullopt) {
  ForgeAccount a = new_forge_account(id, kind, host);
  a.login = "me";
  a.health = AccountHealth::kOk;
  a.org = std::move(org);
  return a;
}

TEST(AccountsStore, UnreadableFilesGiveNoAccountsAndAreMovedAside) {
  Store s;
  EXPECT_TRUE(load_forge_accounts(s.dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(s.file())) << "reading creates nothing";
  for (
      const std::string& text :
      {std::string(" \n"),
       std::string(
           R"([{"id":"x","kind":"gitbucket","host":"h","apiBase":"","login":"","authMethod":"pat","health":"ok"}])"),
       std::string(R"([{"id":"x","kind":"github","host":"h","apiBase":"","login":"","authMethod":"pat"}])"),
       std::string(
           R"([{"id":"x","kind":"github","host":"h","apiBase":"","login":"","authMethod":"pat","health":"ok","scopes":null}])")}) {
    test::write_text(s.file(), text);
    EXPECT_TRUE(load_forge_accounts(s.dir.path()).empty()) << text;
    EXPECT_FALSE(std::filesystem::exists(s.file())) << text;
    EXPECT_EQ(test::read_text(s.dir / "forge-accounts.json.bak"), text);
    std::filesystem::remove(s.dir / "forge-accounts.json.bak");
  }
  // Damaged six ways: set aside once with one line on standard error; an older copy is never replaced.
  const std::string valid =
      R"([{"id":"x","kind":"github","host":"h","apiBase":"","login":"","authMethod":"pat","health":"ok"}])";
  test::write_text(s.dir / "forge-accounts.json.bak", "an older copy");
  for (const auto& c : test::store_corruptions(valid, R"({"accounts":[]})")) {
    SCOPED_TRACE(c.name);
    test::write_text(s.file(), c.bytes);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_forge_accounts(s.dir.path()).empty());
    EXPECT_TRUE(load_forge_accounts(s.dir.path()).empty());
    std::string err = testing::internal::GetCapturedStderr();
    test::expect_set_aside_once(s.dir.path(), "forge-accounts.json-", c.bytes, err);
    std::filesystem::remove(test::files_starting(s.dir.path(), "forge-accounts.json-").at(0));
  }
  EXPECT_EQ(test::read_text(s.dir / "forge-accounts.json.bak"), "an older copy");
  std::filesystem::remove(s.dir / "forge-accounts.json.bak");
  ASSERT_TRUE(save_forge_account(s.dir.path(), account("gh-1", ForgeKind::kGithub, "github.com"), "t1"));
  EXPECT_EQ(load_forge_accounts(s.dir.path()).size(), 1u) << "a save writes only the new account";
}

TEST(AccountsStore, FileFormReadingRulesAndDefaults) {
  Store s;
  test::write_text(s.file(), R"([{"extra":1,"health":"reauth","id":"az-1","kind":"azure","host":"dev.azure.com",
    "apiBase":"https://dev.azure.com","login":"me","authMethod":"device","org":"team","name":null}])");
  auto loaded = load_forge_accounts(s.dir.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].basePath, "/team");
  EXPECT_EQ(loaded[0].health, AccountHealth::kReauth);
  EXPECT_EQ(loaded[0].name, std::nullopt);
  {
    std::lock_guard lock(accounts_lock());
    ASSERT_TRUE(write_forge_accounts(s.dir.path(), loaded));
  }
  std::string written = test::read_text(s.file());
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("  {\n    \"id\": \"az-1\",\n    \"kind\": \"azure\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"basePath\": \"/team\""), std::string::npos);
  EXPECT_NE(written.back(), '\n');
  {
    std::lock_guard lock(accounts_lock());
    ASSERT_TRUE(write_forge_accounts(s.dir.path(), {}));
  }
  EXPECT_EQ(test::read_text(s.file()), "[]");
  auto plain = parse_json(account_to_json(new_forge_account("gh-2", ForgeKind::kGithub, "h")));
  EXPECT_EQ(plain->size(), 9u);
}

TEST(AccountsStore, LookupsFollowOrgAndListOrder) {
  Store s;
  ASSERT_TRUE(save_forge_account(s.dir.path(), account("gl-1", ForgeKind::kGitlab, "git.example.com", "team"), "a"));
  ASSERT_TRUE(save_forge_account(s.dir.path(), account("gl-2", ForgeKind::kGitlab, "git.example.com"), "b"));
  EXPECT_EQ(find_account_for_repo(s.dir.path(), "git.example.com", "TEAM/app")->id, "gl-1");
  EXPECT_EQ(find_account_for_repo(s.dir.path(), "git.example.com", "other/app")->id, "gl-2");
  EXPECT_EQ(find_account_for_repo(s.dir.path(), "Git.example.com", "other/app"), std::nullopt);
  EXPECT_EQ(find_forge_account(s.dir.path(), "gl-2")->id, "gl-2");
  EXPECT_EQ(find_forge_account(s.dir.path(), "gl-3"), std::nullopt);

  // Reconnecting the org-less connection under a new id replaces it and drops its credential.
  ASSERT_TRUE(save_forge_account(s.dir.path(), account("gl-9", ForgeKind::kGitlab, "git.example.com"), "c"));
  auto ids = load_forge_accounts(s.dir.path());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].id, "gl-1");
  EXPECT_EQ(ids[1].id, "gl-9");
  EXPECT_EQ(s.secret("gl-2"), std::nullopt);
  EXPECT_EQ(s.secret("gl-9"), "c");

  // Saving a stored id moves it to the end; a ghCli account keeps no credential.
  ForgeAccount moved = account("gl-1", ForgeKind::kGitlab, "git.example.com", "team");
  moved.authMethod = AuthMethod::kGhCli;
  ASSERT_TRUE(save_forge_account(s.dir.path(), moved, std::nullopt));
  EXPECT_EQ(load_forge_accounts(s.dir.path()).back().id, "gl-1");
  EXPECT_EQ(s.secret("gl-1"), std::nullopt);
  EXPECT_EQ(*stored_access_token(s.dir.path(), moved), std::nullopt);

  ForgeAccount unknown = account("gl-404", ForgeKind::kGitlab, "x");
  std::string before = test::read_text(s.file());
  ASSERT_TRUE(update_forge_account(s.dir.path(), unknown));
  EXPECT_EQ(test::read_text(s.file()), before);
}

TEST(AccountsStore, CredentialsAreTokensOrEnvelopes) {
  Store s;
  ForgeAccount gh = account("gh-1", ForgeKind::kGithub, "github.com");
  ASSERT_TRUE(save_forge_account(s.dir.path(), gh, "abc"));
  EXPECT_EQ(**stored_access_token(s.dir.path(), gh), "abc");
  ASSERT_TRUE(save_forge_account(s.dir.path(), gh, R"({"access":"inner","refresh":"r"})"));
  EXPECT_EQ(**stored_access_token(s.dir.path(), gh), "inner");
  EXPECT_EQ(save_renewed_sign_in(s.dir.path(), "gh-1", R"({"access":"renewed"})"), true);
  EXPECT_EQ(**stored_access_token(s.dir.path(), gh), "renewed");
  EXPECT_EQ(save_renewed_sign_in(s.dir.path(), "gh-gone", "x"), false);
  EXPECT_EQ(s.secret("gh-gone"), std::nullopt) << "a removed account is not brought back";
}

}  // namespace
}  // namespace q7::forge
