/*
 * Turns the JSON an agent sends into a checked `Action`, driven by the field lists of the action
 * table. `action_from_value` finds the row by the record's tag, then reads the other members by
 * name (object form) or by position (array form). Both ways hand each value to `read_value` and
 * end with one entry per declared field, null where none was given. The first problem ends the
 * reading, and its text travels back through `std::expected`. The accessors of `Action` look into
 * that result and treat an absent field and a null one alike.
 */
#include "browser/agent/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "browser/agent/action_table.h"
#include "browser/data/records.h"
#include "browser/engine/browser_area.h"
#include "util/quote.h"

namespace q7::browser {
namespace {

using Kind = FieldKind;
using Field = ActionField;

// A row named "click" gives "Action::Click" for error texts; only the first letter changes, so the
// name must not be empty. The cast to unsigned char is needed because `toupper` is undefined for
// negative char values.
std::string type_name(const ActionRow& variant) {
  std::string name(variant.name);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return "Action::" + name;
}

std::string elements(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// Asks `required_field`, so that the readers here and other users of the table agree on which
// kinds may be null. Only the kind is looked at.
bool optional_kind(Kind kind) { return !required_field({"", kind}); }

// A non-negative integer held signed (as a value built in code rather than parsed) is the same number: it is
// read as unsigned; only negative numbers are refused.
std::expected<Json, std::string> read_unsigned(const Json& value, uint64_t max, std::string_view expected) {
  // The signed read happens only for numbers held signed, so a large unsigned value is never taken
  // for a negative one.
  bool non_negative = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (non_negative) {
    auto number = value.get<uint64_t>();
    if (number > max) {
      // For a u8 field 255 passes and 300 gives "invalid value: integer `300`, expected u8".
      return std::unexpected("invalid value: integer `" + std::to_string(number) + "`, expected " +
                             std::string(expected));
    }
    // Stored as unsigned whatever the input's type was; `Action::unsigned_number` gives nothing
    // for a number held signed.
    return Json(number);
  }
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: integer `" + std::to_string(value.get<int64_t>()) + "`, expected " +
                           std::string(expected));
  }
  // Fractional types end here too: 3.0 is a floating-point value in JSON and is refused even
  // though it is whole.
  return std::unexpected(invalid_type(value, expected));
}

// Parses the session and writes it back, so the record holds the form `session_spec_to_value`
// makes, whichever form the agent used.
std::expected<Json, std::string> read_session(const Json& value) {
  if (!value.is_object() && !value.is_array())
    return std::unexpected(invalid_type(value, "internally tagged enum SessionSpec"));
  auto spec = session_spec_from_value(value, true);
  if (!spec) return std::unexpected(spec.error().message);
  return session_spec_to_value(*spec);
}

// Declared ahead because `read_closing` and `read_value` call each other. The fields of a close
// record hold no close record, so the nesting ends after one level.
std::expected<Json, std::string> read_value(const Field& field, const Json& value);

// `place` of a close record: five fields, each with a default, in either form.
std::expected<Json, std::string> read_closing(const Json& value) {
  // The order is the array form's order: a new field goes at the end, and the "5 elements" text
  // below changes with it. `pinned` may be left out, but an explicit null is refused because its
  // kind is not optional.
  static const std::vector<Field> fields = {{"pinned", Kind::kBool},
                                            {"view", Kind::kOptText},
                                            {"index", Kind::kOptU32},
                                            {"group", Kind::kOptText},
                                            {"closedBy", Kind::kOptText}};
  // A shorter array is accepted: ["pinned" value, "view" value] gives an object with just those
  // two members, and the others stay absent rather than null.
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 5 elements in sequence");
    }
    Json out = Json::object();
    for (size_t i = 0; i < value.size(); ++i) {
      auto read = read_value(fields[i], value[i]);
      if (!read) return std::unexpected(read.error());
      out[fields[i].key] = *read;
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Closing"));
  // The members are only checked here; the object goes back as it was given, with unknown members
  // still in it.
  for (const auto& [key, item] : value.items()) {
    auto field = std::ranges::find_if(fields, [&](const Field& f) { return key == f.key; });
    if (field == fields.end()) continue;
    if (auto read = read_value(*field, item); !read) return std::unexpected(read.error());
  }
  return value;
}

// Checks one value against its field's kind and gives the form to store. Null passes at once for
// the optional kinds; for a required kind it meets the type check below, and only `kJson` accepts
// it there.
std::expected<Json, std::string> read_value(const Field& field, const Json& value) {
  if (value.is_null() && optional_kind(field.kind)) return value;
  switch (field.kind) {
    case Kind::kText:
    case Kind::kOptText:
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      return value;
    case Kind::kBool:
    case Kind::kOptBool:
      if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
      return value;
    case Kind::kOptU8:
      return read_unsigned(value, 0xFF, "u8");
    case Kind::kOptU16:
      return read_unsigned(value, 0xFFFF, "u16");
    case Kind::kOptU32:
      return read_unsigned(value, 0xFFFFFFFFull, "u32");
    case Kind::kOptU64:
      return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
    case Kind::kOptUsize:
      return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "usize");
    case Kind::kOptF64:
      if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
      // Whole numbers are accepted and become doubles, so 5 is stored as 5.0.
      return Json(value.get<double>());
    case Kind::kTextList:
    case Kind::kOptTextList:
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      for (const auto& item : value) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      }
      return value;
    case Kind::kJsonList:
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      return value;
    case Kind::kOptObject:
      if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
      return value;
    case Kind::kJson:
    case Kind::kOptJson:
      return value;
    case Kind::kSession:
    case Kind::kOptSession:
      return read_session(value);
    case Kind::kOptClosing:
      return read_closing(value);
    case Kind::kOptBox4: {
      // The parsed box serves only as a check; the record keeps the value as given.
      auto box = optional_box4_from_value(value);
      if (!box) return std::unexpected(box.error().message);
      return value;
    }
  }
  // Each kind returns inside the switch, so a new kind needs its own case or its fields fail with
  // this text.
  return std::unexpected(std::string("invalid field"));
}

// Reads the members first and looks for missing fields afterwards, so a member of the wrong type
// is reported before an absent one.
std::expected<Json, std::string> read_object(const ActionRow& variant, const Json& value) {
  Json fields = Json::object();
  for (const auto& [key, item] : value.items()) {  // in key order
    if (key == "action") continue;
    auto field = std::ranges::find_if(variant.fields, [&](const Field& f) { return key == f.key; });
    if (field == variant.fields.end()) continue;
    auto read = read_value(*field, item);
    if (!read) return std::unexpected(read.error());
    fields[key] = std::move(*read);
  }
  // Runs in declared order, so of several missing required fields the first declared is named.
  // Optional ones are filled with null, which gives the record the same keys as the array form.
  for (const auto& field : variant.fields) {
    if (fields.contains(field.key)) continue;
    if (!optional_kind(field.kind)) return std::unexpected("missing field `" + std::string(field.key) + "`");
    fields[field.key] = nullptr;
  }
  return fields;
}

// Element 0 is the tag, so field i is read from element i + 1. The caller has already refused an
// empty array; without that the subtraction below would wrap around.
std::expected<Json, std::string> read_array(const ActionRow& variant, const Json& value) {
  Json fields = Json::object();
  size_t given = value.size() - 1;
  for (size_t i = 0; i < variant.fields.size(); ++i) {
    const auto& field = variant.fields[i];
    if (i >= given) {
      // Here `has_default` decides, not the kind: an optional field without it must still be
      // written out, as null, while the object form may simply omit it.
      if (field.has_default) {
        fields[field.key] = nullptr;
        continue;
      }
      return std::unexpected("invalid length " + std::to_string(i) + ", expected struct variant " + type_name(variant) +
                             " with " + elements(variant.fields.size()));
    }
    auto read = read_value(field, value[i + 1]);
    if (!read) return std::unexpected(read.error());
    fields[field.key] = std::move(*read);
  }
  // Checked after the declared fields were read, so a wrong type among them is reported before the
  // surplus.
  if (given > variant.fields.size()) {
    return std::unexpected("invalid length " + std::to_string(given) + ", expected " + elements(variant.fields.size()) +
                           " in sequence");
  }
  return fields;
}

std::expected<size_t, std::string> find_variant(const Json& tag) {
  size_t count = action_rows().size();
  if (tag.is_number_unsigned() || tag.is_number_integer()) {
    // The sign is tested before the unsigned read; -1 would otherwise turn into a huge number
    // instead of being seen as negative.
    bool in_range = (tag.is_number_unsigned() || tag.get<int64_t>() >= 0) && tag.get<uint64_t>() < count;
    if (in_range) return tag.get<uint64_t>();
    return std::unexpected("invalid value: " + describe_json_value(tag) + ", expected variant index 0 <= i < " +
                           std::to_string(count));
  }
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  // The tag is turned into the row's `index`, not its place in the catalogue, since
  // `action_row_at` looks rows up by index.
  if (const auto* row = find_action_row(tag.get_ref<const std::string&>())) return row->index;
  std::string names;
  for (size_t i = 0; i < count; ++i) names += (names.empty() ? "`" : ", `") + std::string(action_row_at(i).name) + "`";
  return std::unexpected("unknown variant `" + tag.get<std::string>() + "`, expected one of " + names);
}

// `Action::value` returns a reference, so the null it gives for an absent field has to outlive the
// call.
const Json& null_json() {
  static const Json null;
  return null;
}

}  // namespace

// ---- Reading ----

const Json& Action::value(std::string_view key) const {
  // The reference points into `fields` when the key is there, so it must not be kept longer than
  // the action.
  auto it = fields.find(key);
  return it == fields.end() ? null_json() : *it;
}

// A value of another type gives none as well, so an empty result does not prove the field was
// absent; `has` tells that.
std::optional<std::string> Action::text(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> Action::flag(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<uint64_t> Action::unsigned_number(std::string_view key) const {
  const auto& v = value(key);
  // Relies on `read_unsigned` having stored the number as unsigned; a number held signed gives
  // none.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

std::expected<Action, std::string> action_from_value(const Json& value) {
  // Points into `value`, which outlives the whole reading, so the tag is not copied.
  const Json* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("action");
    if (it == value.end()) return std::unexpected(std::string("missing field `action`"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("invalid length 0, expected internally tagged enum Action"));
    tag = &value[0];
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum Action"));
  }
  auto index = find_variant(*tag);
  if (!index) return std::unexpected(index.error());
  const auto& variant = action_row_at(*index);
  auto fields = value.is_object() ? read_object(variant, value) : read_array(variant, value);
  if (!fields) return std::unexpected(fields.error());
  return Action{*index, std::string(variant.name), std::move(*fields)};
}

std::expected<Action, std::string> or_bad_action_error(const Json& value) {
  auto action = action_from_value(value);
  if (!action) return std::unexpected("bad action: " + action.error());
  return action;
}

// Works on a copy. The array form has no member names to remove, so it gives an empty object as
// well.
Json strip_action_and_tab(const Json& request) {
  if (!request.is_object()) return Json::object();
  Json out = request;
  out.erase("action");
  out.erase("tab");
  return out;
}

}  // namespace q7::browser
