// Small records and list readers that several pull-request operations share: the review verdict's reader, the
// merge-readiness reasons and default merge texts as the merge information writes them, the id and text
// searches of the review submission on host answers, and the label text check.
//
// Pure functions of their inputs; any thread; none sends a request or fails except `parse_review_event`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/host_records.h"
#include "forge/core/records_internal.h"
#include "util/json.h"

namespace q7::forge {

/// One of the five verdict texts exactly (letter case counts); otherwise an unknown-variant error that names
/// the text and the five expected ones.
std::expected<ReviewVerdict, std::string> parse_review_event(std::string_view text);

/// Writes `name` into `object`: an array of {"code","message"} in list order (empty list: empty array).
void serialize_merge_reasons(OrderedJson& object, std::string_view name, const std::vector<MergeReason>& reasons);

/// Writes "defaults": one member per method in key order, each holding `title` then `message` when present.
void serialize_merge_defaults(OrderedJson& object, const std::map<std::string, MergeDefaults>& defaults);

/// Some element is an object whose "id" is the numeric id `id`.
bool json_list_has_id(const std::vector<Json>& list, uint64_t id);
/// The largest numeric "id" among the object elements; none when no element has one.
std::optional<uint64_t> max_json_id(const std::vector<Json>& list);
/// The text after its first five bytes (callers pass texts that start with "note:").
std::string strip_note_prefix(std::string_view text);

/// True when some text is blank after trimming or holds a control character (U+0000-U+001F, U+007F-U+009F).
bool any_blank_or_control(const std::vector<std::string>& texts);

/// The auto-merge part of the merge information, decided from the GitHub pull-request object.
struct AutoMergeOptions {
  /// In: the merge information's state ("ready", "draft", "merged", "closed", ...) and its merge methods.
  std::string state;
  std::vector<std::string> methods;
  /// Out.
  bool canAutoMerge = false;
  std::vector<std::string> autoMergeMethods;
  std::optional<std::string> autoMergeReason;
};

/// The member `name` of an object; none for a missing member or a value that is no object.
const Json* member_of(const Json& value, const char* name);
/// The member `name` is missing or null.
bool absent_or_null(const Json& value, const char* name);

}  // namespace q7::forge
