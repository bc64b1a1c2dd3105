/*
 * Checks the sealed secrets file: write_secrets_file turns a map into secrets.json, encrypted with
 * the key in secrets.key beside it, and read_secrets_file gives back the map or an error text.
 * Several tests write a good file first, change one thing on disk through the fixture's paths and
 * compare the outcome of the next read. Writes make the key once and reuse it, so a test that
 * damages or swaps a file depends on an earlier write. The last test calls the decryption beneath
 * these functions directly.
 */
#include "secrets/sealed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"
#include "util/json.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// The struct starts zeroed, so a missing path gives 0 and fails the comparison. The mask drops the
// file type and keeps the permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class SealedFileTest : public ::testing::Test {
 protected:
  // A subfolder that the fixture does not create, so tests can see that a write makes it and a
  // read does not.
  fs::path folder() const { return dir_.path() / "app"; }
  fs::path json() const { return folder() / "secrets.json"; }
  fs::path key() const { return folder() / "secrets.key"; }

  // Rewrites one member of the sealed file.
  void edit_member(const std::string& name, const Json& value) {
    auto object = parse_ordered_json(test::read_text(json()));
    ASSERT_TRUE(object);
    // Null means removal, so this helper cannot set a member to a JSON null.
    if (value.is_null()) {
      object->erase(name);
    } else {
      (*object)[name] = value;
    }
    test::write_text(json(), to_pretty(*object));
  }

  // Gives a fixed text when the read succeeds, so a test that expects an error fails with a
  // readable message.
  std::string read_error() {
    auto read = read_secrets_file(folder());
    return read ? "(read succeeded)" : read.error();
  }

  test::TempDir dir_;
};

TEST_F(SealedFileTest, FileLayoutPermissionsAndIndependentDecryption) {
  ASSERT_TRUE(write_secrets_file(folder(), {{"openai", "sk-test-123"}, {"b", "two"}}));
  const std::string text = test::read_text(json());
  // The layout is compared as text: two-space indent, members in the order data, nonce, q7enc, and
  // no newline at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"data\": \"")) << text;
  EXPECT_LT(text.find("\"data\""), text.find("\"nonce\""));
  EXPECT_TRUE(text.ends_with("\",\n  \"q7enc\": 1\n}")) << text;
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  // The key file is 32 raw bytes, the key size of ChaCha20-Poly1305, with no encoding or line end
  // around them.
  EXPECT_EQ(test::read_text(key()).size(), 32u);
  EXPECT_EQ(mode_of(json()), 0600u);
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);

  // Another implementation of ChaCha20-Poly1305 opens the file with the key file alone.
  ProcessSpec python;
  // The script passes "secrets.json" as associated data. That name is part of what the tag covers,
  // so decryption with another name, or none, would fail.
  python.argv = {"/usr/bin/python3", "-c",
                 "import base64,json,sys\n"
                 "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
                 "f=json.load(open(sys.argv[1]))\n"
                 "key=open(sys.argv[2],'rb').read()\n"
                 "plain=ChaCha20Poly1305(key).decrypt(base64.b64decode(f['nonce']),base64.b64decode(f['data']),"
                 "b'secrets.json')\n"
                 "sys.stdout.write(plain.decode())\n",
                 json().string(), key().string()};
  python.timeout = std::chrono::milliseconds(10000);
  auto out = run_process(python);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->success()) << out->err;
  // The sealed text is compact JSON with sorted names: "b" comes before "openai" although the map
  // above lists them the other way round.
  EXPECT_EQ(out->out, R"({"b":"two","openai":"sk-test-123"})");
}

TEST_F(SealedFileTest, RoundTripsAwkwardValuesUnderAFreshNonce) {
  const SecretsMap map = {{"k", "clé \"quoted\"\nline\\ 🔑 \t"}, {"e", ""}};
  ASSERT_TRUE(write_secrets_file(folder(), map));
  const std::string first = test::read_text(json());
  ASSERT_TRUE(write_secrets_file(folder(), map));
  const std::string second = test::read_text(json());
  auto a = parse_json(first), b = parse_json(second);
  ASSERT_TRUE(a && b);
  // Map and key are the same in both writes, so the new nonce is what makes the data differ. Two
  // texts under one key and nonce would give away the XOR of their contents.
  EXPECT_NE((*a)["nonce"], (*b)["nonce"]);
  EXPECT_NE((*a)["data"], (*b)["data"]);
  auto read = read_secrets_file(folder());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, map);

  // JSON whitespace after the object is accepted; a stray letter makes the file corrupt.
  test::write_text(json(), second + " \r\n\t");
  EXPECT_TRUE(read_secrets_file(folder()));
  test::write_text(json(), second + " x");
  EXPECT_TRUE(read_error().starts_with("secrets.json is corrupt: ")) << read_error();
}

TEST_F(SealedFileTest, MissingFileReadsEmptyAndMakesNoKey) {
  auto read = read_secrets_file(folder());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  // A read must leave no trace: it makes neither the key nor the folder.
  EXPECT_FALSE(fs::exists(key()));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SealedFileTest, PlainAndNullForms) {
  struct Case {
    const char* content;
    std::optional<SecretsMap> map;  // none: corrupt
    const char* error = "";
  };
  // A file without the seal is read as a plain map of strings, and null counts as an empty map. An
  // empty file is corrupt, not empty, and a name given twice is refused so that neither value
  // silently wins.
  const Case cases[] = {
      {"null", SecretsMap{}},
      {"{}", SecretsMap{}},
      {"{\"a\": \"1\"}", SecretsMap{{"a", "1"}}},
      {"", std::nullopt, "secrets.json is corrupt: "},
      {"{\"a\": 1}", std::nullopt, "secrets.json is corrupt: invalid type: number, expected a string"},
      {"[\"a\"]", std::nullopt, "secrets.json is corrupt: invalid type: array, expected a map"},
      {"\"a\"", std::nullopt, "secrets.json is corrupt: invalid type: string, expected a map"},
      {"{\"a\": \"1\", \"a\": \"2\"}", std::nullopt, "secrets.json is corrupt: "},
  };
  for (const auto& c : cases) {
    test::write_text(json(), c.content);
    auto read = read_secrets_file(folder());
    if (c.map) {
      ASSERT_TRUE(read) << c.content << ": " << read.error();
      EXPECT_EQ(*read, *c.map) << c.content;
    } else {
      ASSERT_FALSE(read) << c.content;
      EXPECT_TRUE(read.error().starts_with(c.error)) << c.content << ": " << read.error();
    }
  }
  // The next write of a plain file seals it and makes the key.
  test::write_text(json(), "{\"a\": \"1\"}");
  ASSERT_TRUE(write_secrets_file(folder(), {{"a", "1"}}));
  EXPECT_TRUE(fs::exists(key()));
  EXPECT_NE(test::read_text(json()).find("\"q7enc\": 1"), std::string::npos);
}

TEST_F(SealedFileTest, DamagedSealedFiles) {
  ASSERT_TRUE(write_secrets_file(folder(), {{"a", "value"}}));
  const std::string good = test::read_text(json());
  auto restore = [&] { test::write_text(json(), good); };
  auto sealed = parse_json(good);
  ASSERT_TRUE(sealed);
  const std::string data = (*sealed)["data"];

  struct Case {
    const char* member;
    Json value;  // null removes the member
    const char* error;
  };
  // The read still succeeds with q7enc at 2 or "x", so it does not insist on the value 1. A nonce
  // must decode to exactly 12 bytes. The 15 bytes of data are valid base64 but shorter than the
  // 16-byte tag, so they fail as a decryption and not as a corrupt member.
  const Case cases[] = {
      {"q7enc", 2, nullptr},
      {"q7enc", "x", nullptr},
      {"nonce", nullptr, "secrets.json is corrupt (nonce)"},
      {"nonce", 12, "secrets.json is corrupt (nonce)"},
      {"nonce", "AAAAAAAAAAAAAAA=", "secrets.json is corrupt (nonce)"},      // 11 bytes
      {"nonce", "AAAAAAAAAAAAAAAAAA==", "secrets.json is corrupt (nonce)"},  // 13 bytes
      {"nonce", "AAAAAAAAAAAAAAAAAA", "secrets.json is corrupt (nonce)"},    // padding left out
      {"data", nullptr, "secrets.json is corrupt (data)"},
      {"data", "not base64!", "secrets.json is corrupt (data)"},
      {"data", "AAAAAAAAAAAAAAAAAAAA", "secrets.json cannot be decrypted with secrets.key"},  // 15 bytes
  };
  for (const auto& c : cases) {
    // Each case starts from the good file, so exactly one member is wrong at a time.
    restore();
    edit_member(c.member, c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(read_secrets_file(folder())) << c.member << " " << c.value.dump();
    } else {
      EXPECT_EQ(read_error(), c.error) << c.member << " " << c.value.dump();
    }
  }

  // One flipped byte anywhere in the sealed data.
  for (size_t at : {size_t{0}, data.size() / 2, data.size() - 3}) {
    restore();
    std::string flipped = data;
    // Both letters are valid base64 and the new one is sure to differ, so the failure comes from
    // the tag and not from decoding.
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    edit_member("data", flipped);
    EXPECT_EQ(read_error(), "secrets.json cannot be decrypted with secrets.key") << at;
  }

  // Another folder's key does not open it.
  restore();
  test::TempDir other;
  // A write in a second folder makes a key of its own, with the right size but different bytes.
  ASSERT_TRUE(write_secrets_file(other.path(), {{"x", "y"}}));
  fs::copy_file(other / "secrets.key", key(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_error(), "secrets.json cannot be decrypted with secrets.key");
}

TEST_F(SealedFileTest, KeyFileFaults) {
  ASSERT_TRUE(write_secrets_file(folder(), {{"a", "value"}}));
  fs::remove(key());
  EXPECT_TRUE(read_error().starts_with("cannot read secrets.key: ")) << read_error();
  // The failed read must not make a new key, which could not open the existing data anyway.
  EXPECT_FALSE(fs::exists(key()));

  // One byte too few and one too many. The write is refused as well and leaves the key file's
  // bytes alone, since a new key would not open what is already sealed.
  for (size_t size : {31u, 33u}) {
    const std::string bad(size, 'k');
    test::write_text(key(), bad);
    EXPECT_EQ(read_error(), "secrets.key is corrupt");
    auto written = write_secrets_file(folder(), {{"a", "b"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "secrets.key is corrupt");
    EXPECT_EQ(test::read_text(key()), bad);
  }
}

TEST_F(SealedFileTest, EmptyMapRemovesTheFileAndKeepsTheKey) {
  ASSERT_TRUE(write_secrets_file(folder(), {{"a", "value"}}));
  const std::string key_bytes = test::read_text(key());
  // An empty map deletes secrets.json instead of sealing an empty object. The repeat below finds
  // no file and still succeeds.
  ASSERT_TRUE(write_secrets_file(folder(), {}));
  EXPECT_FALSE(fs::exists(json()));
  EXPECT_EQ(test::read_text(key()), key_bytes);
  EXPECT_TRUE(write_secrets_file(folder(), {}));
  // Later writes reuse the key.
  ASSERT_TRUE(write_secrets_file(folder(), {{"a", "again"}}));
  EXPECT_EQ(test::read_text(key()), key_bytes);
}

TEST(SecretBlob, OpenFailsOnShortInputAndZeroesOnMismatch) {
  SecretsFileKey key;
  std::array<uint8_t, 12> nonce{};
  // One byte less than the 16-byte tag, so there is nothing that could be verified.
  std::vector<uint8_t> short_input(15, 1);
  EXPECT_FALSE(open_secret_blob(key, nonce, short_input));
  std::vector<uint8_t> forged(40, 7);
  EXPECT_FALSE(open_secret_blob(key, nonce, forged));
  // The 40 bytes are 24 of data and 16 of tag. After a mismatch the 24 bytes in the caller's own
  // buffer must be zero, so no unverified text can be picked up from it.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(forged[i], 0) << i;
}

}  // namespace
}  // namespace q7
