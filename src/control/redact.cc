#include "control/redact.h"

#include <algorithm>

namespace q7::control {
namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct Prefix {
  std::string_view text;
  size_t min_alnum;
};

// Published token prefixes of common services, in a fixed order.
constexpr Prefix kPrefixes[] = {
    {"github_pat_", 8}, {"ghp_", 8}, {"gho_", 8}, {"ghu_", 8}, {"ghs_", 8}, {"ghr_", 8}, {"glpat-", 8},
    {"gsk_", 8},        {"sk-", 16}, {"sk_live_", 8}, {"sk_test_", 8}, {"rk_live_", 8}, {"xoxb-", 8},
    {"xoxp-", 8},       {"xoxa-", 8}, {"xoxr-", 8}, {"AKIA", 12}, {"AIza", 16}, {"hf_", 16}, {"npm_", 16},
    {"pypi-", 16},
};

bool is_vendor_token(std::string_view token) {
  for (const auto& prefix : kPrefixes) {
    if (!token.starts_with(prefix.text)) continue;
    auto rest = token.substr(prefix.text.size());
    if (static_cast<size_t>(std::count_if(rest.begin(), rest.end(), is_alnum)) >= prefix.min_alnum) return true;
  }
  return false;
}

bool ends_url_body(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '`';
}

bool is_secret_key(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (is_alnum(c)) k.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::string_view kWords[] = {"password", "passwd", "passphrase", "secret", "token", "credential",
                                                "cookie", "authorization", "apikey", "privatekey", "accesskey"};
  for (auto word : kWords) {
    if (k.find(word) != std::string::npos) return true;
  }
  if (k == "pwd" || k == "otp" || k == "auth" || k == "pass") return true;
  return k.size() >= 4 && k.ends_with("key");
}

}  // namespace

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
    out += is_vendor_token(token) ? std::string_view("(redacted)") : token;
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
    while (end < text.size() && !ends_url_body(text[end])) ++end;
    std::string_view body = text.substr(from, end - from);
    size_t authority_end = std::min(body.find_first_of("/?#"), body.size());
    std::string_view authority = body.substr(0, authority_end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (size_t colon = user.find(':'); colon != std::string_view::npos) {
        out.append(user.substr(0, colon)).append(":(redacted)");
      } else {
        out.append("(redacted)");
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

std::string redact_text(std::string_view text) { return redact_vendor_tokens(redact_url_secrets(text)); }

void redact_json_secrets(Json& value) {
  if (value.is_string()) {
    value = redact_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) redact_json_secrets(element);
  } else if (value.is_object()) {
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
