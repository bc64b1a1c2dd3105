#include "util/arg_schema.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace q7 {
namespace {

bool is_integral(const Json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool has_type(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "integer") return is_integral(value);
  if (type == "number") return value.is_number();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return true;  // a type this check does not know asks nothing
}

std::string type_word(std::string_view type) {
  bool vowel = !type.empty() && std::string_view("aeiou").find(type[0]) != std::string_view::npos;
  return std::string(vowel ? "an " : "a ") + std::string(type);
}

// "a string", "a boolean or a string", "an integer, a string or an array".
std::string type_words(const std::vector<std::string>& types) {
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += i + 1 == types.size() ? " or " : ", ";
    out += type_word(types[i]);
  }
  return out;
}

std::string listed(const Json& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item.is_string() ? item.get<std::string>() : item.dump();
  }
  return out;
}

std::string quoted(const std::string& path) { return "`" + path + "`"; }

// A word of `list` once blanks around `text` are trimmed and case is ignored, as the bodies that fold case read it.
bool any_case_member(const Json& list, std::string_view text) {
  auto folded = ascii_lower(trim_unicode_space(text));
  return std::ranges::any_of(list, [&](const Json& word) {
    return word.is_string() && ascii_lower(word.get_ref<const std::string&>()) == folded;
  });
}

std::optional<std::string> value_problem(const Json& schema, const Json& value, const std::string& path);

// The members of an object value against its schema's `properties` and `required`; members it does not name pass.
std::optional<std::string> members_problem(const Json& schema, const Json& value, const std::string& path) {
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return std::nullopt;
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const auto& key : *required) {
      if (!key.is_string()) continue;
      auto it = value.find(key.get<std::string>());
      if (it == value.end() || it->is_null()) return "missing argument " + quoted(path + key.get<std::string>());
    }
  }
  for (const auto& [key, item] : value.items()) {  // in key order
    if (item.is_null()) continue;
    if (auto sub = props->find(key); sub != props->end()) {
      if (auto problem = value_problem(*sub, item, path + key)) return problem;
    }
  }
  return std::nullopt;
}

std::optional<std::string> bounds_problem(const Json& schema, const Json& value, const std::string& path) {
  auto min = schema.find("minimum"), max = schema.find("maximum");
  bool below = min != schema.end() && min->is_number() && value.get<double>() < min->get<double>();
  bool above = max != schema.end() && max->is_number() && value.get<double>() > max->get<double>();
  if (!below && !above) return std::nullopt;
  return quoted(path) + " must be between " + (min != schema.end() ? min->dump() : std::string("-∞")) + " and " +
         (max != schema.end() ? max->dump() : std::string("∞"));
}

std::optional<std::string> value_problem(const Json& schema, const Json& value, const std::string& path) {
  if (!schema.is_object()) return std::nullopt;
  std::vector<std::string> types;
  if (auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string()) types.push_back(type->get<std::string>());
    if (type->is_array()) {
      for (const auto& t : *type) {
        if (t.is_string()) types.push_back(t.get<std::string>());
      }
    }
  }
  if (!types.empty() && std::ranges::none_of(types, [&](const auto& t) { return has_type(value, t); })) {
    return quoted(path) + " must be " + type_words(types);
  }
  if (auto list = schema.find("enum"); list != schema.end() && list->is_array()) {
    if (std::ranges::find(*list, value) == list->end()) return quoted(path) + " must be one of " + listed(*list);
  }
  if (auto list = schema.find("enumAnyCase"); list != schema.end() && list->is_array() && value.is_string()) {
    if (!any_case_member(*list, value.get_ref<const std::string&>()))
      return quoted(path) + " must be one of " + listed(*list) + " (in any case)";
  }
  if (value.is_number()) return bounds_problem(schema, value, path);
  if (value.is_array()) {
    auto items = schema.find("items");
    if (items == schema.end()) return std::nullopt;
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto problem = value_problem(*items, value[i], path + "[" + std::to_string(i) + "]")) return problem;
    }
    return std::nullopt;
  }
  if (value.is_object()) return members_problem(schema, value, path + ".");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argument_problem(const Json& schema, const Json& args) {
  if (!args.is_object()) return std::string("args must be an object");
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return std::nullopt;
  for (const auto& [key, item] : args.items()) {
    if (props->contains(key)) continue;
    std::string known;
    for (const auto& [name, _] : props->items()) known += (known.empty() ? "" : ", ") + name;
    return "unknown argument " + quoted(key) + " (expected: " + (known.empty() ? "no arguments" : known) + ")";
  }
  return members_problem(schema, args, "");
}

}  // namespace q7
