/*
 * Keeps a map of secrets in one JSON file, sealed with ChaCha20-Poly1305 under a key that lies in
 * its own file in the same folder. `write_secrets_file` gets or makes the key, draws a new nonce,
 * encrypts the map's JSON in place and saves ciphertext and nonce as Base64; `read_secrets_file`
 * goes the other way and also accepts a plain JSON map. Only writing creates a key, since a new
 * one could not open an existing file. Failures come back as messages for the caller.
 */
#include "secrets/sealed_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "secrets/secrets_internal.h"
#include "util/files.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Bound to every sealed file; a file sealed under other associated data does not open.
constexpr std::string_view kAssociatedData = "secrets.json";
// The tag is computed over these bytes as well, so any change to them would leave files sealed
// earlier unreadable.
static_assert(kAssociatedData.size() == 12);

constexpr size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr size_t kNonceSize = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
// Both sizes are part of the file's format: the nonce must decode to exactly 12 bytes, and the
// last 16 bytes of the data are the tag.
static_assert(kTagSize == 16 && kNonceSize == 12);

// `sodium_init` answers 0 the first time, 1 when already initialised and -1 on failure. The static
// runs it once, even with several threads calling, and keeps the answer, so a failure is not
// retried.
bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

std::string to_base64(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL: a 12-byte nonce gets a buffer of 17 for its 16
  // characters. This cuts the NUL off.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Strict standard Base64: canonical padding, no white space, zero trailing bits.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  // Room for every full group of four characters, plus three bytes for an incomplete one: 16
  // characters give 15, enough for the 12 they hold. With no end pointer passed, libsodium fails
  // on text left over after the Base64.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Overwrites a buffer that held secret bytes before it goes.
void wipe(std::string& text) {
  // `sodium_memzero` is not optimised away, as a memset on a dying buffer may be. The string keeps
  // its length, which `write_secrets_file` relies on after wiping its plaintext.
  if (!text.empty()) ::sodium_memzero(text.data(), text.size());
}
void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) ::sodium_memzero(bytes.data(), bytes.size());
}

std::string corrupt(std::string_view why) { return fmt::format("secrets.json is corrupt: {}", why); }

// Names only the value's type, not its content, so a misplaced secret is not copied into the
// message.
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

// The members of an object of strings; the first member of another type fails the whole map.
std::expected<SecretsMap, std::string> map_from_object(const Json& object) {
  SecretsMap map;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return std::unexpected(corrupt(invalid_type(value, "a string")));
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

std::expected<SecretsMap, std::string> open_sealed(const fs::path& folder, const Json& sealed) {
  auto nonce_member = sealed.find("nonce");
  if (nonce_member == sealed.end() || !nonce_member->is_string())
    return std::unexpected("secrets.json is corrupt (nonce)");
  auto nonce = from_base64(nonce_member->get_ref<const std::string&>());
  if (!nonce || nonce->size() != kNonceSize) return std::unexpected("secrets.json is corrupt (nonce)");

  auto data_member = sealed.find("data");
  if (data_member == sealed.end() || !data_member->is_string())
    return std::unexpected("secrets.json is corrupt (data)");
  auto data = from_base64(data_member->get_ref<const std::string&>());
  if (!data) return std::unexpected("secrets.json is corrupt (data)");

  // A missing key file is an error here: a freshly made key could not open data sealed under
  // another one.
  auto key = load_secrets_key(folder, /*create=*/false);
  if (!key) return std::unexpected(key.error());

  auto opened = open_secret_blob(*key, std::span<const uint8_t, kNonceSize>(nonce->data(), kNonceSize), *data);
  if (!opened) return std::unexpected("secrets.json cannot be decrypted with secrets.key");

  // The plaintext now lies in `data` itself, followed by the old tag, so the view ends at the
  // length `open_secret_blob` returned. It points into the buffer, so it must not be used after
  // the wipe below.
  std::string_view plaintext(reinterpret_cast<const char*>(data->data()), *opened);
  auto parsed = parse_json(plaintext);
  wipe(*data);
  if (!parsed) return std::unexpected(corrupt(parsed.error().message));
  if (!parsed->is_object()) return std::unexpected(corrupt(invalid_type(*parsed, "a map")));
  return map_from_object(*parsed);
}

// Makes the folder (owner-only) that holds the secret files, and takes group and other access away from it.
std::expected<void, std::string> ensure_private_folder(const fs::path& folder, std::string_view what) {
  if (auto made = make_directories(folder, 0700); !made) {
    return std::unexpected(fmt::format("cannot save {}: {}", what, made.error().message));
  }
  // The folder may have existed before with wider access: mode 0755 & 077 leaves 055, so it is set
  // to 0700.
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot save {}: {}", what, system_message(errno)));
  }
  return {};
}

// Writes a new key file without ever replacing one: the key goes to a temporary file that is then linked to
// the final name, so a key another process made a moment earlier wins and is used instead.
std::expected<void, std::string> create_key_file(const fs::path& path, const SecretsFileKey& key) {
  auto fail = [](int err) { return std::unexpected(fmt::format("cannot save secrets.key: {}", system_message(err))); };
  // The temporary file lies in the same folder because a hard link cannot cross file systems.
  const fs::path temp = path.parent_path() / atomic_temp_name(path.filename().string());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno);
  // Takes the error number by value, before closing and unlinking can overwrite `errno`.
  auto cleanup_fail = [&](int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(err);
  };
  // The umask can take bits away from the mode given to `open`; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return cleanup_fail(errno);
  const auto& bytes = key.bytes();
  size_t written = 0;
  // A write may take only some of the bytes, so the loop goes on from where it stopped. A write of
  // 0 bytes sets no `errno` and is reported as EIO.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cleanup_fail(n < 0 ? errno : EIO);
    written += static_cast<size_t>(n);
  }
  // The bytes are flushed before the final name exists, so a crash does not leave that name on an
  // incomplete key.
  if (::fsync(fd.get()) != 0) return cleanup_fail(errno);
  fd.reset();
  // `link` fails with EEXIST where `rename` would replace the other key. Its `errno` is saved at
  // once because the `unlink` may change it.
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) return fail(link_errno);
  // `load_secrets_key` compares against this exact text to tell a lost race from a real failure;
  // change both together.
  if (linked != 0) return std::unexpected("exists");
  sync_folder(path.parent_path());
  return {};
}

}  // namespace

SecretsFileKey::~SecretsFileKey() { ::sodium_memzero(bytes_.data(), bytes_.size()); }

// Moving the bytes only copies them, so the source is zeroed to leave one holder of the key.
SecretsFileKey::SecretsFileKey(SecretsFileKey&& other) noexcept : bytes_(other.bytes_) {
  ::sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

// `done` carries over from `getrandom` to /dev/urandom, so the second source fills only what is
// still missing. On false the buffer may be partly filled and must not be used.
bool fill_secure_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == out.size()) return true;
  // The older interface, for kernels without getrandom.
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// `sealed` is the ciphertext followed by its 16-byte tag, and it is decrypted in place: of 60
// bytes, the first 44 become the plaintext and 44 is returned. On failure the caller's ciphertext
// is gone.
std::optional<size_t> open_secret_blob(const SecretsFileKey& key, std::span<const uint8_t, 12> nonce,
                                       std::span<uint8_t> sealed) {
  // The size check must come before the subtraction: for 10 bytes, 10 - 16 would wrap around to a
  // huge `size_t`.
  if (sealed.size() < kTagSize || !sodium_ready()) return std::nullopt;
  const size_t length = sealed.size() - kTagSize;
  // On a tag mismatch libsodium decrypts nothing and zeroes the output, which here is the ciphertext itself.
  int rc = ::crypto_aead_chacha20poly1305_ietf_decrypt_detached(
      sealed.data(), nullptr, sealed.data(), length, sealed.data() + length,
      reinterpret_cast<const uint8_t*>(kAssociatedData.data()), kAssociatedData.size(), nonce.data(),
      key.bytes().data());
  if (rc != 0) {
    ::sodium_memzero(sealed.data(), length);
    return std::nullopt;
  }
  return length;
}

std::expected<SecretsFileKey, std::string> load_secrets_key(const fs::path& folder, bool create) {
  const fs::path path = folder / kSecretsKeyName;
  // The second pass serves a caller whose new key lost to another process's; it then reads the
  // winner's file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bytes = read_file(path);
    if (bytes) {
      SecretsFileKey key;
      bool fits = bytes->size() == key.bytes().size();
      if (fits) std::memcpy(key.bytes().data(), bytes->data(), key.bytes().size());
      wipe(*bytes);
      // A key file of the wrong size is reported, not replaced, so nothing overwrites it here.
      if (!fits) return std::unexpected("secrets.key is corrupt");
      return key;
    }
    // Only a file that does not exist leads to a new key. After another failure, such as a denied
    // read, the key may well be there.
    if (bytes.error().sys_errno != ENOENT || !create) {
      return std::unexpected(fmt::format("cannot read secrets.key: {}", bytes.error().message));
    }
    SecretsFileKey key;
    if (!fill_secure_random(key.bytes())) return std::unexpected("no randomness");
    if (auto folder_ready = ensure_private_folder(folder, "secrets.key"); !folder_ready) {
      return std::unexpected(folder_ready.error());
    }
    auto created = create_key_file(path, key);
    if (created) return key;
    if (created.error() != "exists") return std::unexpected(created.error());
    // Another process made the key first: read and use that one.
  }
  // Reached when both passes found no file to read and yet met one when linking.
  return std::unexpected("cannot read secrets.key: the key file keeps changing");
}

std::expected<SecretsMap, std::string> read_secrets_file(const fs::path& folder) {
  const fs::path path = folder / kSecretsFileName;
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().sys_errno == ENOENT) return SecretsMap{};
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), bytes.error().message));
  }
  auto value = parse_json(*bytes);
  if (!value) return std::unexpected(corrupt(value.error().message));
  if (value->is_null()) return SecretsMap{};
  if (!value->is_object()) return std::unexpected(corrupt(invalid_type(*value, "a map")));
  // The member's presence alone marks a sealed file; its value is not looked at.
  if (value->contains("q7enc")) return open_sealed(folder, *value);
  auto plain = map_from_object(*value);
  wipe(*bytes);
  return plain;
}

std::expected<void, std::string> write_secrets_file(const fs::path& folder, const SecretsMap& map) {
  const fs::path path = folder / kSecretsFileName;
  // An empty map is stored as no file at all, which `read_secrets_file` reads back as an empty
  // map. The key file stays.
  if (map.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), system_message(errno)));
    }
    return {};
  }
  auto key = load_secrets_key(folder, /*create=*/true);
  if (!key) return std::unexpected(key.error());

  // Each write needs its own nonce: with this cipher, using one twice under the same key exposes
  // relations between the two plaintexts and allows forged tags.
  std::array<uint8_t, kNonceSize> nonce{};
  if (!fill_secure_random(nonce)) return std::unexpected("no randomness");

  Json object = Json::object();
  for (const auto& [name, value] : map) object[name] = value;
  std::string plaintext = to_compact(object);
  // The bytes, then room for the tag: copied as a range, not by a memcpy whose length g++ cannot bound.
  std::vector<uint8_t> sealed(plaintext.begin(), plaintext.end());
  sealed.resize(plaintext.size() + kTagSize);
  wipe(plaintext);
  // The JSON object holds its own copies of the values, so wiping the text alone would leave them
  // in memory.
  for (auto& [name, value] : object.items()) wipe(value.get_ref<std::string&>());

  // Encrypts in place and puts the tag right behind the ciphertext, the layout `open_secret_blob`
  // expects: 44 bytes of text put the tag at 44 to 59. `plaintext` is zeroed by now, but its size
  // still counts.
  if (!sodium_ready() || ::crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                             sealed.data(), sealed.data() + plaintext.size(), nullptr, sealed.data(), plaintext.size(),
                             reinterpret_cast<const uint8_t*>(kAssociatedData.data()), kAssociatedData.size(), nullptr,
                             nonce.data(), key->bytes().data()) != 0) {
    wipe(sealed);
    return std::unexpected("cannot encrypt secrets");
  }

  OrderedJson file = OrderedJson::object();
  file["data"] = to_base64(sealed);
  file["nonce"] = to_base64(nonce);
  file["q7enc"] = 1;
  // `load_secrets_key` prepares the folder only when it makes a key, so with an existing key this
  // is where its access is checked.
  if (auto folder_ready = ensure_private_folder(folder, "secrets"); !folder_ready) {
    return std::unexpected(folder_ready.error());
  }
  auto written = atomic_write_file(path, to_pretty(file), {.new_file_mode = 0600, .force_mode = 0600});
  if (!written) return std::unexpected(fmt::format("cannot save secrets: {}", written.error().message));
  return {};
}

}  // namespace q7
