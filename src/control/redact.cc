#include "control/redact.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "control/protocol.h"
#include "util/text.h"

namespace q7::control {
namespace {

constexpr std::string_view kRedacted = "(redacted)";

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_separator(char c) { return c == '&' || c == ';' || c == '|'; }

// The length in bytes of the UTF-8 character at `i` and whether it is Unicode white space. A byte that does not
// start a valid sequence counts as one character that is not white space.
struct CharAt {
  size_t length = 1;
  bool space = false;
};

CharAt char_at(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return {1, b == ' ' || (b >= 0x09 && b <= 0x0D)};
  size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return {};
  char32_t cp = b & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return {length, space};
}

struct Prefix {
  std::string_view text;
  size_t min_alnum;
};

// Published token prefixes of common services, in a fixed order: GitHub (fine-grained, personal, OAuth,
// user-to-server, server-to-server, refresh), GitLab, Groq, AI model providers, Stripe (live, test,
// restricted), Slack (bot, user, app, refresh), AWS access key ids, Google API keys, Hugging Face, npm, PyPI.
constexpr Prefix kPrefixes[] = {
    {"github_pat_", 8}, {"ghp_", 8},  {"gho_", 8},     {"ghu_", 8},     {"ghs_", 8},     {"ghr_", 8},  {"glpat-", 8},
    {"gsk_", 8},        {"sk-", 16},  {"sk_live_", 8}, {"sk_test_", 8}, {"rk_live_", 8}, {"xoxb-", 8}, {"xoxp-", 8},
    {"xoxa-", 8},       {"xoxr-", 8}, {"AKIA", 12},    {"AIza", 16},    {"hf_", 16},     {"npm_", 16}, {"pypi-", 16},
};

bool is_vendor_token(std::string_view token) {
  for (const auto& prefix : kPrefixes) {
    if (!token.starts_with(prefix.text)) continue;
    auto rest = token.substr(prefix.text.size());
    if (static_cast<size_t>(std::count_if(rest.begin(), rest.end(), is_alnum)) >= prefix.min_alnum) return true;
  }
  return false;
}

bool is_secret_key(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (is_alnum(c)) k.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::string_view kWords[] = {"password", "passwd",     "passphrase", "secret",
                                                "token",    "credential", "cookie",     "authorization",
                                                "apikey",   "privatekey", "accesskey"};
  for (auto word : kWords) {
    if (k.find(word) != std::string::npos) return true;
  }
  if (k == "pwd" || k == "otp" || k == "auth" || k == "pass") return true;
  return k.size() >= 4 && k.ends_with("key");
}

// ---- command lines ----

constexpr std::string_view kPasswordTools[] = {"mysql",      "mariadb",      "mysqldump",
                                               "mysqladmin", "mariadb-dump", "sshpass"};
constexpr std::string_view kAssignmentWords[] = {"TOKEN", "SECRET",     "PASS",    "KEY",
                                                 "AUTH",  "CREDENTIAL", "SESSION", "COOKIE"};
constexpr std::string_view kSecretAnnouncers[] = {
    "basic",    "token",        "--pass",    "bearer",   "--token",        "--secret",     "--password",
    "\"bearer", "--passphrase", "--api-key", "--apikey", "--access-token", "--auth-token", "--client-secret"};

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Whether a key (of a NAME=value pair) holds one of the command-line key words.
bool holds_assignment_word(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::any_of(std::begin(kAssignmentWords), std::end(kAssignmentWords),
                     [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

// Every key=value pair inside a word whose key holds a command-line key word gets "(redacted)" for its value:
// a form body ("user=bob&password=x"), a registry setting ("//registry.example/:_authToken=x"), a property
// ("db.password=x"). The key is the run of letters, digits, "-" and "_" before the "="; the value ends at "&",
// a quote or the word's trailing separators.
std::string redact_secret_pairs(std::string_view w) {
  std::string_view seps = trailing_separators(w);
  std::string_view body = w.substr(0, w.size() - seps.size());
  std::string out;
  size_t copied = 0;
  for (size_t eq = body.find('='); eq != std::string_view::npos; eq = body.find('=', eq + 1)) {
    if (eq < copied) continue;
    size_t key = eq;
    while (key > copied && is_token_char(body[key - 1])) --key;
    if (key == eq || !holds_assignment_word(body.substr(key, eq - key))) continue;
    size_t end = eq + 1;
    while (end < body.size() && body[end] != '&' && body[end] != '"' && body[end] != '\'' && body[end] != '`') ++end;
    if (end == eq + 1) continue;
    out.append(body, copied, eq + 1 - copied).append(kRedacted);
    copied = end;
  }
  if (copied == 0) return std::string(w);
  out.append(w.substr(copied));
  return out;
}

// Whether a word names a secret that the next word gives: a compound name ending in a secret word
// ("aws_secret_access_key", "--db-password", "//registry.example/:_authToken", "client_secret"). A plain word
// ("token", "secret", "password") is left to the fixed announcers, so prose stays readable.
bool names_secret_value(std::string_view w) {
  w = strip_chars(w, "'\"");
  if (w.find('=') != std::string_view::npos) return false;
  size_t start = w.size();
  while (start > 0 && (is_token_char(w[start - 1]) || w[start - 1] == '.')) --start;
  std::string key;
  for (char c : w.substr(start)) {
    if (is_alnum(c)) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::string_view kEnds[] = {"secret",     "password",  "passwd",    "passphrase",
                                               "token",      "apikey",    "secretkey", "secretaccesskey",
                                               "privatekey", "accesskey", "authtoken", "credentials"};
  return std::any_of(std::begin(kEnds), std::end(kEnds), [&](std::string_view end) {
    return key.ends_with(end) && (key.size() > end.size() || start > 0 || w.size() - start > end.size());
  });
}

std::string_view after_last_slash(std::string_view text) {
  size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Keeps its state between calls to `run`, so the words of an argument vector can be given one by one.
class CommandLineRedactor {
 public:
  std::string run(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      size_t start = i;
      bool space = char_at(text, i).space;
      while (i < text.size()) {
        CharAt c = char_at(text, i);
        if (c.space != space) break;
        i += c.length;
      }
      std::string_view run = text.substr(start, i - start);
      if (space) {
        out_.append(run);
      } else {
        word(run);
      }
    }
    return std::exchange(out_, std::string());
  }

 private:
  void write_word(std::string text) {
    out_.append(text);
    last_written_ = std::move(text);
  }

  void word(std::string_view w) {
    std::string lower = ascii_lower(w);
    std::string_view seps = trailing_separators(w);
    std::string_view tool = after_last_slash(strip_chars(lower, "'\""));
    if (std::find(std::begin(kPasswordTools), std::end(kPasswordTools), tool) != std::end(kPasswordTools)) {
      db_tool_ = true;
    }
    if (redact_next_) {
      std::string scheme = ascii_lower(strip_chars(w, "\""));
      if (scheme == "basic" || scheme == "bearer" || scheme == "token") {
        write_word(std::string(w));
      } else {
        std::string text(kRedacted);
        size_t body = w.size() - seps.size();
        if (body > 0 && w[body - 1] == '"') text.push_back('"');
        text.append(seps);
        write_word(std::move(text));
        redact_next_ = false;
      }
    } else if (user_next_) {
      write_word(redact_user_password(w));
      user_next_ = false;
    } else if (auto assigned = assignment(w, seps)) {
      write_word(std::move(*assigned));
      user_next_ = false;
    } else {
      other_word(w, lower, seps);
    }
    if (!w.empty() && is_separator(w.back())) db_tool_ = false;
  }

  // The redacted form of `w` when it is a NAME=value word (after optional leading quotes).
  std::optional<std::string> assignment(std::string_view w, std::string_view seps) {
    size_t eq = w.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    size_t quotes = 0;
    while (quotes < w.size() && (w[quotes] == '"' || w[quotes] == '\'' || w[quotes] == '`')) ++quotes;
    if (quotes >= eq) return std::nullopt;
    std::string_view name = w.substr(quotes, eq - quotes);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) {
      // Not a NAME=value word, but it may still hold secret pairs (a form body, a registry setting).
      std::string paired = redact_secret_pairs(w);
      if (paired == w) return std::nullopt;
      return redact_url_secrets(paired);
    }
    std::string_view prefix = w.substr(0, quotes);
    std::string_view key = name.substr(std::min(name.find_first_not_of('-'), name.size()));
    if (holds_assignment_word(key)) {
      std::string text = std::string(prefix) + std::string(name) + "=(redacted)";
      size_t body = w.size() - seps.size();
      if (!prefix.empty() && body > prefix.size() && w[body - 1] == w.front()) text.push_back(w.front());
      text.append(seps);
      return text;
    }
    if (key == "user") {
      return std::string(prefix) + std::string(name) + "=" +
             redact_user_password(redact_secret_pairs(w.substr(eq + 1)));
    }
    return redact_url_secrets(redact_secret_pairs(w));
  }

  void other_word(std::string_view w, const std::string& lower, std::string_view seps) {
    bool was_user_flag = false;
    bool announces = false;
    if (char_count(w) == 1) {
      write_word(redact_url_secrets(w));
    } else if (lower == "-u" || lower == "--user") {
      write_word(std::string(w));
      was_user_flag = true;
    } else if (lower.starts_with("-u") && w.find(':') != std::string_view::npos) {
      write_word(std::string(w.substr(0, 2)) + redact_user_password(w.substr(2)));
    } else if (w == "-p") {
      announces = after_last_slash(last_written_) == "sshpass";
      write_word(announces ? std::string(w) : redact_url_secrets(w));
    } else if (char_count(w) == 2) {
      write_word(redact_url_secrets(w));
    } else if (db_tool_ && w.starts_with("-p")) {
      write_word("-p(redacted)" + std::string(seps));
    } else {
      write_word(redact_url_secrets(w));
      announces =
          std::find(std::begin(kSecretAnnouncers), std::end(kSecretAnnouncers), lower) != std::end(kSecretAnnouncers) ||
          (lower.size() >= 14 && lower.ends_with("authorization:")) || names_secret_value(w);
    }
    redact_next_ = announces;
    user_next_ = was_user_flag;
  }

  std::string out_;
  std::string last_written_;
  bool redact_next_ = false;
  bool user_next_ = false;
  bool db_tool_ = false;
};

// ---- header texts and JSON Web Tokens ----

bool is_base64url_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// Header names whose value is a credential: the standard ones, and dashed names that end like a key or token
// (X-Api-Key, X-Auth-Token, Private-Token, X-Goog-Api-Key ...). A bare word such as "token" is left alone, so
// ordinary prose like "invalid token: expired" stays readable.
bool is_secret_header(std::string_view name) {
  std::string lower = ascii_lower(name);
  static constexpr std::string_view kNames[] = {
      "authorization", "proxy-authorization", "cookie", "set-cookie", "apikey", "api-key"};
  if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
  if (lower.find('-') == std::string::npos) return false;
  static constexpr std::string_view kEnds[] = {"-key", "-apikey", "-token", "-secret", "-password", "-auth"};
  return std::any_of(std::begin(kEnds), std::end(kEnds), [&](std::string_view end) { return lower.ends_with(end); });
}

bool is_auth_scheme(std::string_view word) {
  std::string lower = ascii_lower(word);
  static constexpr std::string_view kSchemes[] = {"basic", "bearer", "token", "digest", "negotiate", "ntlm"};
  return std::find(std::begin(kSchemes), std::end(kSchemes), lower) != std::end(kSchemes);
}

// Where the value of a header that starts at `from` ends: at the closing quote when the header was quoted,
// at the next blank when the value follows the colon directly (a command-line word), else at the end of the
// line.
size_t header_value_end(std::string_view text, size_t from, char quote, bool spaced) {
  size_t end = from;
  while (end < text.size()) {
    char c = text[end];
    if (c == '\n' || c == '\r' || (quote != 0 && c == quote) || (!spaced && (c == ' ' || c == '\t'))) break;
    ++end;
  }
  return end;
}

// Where the string that starts after an opening `quote` at `from` closes (the index of its closing quote), or
// npos. A double quote preceded by an odd run of backslashes is part of the string.
size_t closing_quote(std::string_view text, size_t from, std::string_view quote) {
  for (size_t at = text.find(quote, from); at != std::string_view::npos; at = text.find(quote, at + 1)) {
    if (quote != "\"") return at;
    size_t slashes = 0;
    while (at - slashes > from && text[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
  return std::string_view::npos;
}

// JSON members written inside a text (a request body in a command line, a config shown in an error) whose key
// names a secret: the string, number or word after the colon becomes "(redacted)"; null stays. The members may
// be quoted with double quotes, with backslash-escaped ones (a body inside a quoted shell word) or with single
// quotes.
std::string redact_json_text_members(std::string_view text, std::string_view quote) {
  std::string out;
  size_t copied = 0;
  size_t at = text.find(quote);
  while (at != std::string_view::npos) {
    size_t key_end = closing_quote(text, at + quote.size(), quote);
    if (key_end == std::string_view::npos) break;
    size_t next = key_end + quote.size();
    size_t colon = next;
    while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) ++colon;
    if (colon >= text.size() || text[colon] != ':') {
      // A value string, not a key: go on after it.
      at = text.find(quote, next);
      continue;
    }
    std::string_view key = text.substr(at + quote.size(), key_end - at - quote.size());
    size_t value = colon + 1;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    size_t start = value;
    size_t end = value;
    bool quoted = text.substr(value).starts_with(quote);
    if (quoted) {
      start = value + quote.size();
      end = closing_quote(text, start, quote);
      if (end == std::string_view::npos) end = text.size();
    } else {
      while (end < text.size() && (is_alnum(text[end]) || text[end] == '.' || text[end] == '-' || text[end] == '+')) {
        ++end;
      }
    }
    std::string_view scalar = text.substr(start, end - start);
    if (is_secret_key(key) && !scalar.empty() && scalar != "null" && scalar != kRedacted) {
      out.append(text, copied, start - copied).append(kRedacted);
      copied = end;
    }
    size_t resume = quoted && end < text.size() ? end + quote.size() : end;
    at = text.find(quote, std::max(resume, next));
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_json_text(std::string_view text) {
  std::string out(text);
  if (out.find("\\\"") != std::string::npos) out = redact_json_text_members(out, "\\\"");
  if (out.find('"') != std::string::npos) out = redact_json_text_members(out, "\"");
  if (out.find('\'') != std::string::npos) out = redact_json_text_members(out, "'");
  return out;
}

// A credential given as a pair of texts (a header as [name, value] or {name, value}): the name is a credential
// header or a secret key, and the value, after an authentication scheme word when there is one, becomes
// "(redacted)".
bool names_credential(std::string_view name) { return is_secret_header(name) || is_secret_key(name); }

std::string redacted_credential_value(std::string_view value) {
  size_t blank = value.find(' ');
  if (blank != std::string_view::npos && is_auth_scheme(value.substr(0, blank))) {
    return std::string(value.substr(0, blank + 1)) + std::string(kRedacted);
  }
  return std::string(kRedacted);
}

// {name, value} with a credential name: the value is redacted; true when it was.
bool redact_named_value(Json& object) {
  for (const char* name_key : {"name", "key", "header"}) {
    auto name = object.find(name_key);
    auto value = object.find("value");
    if (name == object.end() || value == object.end() || !name->is_string() || !value->is_string()) continue;
    if (!names_credential(name->get_ref<const std::string&>())) continue;
    *value = redacted_credential_value(value->get_ref<const std::string&>());
    return true;
  }
  return false;
}

}  // namespace

std::string redact_header_values(std::string_view text) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  std::string out;
  size_t copied = 0;
  for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    // The name, possibly quoted on its own as in a JSON text ("X-Api-Key": "...").
    size_t name_end = colon;
    char name_quote = name_end > copied && is_quote(text[name_end - 1]) ? text[--name_end] : 0;
    size_t name_start = name_end;
    while (name_start > copied && is_token_char(text[name_start - 1])) --name_start;
    if (name_start == name_end || !is_secret_header(text.substr(name_start, name_end - name_start))) continue;
    char before = name_start > 0 ? text[name_start - 1] : ' ';
    if (name_quote != 0 ? before != name_quote : is_token_char(before) || before == '.' || before == '/') continue;
    // A header quoted as a whole ("X-Api-Key: ...") ends at its closing quote, as does a quoted value.
    char quote = name_quote == 0 && is_quote(before) ? before : 0;
    size_t value = colon + 1;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    bool spaced = value > colon + 1;
    if (value < text.size() && is_quote(text[value]) && quote == 0) {
      quote = text[value++];
      spaced = true;
    }
    size_t end = header_value_end(text, value, quote, spaced);
    if (end == value) continue;
    size_t blank = text.substr(value, end - value).find(' ');
    if (blank != std::string_view::npos && is_auth_scheme(text.substr(value, blank))) {
      value += blank + 1;
      while (value < end && text[value] == ' ') ++value;
      if (value == end) continue;
    }
    out.append(text, copied, value - copied).append(kRedacted);
    copied = end;
    colon = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_jwt_tokens(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t start = text.find("eyJ"); start != std::string_view::npos; start = text.find("eyJ", start + 1)) {
    if (start < copied) continue;
    if (start > 0 && (is_base64url_char(text[start - 1]) || text[start - 1] == '.')) continue;
    // Three parts (a signed token, the last possibly empty) or five (an encrypted one), joined by dots.
    size_t end = start;
    std::vector<size_t> lengths;
    while (lengths.size() < 5) {
      size_t part = end;
      while (end < text.size() && is_base64url_char(text[end])) ++end;
      lengths.push_back(end - part);
      if (end >= text.size() || text[end] != '.' || lengths.size() == 5) break;
      ++end;
    }
    // A sixth part makes a longer dotted name that merely starts like a token.
    bool longer = end + 1 < text.size() && text[end] == '.' && is_base64url_char(text[end + 1]);
    while (lengths.size() > 3 && lengths.back() == 0) {  // a full stop after the token
      lengths.pop_back();
      --end;
    }
    if (longer || (lengths.size() != 3 && lengths.size() != 5) || lengths[0] < 10 || lengths[1] < 4) continue;
    out.append(text, copied, start - copied).append(kRedacted);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string> redact_argument_vector(const std::vector<std::string>& words) {
  CommandLineRedactor redactor;
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& word : words) out.push_back(redact_text(redactor.run(redact_header_values(word))));
  return out;
}

std::string redact_vendor_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    auto token = text.substr(i, end - i);
    out += is_vendor_token(token) ? kRedacted : token;
    i = end;
  }
  return out;
}

std::string redact_url_secrets(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t mark = text.find("://", from);
    if (mark == std::string_view::npos) break;
    out.append(text, from, mark + 3 - from);
    from = mark + 3;
    if (mark == 0 || !is_alnum(text[mark - 1])) continue;
    size_t end = from;
    while (end < text.size()) {
      char c = text[end];
      if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') break;
      CharAt at = char_at(text, end);
      if (at.space) break;
      end += at.length;
    }
    std::string_view body = text.substr(from, end - from);
    size_t authority_end = std::min(body.find_first_of("/?#"), body.size());
    std::string_view authority = body.substr(0, authority_end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (size_t colon = user.find(':'); colon != std::string_view::npos) {
        out.append(user.substr(0, colon)).append(":(redacted)");
      } else {
        out.append(kRedacted);
      }
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    std::string_view rest = body.substr(authority_end);
    size_t query = std::min(rest.find_first_of("?#"), rest.size());
    out.append(rest.substr(0, query));
    bool in_value = false;
    for (char c : rest.substr(query)) {
      if (c == '?' || c == '#' || c == '&' || c == ';') {
        in_value = false;
        out.push_back(c);
      } else if (in_value) {
        continue;
      } else if (c == '=') {
        out.append("=(redacted)");
        in_value = true;
      } else {
        out.push_back(c);
      }
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string_view trailing_separators(std::string_view word) {
  size_t start = word.size();
  while (start > 0 && is_separator(word[start - 1])) --start;
  if (start > 0 && start < word.size() && word[start - 1] == '\\') return {};
  return word.substr(start);
}

std::string redact_user_password(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon)) + ":(redacted)" + std::string(trailing_separators(text));
}

std::string redact_command_line(std::string_view text) { return CommandLineRedactor().run(text); }

std::string redact_text(std::string_view text) {
  return redact_vendor_tokens(redact_jwt_tokens(redact_header_values(redact_json_text(redact_url_secrets(text)))));
}

std::string clean_display_text(std::string_view text) {
  std::string out = redact_vendor_tokens(
      redact_jwt_tokens(redact_command_line(redact_header_values(redact_json_text(redact_url_secrets(text))))));
  if (char_count(out) <= 240) return out;
  return first_chars(out, 240) + "\u2026";
}

void redact_json_secrets(Json& value) {
  if (value.is_string()) {
    value = redact_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    bool words = !value.empty() && std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); });
    if (words && value.size() == 2 && names_credential(value[0].get_ref<const std::string&>())) {
      // A header or setting as [name, value].
      value[0] = redact_text(value[0].get_ref<const std::string&>());
      value[1] = redacted_credential_value(value[1].get_ref<const std::string&>());
      return;
    }
    if (words) {
      // A list of texts may be an argument vector: "--token" announces the next element.
      auto redacted = redact_argument_vector(value.get<std::vector<std::string>>());
      for (size_t i = 0; i < redacted.size(); ++i) value[i] = std::move(redacted[i]);
      return;
    }
    for (auto& element : value) redact_json_secrets(element);
  } else if (value.is_object()) {
    redact_named_value(value);
    for (auto& [key, member] : value.items()) {
      if (key == "__proto__") {
        member = "(removed)";
      } else if (is_secret_key(key) && (member.is_boolean() || member.is_number() || member.is_string())) {
        member = "(redacted)";
      } else {
        redact_json_secrets(member);
      }
    }
  }
}

}  // namespace q7::control
