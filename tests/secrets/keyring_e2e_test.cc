// The keychain backend against a real gnome-keyring-daemon on a private session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "secrets/keychain.h"
#include "secrets/private_keyring.h"
#include "secrets/secret_store.h"
#include "support/test_env.h"

namespace q7 {
namespace {

// Gives each test its own bus, keyring daemon and folder. keyring_ is built before the test body
// runs, so DBUS_SESSION_BUS_ADDRESS is already set when a test makes its store. If a daemon did
// not come up, the fatal assertion in SetUp keeps the body from running.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keyring_.failure().empty()) << keyring_.failure(); }
  test::PrivateKeyring keyring_;
  test::TempDir folder_;
};

TEST_F(KeyringTest, LongValueIsStoredInPartsAndDeletedWhole) {
  auto keychain = make_secret_service_store();
  SecretStore store(keychain);
  // One character more than a single entry takes, so the parts hold 1000 and 1.
  const std::string value(1001, 'v');
  auto put = store.put(folder_.path(), "openai", value);
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, PutOutcome::kStored);

  // Reads the raw entries past the store, since store.get would join the parts and hide the
  // marker.
  auto main = keychain->get("openai");
  ASSERT_TRUE(main && *main);
  EXPECT_EQ(**main, "q7chunks:2");
  auto first = keychain->get("openai#1");
  auto second = keychain->get("openai#2");
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->size(), 1000u);
  EXPECT_EQ(**second, "v");

  auto got = store.get(folder_.path(), "openai");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, value);
  // The index holds the secret's name once and none of its part entries. No secrets.json appears
  // because the keyring took the value.
  EXPECT_EQ(test::read_text(folder_ / "secrets-index.json"), "[\n  \"openai\"\n]");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "secrets.json"));

  // A put of nullopt is a delete. It must take the parts along with the marker, and the index file
  // goes with its last name.
  ASSERT_TRUE(store.put(folder_.path(), "openai", std::nullopt));
  for (const char* entry : {"openai", "openai#1", "openai#2"}) {
    auto gone = keychain->get(entry);
    ASSERT_TRUE(gone) << entry;
    EXPECT_FALSE(*gone) << entry;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "secrets-index.json"));
}

TEST_F(KeyringTest, ShorterValueRemovesOldPartsAndMarkerLookalikeReadsBack) {
  auto keychain = make_secret_service_store();
  SecretStore store(keychain);
  ASSERT_TRUE(store.put(folder_.path(), "k", std::string(2500, 'x')));
  // The earlier value filled k#1 to k#3, and the new text is itself a marker for three parts. If
  // it were stored bare and the old parts stayed, the read would return 2500 x's.
  ASSERT_TRUE(store.put(folder_.path(), "k", "q7chunks:3"));
  auto got = store.get(folder_.path(), "k");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error());
  EXPECT_EQ(**got, "q7chunks:3");
  auto third = keychain->get("k#3");
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
}

TEST_F(KeyringTest, NonAsciiValueRoundTrips) {
  SecretStore store(make_secret_service_store());
  // Mixes characters of two, three and four UTF-8 bytes with quotes and a line break.
  const std::string value = "clé \"ü\"\n日本 🔑";
  ASSERT_TRUE(store.put(folder_.path(), "voice.openai", value));
  auto got = store.get(folder_.path(), "voice.openai");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, value);
}

TEST_F(KeyringTest, LockedKeyringFallsBackToTheSealedFileAndRefusesDelete) {
  SecretStore store(make_secret_service_store());
  // Stored before the lock, so afterwards the index knows the name while the value is out of
  // reach.
  ASSERT_TRUE(store.put(folder_.path(), "indexed", "in-keychain"));
  ASSERT_TRUE(keyring_.lock_all());

  auto put = store.put(folder_.path(), "fresh", "in-file");
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, PutOutcome::kStoredInFile);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "secrets.json"));
  auto got = store.get(folder_.path(), "fresh");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "in-file");

  // A new value can go to the file, but a delete has no such way out: the secret is still in the
  // keyring. The call fails and the name stays listed.
  auto removed = store.put(folder_.path(), "indexed", std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            "the keychain is locked or unavailable, so the key was not removed — unlock it and try again");
  auto keys = store.list_keys(folder_.path());
  ASSERT_TRUE(keys);
  // The list joins both places: "fresh" comes from the sealed file and "indexed" from the index.
  EXPECT_EQ(*keys, (std::vector<std::string>{"fresh", "indexed"}));
}

// A keyring that is installed but never answers (activated at the first request, then waiting for a login that
// does not come) holds no call for the bus's 25 s: the first operation answers within a few seconds from the
// sealed file, the store says why, and the next ones do not wait again.
TEST(KeyringSilenceTest, AKeyringThatNeverAnswersHoldsNoOperationLong) {
  test::SilentKeyring bus;
  ASSERT_TRUE(bus.failure().empty()) << bus.failure();
  test::TempDir folder;
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  // The backend variable is set for this one write, which puts the token into the sealed file
  // without the keyring. It is cleared again before the store under test is made.
  ASSERT_TRUE(SecretStore(make_secret_service_store()).put(folder.path(), "forge.acct", "tok_file"));
  ::unsetenv("Q7_SECRETS_BACKEND");
  // A name in the index with no value in the file, as if the keyring held it.
  ASSERT_TRUE(write_secrets_index(folder.path(), {"indexed"}));

  SecretStore store(make_secret_service_store());
  using clock = std::chrono::steady_clock;
  auto started = clock::now();
  // The first operation of the run moves the sealed file's secrets into the keyring, which does not answer.
  auto got = store.get(folder.path(), "forge.acct");
  // The store gives up on the keyring after 3 seconds, which leaves 2 seconds of slack.
  EXPECT_LT(clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error());
  EXPECT_EQ(**got, "tok_file");
  auto note = store.keychain_silence();
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("did not answer within 3 seconds"), std::string::npos) << *note;

  started = clock::now();
  auto indexed = store.get(folder.path(), "indexed");
  auto put = store.put(folder.path(), "voice.openai", "sk-new");
  EXPECT_LT(clock::now() - started, std::chrono::seconds(1)) << "the store asked the silent keyring again";
  ASSERT_TRUE(indexed) << indexed.error();
  // A secret known only from the index reads as absent, not as an error, while the keyring is
  // silent.
  EXPECT_FALSE(*indexed);
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, PutOutcome::kStoredInFile);
}

}  // namespace
}  // namespace q7
