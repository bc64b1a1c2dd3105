/*
 * Parses the embedded settings schema into rows on first use and measures setting values against
 * them. `setting_problem` is the one judge for both directions: `check_setting` hands its text
 * back as a refusal, while the typed readers go through `effective`, which replaces a stored value
 * it refuses with the row's default. A settings document holding bad values therefore still reads
 * as usable settings. The rows do not change once built, so references and pointers to them stay
 * valid.
 */
#include "core/settings_schema.h"

#include <algorithm>
#include <array>
#include <utility>

namespace q7 {

// Defined by the file the build generates from ui/lib/settings_schema.json.
std::string_view settings_schema_text();

namespace {

// Read in both directions, by `type_named` and `setting_type_name`, so a new SettingType needs a
// row here as well as a case in `has_type`.
constexpr std::array<std::pair<SettingType, std::string_view>, 5> kTypeNames = {{{SettingType::kBoolean, "boolean"},
                                                                                 {SettingType::kString, "string"},
                                                                                 {SettingType::kInteger, "integer"},
                                                                                 {SettingType::kArray, "array"},
                                                                                 {SettingType::kObject, "object"}}};

SettingType type_named(std::string_view name) {
  for (const auto& [type, text] : kTypeNames) {
    if (text == name) return type;
  }
  // An unknown or empty word counts as an object, so such a row refuses every value that is not
  // one.
  return SettingType::kObject;
}

std::string text_member(const Json& entry, const char* name) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries that are not texts are skipped, so the result can be shorter than the JSON array.
std::vector<std::string> text_list(const Json& entry, const char* name) {
  std::vector<std::string> out;
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<AgentAccess> agent_access(const Json& entry) {
  const std::string rule = text_member(entry, "agents");
  if (rule == "change") return AgentAccess::kChange;
  if (rule == "read") return AgentAccess::kRead;
  if (rule == "never") return AgentAccess::kNever;
  // A missing or unknown word leaves the access unset instead of choosing one of the three.
  return std::nullopt;
}

std::optional<int64_t> integer_member(const Json& entry, const char* name) {
  auto it = entry.find(name);
  // A bound written as a fraction, even 5.0, is a float to the JSON library and reads as no bound.
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

size_t count_member(const Json& entry, const char* name) {
  auto it = entry.find(name);
  // 0 stands for "no limit" in the checks below, and a negative number, not being unsigned, reads
  // as 0 too.
  return it != entry.end() && it->is_number_unsigned() ? it->get<size_t>() : 0;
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
    // A missing `default` or `items` becomes null: the first makes the typed readers answer false
    // or none when nothing usable is stored, the second leaves array items unchecked.
    schema.settings.push_back({.key = text_member(s, "key"),
                               .type = type_named(text_member(s, "type")),
                               .fallback = s.value("default", Json(nullptr)),
                               .values = text_list(s, "values"),
                               .section = text_member(s, "section"),
                               .label = text_member(s, "label"),
                               .help = text_member(s, "help"),
                               .agents = agent_access(s),
                               .min = integer_member(s, "min"),
                               .max = integer_member(s, "max"),
                               .max_length = count_member(s, "maxLength"),
                               .max_items = count_member(s, "maxItems"),
                               .max_members = count_member(s, "maxMembers"),
                               .items = s.value("items", Json(nullptr))});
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
      // True for signed and unsigned integers alike, but not for 3.0, which the JSON library keeps
      // as a float.
      return value.is_number_integer();
    case SettingType::kArray:
      return value.is_array();
    case SettingType::kObject:
      return value.is_object();
  }
  return false;
}

// Declared ahead because the item checks quote values in their messages before the definitions
// further down.
std::string shown_value(const Json& value);
std::string value_list(const std::vector<std::string>& values);

std::string with_article(std::string_view type) {
  return std::string(type.starts_with('a') || type.starts_with('i') || type.starts_with('o') ? "an " : "a ") +
         std::string(type);
}

std::string too_many(const std::string& where, size_t most, const char* unit, size_t count) {
  return "`" + where + "` takes at most " + std::to_string(most) + " " + unit + ", not " + std::to_string(count);
}

// The type words of an item: one name, or a list of them.
std::vector<std::string> item_types(const Json& items) {
  auto it = items.find("type");
  // No type words means no restriction: `item_problem` skips its type check for an empty list.
  if (it == items.end()) return {};
  if (it->is_string()) return {it->get<std::string>()};
  std::vector<std::string> out;
  if (it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) out.push_back(t.get<std::string>());
    }
  }
  return out;
}

std::string type_choice(const std::vector<std::string>& types) {
  std::string out;
  // The first entry is tested before the last, so a single type gets no joining word; three give
  // "a string, an array or an object".
  for (size_t i = 0; i < types.size(); ++i)
    out += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + with_article(types[i]);
  return out;
}

// An object item's members against `members` and `required`; an array item against `tuple`, its items' types.
std::optional<std::string> item_form_problem(const Json& items, const Json& item, const std::string& where) {
  if (item.is_array()) {
    auto tuple = items.find("tuple");
    if (tuple == items.end() || !tuple->is_array()) return std::nullopt;
    // The lengths must agree before the loop, which uses one index for both arrays.
    if (item.size() != tuple->size())
      return "`" + where + "` holds " + std::to_string(tuple->size()) + " items, not " + std::to_string(item.size());
    for (size_t i = 0; i < item.size(); ++i) {
      // A tuple entry that is not a text sets no type for its place.
      if ((*tuple)[i].is_string() && !has_type(item[i], type_named((*tuple)[i].get<std::string>()))) {
        return "`" + where + "[" + std::to_string(i) + "]` takes " + with_article((*tuple)[i].get<std::string>()) +
               ", not " + shown_value(item[i]);
      }
    }
    return std::nullopt;
  }
  if (!item.is_object()) return std::nullopt;
  // Both are named copies because `value` returns a temporary, and `items()` below only refers to
  // its object, which must outlive the loop.
  const Json required = items.value("required", Json::array());
  const Json members = items.value("members", Json::object());
  for (const auto& name : required) {
    if (name.is_string() && !item.contains(name.get<std::string>()))
      return "`" + where + "` needs `" + name.get<std::string>() + "`";
  }
  for (const auto& [name, member_type] : members.items()) {
    auto it = item.find(name);
    // An absent member passes here, since the loop above has already reported the required ones.
    // Members of the item that the schema does not list are not looked at.
    if (it == item.end() || !member_type.is_string()) continue;
    if (!has_type(*it, type_named(member_type.get<std::string>()))) {
      return "`" + where + "." + name + "` takes " + with_article(member_type.get<std::string>()) + ", not " +
             shown_value(*it);
    }
  }
  return std::nullopt;
}

// An item of an array setting against the row's `items`: its type, a text's length, its form.
std::optional<std::string> item_problem(const Json& items, const Json& item, const std::string& where) {
  if (!items.is_object()) return std::nullopt;
  const auto types = item_types(items);
  // One matching type is enough.
  if (!types.empty() &&
      std::ranges::none_of(types, [&](const std::string& t) { return has_type(item, type_named(t)); })) {
    return "`" + where + "` takes " + type_choice(types) + ", not " + shown_value(item);
  }
  // The length counts bytes, not characters: "é" in UTF-8 takes two of them.
  if (size_t most = count_member(items, "maxLength");
      most > 0 && item.is_string() && item.get_ref<const std::string&>().size() > most) {
    return too_many(where, most, "bytes", item.get_ref<const std::string&>().size());
  }
  return item_form_problem(items, item, where);
}

// Whether an integer (signed or not, of any size) lies in the row's range.
bool in_range(const SettingSpec& spec, const Json& value) {
  // Unsigned values are compared as unsigned, because one above the int64_t range would turn
  // negative when read as signed: 18446744073709551615 would become -1 and pass a maximum of 100.
  // A negative maximum refuses every unsigned value, and a minimum of zero or less refuses none.
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (spec.max && (*spec.max < 0 || n > static_cast<uint64_t>(*spec.max))) return false;
    if (spec.min && *spec.min > 0 && n < static_cast<uint64_t>(*spec.min)) return false;
    return true;
  }
  int64_t n = value.get<int64_t>();
  return (!spec.min || n >= *spec.min) && (!spec.max || n <= *spec.max);
}

std::string range_text(const SettingSpec& spec) {
  if (spec.min && spec.max) return "between " + std::to_string(*spec.min) + " and " + std::to_string(*spec.max);
  if (spec.min) return std::to_string(*spec.min) + " or more";
  // Reached only without a minimum. The caller has just seen `in_range` fail, which takes at least
  // one bound, so the maximum is set.
  return std::to_string(*spec.max) + " or less";
}

}  // namespace

std::optional<std::string> setting_problem(const SettingSpec& spec, const Json& value) {
  // The type comes first, since the later checks read the value as the row's type. The first
  // problem found is the one reported.
  if (!has_type(value, spec.type)) {
    return "`" + spec.key + "` takes " + with_article(setting_type_name(spec.type)) + ", not " + shown_value(value);
  }
  // Only rows of type string may list `values`: reading another type as a text throws.
  if (!spec.values.empty() && std::ranges::find(spec.values, value.get<std::string>()) == spec.values.end()) {
    return "`" + spec.key + "` is one of " + value_list(spec.values) + ", not " + shown_value(value);
  }
  if (value.is_number_integer() && !in_range(spec, value)) {
    return "`" + spec.key + "` is " + range_text(spec) + ", not " + value.dump();
  }
  if (value.is_string() && spec.max_length > 0 && value.get_ref<const std::string&>().size() > spec.max_length) {
    return too_many(spec.key, spec.max_length, "bytes", value.get_ref<const std::string&>().size());
  }
  if (value.is_object() && spec.max_members > 0 && value.size() > spec.max_members) {
    return too_many(spec.key, spec.max_members, "members", value.size());
  }
  if (!value.is_array()) return std::nullopt;
  if (spec.max_items > 0 && value.size() > spec.max_items)
    return too_many(spec.key, spec.max_items, "items", value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // The index goes into the name, so the message for the third item of `a.b` speaks of `a.b[2]`.
    if (auto problem = item_problem(spec.items, value[i], spec.key + "[" + std::to_string(i) + "]")) return problem;
  }
  return std::nullopt;
}

namespace {

bool allowed(const SettingSpec& spec, const Json& value) { return !setting_problem(spec, value); }

// Folds ASCII letters only, whatever the locale.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Edits (insert, delete, replace) from `a` to `b`, case ignored.
size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the edit table is kept: after round i, row[j] is the cost of turning the first i
  // characters of `a` into the first j of `b`. It starts with j inserts from an empty text.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // `above` saves the previous round's value before it is overwritten, and becomes the next
      // column's `diagonal`. For "ab" to "b" the row goes from 0 1 to 1 1 and then 2 1, so the
      // distance is 1: one delete.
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
    // The smaller distance counts, so a member name typed without its section scores 0 against its
    // own key.
    return std::min(edit_distance(key, spec.key), edit_distance(key, member));
  };
  // Of equally close keys, the first in schema order wins.
  return *std::ranges::min_element(settings, {}, distance);
}

std::string shown_value(const Json& value) {
  std::string text = value.dump();
  // Longer texts keep 57 bytes plus three dots, so a quoted value takes at most 60.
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
  // Only the first dot splits the key: "a.b.c" means the member "b.c" of "a". Without a dot,
  // substr up to npos takes the whole key.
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
  // Static because the function returns a reference. The result may also point into `document`, so
  // it must not be kept longer than that.
  static const Json kNull;
  const SettingSpec* spec = find_setting(key);
  if (spec == nullptr) return kNull;
  const Json* value = stored(document, key);
  // A stored null fails every type check and so reads as the default.
  return value != nullptr && allowed(*spec, *value) ? *value : spec->fallback;
}

}  // namespace

const SettingsSchema& settings_schema() {
  // Built by the first call; the language makes concurrent first calls wait for that one build.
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
  // Null passes for any known key, as it reads back as the default. The key is looked up first, so
  // an unknown one is refused even with null.
  if (value.is_null()) return {};
  if (auto problem = setting_problem(*spec, value)) return std::unexpected(*problem);
  return {};
}

bool setting_bool(const Json& document, std::string_view key) {
  const Json& value = effective(document, key);
  // False also covers an unknown key and a setting that is not a boolean.
  return value.is_boolean() && value.get<bool>();
}

std::optional<std::string> setting_string(const Json& document, std::string_view key) {
  const Json& value = effective(document, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<int64_t> setting_integer(const Json& document, std::string_view key) {
  const Json& value = effective(document, key);
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<int64_t>();
}

// Returns a copy, which stays valid after the document is gone; an unknown key gives null.
Json setting_json(const Json& document, std::string_view key) { return effective(document, key); }

bool setting_present(const Json& document, std::string_view key) {
  // Only asks whether something is stored: a null or a value the schema refuses counts as present,
  // though the readers would give the default for it.
  return find_setting(key) != nullptr && stored(document, key) != nullptr;
}

}  // namespace q7
