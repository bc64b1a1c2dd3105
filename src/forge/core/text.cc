#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "forge/core/text_internal.h"
#include "util/form_decode.h"
#include "util/redact.h"

namespace q7::forge {
namespace {

// Two decimal digits from `low` to `high`, as RFC 3339 writes each field of a date and a time.
std::optional<int64_t> two_digits(std::string_view two, int64_t low, int64_t high) {
  if (two.size() != 2 || two[0] < '0' || two[0] > '9' || two[1] < '0' || two[1] > '9') return std::nullopt;
  int64_t value = (two[0] - '0') * 10 + (two[1] - '0');
  if (value < low || value > high) return std::nullopt;
  return value;
}

int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  const std::string one[] = {std::string(secret)};
  return remove_secrets(std::move(text), one);
}

ForgeError redact_forge_error(ForgeError error, std::string_view secret) {
  error.message = redact_secret(std::move(error.message), secret);
  return error;
}

std::string sha256_bytes(std::string_view text) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

bool is_commit_id(std::string_view text) {
  return text.size() >= 7 && text.size() <= 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<uint64_t> parse_u64_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  return true;
}

std::string json_str(const Json& value, const char* pointer) { return json_opt_str(value, pointer).value_or(""); }

const Json* json_find(const Json& value, std::string_view pointer) {
  if (pointer.find('~') != std::string_view::npos) {
    // Escaped keys are rare in the readers' constant pointers: the library's pointer handles them.
    try {
      Json::json_pointer at{std::string(pointer)};
      return value.contains(at) ? &value.at(at) : nullptr;
    } catch (const Json::exception&) {
      return nullptr;
    }
  }
  const Json* at = &value;
  while (!pointer.empty()) {
    if (pointer[0] != '/') return nullptr;
    pointer.remove_prefix(1);
    size_t slash = pointer.find('/');
    std::string_view key = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    if (at->is_object()) {
      auto it = at->find(key);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      auto index = parse_u64_text(key);
      bool canonical = !key.empty() && key[0] != '+' && (key.size() == 1 || key[0] != '0');
      if (!index || !canonical || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      return nullptr;
    }
  }
  return at;
}

std::optional<std::string> json_opt_str(const Json& value, const char* pointer) {
  const Json* found = json_find(value, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<uint64_t> json_u64_at(const Json& value, const char* pointer) {
  const Json* found = json_find(value, pointer);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  if (!found->is_number_unsigned() && found->get<int64_t>() < 0) return std::nullopt;
  return found->get<uint64_t>();
}

std::optional<uint64_t> parse_u64_text_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0;
  return parse_u64_text(*text);
}

const Json* json_member_at(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<uint64_t> json_u64_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
  return it->get<uint64_t>();
}

uint64_t json_u64_or_zero(const Json& value, const char* pointer) {
  try {
    Json::json_pointer at(pointer);
    if (!value.contains(at)) return 0;
    const Json& found = value.at(at);
    if (found.is_number_unsigned()) return found.get<uint64_t>();
    if (found.is_number_integer() && found.get<int64_t>() >= 0) return static_cast<uint64_t>(found.get<int64_t>());
    return 0;
  } catch (const Json::exception&) {
    return 0;
  }
}

ForgeResult<Json> parse_json_answer(std::string_view body, const std::vector<std::string>& secrets) {
  auto parsed = parse_json(body);
  if (!parsed) {
    return std::unexpected(ForgeError::network(remove_secrets_then_cut(
        "unexpected response: " + std::string(trim_unicode_space(parsed.error().message)), secrets)));
  }
  return std::move(*parsed);
}

// 1 to 19 decimal digits after an optional "+". Only the parsed number goes into an address, so the sign a host
// may write never reaches a request path.
ForgeResult<uint64_t> parse_u64_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(ForgeError::bad("invalid id"));
  }
  return *parse_u64_text(text);
}

ForgeResult<std::pair<bool, uint64_t>> parse_comment_id(std::string_view text) {
  bool pending = text.starts_with("draft:");
  if (pending) text.remove_prefix(6);
  auto id = parse_u64_text(text);
  if (!id) return std::unexpected(ForgeError::bad("invalid comment id"));
  return std::pair{pending, *id};
}

bool is_valid_opaque_id(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) && c < 0x80) &&
        std::string_view("_=+/:-").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string encode_url_segment(std::string_view text) { return percent_encode(text, "%20"); }

std::string encode_path_segments(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += encode_url_segment(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string form_encode(std::string_view text) { return percent_encode(text, "+"); }

std::optional<uint64_t> parse_timestamp_ms(std::string_view t) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
  int64_t year = 0;
  std::string_view y = t.substr(0, 4);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (digits(y)) {
    year = std::stoi(std::string(y));
  } else if ((y[0] == '+' || y[0] == '-') && digits(y.substr(1))) {
    year = std::stoi(std::string(y.substr(1))) * (y[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  auto month = two_digits(t.substr(5, 2), 1, 12);
  auto hour = two_digits(t.substr(11, 2), 0, 23);
  auto minute = two_digits(t.substr(14, 2), 0, 59);
  auto second = two_digits(t.substr(17, 2), 0, 60);  // 60: a leap second
  if (!month || !hour || !minute || !second || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto day = two_digits(t.substr(8, 2), 1, days_in_month(year, *month));
  if (!day) return std::nullopt;
  size_t at = 19;
  int64_t millis = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::string fraction;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction += t[at++];
    fraction = (fraction + "000").substr(0, 3);
    millis = std::stoi(fraction);
  }
  std::string_view zone = t.substr(at);
  int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6) {
    for (unsigned char c : zone) {
      if (c >= 0x80) return std::nullopt;
    }
    auto zh = two_digits(zone.substr(1, 2), 0, 23);
    auto zm = two_digits(zone.substr(4, 2), 0, 59);
    if (!zh || !zm || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    offset = (*zh * 60 + *zm) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  int64_t yy = year - (*month < 3 ? 1 : 0);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t mp = static_cast<uint8_t>(*month + 9) % 12;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5 + *day - 1 - 719468;
  int64_t ms = (days * 86400 + *hour * 3600 + *minute * 60 + *second - offset) * 1000 + millis;
  if (ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

bool is_owner_and_name_project(std::string_view path) {
  return is_valid_project_path(path) && std::ranges::count(path, '/') == 1;
}

bool is_valid_project_path(std::string_view path) {
  if (path.empty() || path.size() > 255 || path.find('/') == std::string_view::npos) return false;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (first && segment.starts_with('~')) segment.remove_prefix(1);
    first = false;
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (unsigned char c : segment) {
      if (!((c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_')) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string fmt_pr_ref(const PrRef& ref) { return fmt::format("{}/{}#{}", ref.host, ref.project, ref.number); }
std::string close_query_braces(std::string text) { return text + " } } }"; }

std::optional<std::string> ScopeReader::next_scope() {
  while (!done_) {
    size_t comma = text_.find(',', at_);
    std::string_view piece = text_.substr(at_, comma == std::string_view::npos ? std::string_view::npos : comma - at_);
    if (comma == std::string_view::npos) {
      done_ = true;
    } else {
      at_ = comma + 1;
    }
    std::string trimmed(trim_unicode_space(piece));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::string describe_forge_error(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string_view kind = text.substr(0, colon);
  std::string_view message = text.substr(colon + 1);
  if (kind == "auth") return fmt::format("Sign-in rejected: {}. Reconnect in Settings \u203a Code hosting.", message);
  if (kind == "scope") return fmt::format("Missing permission: {}", message);
  if (kind == "network") return fmt::format("Network: {}", message);
  if (kind == "rate") return "Rate limit reached; it resumes shortly.";
  if (kind == "notfound")
    return fmt::format("Not found: {}. The account may not have access to this repository.", message);
  return std::string(message);
}

std::optional<std::string> forge_error_text(const Json* errors) {
  if (errors == nullptr || !errors->is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& item : *errors) {
    if (!std::exchange(first, false)) out += "; ";
    if (item.is_string()) {
      out += item.get<std::string>();
    } else if (item.is_object() && item.contains("message") && item.at("message").is_string()) {
      out += item.at("message").get<std::string>();
    } else {
      out += "error";
    }
  }
  return out;
}

std::optional<uint64_t> json_numeric_id(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

}  // namespace q7::forge
