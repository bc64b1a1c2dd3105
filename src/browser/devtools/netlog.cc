/*
 * Keeps a tab's network log and redacts what goes into it. record_net_message is the writer: it
 * matches a page message to a pending entry by `rid` or appends a new one, with addresses, headers
 * and bodies redacted and cut before they are stored. The functions after it filter, list, copy
 * and hand out entries, mostly by pointers into the log, which last only until the entry is
 * dropped or the log cleared. Ids rise with each new entry and are not reset by clearing, so
 * `since` and the `taken` list stay meaningful. The redaction functions also work alone on
 * addresses, bodies, words and socket text.
 */
#include "browser/devtools/netlog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "browser/data/profile_history.h"
#include "browser/data/secret_names.h"
#include "util/form_decode.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

constexpr std::string_view kRedacted = "(redacted)";
constexpr std::string_view kNavigatedAway = "the page navigated away before it finished";

bool netlog_contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The code point at `at` and its length; an ill-formed byte counts as one U+FFFD.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at) {
  size_t n = utf8_sequence_length(text, at);
  // A length of 1 keeps the callers' loops moving past a bad byte; 0 would hold them there
  // forever.
  if (n == 0) return {0xFFFD, 1};
  // Reads without a bounds check and relies on the sequence length having covered the bytes that
  // follow.
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      return {char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F), 2};
    case 3:
      return {char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    default:
      return {char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F),
              4};
  }
}

bool has_unicode_space(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto [c, n] = code_point_at(text, at);
    if (is_unicode_space(c)) return true;
    at += n;
  }
  return false;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
// True for empty text as well, so is_signed_token accepts an empty third part when the token has
// the usual beginning.
bool all_token_chars(std::string_view s) { return std::ranges::all_of(s, token_char); }

// A three-part signed token, after an optional "Bearer " prefix.
bool is_signed_token(std::string_view t) {
  if (t.size() > 6 && t.starts_with("Bearer ")) t.remove_prefix(7);
  auto first = t.find('.');
  if (first == std::string_view::npos) return false;
  auto second = t.find('.', first + 1);
  if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos) return false;
  auto a = t.substr(0, first), b = t.substr(first + 1, second - first - 1), c = t.substr(second + 1);
  if (a.size() < 10 || b.size() < 10 || !all_token_chars(a) || !all_token_chars(b) || !all_token_chars(c)) {
    return false;
  }
  // Without the usual beginning the third part needs 16 characters, so dotted names are left
  // alone: "configuration.development.json" has parts of 13, 11 and 4 and does not count.
  return t.starts_with("eyJ") || c.size() >= 16;
}

// Only a cheap look at the first character; callers parse the text before they treat it as JSON.
bool looks_like_json(std::string_view t) { return t.size() > 1 && (t.front() == '{' || t.front() == '['); }

// A well-known credential: a vendor prefix and at least 16 characters of its alphabet.
bool is_known_credential(std::string_view word) {
  static constexpr std::array kPrefixes = {"github_pat_", "ghp_",  "gho_",  "ghu_",  "ghs_",  "ghr_",
                                           "glpat-",      "xoxb-", "xoxp-", "xoxa-", "xoxs-", "sk_live_",
                                           "rk_live_",    "sk-",   "AKIA",  "AIza",  "npm_",  "pypi-"};
  for (std::string_view prefix : kPrefixes) {
    // The first prefix that fits decides, without trying the rest. That holds because no prefix in
    // the list is the beginning of another.
    if (!word.starts_with(prefix)) continue;
    auto rest = word.substr(prefix.size());
    return rest.size() >= 16 && all_token_chars(rest);
  }
  return false;
}

// A long random-looking value: 20 to 4096 characters of a token alphabet, letters and digits mixed, and a high
// entropy per character (hexadecimal needs 32 characters and less entropy).
bool is_random_looking(std::string_view t) {
  // Words with "http" in them are left out, so a long address is not taken for a random value.
  if (t.size() < 20 || t.size() > 4096 || netlog_contains(t, "http")) return false;
  bool digit = false, letter = false, hex = true;
  size_t percent = 0;
  std::array<size_t, 256> counts{};
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_.+/=~%").find(c) != std::string_view::npos;
    if (!ok) return false;
    digit |= c >= '0' && c <= '9';
    letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Dashes do not end the hexadecimal reading, so an identifier written in dashed groups is
    // still judged by the hexadecimal limits.
    hex &= hex_digit_value(c) >= 0 || c == '-';
    percent += c == '%';
    ++counts[static_cast<unsigned char>(c)];
  }
  // Text with more than one percent sign in six characters is taken as encoded text: of 24
  // characters, 4 signs pass (24 is not above 24) and 5 do not (30 is).
  if (!digit || !letter || percent * 6 > t.size()) return false;
  if (hex && t.size() < 32) return false;
  // Shannon entropy in bits per character, from the byte counts. Thirty-two hexadecimal characters
  // made of 8 different ones, 4 times each, reach exactly 3.0 and count; 20 different characters
  // of the wider alphabet reach about 4.3, above 3.8.
  double entropy = 0;
  for (size_t n : counts) {
    if (n == 0) continue;
    double p = double(n) / double(t.size());
    entropy -= p * std::log2(p);
  }
  return entropy >= (hex ? 3.0 : 3.8);
}

bool is_secret_value(std::string_view word) {
  return is_signed_token(word) || is_known_credential(word) || is_random_looking(word);
}

}  // namespace

// Counts code points, so a character is never split. The ellipsis comes on top of the `n`
// characters and only when text was left over: with n = 3, "abcd" becomes "abc…" and "abc" stays.
std::string cut_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t at = 0; at < text.size();) {
    if (seen == n) return std::string(text.substr(0, at)) + "…";
    at += code_point_at(text, at).second;
    ++seen;
  }
  return std::string(text);
}

// Looks for the words anywhere in the lowered name, so "Authorization", "Set-Cookie" and
// "X-CSRF-Token" all count.
bool is_secret_header_name(std::string_view name) {
  auto n = ascii_lower(cut_chars(name, 100));
  static constexpr std::array kWords = {"auth",   "token", "secret",  "session", "csrf",   "xsrf",
                                        "cookie", "passw", "api-key", "api_key", "apikey", "signature"};
  return std::ranges::any_of(kWords, [&](std::string_view w) { return netlog_contains(n, w); });
}

// The name is judged in decoded form, so "pass%77ord" is tested as "password", but it is written
// back as it was spelled. A piece without "=" has no value to hide and passes unchanged.
std::string redact_param(std::string_view piece, bool in_address) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::string(piece);
  auto name = piece.substr(0, eq);
  if (!is_secret_name(to_valid_utf8(form_decode(name)), in_address)) return std::string(piece);
  return std::string(name) + "=" + std::string(kRedacted);
}

// Separators and empty pieces are kept, so the result has the same number of "&" pieces as the
// input.
std::string redact_params(std::string_view text, bool in_address) {
  std::string out;
  size_t start = 0;
  while (true) {
    auto amp = text.find('&', start);
    out += redact_param(text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start),
                        in_address);
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string redact_url(std::string_view text) {
  // The fragment is split off first, because a "?" after "#" does not start a query.
  auto hash = text.find('#');
  std::string before(text.substr(0, hash));
  if (auto q = before.find('?'); q != std::string::npos) {
    before = before.substr(0, q + 1) + redact_params(std::string_view(before).substr(q + 1), true);
  }
  // Searched after the query was rewritten, since that step may change the string's length and
  // earlier offsets would no longer fit.
  if (auto scheme = before.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = before.find('/', start);
    if (end == std::string::npos) end = before.size();
    auto authority = std::string_view(before).substr(start, end - start);
    // The last "@" ends the user part, as a password may hold one itself. Only the password is
    // replaced: "user:pw@host" becomes "user:redacted@host", and a user name without a colon
    // stays.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      auto colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) before.replace(start + colon + 1, at - colon - 1, "redacted");
    }
  }
  if (hash != std::string_view::npos) {
    auto fragment = text.substr(hash + 1);
    before += '#';
    // A fragment can carry parameters too, as some sign-in replies do with their tokens; one
    // without "=" is an ordinary anchor and is kept.
    before += fragment.find('=') != std::string_view::npos ? redact_params(fragment, true) : std::string(fragment);
  }
  return before;
}

void redact_json_value(Json& value, int depth) {
  // Bounds the recursion. JSON held inside a string uses up a level as well, so text nested in
  // text cannot recurse without end.
  if (depth >= 9) return;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // Only a plain value is replaced as a whole. An object, array or null under such a name goes
      // to the recursive call, where the members are judged by their own names.
      if (is_secret_name(key, false) && (member.is_boolean() || member.is_number() || member.is_string())) {
        member = std::string(kRedacted);
      } else {
        redact_json_value(member, depth + 1);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact_json_value(element, depth + 1);
  } else if (value.is_string()) {
    // A string may itself hold JSON. It is parsed, redacted and written back as compact text, so
    // its spacing can change even when nothing in it was secret.
    auto t = trim_unicode_space(value.get_ref<const std::string&>());
    if (looks_like_json(t)) {
      if (auto parsed = parse_json(t)) {
        redact_json_value(*parsed, depth + 1);
        value = to_compact(*parsed);
      }
    } else if (is_signed_token(t)) {
      value = std::string(kRedacted);
    }
  }
}

// Tries JSON first, then form data, and otherwise returns the text as it came, untrimmed. Parsed
// JSON comes back compact, so a result that differs from the input does not prove that something
// was redacted.
std::string redact_body_text(std::string_view text) {
  auto t = trim_unicode_space(text);
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    if (auto parsed = parse_json(t)) {
      redact_json_value(*parsed, 0);
      return to_compact(*parsed);
    }
  }
  if (!has_unicode_space(t) && t.find('=') != std::string_view::npos) {
    bool form = true;
    // Form data needs "=" in each "&" piece: "a=1&b=2" is a form, while "a=1&b" fails at "b" and
    // is returned unchanged.
    for (size_t start = 0; form;) {
      auto amp = t.find('&', start);
      auto piece = t.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      form = piece.find('=') != std::string_view::npos;
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    if (form) return redact_params(t, false);
  }
  return std::string(text);
}

std::optional<Json> redact_header_map(const std::optional<Json>& map) {
  if (!map || !map->is_object()) return std::nullopt;
  Json out = Json::object();
  size_t taken = 0;
  for (const auto& [name, value] : map->items()) {
    // Takes at most 60 headers; the test runs before the count goes up, so the 61st ends the loop.
    if (taken++ == 60) break;
    auto cut = cut_chars(name, 100);
    // Judged by name alone: the value of such a header is not looked at. Other values are cut to
    // 1000 characters.
    if (is_secret_header_name(cut)) {
      out[cut] = std::string(kRedacted);
    } else {
      out[cut] = cut_chars(value.is_string() ? value.get<std::string>() : to_compact(value), 1000);
    }
  }
  return out;
}

// Text that is JSON as a whole goes to the body rules. Anything else is walked as runs of spaces
// and words; each round takes at least one character, so the loop ends, and the spacing comes out
// as it went in.
std::string redact_secret_words(std::string_view text) {
  auto whole = trim_unicode_space(text);
  if (looks_like_json(whole) && parse_json(whole)) return redact_body_text(text);
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = at;
    // Spaces pass unchanged.
    while (at < text.size()) {
      auto [c, n] = code_point_at(text, at);
      if (!is_unicode_space(c)) break;
      at += n;
    }
    out += text.substr(start, at - start);
    start = at;
    while (at < text.size()) {
      auto [c, n] = code_point_at(text, at);
      if (is_unicode_space(c)) break;
      at += n;
    }
    auto word = text.substr(start, at - start);
    // Quotes and punctuation around a value stay; the value between them is judged.
    static constexpr std::string_view kWrap = "\"'`()[]{}<>,;:";
    // For the word "(a=1)," the bounds become 1 and 4, so "a=1" is judged and the brackets and
    // comma are put back around the result.
    size_t lead = 0, trail = word.size();
    while (lead < trail && kWrap.find(word[lead]) != std::string_view::npos) ++lead;
    while (trail > lead && kWrap.find(word[trail - 1]) != std::string_view::npos) --trail;
    auto core = word.substr(lead, trail - lead);
    std::string replaced;
    if (is_secret_value(core)) {
      replaced = std::string(kRedacted);
    } else if (core.find('=') != std::string_view::npos) {
      // Two passes over key=value text: first by the names, then, in the loop below, by the look
      // of each value, which catches a credential under a harmless name. A "(redacted)" from the
      // first pass loses its brackets here, is too short to count as a secret and stays.
      replaced = redact_params(core, false);
      // The search moves on from just after the current "=", so it ends even when a value holds
      // further "=" signs; the offsets are worked out again after each replacement.
      for (auto eq = replaced.find('='); eq != std::string::npos; eq = replaced.find('=', eq + 1)) {
        auto end = replaced.find('&', eq);
        auto value =
            std::string_view(replaced).substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        size_t open = 0, close = value.size();
        while (open < close && kWrap.find(value[open]) != std::string_view::npos) ++open;
        while (close > open && kWrap.find(value[close - 1]) != std::string_view::npos) --close;
        if (is_secret_value(value.substr(open, close - open)))
          replaced.replace(eq + 1 + open, close - open, "(redacted)");
      }
    } else {
      replaced = std::string(core);
    }
    out += word.substr(0, lead);
    out += replaced;
    out += word.substr(trail);
  }
  return out;
}

namespace {

// A key of a socket message's key-value pair whose value is a secret.
bool is_secret_socket_key(std::string_view key) {
  // Matches parts of words, so "accessToken" counts through "token".
  auto k = ascii_lower(key);
  static constexpr std::array kWords = {"passw",   "secret", "token", "apikey", "api-key",    "api_key",   "api key",
                                        "session", "csrf",   "xsrf",  "auth",   "credential", "signature", "cookie"};
  return std::ranges::any_of(kWords, [&](std::string_view w) { return netlog_contains(k, w); });
}

bool socket_key_char(char c) { return token_char(c) || c == '.'; }

// Every `key: value` or `key=value` (value quoted or not) whose key marks a secret loses its value.
std::string redact_socket_pairs(std::string_view text) {
  std::string out;
  // Everything before `copied` has already been written out. Text between two replacements is
  // therefore copied in one go, and the rest after the loop.
  size_t copied = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != ':' && text[at] != '=') continue;
    // The key: the word before the separator (quoted or not); "api key" is two.
    size_t key_end = at;
    while (key_end > 0 && text[key_end - 1] == ' ') --key_end;
    if (key_end > 0 && (text[key_end - 1] == '"' || text[key_end - 1] == '\'')) --key_end;
    // Walks back over at most 64 key characters, which bounds the work per separator. An opening
    // quote is not a key character, so it ends the walk.
    size_t key_start = key_end;
    while (key_start > 0 && key_end - key_start < 64 && socket_key_char(text[key_start - 1])) --key_start;
    auto key = ascii_lower(text.substr(key_start, key_end - key_start));
    // The walk stops at the space in "api key" and finds only "key", so the word before it is
    // looked at here.
    if (key == "key" && key_start >= 4 && ascii_lower(text.substr(key_start - 4, 4)) == "api ") key = "api key";
    if (key.empty() || !is_secret_socket_key(key)) continue;
    size_t value = at + 1;
    while (value < text.size() && text[value] == ' ') ++value;
    char quote = value < text.size() && (text[value] == '"' || text[value] == '\'') ? text[value] : 0;
    if (quote) ++value;
    // The scheme word stays readable: "Authorization: Bearer abc, x" becomes "Authorization:
    // Bearer (redacted), x".
    if (ascii_lower(text.substr(value, 7)) == "bearer ") value += 7;
    size_t end = value;
    // A quoted value runs to the next quote of the same kind, so it may hold spaces and commas; an
    // unquoted one ends at a space, separator or closing bracket.
    while (
        end < text.size() &&
        (quote ? text[end] != quote : std::string_view(" \t\r\n,;&\"'}]").find(text[end]) == std::string_view::npos)) {
      ++end;
    }
    // An empty value, as in "token=", is left as it is.
    if (end == value) continue;
    out += text.substr(copied, value - copied);
    out += kRedacted;
    copied = end;
    // The loop's own step then lands on `end`, so the replaced value is not searched for
    // separators again.
    at = end - 1;
  }
  out += text.substr(copied);
  return out;
}

// Goes from the most structured reading to the least: whole JSON, form data, JSON after a short
// prefix, and last loose words and pairs. The first reading that applies returns, so the later
// ones see only text the earlier ones left unchanged.
std::string redact_socket_record(std::string_view text) {
  auto t = trim_unicode_space(text);
  if (looks_like_json(t) && parse_json(t)) return redact_body_text(text);
  auto redacted = redact_body_text(text);
  if (redacted != text) return redacted;
  // JSON after a short prefix, as socket.io frames it ("42[…]").
  auto open = text.find_first_of("[{");
  if (open != std::string_view::npos && open > 0 && open <= 64) {
    auto rest = trim_unicode_space(text.substr(open));
    if (parse_json(rest)) return std::string(text.substr(0, open)) + redact_body_text(rest);
  }
  // The word pass runs inside the pair pass. Where both hit, the second finds "token=(redacted)"
  // and writes the same text again.
  return redact_socket_pairs(redact_secret_words(text));
}

}  // namespace

// One frame may hold several records, each ended by the byte 0x1E. They are redacted one by one,
// since together they would not parse as a single JSON value. The separators are kept, and a final
// one leaves an empty last record.
std::string redact_socket_text(std::string_view text) {
  static constexpr std::string_view kRecord = "\x1e";
  std::string out;
  for (size_t start = 0;;) {
    auto end = text.find(kRecord, start);
    out +=
        redact_socket_record(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += kRecord;
    start = end + kRecord.size();
  }
  return out;
}

std::string redact_socket_transcript(std::string_view transcript) {
  static constexpr std::array<std::string_view, 2> kArrows = {"→ ", "← "};
  std::string out;
  for (size_t start = 0; start <= transcript.size();) {
    auto end = transcript.find('\n', start);
    auto line = transcript.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The direction arrow is taken off before redaction; left on, it would stand in front of the
    // message, and JSON would no longer be recognised by its first character.
    for (auto arrow : kArrows) {
      if (!line.starts_with(arrow)) continue;
      out += arrow;
      line.remove_prefix(arrow.size());
      break;
    }
    out += redact_socket_text(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// ---- Entries ----

Json network_entry_to_value(const NetEntry& e) {
  // Starts from the summary so that both forms share their fields, then removes the `bodies` flag,
  // because the bodies themselves follow. Erasing a missing key does nothing.
  Json v = network_entry_summary_value(e);
  v.erase("bodies");
  if (e.page) v["page"] = *e.page;
  if (e.req_headers) v["reqHeaders"] = *e.req_headers;
  if (e.req_body) v["reqBody"] = *e.req_body;
  if (e.res_headers) v["resHeaders"] = *e.res_headers;
  if (e.res_body) v["resBody"] = *e.res_body;
  return v;
}

// Absent fields are left out instead of written as null. `bodies` says only that a request or
// reply body was kept, so a list stays small.
Json network_entry_summary_value(const NetEntry& e) {
  Json v = {{"id", e.id},   {"kind", e.kind},   {"method", e.method},
            {"url", e.url}, {"state", e.state}, {"started", e.started}};
  if (e.status) v["status"] = *e.status;
  if (e.status_text) v["statusText"] = *e.status_text;
  if (e.error) v["error"] = *e.error;
  if (e.ms) v["ms"] = *e.ms;
  if (e.size) v["size"] = *e.size;
  if (e.mime) v["mime"] = *e.mime;
  if (e.req_body || e.res_body) v["bodies"] = true;
  return v;
}

namespace {

// These readers treat a value of the wrong type like a missing one, so one odd field does not
// discard the page's whole message.
std::optional<std::string> opt_text(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> opt_number(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<Json> opt_map(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_object()) return std::nullopt;
  return *it;
}

// Converting a double beyond the integer's range is undefined, hence the test first. As a double,
// kTop is rounded to 2^64, so everything below it fits. The value must not be negative; callers
// check that.
uint64_t clamp_u64(double v) {
  constexpr double kTop = 18446744073709551615.0;
  return v >= kTop ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(std::floor(v));
}

std::optional<double> duration(const Json& m) {
  auto v = opt_number(m, "ms");
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  // Negative zero passes the test above, as it is not less than 0; this turns it into plain zero.
  return *v == 0 ? 0.0 : *v;
}

std::optional<uint64_t> size_of(const Json& m) {
  auto v = opt_number(m, "size");
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return clamp_u64(*v);
}

// Accepts whole numbers from 1 to 65535. A status of 0, which the page gets for a request without
// a readable reply, becomes absent.
std::optional<uint16_t> status_of(const Json& m) {
  auto it = m.find("status");
  if (it == m.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(it->get<int64_t>());
}

std::optional<std::string> cut_opt(const std::optional<std::string>& text, size_t n) {
  if (!text) return std::nullopt;
  return cut_chars(*text, n);
}

std::optional<std::string> body_of(const Json& m, const char* key) {
  auto text = opt_text(m, key);
  if (!text) return std::nullopt;
  // Redaction comes before the cut: JSON cut at 8192 characters would no longer parse, and its
  // members could not be judged by name.
  return cut_chars(redact_body_text(*text), 8192);
}

// The part of a `rid` before the first dash names the document: "d3-17" belongs to "d3". Without a
// dash the whole text does.
std::string_view document_of(std::string_view rid) { return rid.substr(0, rid.find('-')); }

// Kinds outside the list become "other". A "link" counts as "css" only if its path ends that way,
// with query and fragment ignored, so "/a/site.css?v=2" does.
std::string normalize_kind(const std::optional<std::string>& kind, std::string_view url) {
  static constexpr std::array kKinds = {"ws",    "xhr",   "css",   "img",    "link",   "font",   "fetch",
                                        "video", "audio", "other", "script", "beacon", "iframe", "navigation"};
  std::string out = "other";
  if (kind && std::ranges::find(kKinds, *kind) != kKinds.end()) out = *kind;
  if (kind == "xmlhttprequest") out = "xhr";
  if (out == "link") {
    auto path = ascii_lower(url.substr(0, url.find_first_of("?#")));
    if (path.ends_with(".css")) out = "css";
  }
  return out;
}

// Writes the reply's fields over whatever the entry had. Only an entry with a status and no error
// is "done" here; callers that handle other phases set the state again afterwards.
void end_entry(NetEntry& e, const Json& m) {
  e.status = status_of(m);
  e.status_text = cut_opt(opt_text(m, "statusText"), 200);
  if (e.status_text && e.status_text->empty()) e.status_text.reset();
  e.error = cut_opt(opt_text(m, "error"), 500);
  e.state = e.error || !e.status ? "failed" : "done";
  // A request that ended without a status because the page was left is no failure of its own, so
  // it becomes "canceled" and its error text is replaced.
  if (e.state == "failed" && !e.status && m.value("left", Json(false)) == true) {
    e.state = "canceled";
    e.error = std::string(kNavigatedAway);
  }
  e.ms = duration(m);
  e.mime = cut_opt(opt_text(m, "mime"), 200);
  e.res_headers = redact_header_map(opt_map(m, "resHeaders"));
  // A socket's close carries no body: its transcript, sent before it, stays.
  auto size = size_of(m);
  auto body = body_of(m, "resBody");
  if (e.kind == "ws" && !body) return;
  e.size = size;
  e.res_body = std::move(body);
}

// Searches from the newest entry back, so if a `rid` occurs twice the later request is the one
// that gets ended.
NetEntry* newest_pending(NetLog& log, std::string_view rid) {
  for (auto it = log.entries.rbegin(); it != log.entries.rend(); ++it) {
    if (it->rid == rid && it->state == "pending") return &*it;
  }
  return nullptr;
}

}  // namespace

// An "end" or "frames" message updates the pending entry with its `rid`. Frames without one are
// dropped, while an end without one goes on and becomes an entry of its own, for example when its
// start has already been dropped from the log.
void record_net_message(NetLog& log, const Json& m, uint64_t now) {
  // The cut applies to stored and looked-up ids alike, so overlong ones still match each other.
  auto rid = cut_chars(opt_text(m, "rid").value_or(""), 64);
  auto url = cut_chars(redact_url(opt_text(m, "url").value_or("")), 2000);
  auto phase = opt_text(m, "phase").value_or("");
  if (phase == "end") {
    if (auto* e = newest_pending(log, rid)) {
      end_entry(*e, m);
      return;
    }
  } else if (phase == "frames") {
    if (auto* e = newest_pending(log, rid)) {
      // A socket's transcript: each frame line is redacted as socket text.
      e->res_body = opt_text(m, "resBody").transform([](const std::string& t) {
        return cut_chars(redact_socket_transcript(t), 8192);
      });
      e->size = size_of(m);
    }
    return;
  }
  // Updates above need no address, but a new entry does.
  if (url.empty()) return;
  auto doc = document_of(rid);
  // A message from another document means the page has moved on, so requests still pending from
  // earlier documents will get no end and are closed here.
  for (auto& e : log.entries) {
    if (e.state == "pending" && document_of(e.rid) != doc) {
      e.state = "canceled";
      e.error = std::string(kNavigatedAway);
    }
  }
  auto kind = normalize_kind(opt_text(m, "kind"), url);
  auto started = opt_number(m, "started");
  bool timed = started && std::isfinite(*started) && *started > 0;
  // The engine may hand the page one finished request's timing twice (a document's own entry is queued again when
  // its load ends): the same document, address, kind and start is that request, whose entry takes the later
  // figures, not a second request.
  if (phase == "res" && timed) {
    for (auto it = log.entries.rbegin(); it != log.entries.rend(); ++it) {
      if (document_of(it->rid) != doc || it->url != url || it->kind != kind || it->started != clamp_u64(*started))
        continue;
      end_entry(*it, m);
      // Timing reports may lack a status, which end_entry calls "failed". Here only an error or a
      // status of 400 and above fails; a missing status is "done".
      it->state = it->error || (it->status && *it->status >= 400) ? "failed" : "done";
      return;
    }
  }
  NetEntry e;
  // next_id holds the last id given, so it is raised before use.
  e.id = ++log.next_id;
  e.rid = rid;
  e.kind = kind;
  e.method = cut_chars(opt_text(m, "method").value_or("GET"), 16);
  for (auto& c : e.method) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  e.url = url;
  e.started = timed ? clamp_u64(*started) : now;
  // Must run before the state is set below: a start message has no status yet, and end_entry would
  // leave it "failed".
  end_entry(e, m);
  if (phase == "start") {
    e.state = "pending";
  } else {
    // A status of 404 makes a "res" entry "failed", but an entry from another phase "done", since
    // its request did get an answer.
    e.state = e.error || (phase == "res" && e.status && *e.status >= 400) ? "failed" : "done";
  }
  e.page = cut_opt(opt_text(m, "page").transform([](const std::string& p) { return redact_url(p); }), 2000);
  e.req_headers = redact_header_map(opt_map(m, "reqHeaders"));
  e.req_body = body_of(m, "reqBody");
  log.entries.push_back(std::move(e));
  // The oldest entries go first, even pending ones; `dropped` counts them.
  while (log.entries.size() > kNetLogMax) {
    log.entries.pop_front();
    ++log.dropped;
  }
}

// ---- Filters ----

namespace {

bool status_matches(std::string_view text, const NetEntry& e) {
  auto t = ascii_lower(trim_unicode_space(text));
  // An entry without a status counts as 0, so "ok" matches it once it is done and "0xx" matches it
  // in any state.
  uint32_t status = e.status.value_or(0);
  if (t == "+" || t == "-") return false;
  if (t == "ok") return e.state == "done" && status < 400;
  // For "4xx" the digit gives 4, and 404 / 100 is 4 as well.
  if (t.size() == 3 && t.ends_with("xx")) return status / 100 == uint32_t(t[0] - '0');
  if (t == "error" || t == "errors" || t == "failed") return e.state == "failed" || status > 399;
  if (t == "pending") return e.state == "pending";
  if (t == "canceled") return e.state == "canceled";
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // With at most five digits, stoul can neither overflow nor meet text it cannot read.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto n = std::stoul(std::string(digits));
  return n <= 65535 && n == status;
}

bool kinds_match(std::string_view kinds, std::string_view kind) {
  size_t start = 0;
  while (true) {
    auto comma = kinds.find(',', start);
    auto piece = trim_unicode_space(
        kinds.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // "api" stands for xhr and fetch together; the other names must match exactly, in lower case.
    if (piece == kind || (piece == "api" && (kind == "xhr" || kind == "fetch"))) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// All given filters must pass, and an absent one passes. Only the address is lowered here, so the
// query has to arrive in lower case already.
bool network_passes(const NetEntry& e, const NetworkFilter& f) {
  if (f.since && e.id <= *f.since) return false;
  if (f.query && !netlog_contains(lower_unicode(e.url), *f.query)) return false;
  if (f.method && ascii_lower(*f.method) != ascii_lower(e.method)) return false;
  if (f.kinds && !kinds_match(*f.kinds, e.kind)) return false;
  if (f.status && !status_matches(*f.status, e)) return false;
  return true;
}

}  // namespace

// Moves `pos` past the entry it returns, so calling again with the same `pos` continues the
// search; null means the end was reached.
const NetEntry* filter_network_entries_next(NetIter& pos, NetIter end, const NetworkFilter& filter) {
  while (pos != end) {
    const NetEntry& e = *pos++;
    if (network_passes(e, filter)) return &e;
  }
  return nullptr;
}

const ConsoleLine* filter_console_entries_next(ConsoleIter& pos, ConsoleIter end, const ConsoleFilter& f) {
  while (pos != end) {
    const ConsoleLine& line = *pos++;
    if (f.since && line.seq <= *f.since) continue;
    if (f.levels && std::ranges::find(*f.levels, line.level) == f.levels->end()) continue;
    // As with requests, the query must already be lower case.
    if (f.query && !netlog_contains(lower_unicode(line.text), *f.query)) continue;
    return &line;
  }
  return nullptr;
}

// Works on copies, so leaving out the stacks does not touch the console's own lines.
std::vector<ConsoleLine> collect_console_copies(const std::vector<const ConsoleLine*>& lines, bool stack) {
  std::vector<ConsoleLine> out;
  out.reserve(lines.size());
  for (const auto* line : lines) {
    out.push_back(*line);
    if (!stack) out.back().stack.reset();
  }
  return out;
}

Json network_entries_to_values(const std::vector<const NetEntry*>& entries) {
  Json out = Json::array();
  for (const auto* e : entries) out.push_back(network_entry_summary_value(*e));
  return out;
}

// `count` must be the index of `pos` in the log, as it is returned as the position found. The
// pattern must be lower case; an empty one matches each address.
std::optional<size_t> finished_network_entries_next(NetIter pos, NetIter end, uint64_t since,
                                                    const std::deque<uint64_t>& taken, std::string_view pattern,
                                                    size_t count) {
  for (; pos != end; ++pos, ++count) {
    const auto& e = *pos;
    if (e.id > since && e.state != "pending" && std::ranges::find(taken, e.id) == taken.end() &&
        netlog_contains(lower_unicode(e.url), pattern)) {
      return count;
    }
  }
  return std::nullopt;
}

std::vector<const NetEntry*> list_network_entries(const NetLog& log, const NetworkFilter& filter,
                                                  std::optional<uint64_t> limit, uint64_t default_limit) {
  // A limit of 0 still gives one entry, and no limit goes beyond what the log can hold.
  uint64_t keep = std::min<uint64_t>(std::max<uint64_t>(limit.value_or(default_limit), 1), kNetLogMax);
  std::vector<const NetEntry*> out;
  auto pos = log.entries.cbegin();
  while (const auto* e = filter_network_entries_next(pos, log.entries.cend(), filter)) out.push_back(e);
  // Removes from the front, so the newest matches remain, oldest first: with a limit of 2 and five
  // matches, the fourth and fifth are left.
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

const NetEntry* find_network_entry(const NetLog& log, uint64_t id) {
  for (const auto& e : log.entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Leaves next_id, `taken` and `dropped` alone, so a later entry cannot get an id that was already
// handed out.
void clear_network_log(NetLog& log) { log.entries.clear(); }

// Hands out the oldest finished match after `since` and remembers its id, so the next call moves
// on to another request. The entry is returned as a copy and stays in the log. Once
// kTakenRequestsMax is exceeded, the ids taken first are forgotten.
std::optional<NetEntry> take_finished_request(NetLog& log, uint64_t since, std::string_view text) {
  auto pattern = lower_unicode(text);
  auto at = finished_network_entries_next(log.entries.cbegin(), log.entries.cend(), since, log.taken, pattern);
  if (!at) return std::nullopt;
  const auto& e = log.entries[*at];
  log.taken.push_back(e.id);
  while (log.taken.size() > kTakenRequestsMax) log.taken.pop_front();
  return e;
}

size_t count_recent_pending_requests(const NetLog& log, uint64_t now) {
  return static_cast<size_t>(std::ranges::count_if(log.entries, [&](const NetEntry& e) {
    // Requests older than 30 seconds no longer count, so a long-held connection does not look busy
    // forever: at 100000, one started at 75000 counts and one at 65000 does not. Adding instead of
    // subtracting avoids unsigned wrap-around when a start lies after `now`.
    return e.state == "pending" && (e.kind == "fetch" || e.kind == "xhr") && e.started + 30000 > now;
  }));
}

}  // namespace q7::browser
