#include "core/settings_schema.h"

#include <algorithm>
#include <array>
#include <utility>

namespace q7 {

// Defined by the file the build generates from ui/lib/settings_schema.json.
std::string_view settings_schema_text();

namespace {

constexpr std::array<std::pair<SettingType, std::string_view>, 5> kTypeNames = {{{SettingType::kBoolean, "boolean"},
                                                                                 {SettingType::kString, "string"},
                                                                                 {SettingType::kInteger, "integer"},
                                                                                 {SettingType::kArray, "array"},
                                                                                 {SettingType::kObject, "object"}}};

SettingType type_named(std::string_view name) {
  for (const auto& [type, text] : kTypeNames) {
    if (text == name) return type;
  }
  return SettingType::kObject;
}

std::string text_member(const Json& entry, const char* name) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> text_list(const Json& entry, const char* name) {
  std::vector<std::string> out;
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The embedded text is a file of this tree, checked by the schema's tests: a member it lacks reads as empty.
SettingsSchema parse_schema() {
  SettingsSchema schema;
  auto parsed = parse_json(settings_schema_text());
  if (!parsed || !parsed->is_object()) return schema;
  for (const auto& s : parsed->value("sections", Json::array())) {
    schema.sections.push_back({text_member(s, "id"), text_member(s, "label"), text_list(s, "keys")});
  }
  for (const auto& s : parsed->value("settings", Json::array())) {
    schema.settings.push_back({.key = text_member(s, "key"),
                               .type = type_named(text_member(s, "type")),
                               .fallback = s.value("default", Json(nullptr)),
                               .values = text_list(s, "values"),
                               .section = text_member(s, "section"),
                               .label = text_member(s, "label"),
                               .help = text_member(s, "help")});
  }
  return schema;
}

bool has_type(const Json& value, SettingType type) {
  switch (type) {
    case SettingType::kBoolean:
      return value.is_boolean();
    case SettingType::kString:
      return value.is_string();
    case SettingType::kInteger:
      return value.is_number_integer();
    case SettingType::kArray:
      return value.is_array();
    case SettingType::kObject:
      return value.is_object();
  }
  return false;
}

bool allowed(const SettingSpec& spec, const Json& value) {
  if (!has_type(value, spec.type)) return false;
  return spec.values.empty() || std::ranges::find(spec.values, value.get<std::string>()) != spec.values.end();
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Edits (insert, delete, replace) from `a` to `b`, case ignored.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t replace = diagonal + (lowered(a[i - 1]) == lowered(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key closest to `key`, the member name alone counting as well ("searchSuggest").
const SettingSpec& nearest_setting(std::string_view key) {
  const auto& settings = settings_schema().settings;
  auto distance = [key](const SettingSpec& spec) {
    std::string_view member = spec.key;
    if (auto dot = member.find('.'); dot != std::string_view::npos) member.remove_prefix(dot + 1);
    return std::min(edit_distance(key, spec.key), edit_distance(key, member));
  };
  return *std::ranges::min_element(settings, {}, distance);
}

std::string shown_value(const Json& value) {
  std::string text = value.dump();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

std::string value_list(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "\"" : ", \"") + v + "\"";
  return out;
}

// The value stored at `key`, or null.
const Json* stored(const Json& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  auto dot = key.find('.');
  auto top = document.find(key.substr(0, dot));
  if (top == document.end()) return nullptr;
  if (dot == std::string_view::npos) return &*top;
  if (!top->is_object()) return nullptr;
  auto member = top->find(key.substr(dot + 1));
  return member == top->end() ? nullptr : &*member;
}

// The value `key` reads as: the stored one when the schema allows it, else the default (null when none).
const Json& effective(const Json& document, std::string_view key) {
  static const Json kNull;
  const SettingSpec* spec = find_setting(key);
  if (spec == nullptr) return kNull;
  const Json* value = stored(document, key);
  return value != nullptr && allowed(*spec, *value) ? *value : spec->fallback;
}

}  // namespace

const SettingsSchema& settings_schema() {
  static const SettingsSchema schema = parse_schema();
  return schema;
}

const SettingSpec* find_setting(std::string_view key) {
  const auto& settings = settings_schema().settings;
  auto it = std::ranges::find(settings, key, &SettingSpec::key);
  return it == settings.end() ? nullptr : &*it;
}

std::string_view setting_type_name(SettingType type) {
  for (const auto& [t, text] : kTypeNames) {
    if (t == type) return text;
  }
  return "value";
}

std::expected<void, std::string> check_setting(std::string_view key, const Json& value) {
  const SettingSpec* spec = find_setting(key);
  if (spec == nullptr) {
    return std::unexpected("unknown setting `" + std::string(key) + "` (did you mean `" + nearest_setting(key).key +
                           "`?)");
  }
  if (value.is_null()) return {};
  if (!has_type(value, spec->type)) {
    std::string_view type = setting_type_name(spec->type);
    return std::unexpected("`" + spec->key + "` takes " +
                           (type.starts_with('a') || type.starts_with('i') || type.starts_with('o') ? "an " : "a ") +
                           std::string(type) + ", not " + shown_value(value));
  }
  if (!allowed(*spec, value)) {
    return std::unexpected("`" + spec->key + "` is one of " + value_list(spec->values) + ", not " + shown_value(value));
  }
  return {};
}

bool setting_bool(const Json& document, std::string_view key) {
  const Json& value = effective(document, key);
  return value.is_boolean() && value.get<bool>();
}

std::optional<std::string> setting_string(const Json& document, std::string_view key) {
  const Json& value = effective(document, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

Json setting_json(const Json& document, std::string_view key) { return effective(document, key); }

bool setting_present(const Json& document, std::string_view key) {
  return find_setting(key) != nullptr && stored(document, key) != nullptr;
}

}  // namespace q7
