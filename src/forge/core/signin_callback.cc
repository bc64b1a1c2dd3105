// The pieces of a browser sign-in around the redirect: random values, the redirect's query and the result page.
#include <sodium.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "forge/core/hosts_internal.h"
#include "forge/core/signin_loopback_internal.h"
#include "forge/core/text_internal.h"
#include "util/form_decode.h"
#include "util/utf8.h"

namespace q7::forge {
namespace {

using CallbackQueryPairs = std::vector<std::pair<std::string, std::string>>;

// The form-decoded pairs of "http://127.0.0.1" + target, or none when that is no address.
std::optional<CallbackQueryPairs> callback_query_pairs(std::string_view target) {
  auto url = parse_url("http://127.0.0.1" + std::string(target));
  if (!url) return std::nullopt;
  CallbackQueryPairs pairs;
  std::string_view rest = url->query;
  // The query is split before decoding, so an encoded "&" or "=" stays inside its value. "a=1&&b"
  // gives ("a", "1") and ("b", ""): the empty piece is skipped, and a name without "=" gets an
  // empty value.
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates, so "code=x=y" keeps "x=y" as the value.
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(to_valid_utf8(form_decode(name)), to_valid_utf8(form_decode(value)));
  }
  return pairs;
}

// Takes as long for any two texts of one length, so the state leaks nothing through timing.
bool same_secret_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and tested after the loop; leaving at the first unequal byte
  // would show how far the texts agree.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool write_loopback_bytes(int fd, std::string_view bytes, std::string& error) {
  while (!bytes.empty()) {
    // `send` may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Writes no "=" padding. The single byte 0xFF becomes "_w": its top six bits are 63, and the other
// two, shifted up, make 48.
std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, rounded up: 32 bytes need (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Without the cast to unsigned, a byte from 0x80 up could be sign-extended and spoil the other
  // bytes of its group.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
  }
  size_t left = bytes.size() - i;
  if (left == 1) {
    uint32_t group = at(i) << 16;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
  } else if (left == 2) {
    uint32_t group = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
  }
  return out;
}

// `bytes` counts random bytes, not characters: 32 give a text of 43, the shortest verifier that
// PKCE allows. Calling `sodium_init` again is harmless, as it returns 1 once the library is set
// up.
std::string random_url_token(size_t bytes) {
  if (sodium_init() < 0) std::abort();  // no random source: a sign-in cannot be made safe
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base64url_encode(raw);
}

// The S256 form of PKCE: the hash is taken over the verifier's text as sent, not over the bytes it
// encodes.
std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256_bytes(verifier)); }

// True if any `state` parameter matches. `answer_request` asks this first, to tell a foreign
// request, which must not end the wait, from the real response.
bool callback_state_matches(std::string_view target, std::string_view state) {
  auto pairs = callback_query_pairs(target);
  if (!pairs) return false;
  bool matched = false;
  for (const auto& [name, value] : *pairs) {
    if (name == "state" && same_secret_text(value, state)) matched = true;
  }
  return matched;
}

std::expected<std::string, std::string> read_callback_query(std::string_view target, std::string_view state) {
  auto pairs = callback_query_pairs(target);
  if (!pairs) return std::unexpected("The sign-in response address could not be read.");
  std::map<std::string, std::string> query;
  // Of a repeated name the last value counts.
  for (auto& [name, value] : *pairs) query[name] = std::move(value);
  auto get = [&](const char* name) -> const std::string* {
    auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
  };
  const std::string* got_state = get("state");
  // A wrong state is refused before anything else is read, so the error text of a foreign response
  // is never shown.
  if (got_state && !same_secret_text(*got_state, state)) {
    return std::unexpected("State mismatch \u2014 the sign-in response was not for this request.");
  }
  if (const std::string* error = get("error")) {
    if (*error == "access_denied") return std::unexpected("Access was denied in the browser.");
    if (const std::string* description = get("error_description")) {
      return std::unexpected("Provider error: " + *error + " \u2014 " + *description);
    }
    return std::unexpected("Provider error: " + *error);
  }
  if (!got_state) return std::unexpected("State mismatch \u2014 the sign-in response had no state.");
  const std::string* code = get("code");
  if (!code || code->empty()) return std::unexpected("The sign-in response had no authorization code.");
  return *code;
}

// `title` and `text` go into the HTML as they are, so the caller must escape whatever came from
// outside, as `answer_request` does with error texts.
std::string callback_page(std::string_view title, std::string_view text) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>q7 \u2014 ";
  page += title;
  page +=
      "</title><style>:root{color-scheme:light dark}body{margin:0;min-height:100vh;display:grid;place-items:center;"
      "font:15px/1.5 system-ui,-apple-system,sans-serif;background:Canvas;color:CanvasText}main{max-width:28rem;"
      "padding:2rem;text-align:center}h1{font-size:1.15rem;margin:0 0 .5rem}p{margin:0;opacity:.7}</style></head>"
      "<body><main><h1>";
  page += title;
  page += "</h1><p>";
  page += text;
  page += "</p></main></body></html>";
  return page;
}

// Does not close `connection`; its owner does. The no-referrer header keeps the callback address,
// which carries the code, out of later requests from the page.
std::expected<void, std::string> loopback_reply_page(int connection, std::string_view status, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\nReferrer-Policy: no-referrer\r\n\r\n";
  std::string error;
  if (!write_loopback_bytes(connection, head, error) || !write_loopback_bytes(connection, body, error))
    return std::unexpected(error);
  // Ends the sending side so that the browser sees the end of the answer. ENOTCONN means the peer
  // has already gone and counts as done.
  if (::shutdown(connection, SHUT_WR) != 0 && errno != ENOTCONN) return std::unexpected(std::strerror(errno));
  return {};
}

}  // namespace q7::forge
