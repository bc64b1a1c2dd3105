/*
 * Exercises the secret store against a fake keychain and a temporary folder, so where a value ends
 * up can be checked from outside. Q7_SECRETS_BACKEND picks the route: the value "file" sends
 * secrets to secrets.json, while other values use the keychain, with the key names kept in
 * secrets-index.json. The fixture's helpers go through the store, except file_map and index_text,
 * which read the folder directly to confirm what the store did. The fake is shared with the store,
 * so a test can lock it, make a set fail or inspect its recorded calls between operations. The
 * environment variable belongs to the whole process, so each test must choose its backend before
 * its first operation.
 */
#include "secrets/secret_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "secrets/fake_keychain.h"
#include "secrets/sealed_file.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Collects what the code under test writes to standard error.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = test::sandbox_dir() / "stderr.txt";
    saved_ = ::dup(2);
    // Descriptor 2 has already been duplicated into saved_, so pointing it at this file loses
    // nothing. Once dup2 has run, fd is a second handle on the same file and can be closed.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts standard error back even when a failed ASSERT leaves the test before text() is called.
  ~StderrCapture() { restore(); }
  // Ends the capture as well as reading it, so call it after the last operation whose output
  // matters; later writes go to the real stream.
  std::string text() {
    restore();
    return test::read_text(file_);
  }

 private:
  void restore() {
    // Makes a second call harmless: text() restores first, then the destructor runs and finds -1.
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

class SecretStoreTest : public ::testing::Test {
 protected:
  // A test that chose the file backend leaves the variable set in the process, so it is cleared
  // here and each test starts on the keychain.
  void SetUp() override { ::unsetenv("Q7_SECRETS_BACKEND"); }
  void use_file_backend() { ::setenv("Q7_SECRETS_BACKEND", "file", 1); }

  // An absent key and a failed lookup both come back as nullopt, but the failure also fails the
  // test through EXPECT_TRUE. Tests that expect an error call store_.get themselves.
  std::optional<std::string> get(std::string_view key) {
    auto got = store_.get(folder_.path(), key);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }
  std::vector<std::string> list() {
    auto keys = store_.list_keys(folder_.path());
    EXPECT_TRUE(keys) << keys.error();
    return keys ? *keys : std::vector<std::string>{};
  }
  // Reads the sealed file without the store, so it shows what is really in the file and not what a
  // fallback would answer.
  SecretsMap file_map() {
    auto map = read_secrets_file(folder_.path());
    EXPECT_TRUE(map) << map.error();
    return map ? *map : SecretsMap{};
  }
  std::string index_text() { return test::read_text(folder_ / "secrets-index.json"); }

  // Must stay declared before store_, because members are initialised in declaration order and
  // store_ is built from this pointer.
  std::shared_ptr<test::FakeKeychain> keychain_ = std::make_shared<test::FakeKeychain>();
  SecretStore store_{keychain_};
  test::TempDir folder_;
};

TEST(SecretsBackend, OnlyExactlyFileSelectsTheFile) {
  struct Case {
    const char* value;  // null: unset
    SecretBackend backend;
  };
  // The match is exact: a capital letter, a leading space or an empty value all leave the keychain
  // selected.
  for (const Case& c : {Case{nullptr, SecretBackend::kKeychain}, Case{"file", SecretBackend::kFile},
                        Case{"File", SecretBackend::kKeychain}, Case{" file", SecretBackend::kKeychain},
                        Case{"", SecretBackend::kKeychain}, Case{"keychain", SecretBackend::kKeychain}}) {
    if (c.value) {
      ::setenv("Q7_SECRETS_BACKEND", c.value, 1);
    } else {
      ::unsetenv("Q7_SECRETS_BACKEND");
    }
    EXPECT_EQ(secrets_backend(), c.backend) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(SecretStoreTest, FileBackendStoresTrimsAndDeletes) {
  use_file_backend();
  // The value has a no-break space among its leading blanks, so trimming has to cover more than
  // ASCII white space.
  auto put = store_.set_provider_secret(folder_.path(), "openai", " \u00a0sk-live\t\n");
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, PutOutcome::kStored);
  EXPECT_EQ(get("openai"), "sk-live");
  EXPECT_EQ(file_map(), (SecretsMap{{"openai", "sk-live"}}));
  EXPECT_TRUE(keychain_->calls.empty());
  EXPECT_FALSE(fs::exists(folder_ / "secrets-index.json"));

  // Blank values delete; deleting what is nowhere writes nothing.
  auto deleted = store_.put(folder_.path(), "openai", "   ");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, PutOutcome::kDeleted);
  // Deleting the last entry removes secrets.json altogether, while secrets.key stays in the
  // folder.
  EXPECT_FALSE(fs::exists(folder_ / "secrets.json"));
  EXPECT_TRUE(fs::exists(folder_ / "secrets.key"));
  ASSERT_TRUE(store_.put(folder_.path(), "never", std::nullopt));
  EXPECT_FALSE(fs::exists(folder_ / "secrets.json"));
}

TEST_F(SecretStoreTest, KeyAndProviderRules) {
  use_file_backend();
  struct Case {
    std::string key;
    bool key_ok;
    bool provider_ok;
  };
  // The lengths sit on both sides of each limit: 128 characters for a key, 64 for a provider id.
  // Provider ids also refuse the prefixes "oauth." and "forge."; the dot is part of the prefix, so
  // "oauth" and "forgex" pass.
  const Case cases[] = {
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), true, false},
      {std::string(128, 'b'), true, false},
      {std::string(129, 'b'), false, false},
      {"", false, false},
      {"a/b", false, false},
      {"a b", false, false},
      {".", true, true},
      {"oauth.github", true, false},
      {"forge.x", true, false},
      {"oauth", true, true},
      {"forgex", true, true},
      {"Az09-._", true, true},
      {"é", false, false},
  };
  for (const auto& c : cases) {
    auto put = store_.put(folder_.path(), c.key, "v");
    EXPECT_EQ(put.has_value(), c.key_ok) << c.key;
    if (!c.key_ok) {
      EXPECT_EQ(put.error(), "invalid secret key: " + c.key);
    }
    auto provider = store_.set_provider_secret(folder_.path(), c.key, "v");
    EXPECT_EQ(provider.has_value(), c.provider_ok) << c.key;
    if (!c.provider_ok) {
      EXPECT_EQ(provider.error(), "invalid provider id: " + c.key);
    }
  }
  // Get applies no rule.
  EXPECT_EQ(get("a/b"), std::nullopt);
  // The key is valid here, so the refusal comes from the value, and the message does not repeat
  // its bytes.
  auto bad_utf8 = store_.put(folder_.path(), "k", std::string("\xff\xfe"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(), "invalid secret value: not valid UTF-8");
}

TEST_F(SecretStoreTest, ListingHidesTheApplicationsOwnKeys) {
  use_file_backend();
  // The keys are stored out of order, so the expected list shows sorting as well as hiding.
  // "voice.openai" has a dot too but stays visible.
  for (const char* key : {"voice.openai", "oauth.github", "forge.gitlab.token", "anthropic"}) {
    ASSERT_TRUE(store_.put(folder_.path(), key, "v"));
  }
  EXPECT_EQ(list(), (std::vector<std::string>{"anthropic", "voice.openai"}));
  EXPECT_EQ(get("oauth.github"), "v");
}

TEST_F(SecretStoreTest, KeychainBackendKeepsValuesOutOfTheFile) {
  // "b" is stored before "a", yet the index text below has them sorted, with a two-space indent
  // and no final line feed.
  ASSERT_TRUE(store_.put(folder_.path(), "b", "two"));
  ASSERT_TRUE(store_.put(folder_.path(), "a", "one"));
  EXPECT_EQ(keychain_->entries, (std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}}));
  EXPECT_EQ(index_text(), "[\n  \"a\",\n  \"b\"\n]");
  EXPECT_FALSE(fs::exists(folder_ / "secrets.json"));
  EXPECT_EQ(get("a"), "one");
  EXPECT_EQ(list(), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(store_.put(folder_.path(), "a", std::nullopt));
  ASSERT_TRUE(store_.put(folder_.path(), "b", std::nullopt));
  EXPECT_TRUE(keychain_->entries.empty());
  EXPECT_FALSE(fs::exists(folder_ / "secrets-index.json"));

  // A key outside the index is not looked up in the keychain.
  keychain_->entries["stray"] = "x";
  // Forgets the calls of the earlier puts and gets, so the emptiness check covers the lookup of
  // "stray" alone.
  keychain_->calls.clear();
  EXPECT_EQ(get("stray"), std::nullopt);
  EXPECT_TRUE(keychain_->calls.empty());
}

TEST_F(SecretStoreTest, LockedKeychainSendsValuesToTheFileAndSaysSo) {
  // Stored while the keychain is still open, so this key is in the index before the lock.
  ASSERT_TRUE(store_.put(folder_.path(), "indexed", "kept-in-keychain"));
  keychain_->locked = true;
  StderrCapture err;

  auto put = store_.put(folder_.path(), "fresh", "secret-value-42");
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, PutOutcome::kStoredInFile);
  EXPECT_EQ(file_map(), (SecretsMap{{"fresh", "secret-value-42"}}));
  EXPECT_EQ(get("fresh"), "secret-value-42");
  // The list joins the names in the index with those in the file, so it needs no open keychain.
  EXPECT_EQ(list(), (std::vector<std::string>{"fresh", "indexed"}));
  // A locked keychain hides the indexed value but is no error.
  EXPECT_EQ(get("indexed"), std::nullopt);

  // Storing an indexed key while locked moves it out of the index into the file.
  ASSERT_TRUE(store_.put(folder_.path(), "indexed", "replacement-value"));
  // "indexed" was the index's sole entry, so taking it out removes the index file.
  EXPECT_FALSE(fs::exists(folder_ / "secrets-index.json"));
  ASSERT_TRUE(store_.put(folder_.path(), "indexed", std::nullopt));

  // Sets up one key on each side: "again" goes to the file under the lock, "in" goes to the
  // keychain while it is open. With the lock back on, deleting "in" is refused and deleting
  // "again" succeeds.
  ASSERT_TRUE(store_.put(folder_.path(), "again", "v"));
  keychain_->locked = false;
  ASSERT_TRUE(store_.put(folder_.path(), "in", "v"));
  keychain_->locked = true;
  const std::string index_before = index_text();
  auto removed = store_.put(folder_.path(), "in", std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            "the keychain is locked or unavailable, so the key was not removed — unlock it and try again");
  EXPECT_EQ(index_text(), index_before);
  EXPECT_TRUE(store_.put(folder_.path(), "again", std::nullopt));

  const std::string log = err.text();
  EXPECT_NE(log.find("secret fresh was saved in"), std::string::npos) << log;
  for (const char* value : {"secret-value-42", "replacement-value", "kept-in-keychain"}) {
    EXPECT_EQ(log.find(value), std::string::npos) << log;
  }
}

TEST_F(SecretStoreTest, MigrationMovesFileEntriesIntoTheKeychain) {
  // Writes the file directly, before the store has touched this folder, so the first get below
  // triggers the migration.
  ASSERT_TRUE(write_secrets_file(folder_.path(), {{"a", "one"}, {"b", "two"}, {"c", "three"}}));
  keychain_->fail_set_of = "b";
  StderrCapture err;

  // A failure on the second entry leaves both files as they were, with the first entry set in the keychain.
  EXPECT_EQ(get("c"), "three");
  EXPECT_EQ(keychain_->entries, (std::map<std::string, std::string>{{"a", "one"}}));
  EXPECT_EQ(file_map().size(), 3u);
  EXPECT_FALSE(fs::exists(folder_ / "secrets-index.json"));

  // The next operation tries again.
  keychain_->fail_set_of.reset();
  keychain_->calls.clear();
  EXPECT_EQ(get("c"), "three");
  // The retry starts by reading "a", which the failed attempt had already set in the keychain.
  EXPECT_EQ(keychain_->calls.front(), "get a");
  EXPECT_EQ(keychain_->entries.size(), 3u);
  EXPECT_FALSE(fs::exists(folder_ / "secrets.json"));
  EXPECT_EQ(index_text(), "[\n  \"a\",\n  \"b\",\n  \"c\"\n]");

  // Once migrated in this run, a folder is not migrated again.
  ASSERT_TRUE(write_secrets_file(folder_.path(), {{"d", "four"}}));
  EXPECT_EQ(get("d"), "four");
  EXPECT_FALSE(keychain_->entries.contains("d"));

  const std::string log = err.text();
  // The search is by substring, so a log message containing "done" or "none" would also match
  // "one" and fail here.
  for (const char* value : {"one", "two", "three", "four"}) EXPECT_EQ(log.find(value), std::string::npos) << log;
}

TEST_F(SecretStoreTest, MigrationStopsAtALockedKeychainAndKeepsTheRest) {
  ASSERT_TRUE(write_secrets_file(folder_.path(), {{"a", "one"}}));
  // A lock differs from a refused set: the refused one in the previous test is tried again at the
  // next operation, while a lock met here ends migration for the run.
  keychain_->locked = true;
  EXPECT_EQ(get("a"), "one");
  keychain_->locked = false;
  // The folder counts as migrated for this run; the value stays readable from the file.
  EXPECT_EQ(get("a"), "one");
  EXPECT_TRUE(keychain_->entries.empty());
  EXPECT_EQ(list(), (std::vector<std::string>{"a"}));
}

TEST_F(SecretStoreTest, CorruptFilesStopPutsWithEitherBackend) {
  // A put reads the index even with the file backend, so it fails, whereas a get with that backend
  // does not need the index and succeeds.
  test::write_text(folder_ / "secrets-index.json", "{not json");
  use_file_backend();
  auto put = store_.put(folder_.path(), "k", "v");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().starts_with("secrets-index.json is corrupt: ")) << put.error();
  EXPECT_TRUE(store_.get(folder_.path(), "k"));

  ::unsetenv("Q7_SECRETS_BACKEND");
  auto got = store_.get(folder_.path(), "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("secrets-index.json is corrupt: "));
  // A duplicate name is not treated as corruption.
  test::write_text(folder_ / "secrets-index.json", "[\"k\", \"k\"]");
  EXPECT_TRUE(store_.get(folder_.path(), "k"));

  test::write_text(folder_ / "secrets.json", "[]");
  put = store_.put(folder_.path(), "k", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "secrets.json is corrupt: invalid type: array, expected a map");
  // The refused put must not have reached the keychain: if there were calls, the last is a read
  // from the get above.
  EXPECT_TRUE(keychain_->calls.empty() || keychain_->calls.back().starts_with("get"));
}

TEST_F(SecretStoreTest, KeychainFailuresAreReportedWithoutValues) {
  // A refusal, unlike a lock, is returned as an error and does not send the value to the file.
  keychain_->fail_set_of = "k";
  auto put = store_.put(folder_.path(), "k", "do-not-show-me");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "keychain: refused");
  EXPECT_FALSE(fs::exists(folder_ / "secrets.json"));
  EXPECT_FALSE(fs::exists(folder_ / "secrets-index.json"));

  // The entry announces three parts but none is stored, so the read stops at part 1. The index has
  // to name "m", or the keychain would not be asked.
  keychain_->entries = {{"m", "q7chunks:3"}};
  test::write_text(folder_ / "secrets-index.json", "[\"m\"]");
  auto got = store_.get(folder_.path(), "m");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "secret m: part 1 of 3 is missing");
}

TEST(SecretServiceStore, WithoutASessionBusTheFileTakesOverAndTheAnswerSaysSo) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (test::sandbox_dir() / "no-bus.sock").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("Q7_SECRETS_BACKEND");
  // The bus address names a socket that nothing here creates, so calls report kUnavailable. The
  // store then falls back to the file just as it does for a lock.
  auto keychain = make_secret_service_store();
  auto direct = keychain->get("anything");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, KeychainErrorKind::kUnavailable);

  test::TempDir folder;
  SecretStore store(keychain);
  StderrCapture err;
  auto put = store.put(folder.path(), "openai", "sk-no-bus-value");
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, PutOutcome::kStoredInFile);
  auto got = store.get(folder.path(), "openai");
  // Two layers are checked: the outer one says the lookup worked, the inner one that a value was
  // found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "sk-no-bus-value");
  EXPECT_TRUE(store.put(folder.path(), "openai", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(folder / "secrets.json"));
  EXPECT_EQ(err.text().find("sk-no-bus-value"), std::string::npos);
}

TEST_F(SecretStoreTest, VoiceLookupFallsBackToTheOlderOpenAiKey) {
  use_file_backend();
  ASSERT_TRUE(store_.put(folder_.path(), "openai", "legacy"));
  auto openai = voice_api_key_lookup(store_, folder_.path(), "openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(*openai, "legacy");
  auto other = voice_api_key_lookup(store_, folder_.path(), "deepgram");
  // No key for a provider is a success holding nullopt, not an error.
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::nullopt);
  ASSERT_TRUE(store_.put(folder_.path(), "voice.openai", "current"));
  // "openai" is still stored, so this shows that "voice.openai" is tried first.
  EXPECT_EQ(*voice_api_key_lookup(store_, folder_.path(), "openai"), "current");
}

TEST_F(SecretStoreTest, ProcessStoreOperationsInHeadlessFileMode) {
  // The free functions take no store, so the fixture's fake is not passed to them; file mode lets
  // them run without a keychain.
  use_file_backend();
  ASSERT_TRUE(secret_store_put(folder_.path(), "forge.github.token", "t"));
  ASSERT_TRUE(set_provider_secret(folder_.path(), "voice.openai", "v"));
  EXPECT_EQ(secret_store_get(folder_.path(), "forge.github.token")->value_or(""), "t");
  EXPECT_EQ(*process_secret_store().list_keys(folder_.path()), std::vector<std::string>{"voice.openai"});
  EXPECT_EQ(voice_api_key_lookup(folder_.path(), "openai")->value_or(""), "v");
}

}  // namespace
}  // namespace q7
