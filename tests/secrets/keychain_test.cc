/*
 * Checks how a secret is spread over keychain entries, using an in-memory store whose entries can
 * be inspected. A value of more than 1000 characters goes into k#1, k#2 and so on, while k holds a
 * marker with the number of parts. keychain_get follows the marker and joins the parts,
 * keychain_set also clears parts left by a longer value, and keychain_delete takes marker and
 * parts together.
 */
#include "secrets/keychain.h"

#include <gtest/gtest.h>

#include "secrets/fake_keychain.h"

namespace q7 {
namespace {

TEST(ChunkMarker, OnlyCanonicalMarkersCount) {
  struct Case {
    const char* text;
    std::optional<uint64_t> count;
  };
  // One plus sign and leading zeros are accepted; a minus, a trailing space or a capital Q is not.
  // 18446744073709551615 is the largest uint64_t, and one more gives no count instead of wrapping
  // to 0.
  const Case cases[] = {
      {"q7chunks:2", 2},
      {"q7chunks:+3", 3},
      {"q7chunks:0", 0},
      {"q7chunks:007", 7},
      {"q7chunks:18446744073709551615", UINT64_MAX},
      {"q7chunks:", {}},
      {"q7chunks:+", {}},
      {"q7chunks:-3", {}},
      {"q7chunks:++3", {}},
      {"q7chunks:3 ", {}},
      {"q7chunks:18446744073709551616", {}},
      {"Q7chunks:3", {}},
      {"plain", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chunk_marker(c.text), c.count) << c.text;
}

TEST(KeychainParts, SplitsByCharactersAndRemovesLeftoverParts) {
  test::FakeKeychain fake;
  // 1000 characters of which some take four bytes still fit one entry.
  std::string exactly;
  // Each round adds two characters in five bytes, which makes 1000 characters in 2500 bytes. A
  // limit counted in bytes would split this value.
  for (int i = 0; i < 500; ++i) exactly += "a\U0001F511";
  ASSERT_TRUE(keychain_set(fake, "k", exactly));
  EXPECT_EQ(fake.entries, (std::map<std::string, std::string>{{"k", exactly}}));

  ASSERT_TRUE(keychain_set(fake, "k", std::string(2500, 'x')));
  EXPECT_EQ(fake.entries["k"], "q7chunks:3");
  EXPECT_EQ(fake.entries["k#1"].size(), 1000u);
  EXPECT_EQ(fake.entries["k#3"].size(), 500u);

  // A value of 1001 characters ending in a four-byte character splits between characters, not bytes.
  std::string long_value = std::string(1000, 'y') + "\U0001F511";
  ASSERT_TRUE(keychain_set(fake, "k", long_value));
  EXPECT_EQ(fake.entries["k"], "q7chunks:2");
  EXPECT_EQ(fake.entries["k#2"], "\U0001F511");
  // The value before had three parts and this one has two, so the third must be removed
  // explicitly.
  EXPECT_FALSE(fake.entries.contains("k#3"));
  auto got = keychain_get(fake, "k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, long_value);

  ASSERT_TRUE(keychain_set(fake, "k", "short"));
  EXPECT_EQ(fake.entries, (std::map<std::string, std::string>{{"k", "short"}}));
}

TEST(KeychainParts, MarkerLookalikeValueReadsBackUnchanged) {
  test::FakeKeychain fake;
  // Stored bare, "q7chunks:3" would send the read looking for three parts, and "q7chunks:+0" would
  // read back as an empty string.
  for (const char* value : {"q7chunks:3", "q7chunks:+0", "q7chunks:1"}) {
    ASSERT_TRUE(keychain_set(fake, "k", value));
    auto got = keychain_get(fake, "k");
    ASSERT_TRUE(got && *got) << value;
    EXPECT_EQ(**got, value);
  }
}

TEST(KeychainParts, MissingPartAndFailuresAreReported) {
  test::FakeKeychain fake;
  // The marker promises three parts and only the first exists. The read must name the first gap
  // and not return the "a" it found.
  fake.entries = {{"k", "q7chunks:3"}, {"k#1", "a"}};
  auto got = keychain_get(fake, "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, KeychainErrorKind::kOther);
  EXPECT_EQ(got.error().text, "secret k: part 2 of 3 is missing");

  fake.entries = {{"k", "q7chunks:0"}};
  got = keychain_get(fake, "k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "");

  fake.entries = {{"k", "q7chunks:2"}, {"k#1", "a"}, {"k#2", "b"}, {"other", "x"}};
  ASSERT_TRUE(keychain_delete(fake, "k"));
  EXPECT_EQ(fake.entries, (std::map<std::string, std::string>{{"other", "x"}}));
  // Deleting an entry that does not exist counts as success.
  EXPECT_TRUE(keychain_delete(fake, "absent"));

  fake.locked = true;
  auto locked = keychain_get(fake, "other");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, KeychainErrorKind::kUnavailable);
}

}  // namespace
}  // namespace q7
