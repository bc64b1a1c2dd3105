// JSON documents and the strict record reader every area uses.
//
// Writing: `Json` keeps object keys sorted (values built from records); `OrderedJson` keeps members in the order
// they were inserted (records written in their declared order). Event payloads, command answers and
// one-record-per-line stores are written compact; stores meant for people and the command line's JSON output
// are written pretty with two spaces of indent. Strings that are not valid UTF-8 are written with U+FFFD.
//
// Reading: `parse_json` accepts one value with white space around it and nothing else (a NUL byte anywhere is
// refused), refuses any key given twice in one object ("duplicate field `a`") and any document with more than
// kMaxJsonDepth arrays and objects open at once. The limit is checked while parsing, so every value read from
// outside is shallow enough for the recursive walks of the library (copies, comparisons, dumps) and of ours.
// `RecordReader` reads the members of one record: members in any order, unknown keys skipped, a missing required member
// or a member of the wrong type refused. It keeps the first error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace q7 {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

/// One line, no blanks between tokens.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
/// Two spaces of indent, no line break at the end.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

/// Sets the members of a record in its declared order, one key and value after the other:
/// `put_fields(out, "name", b.name, "sha", b.sha)` does `out["name"] = b.name; out["sha"] = b.sha;`. The values
/// are all evaluated before the first is set, in no set order: give it values without side effects.
template <class J, class Value, class... Rest>
void put_fields(J& out, const char* key, Value&& value, Rest&&... rest) {
  out[key] = std::forward<Value>(value);
  if constexpr (sizeof...(Rest) > 0) put_fields(out, std::forward<Rest>(rest)...);
}

/// The value, or null when it is absent (ordered by default, as most answers are built).
template <class J = OrderedJson, class T>
J value_or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

/// The most arrays and objects a document read by `parse_json` may hold open at once.
inline constexpr int kMaxJsonDepth = 127;

/// Parses one JSON value; the error message names line and column. Duplicate keys are refused.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

/// The JSON text with each \u escape of a lone surrogate (a high one not followed by an escaped low one, a low one
/// without a high one just before it) written as \ufffd, so that `parse_json` reads U+FFFD there instead of
/// refusing the whole text; none when the text holds no such escape, and then nothing is copied. JavaScript writes
/// such an escape for a string cut inside an emoji: the readers of lines from outside (agents, pages) use this,
/// so that the request is still read, its id with it. Every other byte stays as it is (the result has the
/// text's length); escapes are found from left to right, so "\\ud800" (a backslash, then letters) is none.
/// `replacement`: another escape of six characters in place of \ufffd (to tell where a replacement landed).
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text,
                                                         std::string_view replacement = "\\ufffd");

/// A key given twice in one object, and how many arrays and objects are open at that object (1: the top level).
struct DuplicateField {
  std::string key;
  int depth = 0;

  bool operator==(const DuplicateField&) const = default;
};
struct JsonNotingDuplicate {
  Json value;
  std::optional<DuplicateField> duplicate;  // the shallowest one (the first of those); its last value is kept
};
/// `parse_json` for readers whose answer depends on where a key was repeated (a protocol line): a repeated key
/// is noted instead of failing the parse. Every other check stays.
Result<JsonNotingDuplicate> parse_json_noting_duplicate(std::string_view text);

/// Reads the members of one JSON object into a record.
///
///   RecordReader r(value);
///   Entry e{.name = r.required<std::string>("name"), .size = r.optional<uint64_t>("size")};
///   if (!r.ok()) return std::unexpected(r.error());
///
/// Supported member types: bool, std::string, int64_t, uint64_t, int, uint32_t, uint16_t, double, Json,
/// std::vector<std::string>. A member that is null counts as absent for `optional`.
class RecordReader {
 public:
  explicit RecordReader(const Json& value);
  /// The reader keeps a reference to the value: it must outlive the reader.
  explicit RecordReader(const Json&& value) = delete;

  template <class T>
  T required(std::string_view key);
  template <class T>
  std::optional<T> optional(std::string_view key);
  /// `optional` with a default in place of an absent member.
  template <class T>
  T value_or(std::string_view key, T fallback) {
    return optional<T>(key).value_or(std::move(fallback));
  }

  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }
  /// The outcome as a Result, for the end of a reader function.
  Result<void> finish() const;

 private:
  const Json* find(std::string_view key);
  void fail(std::string message);

  const Json* object_ = nullptr;
  std::optional<Error> error_;
};

/// The strings of an optional JSON array, in order, repeats kept: an absent value or one that is not an array
/// gives an empty list, and elements that are not strings are skipped (manifest lists, voice settings).
std::vector<std::string> json_string_list(const Json* value);

/// Where the first text holding a NUL character (U+0000) sits in `value`, a string or a member name, as a path from
/// `at` ("op.paths[1]"; a name's NUL shown as "\u0000"); none when no text holds one. The members whose paths are
/// listed in `skipped` are not looked into. A decoded "\u0000" passes `parse_json`; a text that becomes a path,
/// a file name, a program's argument or an address must be refused with one, since the system would cut it there.
std::optional<std::string> find_nul_text(const Json& value, std::string_view at = {},
                                         std::span<const std::string> skipped = {});

/// Converts one member value; answers the expected type's name on a mismatch.
template <class T>
std::expected<T, std::string_view> json_member_as(const Json& value);
template <>
std::expected<bool, std::string_view> json_member_as<bool>(const Json&);
template <>
std::expected<std::string, std::string_view> json_member_as<std::string>(const Json&);
template <>
std::expected<int64_t, std::string_view> json_member_as<int64_t>(const Json&);
template <>
std::expected<uint64_t, std::string_view> json_member_as<uint64_t>(const Json&);
template <>
std::expected<int, std::string_view> json_member_as<int>(const Json&);
template <>
std::expected<uint32_t, std::string_view> json_member_as<uint32_t>(const Json&);
template <>
std::expected<uint16_t, std::string_view> json_member_as<uint16_t>(const Json&);
template <>
std::expected<double, std::string_view> json_member_as<double>(const Json&);
template <>
std::expected<Json, std::string_view> json_member_as<Json>(const Json&);
template <>
std::expected<std::vector<std::string>, std::string_view> json_member_as<std::vector<std::string>>(const Json&);

template <class T>
T RecordReader::required(std::string_view key) {
  const Json* member = find(key);
  if (member == nullptr) {
    fail("missing field `" + std::string(key) + "`");
    return T{};
  }
  auto converted = json_member_as<T>(*member);
  if (!converted) {
    fail("invalid type for field `" + std::string(key) + "`: expected " + std::string(converted.error()));
    return T{};
  }
  return std::move(*converted);
}

template <class T>
std::optional<T> RecordReader::optional(std::string_view key) {
  const Json* member = find(key);
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto converted = json_member_as<T>(*member);
  if (!converted) {
    fail("invalid type for field `" + std::string(key) + "`: expected " + std::string(converted.error()));
    return std::nullopt;
  }
  return std::move(*converted);
}

}  // namespace q7
