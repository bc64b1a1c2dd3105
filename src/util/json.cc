#include "util/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "util/json_bounded.h"
#include "util/json_reader_internal.h"
#include "util/text.h"

namespace q7 {
namespace {

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// No JSON text holds a raw NUL byte (not even inside a string): one anywhere is refused with its own text, so that
// no reader on the way (C strings among them) could take it for the end of the input.
std::optional<Error> find_nul(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
  size_t line_start = text.rfind('\n', at);
  size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return Error::parse(fmt::format("syntax error at line {}, column {}: a NUL byte is not allowed", line, column));
}

template <class J>
Result<J> parse_strict(std::string_view text, std::optional<DuplicateField>* noted,
                       size_t max_values = std::numeric_limits<size_t>::max()) {
  if (auto nul = find_nul(text)) return std::unexpected(std::move(*nul));
  return json_detail::read_strict<J>(text, noted, max_values);
}

}  // namespace

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }

Result<Json> parse_json(std::string_view text) { return parse_strict<Json>(text, nullptr); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_strict<OrderedJson>(text, nullptr); }

Result<JsonNotingDuplicate> parse_json_noting_duplicate(std::string_view text) {
  return parse_bounded_json_noting_duplicate(text, std::numeric_limits<size_t>::max());
}

Result<JsonNotingDuplicate> parse_bounded_json_noting_duplicate(std::string_view text, size_t max_values) {
  std::optional<DuplicateField> duplicate;
  auto value = parse_strict<Json>(text, &duplicate, max_values);
  if (!value) return std::unexpected(value.error());
  return JsonNotingDuplicate{std::move(*value), std::move(duplicate)};
}

namespace {

// The UTF-16 unit of the escape "\uXXXX" at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  auto unit = hex_number(text.substr(at + 2, 4));
  return unit ? static_cast<int>(*unit) : -1;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> with_lone_surrogates_replaced(std::string_view text, std::string_view replacement) {
  std::optional<std::string> out;
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const int unit = escaped_unit(text, at);
    if (unit < 0) {
      at += 2;  // any other escape, "\\" and "\"" among them
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, at + 6))) {
      at += 12;  // a pair
      continue;
    }
    if (is_surrogate(unit)) {
      if (!out) out.emplace(text);
      out->replace(at, 6, replacement);
    }
    at += 6;
  }
  return out;
}

RecordReader::RecordReader(const Json& value) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    fail("invalid type: expected an object");
  }
}

const Json* RecordReader::find(std::string_view key) {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

void RecordReader::fail(std::string message) {
  if (!error_) error_ = Error::parse(std::move(message));
}

Result<void> RecordReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

template <>
std::expected<bool, std::string_view> json_member_as<bool>(const Json& v) {
  if (!v.is_boolean()) return std::unexpected("a boolean");
  return v.get<bool>();
}

template <>
std::expected<std::string, std::string_view> json_member_as<std::string>(const Json& v) {
  if (!v.is_string()) return std::unexpected("a string");
  return v.get<std::string>();
}

template <>
std::expected<int64_t, std::string_view> json_member_as<int64_t>(const Json& v) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    return v.get<int64_t>();
  }
  return std::unexpected("a signed integer");
}

template <>
std::expected<uint64_t, std::string_view> json_member_as<uint64_t>(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Values built in code from a plain int are signed even when they are not negative.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::unexpected("an unsigned integer");
}

namespace {
template <class Narrow>
std::expected<Narrow, std::string_view> narrow_integer(const Json& v, std::string_view expected) {
  if (!v.is_number_integer()) return std::unexpected(expected);
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<Narrow>::max())) return std::unexpected(expected);
    return static_cast<Narrow>(n);
  }
  auto n = v.get<int64_t>();
  if (n < int64_t(std::numeric_limits<Narrow>::min()) || n > int64_t(std::numeric_limits<Narrow>::max())) {
    return std::unexpected(expected);
  }
  return static_cast<Narrow>(n);
}
}  // namespace

template <>
std::expected<int, std::string_view> json_member_as<int>(const Json& v) {
  return narrow_integer<int>(v, "a 32-bit integer");
}

template <>
std::expected<uint32_t, std::string_view> json_member_as<uint32_t>(const Json& v) {
  return narrow_integer<uint32_t>(v, "an unsigned 32-bit integer");
}

template <>
std::expected<uint16_t, std::string_view> json_member_as<uint16_t>(const Json& v) {
  return narrow_integer<uint16_t>(v, "an unsigned 16-bit integer");
}

template <>
std::expected<double, std::string_view> json_member_as<double>(const Json& v) {
  if (!v.is_number()) return std::unexpected("a number");
  return v.get<double>();
}

template <>
std::expected<Json, std::string_view> json_member_as<Json>(const Json& v) {
  return v;
}

template <>
std::expected<std::vector<std::string>, std::string_view> json_member_as<std::vector<std::string>>(const Json& v) {
  if (!v.is_array()) return std::unexpected("an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected("an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

// Walks `value` with `path` naming it; on a hit `path` names the text and the answer is true. One buffer serves
// the whole walk: large arguments cost no string per element.
bool walk_for_nul(const Json& value, std::string& path, std::span<const std::string> skipped) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  const size_t length = path.size();
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      path += '[';
      path += std::to_string(i);
      path += ']';
      if (walk_for_nul(value[i], path, skipped)) return true;
      path.resize(length);
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {  // keys in byte order
      if (length != 0) path += '.';
      const bool nul_in_key = key.find('\0') != std::string::npos;
      for (char c : key) c == '\0' ? path += "\\u0000" : path += c;
      if (nul_in_key) return true;
      bool skip = std::ranges::find(skipped, path) != skipped.end();
      if (!skip && walk_for_nul(member, path, skipped)) return true;
      path.resize(length);
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> find_nul_text(const Json& value, std::string_view at, std::span<const std::string> skipped) {
  std::string path(at);
  if (!walk_for_nul(value, path, skipped)) return std::nullopt;
  return path;
}

std::vector<std::string> json_string_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace q7
