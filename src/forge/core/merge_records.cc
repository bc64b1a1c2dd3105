/*
 * Reads and writes small JSON pieces for merging and reviews. Member lookups go through
 * `member_of`, which turns a non-object or a missing member into a null pointer, so the id
 * searches pass over odd elements instead of failing. The text check decodes UTF-8 by hand, one
 * code point at a time, to find control characters.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "forge/core/merge_records_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// The parser accepts exactly these spellings, but its error message lists them separately, so a
// new verdict has to be added in both places.
constexpr std::array<std::pair<ReviewVerdict, std::string_view>, 5> kVerdictTexts = {{
    {ReviewVerdict::kComment, "comment"},
    {ReviewVerdict::kApprove, "approve"},
    {ReviewVerdict::kRequestChanges, "requestChanges"},
    {ReviewVerdict::kApproveWithSuggestions, "approveWithSuggestions"},
    {ReviewVerdict::kReject, "reject"},
}};

// The code point starting at `at` of UTF-8 text, with its length; a broken sequence reads as one byte.
std::pair<uint32_t, size_t> code_point_at(std::string_view text, size_t at) {
  auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {byte, 1};
  // The lead byte gives the length; a stray continuation byte (80 to BF) falls through to 1.
  size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {byte, 1};
  // The shifted mask keeps the lead byte's payload bits: for C2 85 the length is 2 and the mask
  // 1F, so 02 << 6 | 05 gives U+0085.
  uint32_t code = byte & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {code, length};
}

bool has_control(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto [code, length] = code_point_at(text, at);
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return true;
    at += length;
  }
  return false;
}

}  // namespace

std::expected<ReviewVerdict, std::string> parse_review_event(std::string_view text) {
  for (const auto& [verdict, name] : kVerdictTexts) {
    if (name == text) return verdict;
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `comment`, `approve`, `requestChanges`, `approveWithSuggestions`, "
      "`reject`",
      text));
}

void serialize_merge_reasons(OrderedJson& object, std::string_view name, const std::vector<MergeReason>& reasons) {
  OrderedJson list = OrderedJson::array();
  for (const auto& reason : reasons) {
    OrderedJson item = OrderedJson::object();
    item["code"] = reason.code;
    item["message"] = reason.message;
    list.push_back(std::move(item));
  }
  object[std::string(name)] = std::move(list);
}

void serialize_merge_defaults(OrderedJson& object, const std::map<std::string, MergeDefaults>& defaults) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [method, texts] : defaults) {
    OrderedJson item = OrderedJson::object();
    // A method with neither text still gets an empty object, so its key stays in the output.
    if (texts.title) item["title"] = *texts.title;
    if (texts.message) item["message"] = *texts.message;
    out[method] = std::move(item);
  }
  object["defaults"] = std::move(out);
}

bool json_list_has_id(const std::vector<Json>& list, uint64_t id) {
  return std::ranges::any_of(list, [&](const Json& item) {
    const Json* found = member_of(item, "id");
    // A non-numeric id reads as none, which never equals a number.
    return found != nullptr && json_numeric_id(*found) == id;
  });
}

std::optional<uint64_t> max_json_id(const std::vector<Json>& list) {
  std::optional<uint64_t> best;
  for (const auto& item : list) {
    const Json* found = member_of(item, "id");
    auto id = found ? json_numeric_id(*found) : std::nullopt;
    // Testing `best` for presence, not for zero, lets an id of 0 count as the maximum.
    if (id && (!best || *id > *best)) best = id;
  }
  return best;
}

std::string strip_note_prefix(std::string_view text) {
  // "note:42" gives "42". The size check is needed because `substr` throws when the start lies
  // past the end.
  return std::string(text.size() >= 5 ? text.substr(5) : std::string_view());
}

bool any_blank_or_control(const std::vector<std::string>& texts) {
  return std::ranges::any_of(
      texts, [](const std::string& text) { return trim_unicode_space(text).empty() || has_control(text); });
}

const Json* member_of(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  // The pointer leads into `value` itself, so it must not outlive it or a change to that object.
  return it == value.end() ? nullptr : &*it;
}

bool absent_or_null(const Json& value, const char* name) {
  const Json* found = member_of(value, name);
  return found == nullptr || found->is_null();
}

}  // namespace q7::forge
