#include "browser/agent/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "browser/browser.h"
#include "browser/data/records.h"
#include "util/quote.h"

namespace q7::browser {
namespace {

enum class Kind {
  kText, kOptText, kBool, kOptBool, kOptU8, kOptU16, kOptU32, kOptU64, kOptUsize, kOptF64,
  kTextList, kOptTextList, kJsonList, kOptObject, kJson, kOptJson, kSession, kOptSession, kOptClosing, kOptBox4,
};

struct Field {
  const char* key;
  Kind kind;
  bool has_default = false;  // the array form may leave it out (it then takes null)
};

struct Variant {
  const char* tag;
  std::vector<Field> fields;
};

const Field kTab{"tab", Kind::kOptText};
const Field kRef{"ref", Kind::kOptText};
const Field kSelector{"selector", Kind::kOptText};
const Field kTextTarget{"text", Kind::kOptText};
const Field kRole{"role", Kind::kOptText};
const Field kName{"name", Kind::kOptText};
const Field kInput{"input", Kind::kOptText};

Field opt(const char* key, Kind kind = Kind::kOptText) { return {key, kind}; }
Field req(const char* key, Kind kind = Kind::kText) { return {key, kind}; }

const std::vector<Variant>& variants() {
  static const std::vector<Variant> table = {
      {"tabs", {}},
      {"memory", {}},
      {"profiles", {}},
      {"open", {req("url"), opt("session", Kind::kOptSession), opt("profile")}},
      {"close", {kTab, {"place", Kind::kOptClosing, true}}},
      {"select", {kTab}},
      {"navigate", {kTab, req("url")}},
      {"back", {kTab}},
      {"forward", {kTab}},
      {"reload", {kTab, opt("hard", Kind::kOptBool)}},
      {"stop", {kTab}},
      {"find", {kTab, opt("query"), opt("backwards", Kind::kOptBool), opt("role")}},
      {"findInPage", {kTab, req("query"), opt("backwards", Kind::kOptBool)}},
      {"viewport", {kTab, opt("zoomPercent", Kind::kOptF64)}},
      {"snapshot", {kTab, opt("maxChars", Kind::kOptU32), opt("diff", Kind::kOptBool), opt("frames", Kind::kOptBool)}},
      {"click",
       {kTab, kRef, kSelector, kTextTarget, kRole, kName, opt("double", Kind::kOptBool), opt("button"),
        opt("clickCount", Kind::kOptU8), opt("modifiers", Kind::kOptTextList), opt("force", Kind::kOptBool), kInput,
        opt("at", Kind::kOptJson)}},
      {"hover", {kTab, kRef, kSelector, kTextTarget, kRole, kName}},
      {"type",
       {kTab, kRef, kSelector, req("value"), opt("clear", Kind::kOptBool), opt("submit", Kind::kOptJson), opt("mode"),
        opt("delayMs", Kind::kOptU64), opt("force", Kind::kOptBool)}},
      {"press",
       {kTab, opt("key"), opt("keys", Kind::kOptTextList), kRef, kSelector, opt("repeat", Kind::kOptU32), kInput}},
      {"selectOption", {kTab, kRef, kSelector, req("values", Kind::kTextList), kInput}},
      {"fill", {kTab, req("fields", Kind::kJsonList)}},
      {"check", {kTab, kRef, kSelector, req("checked", Kind::kBool), kInput}},
      {"scroll",
       {kTab, kRef, kSelector, opt("container"), opt("until", Kind::kOptJson), opt("dx", Kind::kOptF64),
        opt("dy", Kind::kOptF64), kInput}},
      {"drag",
       {kTab, req("from", Kind::kJson), opt("to", Kind::kOptJson), opt("x", Kind::kOptF64), opt("y", Kind::kOptF64),
        opt("steps", Kind::kOptUsize), kInput}},
      {"upload", {kTab, kRef, kSelector, kTextTarget, req("files", Kind::kTextList), kInput}},
      {"drop", {kTab, kRef, kSelector, kTextTarget, opt("files", Kind::kOptTextList), opt("data"), opt("html")}},
      {"wait",
       {kTab, kSelector, kTextTarget, opt("gone"), opt("url"), opt("networkIdle", Kind::kOptU64),
        opt("timeoutMs", Kind::kOptU64), opt("target", Kind::kOptJson), opt("state"), opt("stable", Kind::kOptU64),
        opt("request"), opt("popup", Kind::kOptBool), opt("dialog", Kind::kOptBool), opt("download", Kind::kOptBool),
        opt("frames", Kind::kOptBool)}},
      {"eval", {kTab, req("expression"), opt("frame"), opt("world")}},
      {"inspect", {kTab, kRef, kSelector, kTextTarget, kRole, kName}},
      {"read", {kTab}},
      {"state", {kTab}},
      {"frames", {kTab}},
      {"handoff", {kTab, req("message"), opt("timeoutMs", Kind::kOptU64)}},
      {"screenshot",
       {kTab, opt("width", Kind::kOptF64), kRef, kSelector, opt("region", Kind::kOptBox4),
        opt("fullPage", Kind::kOptBool), opt("format"), opt("annotate", Kind::kOptBool)}},
      {"console",
       {kTab, opt("clear", Kind::kOptBool), opt("level"), opt("pattern"), opt("since", Kind::kOptU64),
        opt("limit", Kind::kOptUsize), opt("stack", Kind::kOptBool)}},
      {"perf", {kTab, opt("reload", Kind::kOptBool), opt("sampleMs", Kind::kOptU64)}},
      {"storage",
       {kTab, opt("area"), opt("key"), opt("prefix"), opt("limit", Kind::kOptU32), opt("op"), opt("value")}},
      {"cookies",
       {kTab, kName, opt("op"), opt("value"), opt("path"), opt("domain"), opt("maxAge", Kind::kOptF64),
        opt("sameSite"), opt("secure", Kind::kOptBool), opt("httpOnly", Kind::kOptBool)}},
      {"storageState", {kTab, req("op"), opt("state", Kind::kOptJson)}},
      {"har", {kTab, opt("url"), opt("kind"), opt("limit", Kind::kOptUsize)}},
      {"pdf",
       {kTab, opt("data", Kind::kOptBool), opt("paginated", Kind::kOptBool), opt("paper"),
        opt("landscape", Kind::kOptBool), opt("margin", Kind::kOptF64)}},
      {"route",
       {kTab, req("url"), opt("answer"), opt("method"), opt("status", Kind::kOptU16), opt("headers", Kind::kOptObject),
        opt("body"), opt("times", Kind::kOptU32)}},
      {"unroute", {kTab, opt("id", Kind::kOptU32)}},
      {"accessibility", {kTab, kRef, kSelector, opt("maxNodes", Kind::kOptU32), opt("all", Kind::kOptBool)}},
      {"audit",
       {kTab, kRef, kSelector, opt("rules", Kind::kOptTextList), opt("tags", Kind::kOptTextList), opt("impact"),
        opt("limit", Kind::kOptU32), opt("incomplete", Kind::kOptBool), opt("frames", Kind::kOptBool)}},
      {"emulate",
       {kTab, opt("colorScheme"), opt("reducedMotion"), opt("offline", Kind::kOptBool), opt("media"),
        opt("userAgent"), opt("deviceScaleFactor", Kind::kOptF64), opt("reset", Kind::kOptBool),
        opt("reload", Kind::kOptBool)}},
      {"savePage", {kTab, opt("format")}},
      {"source", {kTab, opt("maxChars", Kind::kOptUsize)}},
      {"network",
       {kTab, opt("id", Kind::kOptU64), opt("url"), opt("method"), opt("status"), opt("kind"),
        opt("since", Kind::kOptU64), opt("limit", Kind::kOptUsize), opt("clear", Kind::kOptBool)}},
      {"downloads", {}},
      {"downloadKeep", {req("id")}},
      {"downloadCancel", {req("id")}},
      {"downloadResume", {req("id")}},
      {"downloadsClear", {}},
      {"downloadWait", {req("id"), opt("timeoutMs", Kind::kOptU64)}},
      {"clearData", {req("session", Kind::kSession)}},
      {"profileAdd", {req("name"), opt("color")}},
      {"profileUpdate", {req("id"), kName, opt("color"), opt("default", Kind::kOptBool)}},
      {"profileRemove", {req("id")}},
      {"sitePermissions", {req("session", Kind::kSession)}},
      {"sitePermissionsReset", {req("session", Kind::kSession), opt("origin")}},
      {"links", {kTab}},
      {"openLink", {req("url"), opt("target")}},
      {"recentLinks", {}},
      {"release", {kTab}},
      {"sleep", {kTab}},
      {"wake", {kTab}},
      {"keepAwake", {kTab, req("on", Kind::kBool)}},
      {"dialog",
       {kTab, req("accept", Kind::kBool), opt("text"), opt("username"), opt("password"),
        opt("files", Kind::kOptTextList), opt("mute", Kind::kOptBool)}},
      {"history",
       {opt("profile"), opt("query"), opt("from", Kind::kOptU64), opt("to", Kind::kOptU64),
        opt("limit", Kind::kOptUsize)}},
      {"historyDelete",
       {opt("profile"), opt("url"), opt("urls", Kind::kOptTextList), opt("site"), opt("from", Kind::kOptU64),
        opt("to", Kind::kOptU64), opt("all", Kind::kOptBool)}},
      {"duplicate", {kTab}},
      {"mute", {kTab, opt("audio", Kind::kOptBool), opt("camera", Kind::kOptBool), opt("microphone", Kind::kOptBool)}},
      {"blocking", {kTab}},
      {"blockingSite", {opt("site"), kTab, req("on", Kind::kBool), opt("reload", Kind::kOptBool)}},
  };
  return table;
}

std::string type_name(const Variant& variant) {
  std::string name = variant.tag;
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return "Action::" + name;
}

std::string elements(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

bool optional_kind(Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kBool:
    case Kind::kTextList:
    case Kind::kJsonList:
    case Kind::kJson:
    case Kind::kSession: return false;
    default: return true;
  }
}

// A non-negative integer held signed (as a value built in code rather than parsed) is the same number: it is
// read as unsigned; only negative numbers are refused.
std::expected<Json, std::string> read_unsigned(const Json& value, uint64_t max, std::string_view expected) {
  bool non_negative = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (non_negative) {
    auto number = value.get<uint64_t>();
    if (number > max) {
      return std::unexpected("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(expected));
    }
    return Json(number);
  }
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: integer `" + std::to_string(value.get<int64_t>()) + "`, expected " +
                           std::string(expected));
  }
  return std::unexpected(invalid_type(value, expected));
}

std::expected<Json, std::string> read_session(const Json& value) {
  if (!value.is_object() && !value.is_array()) return std::unexpected(invalid_type(value, "internally tagged enum SessionSpec"));
  auto spec = session_spec_from_value(value, true);
  if (!spec) return std::unexpected(spec.error().message);
  return session_spec_to_value(*spec);
}

std::expected<Json, std::string> read_value(const Field& field, const Json& value);

// `place` of a close record: five fields, each with a default, in either form.
std::expected<Json, std::string> read_closing(const Json& value) {
  static const std::vector<Field> fields = {{"pinned", Kind::kBool}, {"view", Kind::kOptText}, {"index", Kind::kOptU32},
                                            {"group", Kind::kOptText}, {"closedBy", Kind::kOptText}};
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
  for (const auto& [key, item] : value.items()) {
    auto field = std::ranges::find_if(fields, [&](const Field& f) { return key == f.key; });
    if (field == fields.end()) continue;
    if (auto read = read_value(*field, item); !read) return std::unexpected(read.error());
  }
  return value;
}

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
    case Kind::kOptU8: return read_unsigned(value, 0xFF, "u8");
    case Kind::kOptU16: return read_unsigned(value, 0xFFFF, "u16");
    case Kind::kOptU32: return read_unsigned(value, 0xFFFFFFFFull, "u32");
    case Kind::kOptU64: return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
    case Kind::kOptUsize: return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "usize");
    case Kind::kOptF64:
      if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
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
    case Kind::kOptJson: return value;
    case Kind::kSession:
    case Kind::kOptSession: return read_session(value);
    case Kind::kOptClosing: return read_closing(value);
    case Kind::kOptBox4: {
      auto box = optional_box4_from_value(value);
      if (!box) return std::unexpected(box.error().message);
      return value;
    }
  }
  return std::unexpected(std::string("invalid field"));
}

std::expected<Json, std::string> read_object(const Variant& variant, const Json& value) {
  Json fields = Json::object();
  for (const auto& [key, item] : value.items()) {  // in key order
    if (key == "action") continue;
    auto field = std::ranges::find_if(variant.fields, [&](const Field& f) { return key == f.key; });
    if (field == variant.fields.end()) continue;
    auto read = read_value(*field, item);
    if (!read) return std::unexpected(read.error());
    fields[key] = std::move(*read);
  }
  for (const auto& field : variant.fields) {
    if (fields.contains(field.key)) continue;
    if (!optional_kind(field.kind)) return std::unexpected("missing field `" + std::string(field.key) + "`");
    fields[field.key] = nullptr;
  }
  return fields;
}

std::expected<Json, std::string> read_array(const Variant& variant, const Json& value) {
  Json fields = Json::object();
  size_t given = value.size() - 1;
  for (size_t i = 0; i < variant.fields.size(); ++i) {
    const auto& field = variant.fields[i];
    if (i >= given) {
      if (field.has_default) {
        fields[field.key] = nullptr;
        continue;
      }
      return std::unexpected("invalid length " + std::to_string(i) + ", expected struct variant " +
                             type_name(variant) + " with " + elements(variant.fields.size()));
    }
    auto read = read_value(field, value[i + 1]);
    if (!read) return std::unexpected(read.error());
    fields[field.key] = std::move(*read);
  }
  if (given > variant.fields.size()) {
    return std::unexpected("invalid length " + std::to_string(given) + ", expected " +
                           elements(variant.fields.size()) + " in sequence");
  }
  return fields;
}

std::expected<size_t, std::string> find_variant(const Json& tag) {
  const auto& table = variants();
  if (tag.is_number_unsigned() || tag.is_number_integer()) {
    bool in_range = (tag.is_number_unsigned() || tag.get<int64_t>() >= 0) && tag.get<uint64_t>() < table.size();
    if (in_range) return tag.get<uint64_t>();
    return std::unexpected("invalid value: " + describe_json_value(tag) + ", expected variant index 0 <= i < " +
                           std::to_string(table.size()));
  }
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (size_t i = 0; i < table.size(); ++i) {
    if (name == table[i].tag) return i;
  }
  std::string names;
  for (const auto& variant : table) names += (names.empty() ? "`" : ", `") + std::string(variant.tag) + "`";
  return std::unexpected("unknown variant `" + name + "`, expected one of " + names);
}

const Json& null_json() {
  static const Json null;
  return null;
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

bool wait_is_popup_safe(const Action& a) {
  return !a.has("url") && !a.has("request") && !a.has("popup") && !a.has("download") &&
         a.flag("networkIdle") != true && !a.has("networkIdle");
}

std::string curly(std::string_view text) { return "“" + std::string(text) + "”"; }

// How a step names an element: a role and its visible name rather than a selector, where the agent gave them.
std::string element_label(const Action& a) {
  if (auto text = a.text("text")) return curly(*text);
  if (auto ref = a.text("ref")) return *ref;
  return a.text("selector").value_or("");
}

std::string step_target(const Action& a) {
  auto role = a.text("role"), name = a.text("name");
  bool plain = !a.has("ref") && !a.has("text");
  if (role && !name && plain && !a.has("selector")) return "the " + *role;
  if (role && name && plain) return curly(*name) + " (" + *role + ")";
  return element_label(a);
}

}  // namespace

// ---- Reading ----

std::optional<Json> agent_action_params(std::string_view name) {
  auto variant = std::ranges::find_if(variants(), [&](const Variant& v) { return name == v.tag; });
  if (variant == variants().end()) return std::nullopt;
  auto type_of = [](Kind kind) -> const char* {
    switch (kind) {
      case Kind::kText:
      case Kind::kOptText: return "string";
      case Kind::kBool:
      case Kind::kOptBool: return "boolean";
      case Kind::kOptU8:
      case Kind::kOptU16:
      case Kind::kOptU32:
      case Kind::kOptU64:
      case Kind::kOptUsize: return "integer";
      case Kind::kOptF64: return "number";
      case Kind::kTextList:
      case Kind::kOptTextList:
      case Kind::kJsonList: return "array";
      case Kind::kOptObject:
      case Kind::kSession:
      case Kind::kOptSession:
      case Kind::kOptClosing:
      case Kind::kOptBox4: return "object";
      default: return nullptr;
    }
  };
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& field : variant->fields) {
    Json property = Json::object();
    if (auto type = type_of(field.kind)) property["type"] = type;
    properties[field.key] = property;
    if (!optional_kind(field.kind)) required.push_back(field.key);
  }
  // Options the page model reads from the raw arguments.
  static const std::vector<std::pair<std::string_view, std::vector<std::pair<const char*, const char*>>>> extras = {
      {"snapshot", {{"mode", "string"}, {"scope", "string"}, {"viewportOnly", "boolean"}, {"boxes", "boolean"}}},
      {"find", {{"scope", "string"}, {"limit", "integer"}, {"frames", "boolean"}}},
      {"read", {{"mode", "string"}, {"scope", "string"}, {"maxChars", "integer"}}},
      {"click", {{"position", "object"}}},
      {"hover", {{"durationMs", "integer"}, {"force", "boolean"}}},
      {"type", {{"role", "string"}, {"name", "string"}}},
      {"check", {{"force", "boolean"}}},
      {"selectOption", {{"force", "boolean"}}},
      {"scroll", {{"to", "string"}, {"maxSteps", "integer"}}},
  };
  for (const auto& [action, options] : extras) {
    if (action != name) continue;
    for (const auto& [key, type] : options) properties[key] = {{"type", type}};
  }
  Json schema = {{"type", "object"}, {"properties", properties}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

const std::vector<std::string>& agent_action_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& variant : variants()) out.emplace_back(variant.tag);
    return out;
  }();
  return names;
}

const Json& Action::value(std::string_view key) const {
  auto it = fields.find(key);
  return it == fields.end() ? null_json() : *it;
}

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
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

bool Action::takes_tab() const {
  const auto& list = variants()[index].fields;
  return std::ranges::any_of(list, [](const Field& f) { return std::string_view(f.key) == "tab"; });
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "unit value";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string: return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<Action, std::string> action_from_value(const Json& value) {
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
  const auto& variant = variants()[*index];
  auto fields = value.is_object() ? read_object(variant, value) : read_array(variant, value);
  if (!fields) return std::unexpected(fields.error());
  return Action{*index, variant.tag, std::move(*fields)};
}

std::expected<Action, std::string> or_bad_action_error(const Json& value) {
  auto action = action_from_value(value);
  if (!action) return std::unexpected("bad action: " + action.error());
  return action;
}

Json strip_action_and_tab(const Json& request) {
  if (!request.is_object()) return Json::object();
  Json out = request;
  out.erase("action");
  out.erase("tab");
  return out;
}

// ---- Classes ----

bool is_find_bar(const Action& a) {
  if (a.name != "find") return false;
  auto query = a.text("query");
  return a.has("backwards") || ((!query || query->empty()) && !a.has("role"));
}

bool action_allowed_on_popup(const Action& a) {
  if (a.name == "find") return !is_find_bar(a);
  if (a.name == "wait") return wait_is_popup_safe(a);
  return in(a.name, {"close", "snapshot", "click", "hover", "type", "press", "selectOption", "fill", "check", "scroll",
                     "drag", "upload", "drop", "eval", "inspect", "read", "frames", "handoff", "audit", "links",
                     "release", "dialog"});
}

bool action_is_acting(const Action& a) {
  const auto& n = a.name;
  if (in(n, {"snapshot", "wait", "inspect", "read", "state", "frames", "handoff", "console", "har", "pdf",
             "accessibility", "audit", "savePage", "source", "network", "links", "release", "keepAwake", "duplicate"})) {
    return false;
  }
  if (n == "find") return is_find_bar(a);
  if (n == "viewport") return a.has("zoomPercent");
  if (n == "perf") return a.flag("reload") == true;
  if (n == "storage" || n == "cookies") {
    auto op = a.text("op");
    return op && *op != "get" && *op != "list";
  }
  if (n == "emulate") {
    return std::ranges::any_of(a.fields.items(), [](const auto& item) { return item.key() != "tab" && !item.value().is_null(); });
  }
  return true;
}

bool action_blocked_by_dialog(const Action& a) {
  const auto& n = a.name;
  if (n == "find") return !is_find_bar(a);
  if (n == "wait") return wait_is_popup_safe(a) && !a.has("dialog");
  if (n == "emulate") return action_is_acting(a);
  if (n == "savePage") return a.text("format") == "html";
  return in(n, {"snapshot", "click", "hover", "type", "press", "selectOption", "fill", "check", "scroll", "drag",
                "upload", "drop", "eval", "inspect", "read", "frames", "perf", "storage", "route", "unroute",
                "accessibility", "audit", "source", "links"});
}

bool action_wakes_tab(const Action& a) {
  return !in(a.name, {"close", "select", "console", "har", "network", "release", "sleep", "keepAwake", "duplicate",
                      "mute"});
}

namespace {

// Numbers in step texts: whole numbers without a fraction, others in their shortest form.
std::string step_number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

// A member of `at`: integers as they are, fractions rounded; anything else counts 0.
std::string point_member(const Json& at, const char* key) {
  if (!at.contains(key)) return "0";
  const auto& v = at[key];
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return step_number(std::round(v.get<double>()));
  return "0";
}

std::string counted(size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

size_t char_count(std::string_view text) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

// White space runs made one blank, trimmed, cut to `limit` characters and "…".
std::string clip_step_text(std::string_view text, size_t limit) {
  std::string out;
  bool blank = false;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  if (char_count(out) <= limit) return out;
  size_t at = 0;
  for (size_t chars = 0; at < out.size() && chars < limit; ++chars) {
    do ++at; while (at < out.size() && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80);
  }
  return out.substr(0, at) + "…";
}

std::string joined_texts(const Json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& item : list) out += (out.empty() ? "" : ", ") + (item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

std::string short_target(const Action& a) { return a.text("ref").value_or(a.text("selector").value_or("")); }

std::optional<std::string> wait_step(const Action& a) {
  std::optional<std::string> what = a.text("text");
  if (!what) what = a.text("selector");
  if (!what && a.has("state")) what = "an element to be " + *a.text("state");
  if (!what && a.has("url")) what = "URL " + *a.text("url");
  if (!what && a.has("networkIdle")) what = "the network to go quiet";
  if (!what && a.has("stable")) what = "the page to settle";
  if (!what && a.has("request")) what = "a request to " + *a.text("request");
  if (!what && a.has("popup")) what = "a pop-up";
  if (!what && a.has("dialog")) what = "a dialog";
  if (!what && a.has("download")) what = "a download";
  return "Wait for " + what.value_or("load");
}

std::optional<std::string> emulate_step(const Action& a) {
  if (a.flag("reset") == true) return "Stop emulating";
  std::vector<std::string> parts;
  if (auto v = a.text("colorScheme")) parts.push_back(*v + " colour scheme");
  if (auto v = a.text("reducedMotion")) parts.push_back("reduced motion " + *v);
  if (auto v = a.flag("offline")) parts.push_back(*v ? "offline" : "online");
  if (auto v = a.text("media")) parts.push_back(*v + " media");
  if (auto v = a.text("userAgent")) parts.push_back("user agent " + clip_step_text(*v, 60));
  if (a.value("deviceScaleFactor").is_number()) {
    double ratio = a.value("deviceScaleFactor").get<double>();
    parts.push_back(ratio == 0 ? "the screen's pixel ratio" : "pixel ratio " + step_number(ratio));
  }
  if (parts.empty()) return std::nullopt;
  std::string out = "Emulate ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::optional<std::string> reading_step(const Action& a) {
  const auto& n = a.name;
  if (n == "console") return "Read the console";
  if (n == "perf") return a.flag("reload") == true ? "Reload and measure performance" : "Measure performance";
  if (n == "storage") {
    auto op = a.text("op");
    if (!op || *op == "get" || *op == "list") return "Read the site's storage";
    return "Storage: " + *op + (a.has("key") ? " " + *a.text("key") : "");
  }
  if (n == "cookies") {
    auto op = a.text("op");
    if (!op || *op == "get" || *op == "list") return "Read the site's cookies";
    bool http_only = a.flag("httpOnly") == true && (*op == "set" || *op == "delete");
    return "Cookies: " + *op + (http_only ? " HttpOnly" : "") + (a.has("name") ? " " + *a.text("name") : "");
  }
  if (n == "storageState") return "Storage state: " + a.text("op").value_or("");
  if (n == "har") return "Export the network log (HAR)";
  if (n == "pdf") {
    bool paper = a.flag("paginated") == true;
    if (a.flag("data") == true) return paper ? "Read the page as paper pages (PDF)" : "Read the page as PDF";
    return paper ? "Save the page as paper pages (PDF)" : "Save the page as PDF";
  }
  if (n == "route") {
    return "Route " + a.text("answer").value_or("fulfill/block") + " " + clip_step_text(a.text("url").value_or(""), 80);
  }
  if (n == "unroute") return "Remove request routes";
  if (n == "accessibility") return "Read the accessibility tree";
  if (n == "audit") return "Audit accessibility";
  if (n == "emulate") return emulate_step(a);
  if (n == "savePage") return a.text("format") == "html" ? "Save the page's source" : "Save the page";
  if (n == "source") return "Read the page source";
  if (n == "network") return "Read network requests";
  if (n == "links") return "List links";
  if (n == "screenshot") {
    if (a.flag("fullPage") == true) return "Take a full-page screenshot";
    if (a.has("ref") || a.has("selector")) return "Take a screenshot of " + short_target(a);
    return "Take a screenshot";
  }
  return std::nullopt;
}

std::optional<std::string> tab_life_step(const Action& a) {
  const auto& n = a.name;
  if (n == "sleep") return "Put the tab to sleep";
  if (n == "wake") return "Wake the tab";
  if (n == "keepAwake") return a.flag("on") == true ? "Keep the tab awake" : "Let the tab sleep again";
  if (n == "duplicate") return "Duplicate the tab";
  if (n == "dialog") {
    if (a.flag("accept") == false) return "Answer the page's dialog: Cancel";
    if (a.has("files")) return "Choose " + counted(a.value("files").size(), "file") + " for the page";
    if (!a.has("username")) return "Answer the page's dialog: OK";
    return "Sign in to the page's site";
  }
  if (n == "mute") {
    std::string out;
    for (auto [key, what] : {std::pair{"audio", "sound"}, {"camera", "camera"}, {"microphone", "microphone"}}) {
      if (auto on = a.flag(key)) out += (out.empty() ? "" : ", ") + std::string(*on ? "Mute the " : "Unmute the ") + what;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> describe_agent_step(const Action& a) {
  const auto& n = a.name;
  if (n == "open") return "Open " + a.text("url").value_or("");
  if (n == "close") return "Close tab";
  if (n == "select") return "Show tab";
  if (n == "navigate") return "Go to " + a.text("url").value_or("");
  if (n == "back") return "Back";
  if (n == "forward") return "Forward";
  if (n == "reload") return a.flag("hard") == true ? "Hard reload" : "Reload";
  if (n == "stop") return "Stop loading";
  if (n == "find" || n == "findInPage") {
    if (n == "find" && !is_find_bar(a)) return std::nullopt;
    auto query = a.text("query").value_or("");
    return query.empty() ? "Clear find" : "Find " + curly(query);
  }
  if (n == "viewport") {
    if (!a.value("zoomPercent").is_number()) return std::nullopt;
    return "Zoom to " + step_number(std::round(a.value("zoomPercent").get<double>())) + "%";
  }
  if (n == "snapshot" || n == "read") return "Read the page";
  if (n == "click") {
    bool element = a.has("ref") || a.has("selector") || a.has("text") || a.has("role");
    if (!element && a.has("at")) {
      const auto& at = a.value("at");
      return "Click at (" + point_member(at.is_object() ? at : Json::object(), "x") + ", " +
             point_member(at.is_object() ? at : Json::object(), "y") + ")";
    }
    return "Click " + step_target(a);
  }
  if (n == "hover") return "Hover " + step_target(a);
  if (n == "type") return "Type " + std::to_string(char_count(a.text("value").value_or(""))) + " characters into " + short_target(a);
  if (n == "press") {
    if (auto key = a.text("key")) return "Press " + *key;
    if (a.has("keys")) return "Press " + joined_texts(a.value("keys"));
    return "Press a key";
  }
  if (n == "selectOption") return "Select " + joined_texts(a.value("values"));
  if (n == "fill") return "Fill " + counted(a.value("fields").is_array() ? a.value("fields").size() : 0, "field");
  if (n == "check") return a.flag("checked") == true ? "Check" : "Uncheck";
  if (n == "scroll") return "Scroll";
  if (n == "drag") return "Drag";
  if (n == "upload") return "Give the page " + counted(a.value("files").is_array() ? a.value("files").size() : 0, "file");
  if (n == "drop") return "Drop onto " + short_target(a);
  if (n == "wait") return wait_step(a);
  if (n == "eval") return a.text("world") == "isolated" ? "Run JavaScript (isolated)" : "Run JavaScript";
  if (n == "handoff") return "Asks you: " + clip_step_text(a.text("message").value_or(""), 120);
  if (auto step = reading_step(a)) return step;
  return tab_life_step(a);
}

// ---- Input modes ----

std::string native_input_refusal() {
  return R"(native input is not available in this version of q7 — pass input: "dom" (or mode: "dom") for in-page simulation)";
}

std::expected<InputMode, std::string> parse_input_mode(const std::optional<std::string>& input, bool native) {
  if (!input || *input == "auto" || *input == "dom") return InputMode::kDom;
  if (*input == "native") {
    if (native) return InputMode::kNative;
    return std::unexpected(native_input_refusal());
  }
  return std::unexpected("input must be auto, native or dom (got " + curly(*input) + ")");
}

std::expected<TypeMode, std::string> parse_type_mode(const std::optional<std::string>& mode, bool native) {
  if (!mode || *mode == "auto" || *mode == "dom") return TypeMode::kDom;
  if (*mode == "keys" || *mode == "insert" || *mode == "paste") {
    if (!native) return std::unexpected(native_input_refusal());
    return *mode == "keys" ? TypeMode::kKeys : *mode == "insert" ? TypeMode::kInsert : TypeMode::kPaste;
  }
  return std::unexpected("mode must be auto, keys, insert, paste or dom (got " + curly(*mode) + ")");
}

// ---- Refs and targets ----

namespace {

// 1 to 9 ASCII digits at `at`, within 32 bits.
std::optional<uint32_t> ref_number(std::string_view text, size_t& at) {
  size_t start = at;
  uint64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10) value = value * 10 + (text[at++] - '0');
  size_t digits = at - start;
  if (digits == 0 || digits > 9 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<AgentRef> parse_agent_ref(std::string_view text) {
  AgentRef ref;
  size_t at = 0;
  if (at < text.size() && text[at] == 'f') {
    ++at;
    ref.frame = ref_number(text, at);
    if (!ref.frame) return std::nullopt;
  }
  if (at < text.size() && text[at] == 'e') {
    ++at;
    ref.element = ref_number(text, at);
    if (!ref.element) return std::nullopt;
  }
  if (at != text.size() || (!ref.frame && !ref.element)) return std::nullopt;
  return ref;
}

std::optional<Json> parse_element_target(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto present = [&](const char* key) { return value.contains(key) && !value[key].is_null(); };
  if (!present("ref") && !present("selector") && !present("text") && !present("role")) return std::nullopt;
  Json target = Json::object();
  for (const char* key : {"ref", "selector", "text", "role", "name"}) {
    if (present(key)) target[key] = value[key];
  }
  return target;
}

std::expected<std::optional<uint32_t>, std::string> frame_of_action_args(Json& args) {
  if (!args.is_object()) return std::optional<uint32_t>();
  std::optional<uint32_t> frame;
  bool any_main = false;
  auto look = [&](Json& slot) -> std::expected<void, std::string> {
    if (!slot.is_string()) return {};
    auto text = slot.get<std::string>();
    auto ref = parse_agent_ref(text);
    if (!ref) {
      return std::unexpected(text + " is not a ref (refs look like e12, or f2e3 inside frame f2) — take one from "
                                    "browser.snapshot or browser.find");
    }
    if (!ref->frame) {
      any_main = true;
      return {};
    }
    if (frame && *frame != *ref->frame) return std::unexpected(std::string("these refs are in different frames — one call acts in one frame"));
    frame = ref->frame;
    if (ref->element) slot = "e" + std::to_string(*ref->element);
    return {};
  };
  for (const char* key : {"ref", "scope", "container"}) {
    if (args.contains(key)) {
      if (auto done = look(args[key]); !done) return std::unexpected(done.error());
    }
  }
  for (const char* key : {"from", "to", "until", "target"}) {
    if (args.contains(key) && args[key].is_object() && args[key].contains("ref")) {
      if (auto done = look(args[key]["ref"]); !done) return std::unexpected(done.error());
    }
  }
  if (frame && any_main) return std::unexpected(std::string("these refs are in different frames — one call acts in one frame"));
  return frame;
}

Json prefix_frame_refs_in_value(const Json& value, uint32_t frame) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string out;
    std::string prefix = "f" + std::to_string(frame);
    for (size_t i = 0; i < text.size(); ++i) {
      bool starts = text[i] == 'e' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' &&
                    (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])));
      if (starts) out += prefix;
      out += text[i];
    }
    return out;
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    for (auto& item : out) item = prefix_frame_refs_in_value(item, frame);
    return out;
  }
  return value;
}

Json force_dom_input(Json answer) {
  if (answer.is_object()) answer["input"] = "dom";
  return answer;
}

std::string value_as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  std::string text = value.dump();
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

std::expected<std::pair<std::string, Json>, std::string> fill_step_for_field(std::string_view kind, const Json& field) {
  Json args = Json::object();
  for (const char* key : {"ref", "selector", "text", "role", "name"}) {
    if (field.is_object() && field.contains(key)) args[key] = field[key];
  }
  Json value = field.is_object() && field.contains("value") ? field["value"] : Json();
  if (kind == "text" || kind == "password") {
    args["value"] = value_as_text(value);
    return std::pair{std::string("type"), args};
  }
  if (kind == "value") {
    args["value"] = value_as_text(value);
    args["mode"] = "dom";
    return std::pair{std::string("type"), args};
  }
  if (kind == "radio") {
    args["checked"] = true;
    return std::pair{std::string("check"), args};
  }
  if (kind == "checkbox") {
    bool on = false;
    if (value.is_boolean()) {
      on = value.get<bool>();
    } else if (value.is_number()) {
      on = value.get<double>() != 0;
    } else if (value.is_string()) {
      std::string word = value.get<std::string>();
      std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
      on = in(word, {"1", "x", "on", "yes", "true", "checked"});
    }
    args["checked"] = on;
    return std::pair{std::string("check"), args};
  }
  if (kind == "select" || kind == "list" || kind == "combobox") {
    Json values = Json::array();
    if (value.is_array()) {
      for (const auto& item : value) values.push_back(value_as_text(item));
    } else {
      values.push_back(value_as_text(value));
    }
    args["values"] = values;
    return std::pair{std::string("selectOption"), args};
  }
  if (kind == "file") return std::unexpected(std::string("a file field takes files: browser.upload {ref, files: [absolute paths]}"));
  return std::unexpected("cannot fill a field of kind " + std::string(kind));
}

std::optional<std::vector<std::string>> list_or_single(const std::optional<std::vector<std::string>>& list,
                                                       const std::optional<std::string>& single) {
  if (list) return list;
  if (single) return std::vector<std::string>{*single};
  return std::nullopt;
}

std::string popup_tab_id_or(bool popup, std::string_view parent, uint64_t number, std::string_view fallback) {
  if (popup) return std::string(parent) + ".popup" + std::to_string(number);
  return std::string(fallback);
}

}  // namespace q7::browser
