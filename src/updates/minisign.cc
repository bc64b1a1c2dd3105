/*
 * Checks detached minisign signatures with libsodium. Text is split into lines, the lines are
 * decoded into binary fields of fixed size, and those are held against a public key the caller has
 * parsed beforehand. The signature's form and key id are settled before a byte of the package is
 * read. Then the package signature is checked, and the trusted comment is answered only once its
 * own signature holds too. Failures come back as text, and nothing is kept between calls.
 */
#include "updates/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "util/error.h"
#include "util/text.h"

namespace q7::updates {
namespace {

// Signature and key files end their lines in LF or CRLF and may pad them with spaces.
constexpr std::string_view kMinisignLineEnds = "\n\r ";

// The views point into `text`, so its owner must outlive them. Blank lines are dropped, so an
// index counts non-empty lines only: "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim_chars(text.substr(0, nl), kMinisignLineEnds);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The configuration and release documents carry the whole file base64-encoded once more.
std::string unwrap(std::string_view text) {
  text = trim_chars(text, kMinisignLineEnds);
  // A bare key line is valid base64 too, so decoding alone proves nothing. Only decoded text that
  // shows the marker counts as a wrapped file; anything else is passed on unchanged.
  if (text.find("untrusted comment:") == std::string_view::npos) {
    if (auto decoded = base64_decode(text); decoded && decoded->find("untrusted comment:") != std::string::npos) {
      return *decoded;
    }
  }
  return std::string(text);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough.
  std::string out(text.size(), '\0');
  size_t length = 0;
  // With no characters to ignore and no end pointer, libsodium refuses spaces, line breaks and
  // trailing rubbish instead of stopping early.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::string file = unwrap(text);
  auto lines = lines_of(file);
  if (lines.empty()) return std::unexpected("the update public key is empty");
  // The last line is the key both in the two-line file and in a bare key line.
  auto decoded = base64_decode(lines.back());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the fixed offsets 2 and 10 below rely
  // on this check.
  if (!decoded || decoded->size() != 42 || decoded->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the update public key is not a minisign public key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
  std::memcpy(key.key.data(), decoded->data() + 10, 32);
  return key;
}

namespace {

// A signature file read and checked against the key, before any message is looked at.
struct ParsedSignature {
  bool prehashed = false;  // "ED": the signature is over the message's BLAKE2b-512 digest
  std::string signature;   // the 64 bytes over the message (or its digest)
  std::string trusted;     // the trusted comment
  std::string global;      // the 64 bytes over signature + trusted comment
};

std::expected<ParsedSignature, std::string> parse_signature(const MinisignPublicKey& key,
                                                            std::string_view signature_text) {
  // sodium_init answers 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::unexpected("signature check unavailable");
  std::string file = unwrap(signature_text);
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected("the update signature is not a minisign signature");
  }
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return std::unexpected("the update signature is not a minisign signature");
  }
  std::string_view algorithm(signature->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("the update signature uses an unknown algorithm");
  // The id proves nothing by itself; it only gives a clearer error than a failed signature check
  // would.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("the update was signed with another key");
  }
  return ParsedSignature{algorithm == "ED", signature->substr(10, 64),
                         std::string(lines[2].substr(std::strlen("trusted comment: "))), std::move(*global)};
}

// libsodium reads 64 signature bytes without being told a length, so `signature` must hold that
// many; the size checks in parse_signature ensure it.
bool signed_over(const MinisignPublicKey& key, std::string_view signature, std::string_view message) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

// The signature over the message holds: the trusted comment is checked too, and answered.
std::expected<std::string, std::string> trusted_comment(const MinisignPublicKey& key, const ParsedSignature& parsed) {
  // The signed message is the raw 64 signature bytes directly followed by the comment text, which
  // ties the comment to this one package signature.
  if (!signed_over(key, parsed.global, parsed.signature + parsed.trusted)) {
    return std::unexpected("the update signature's trusted comment was changed");
  }
  return parsed.trusted;
}

}  // namespace

std::expected<std::string, std::string> verify_minisign_file(const MinisignPublicKey& key, int fd,
                                                             std::string_view signature_text, uint64_t plain_limit) {
  auto parsed = parse_signature(key, signature_text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<char> piece(1 << 20);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string whole;  // a plain signature is over the whole message
  for (off_t at = 0;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so a file just
    // written, or verified before, is still read from its start.
    ssize_t got = ::pread(fd, piece.data(), piece.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("cannot read the update package: " + system_message(errno));
    if (got == 0) break;
    at += got;
    // The limit is tested before appending, so `whole` never grows past it; a file of exactly
    // plain_limit bytes still passes.
    if (parsed->prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(got));
    } else if (static_cast<uint64_t>(at) > plain_limit) {
      return std::unexpected("the update is too large for its kind of signature (sign it prehashed: minisign -H)");
    } else {
      whole.append(piece.data(), static_cast<size_t>(got));
    }
  }
  bool ok;
  if (parsed->prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    ok = signed_over(key, parsed->signature, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  } else {
    ok = signed_over(key, parsed->signature, whole);
  }
  if (!ok) return std::unexpected("the update signature does not match the package");
  return trusted_comment(key, *parsed);
}

}  // namespace q7::updates
