#include "secrets/secret_paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

const std::string kTail(kSecretStoreTail);

TEST(SecretLocations, NameRulesAtAnyDepthInAnyCase) {
  struct Case {
    const char* path;
    const char* description;  // null: not protected
  };
  const Case cases[] = {
      {"/home/a/.ssh/id_ed25519", "an SSH private key"},
      {"/backup/.SSH/id_rsa", "an SSH private key"},
      {"/home/a/.ssh/k", "an SSH private key"},
      {"/home/a/.ssh/id_ed25519.pub", nullptr},
      {"/home/a/.ssh/config", nullptr},
      {"/home/a/.ssh/known_hosts", nullptr},
      {"/home/a/.ssh/known_hosts.old", nullptr},
      {"/home/a/.ssh/authorized_keys", nullptr},
      {"/home/a/.ssh/authorized_keys2", nullptr},
      {"/home/a/.ssh/config.d", nullptr},
      {"/home/a/.ssh", nullptr},
      {"/home/a/.ssh/config.d/work.pem", "an SSH private key"},
      {"/home/a/.ssh/config.d/deploy-key", "an SSH private key"},
      {"/home/a/.ssh/config.d/hosts", nullptr},
      {"/home/a/.ssh/config.d/a/b", "an SSH private key"},
      {"/home/a/.ssh/keys/x", "an SSH private key"},
      {"/home/a/.aws/credentials", "the AWS credentials"},
      {"/home/a/.aws/config", nullptr},
      {"/home/a/.kube/config", "a Kubernetes config with cluster credentials"},
      {"/home/a/.kube/config-prod", "a Kubernetes config with cluster credentials"},
      {"/home/a/.kube/cache/x", nullptr},
      {"/home/a/.gnupg", "the GnuPG keyring"},
      {"/home/a/.gnupg/private-keys-v1.d/x.key", "the GnuPG keyring"},
      {"/home/a/.netrc", "a .netrc password file"},
      {"/home/a/.netrc.bak", nullptr},
      {"/home/a/.pgpass", "a PostgreSQL password file (.pgpass)"},
      {"/etc/postgresql/pgpass.conf", "a PostgreSQL password file (.pgpass)"},
      {"/p/.git-credentials", "git's stored credentials"},
      {"/home/a/.azure/msal_token_cache.json", "the Azure CLI tokens"},
      {"/home/a/.azure/service_principal_entries.json", "the Azure CLI tokens"},
      {"/home/a/.azure/config", nullptr},
      {"/home/a/.config/gcloud/legacy_credentials/x/adc.json", "the Google Cloud credentials"},
      {"/home/a/.config/gcloud/configurations/config_default", nullptr},
      {"/home/a/.config/git/credentials", "git's stored credentials"},
      {"/home/a/.config/git/config", nullptr},
      {"/home/a/.config/gh/hosts.yml", "the GitHub CLI token"},
      {"/home/a/.docker/config.json", "the Docker credentials (.docker/config.json)"},
      {"/home/a/.docker/config.json.bak", nullptr},
      {"/Users/a/Library/Keychains/login.keychain-db", "the keychains"},
      {"/home/a/.local/share/keyrings/login.keyring", "the GNOME keyrings"},
      {"/home/a/.local/share/keyrings", "the GNOME keyrings"},
      {"/home/a/.local/share/kwalletd/kdewallet.kwl", "the KWallet wallets"},
      {"/home/a/.kde4/share/apps/kwallet/kdewallet.kwl", "the KWallet wallets"},
      {"/home/a/.password-store/mail.gpg", "the pass password store"},
      {"/home/a/.config/com.vellumcore.q7/secrets.json", "q7's secret store"},
      {"/home/a/.config/com.vellumcore.q7/secrets.json.bak", "q7's secret store"},
      {"/home/a/.config/com.vellumcore.q7/secrets.key", "the key of q7's secret store"},
      {"/home/a/.config/com.vellumcore.q7/secrets-index.json", nullptr},
      {"/d/com.vellumcore.q7.dev/endpoint.json", "q7's agent control token"},
      {"/d/com.vellumcore.q7/browser/.install-secret", "q7's browser install secret"},
      {"/d/com.q7.desktop/x/other.sock", "q7's control socket"},
      {"/d/com.vellumcore.q7", nullptr},
      {"/d/com.vellumcore.q7x/secrets.json", nullptr},
      {"/d/secrets.json", nullptr},
      {"/Users/a/Library/Cookies/com.vellumcore.q7", "q7's web sign-ins (cookies and site data)"},
      {"/tmp/q7-41822.sock", "q7's control socket"},
      {"/tmp/q7-.sock", nullptr},
      {"/tmp/q7-12a.sock", nullptr},
      {"/tmp/other.sock", nullptr},
      {"relative/.SSH/ID_RSA", "an SSH private key"},
  };
  for (const auto& c : cases) {
    auto found = known_secret_location(c.path);
    if (c.description == nullptr) {
      EXPECT_EQ(found, std::nullopt) << c.path;
    } else {
      EXPECT_EQ(found, std::optional<std::string>(c.description)) << c.path;
    }
  }
}

TEST(SecretLocations, AppDataFolderNames) {
  EXPECT_TRUE(is_app_data_dir_name("com.vellumcore.q7"));
  EXPECT_TRUE(is_app_data_dir_name("com.vellumcore.q7.dev"));
  EXPECT_TRUE(is_app_data_dir_name("com.q7.desktop"));
  EXPECT_FALSE(is_app_data_dir_name("com.vellumcore.q7x"));
  EXPECT_FALSE(is_app_data_dir_name("com.q7"));
}

TEST(NpmConfig, AuthenticationLines) {
  struct Case {
    const char* text;
    bool token;
  };
  const Case cases[] = {
      {"//registry.npmjs.org/:_authToken=abc\n", true},
      {"//registry.npmjs.org/:_authToken=\n", true},
      {"  _AUTH  =  ${NPM_TOKEN}", true},
      {"_password=x", true},
      {"registry=https://registry.npmjs.org/\n", false},
      {"# _authToken=abc\n; _auth=x\n", false},
      {"_authToken\n", false},
      {"_authTokenX=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(npmrc_has_auth_key(c.text), c.token) << c.text;
}

TEST(NpmConfig, OnlyRegularFilesNamedNpmrcAndOnlyTheFirstMebibyte) {
  test::TempDir dir;
  test::write_text(dir / "proj/.npmrc", "//r/:_authToken=abc\n");
  test::write_text(dir / "proj/NPMRC", "_auth=x\n");
  test::write_text(dir / "proj/other.npmrc", "_auth=x\n");
  test::write_text(dir / "late/.npmrc", std::string(1024 * 1024, '\n') + "_auth=x\n");
  fs::create_directories(dir / "folder/.npmrc");
  fs::create_symlink(dir / "proj/.npmrc", dir / "link.npmrc");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "proj/.npmrc", dir / "linked/.npmrc");
  EXPECT_EQ(npmrc_with_token(dir / "proj/.npmrc"), "an .npmrc with a registry token");
  EXPECT_EQ(npmrc_with_token(dir / "proj/NPMRC"), "an .npmrc with a registry token");
  EXPECT_EQ(npmrc_with_token(dir / "linked/.npmrc"), "an .npmrc with a registry token");
  EXPECT_EQ(npmrc_with_token(dir / "proj/other.npmrc"), std::nullopt);
  EXPECT_EQ(npmrc_with_token(dir / "late/.npmrc"), std::nullopt);
  EXPECT_EQ(npmrc_with_token(dir / "folder/.npmrc"), std::nullopt);
  EXPECT_EQ(npmrc_with_token(dir / "missing/.npmrc"), std::nullopt);
}

TEST(FindSecretStores, MessagesForShallowAndDeepFindings) {
  test::TempDir dir;
  const fs::path home = dir.path();
  test::write_text(home / ".ssh/id_ed25519", "k");
  test::write_text(home / "proj/sub/.git-credentials", "https://u:p@host\n");
  test::write_text(home / "web/.npmrc", "//r/:_authToken=abc\n");
  test::write_text(home / "clean/a.txt", "x");

  struct Case {
    fs::path path;
    bool deep;
    std::string expected;  // empty: not protected
  };
  const Case cases[] = {
      {home / ".ssh/id_ed25519", false, (home / ".ssh/id_ed25519").string() + ": an SSH private key" + kTail},
      {home / "proj/sub/.git-credentials", false,
       (home / "proj/sub/.git-credentials").string() + ": git's stored credentials" + kTail},
      {home / "proj", false, ""},
      {home / "proj", true,
       (home / "proj").string() + " holds " + (home / "proj/sub/.git-credentials").string() +
           " (git's stored credentials)" + kTail},
      {home / "web/.npmrc", false, (home / "web/.npmrc").string() + ": an .npmrc with a registry token" + kTail},
      {home / "web", true,
       (home / "web").string() + " holds " + (home / "web/.npmrc").string() + " (an .npmrc with a registry token)" +
           kTail},
      {home / ".ssh", false, ""},
      {home / ".ssh", true,
       (home / ".ssh").string() + " holds " + (home / ".ssh/id_ed25519").string() + " (an SSH private key)" + kTail},
      {home / "clean", true, ""},
      {home / "clean/new-file.txt", false, ""},
  };
  for (const auto& c : cases) {
    auto found = find_secret_stores(c.path, c.deep, {});
    EXPECT_EQ(found.value_or(""), c.expected) << c.path << (c.deep ? " deep" : "");
  }
}

TEST(FindSecretStores, LinksAreResolvedButNeverWalked) {
  test::TempDir dir;
  test::write_text(dir / "real/.aws/credentials", "k");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "real/.aws", dir / "outside/cloud");
  // A path that does not exist yet below a link to a protected folder is found through its resolved ancestor.
  auto found = find_secret_stores(dir / "outside/cloud/credentials", false, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir / "outside/cloud/credentials").string() + ": the AWS credentials" + kTail);

  // The deep walk sees the link's name but does not enter it.
  test::write_text(dir / "secret-home/.docker/config.json", "{}");
  fs::create_symlink(dir / "secret-home", dir / "outside/home-link");
  EXPECT_EQ(find_secret_stores(dir / "outside", true, {}), std::nullopt);
  fs::create_symlink(dir / "secret-home/.docker", dir / "outside/.gnupg");
  EXPECT_EQ(
      find_secret_stores(dir / "outside", true, {}),
      (dir / "outside").string() + " holds " + (dir / "outside/.gnupg").string() + " (the GnuPG keyring)" + kTail);
}

TEST(FindSecretStores, ProtectedRootsGuardTheControlFolder) {
  test::TempDir dir;
  const fs::path control = dir / "ctl";
  test::write_text(control / "endpoint.json", "{}");
  ::setenv("Q7_CONTROL_DIR", control.c_str(), 1);
  auto roots = protected_roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], fs::canonical(control));

  EXPECT_EQ(find_secret_stores(control / "endpoint.json", false, roots),
            (control / "endpoint.json").string() + ": q7's agent control token" + kTail);
  EXPECT_EQ(find_secret_stores(control / "endpoint.json", false, {}), std::nullopt);
  EXPECT_EQ(find_secret_stores(control, false, roots), std::nullopt);
  EXPECT_EQ(find_secret_stores(control / "notes.txt", false, roots), std::nullopt);
  // A deep check of a folder holding the control folder finds the token too.
  EXPECT_TRUE(find_secret_stores(dir.path(), true, roots));

  auto answers = scan_protected_paths({(control / "endpoint.json").string(), (dir / "x").string()},
                                      {dir.path().string(), (dir / "x").string()});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0]);
  EXPECT_FALSE(answers[1]);
  EXPECT_TRUE(answers[2]);
  EXPECT_FALSE(answers[3]);
  EXPECT_TRUE(scan_protected_paths({}, {}).empty());
  ::unsetenv("Q7_CONTROL_DIR");
}

TEST(FindSecretStores, AFolderTooLargeToWalkIsNotReportedSafe) {
  test::TempDir dir;
  const fs::path big = dir / "big";
  fs::create_directories(big);
  for (size_t i = 0; i <= kDeepCheckEntryLimit; ++i) {
    std::FILE* f = std::fopen((big / fmt::format("f{}", i)).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto found = find_secret_stores(big, true, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found,
            big.string() + ": a folder too large to check fully for secret stores (more than 20000 entries)" + kTail);
  EXPECT_EQ(find_secret_stores(big, false, {}), std::nullopt);

  fs::remove(big / "f0");
  EXPECT_EQ(find_secret_stores(big, true, {}), std::nullopt);
}

}  // namespace
}  // namespace q7
