// The settings schema: every key of the settings document that q7 reads, with its type, default, allowed values
// and the Settings page section, label and help that show it. One file (ui/lib/settings_schema.json) holds it,
// shared with the window, which draws its rows and its search from the same list.
//
// A key is "section.member" (a member of a top-level object) or a top-level member alone. Code reads settings
// through the typed reads here, so the default lives in the schema and nowhere else; a value of another type (or
// outside the allowed values) reads as the default. Threads: any; the schema is parsed once and never changes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7 {

/// The JSON types a setting can have, by the names the schema and the error texts use.
enum class SettingType { kBoolean, kString, kInteger, kArray, kObject };

/// What agents may do with a setting: read and change it, only read it, or neither (agent access, whom q7
/// trusts, secrets, the microphone). The window refuses by it; every row declares one.
enum class AgentAccess { kChange, kRead, kNever };

struct SettingSpec {
  std::string key;
  SettingType type = SettingType::kBoolean;
  Json fallback;                    // the default; null when the setting has none
  std::vector<std::string> values;  // the allowed texts of a string setting; empty when any text is allowed
  std::string section;              // the Settings page section that shows it
  std::string label;
  std::string help;
  std::optional<AgentAccess> agents;  // none: the row declares no rule (a test fails on it)
  // The limits of a value: an integer's range, a text's length in bytes, an array's length and the form of its
  // items, an object's number of members. Zero and none mean no limit.
  std::optional<int64_t> min;
  std::optional<int64_t> max;
  size_t max_length = 0;
  size_t max_items = 0;
  size_t max_members = 0;
  /// Each item of an array setting: {"type": "string"|"object", "maxLength", "members": {name: type}, "required"}.
  Json items;
};

struct SettingsSection {
  std::string id;
  std::string label;              // how the command line and the Activity panel name it
  std::vector<std::string> keys;  // the top-level members of the document the section shows
};

struct SettingsSchema {
  std::vector<SettingsSection> sections;
  std::vector<SettingSpec> settings;
};

/// The schema, parsed from its embedded text on first use.
const SettingsSchema& settings_schema();
/// The setting `key` names, or null.
const SettingSpec* find_setting(std::string_view key);
std::string_view setting_type_name(SettingType type);

/// Whether `value` may be stored at `key`; null (which removes a setting) always may. Errors: "unknown setting
/// `<key>` (did you mean `<nearest>`?)", "`<key>` takes a <type>, not <value>", "`<key>` is one of <values>, not
/// <value>", "`<key>` is between <min> and <max>, not <value>", "`<key>` takes at most <n> bytes|items|members,
/// not <count>", "`<key>[<i>]` takes a <type>, not <value>", "`<key>[<i>]` needs `<member>`".
std::expected<void, std::string> check_setting(std::string_view key, const Json& value);
/// Why `value` does not fit `spec` (the texts of `check_setting`), or none when it does.
std::optional<std::string> setting_problem(const SettingSpec& spec, const Json& value);

/// Typed reads of `document`. Each gives the stored value when it has the key's type (and is an allowed value),
/// the schema's default otherwise; `key` must be in the schema (a test holds every literal key read to it).
bool setting_bool(const Json& document, std::string_view key);
std::optional<std::string> setting_string(const Json& document, std::string_view key);
/// An integer setting within its range, or none (not stored, another type, out of range, and no default).
std::optional<int64_t> setting_integer(const Json& document, std::string_view key);
/// An array or object setting as stored, or null.
Json setting_json(const Json& document, std::string_view key);
/// Whether `document` stores anything at `key`, of whatever type: for a setting whose mere presence means
/// something (a timer switched off by a value that is not a count).
bool setting_present(const Json& document, std::string_view key);

}  // namespace q7
