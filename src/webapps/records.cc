/*
 * Turns JSON into installed-app records and back, stopping a read at the first fault it meets.
 * Both accepted shapes share one path: an array is first keyed by field name and then read as an
 * object, so the two get the same checks. Absent members other than the required texts keep the
 * record's defaults, while a known member of the wrong kind fails the whole app. Writing leaves
 * out a site-given name source and an unset restart limit, which reading fills in again from those
 * defaults.
 */
#include "webapps/records.h"

#include <array>
#include <string_view>

namespace q7::webapps {
namespace {

// The fields in declaration order: the array form lists its values in this order.
constexpr std::array<std::string_view, 21> kFields = {"id",
                                                      "name",
                                                      "startUrl",
                                                      "scope",
                                                      "extraScopes",
                                                      "icon",
                                                      "themeColor",
                                                      "backgroundColor",
                                                      "manifestUrl",
                                                      "shortcuts",
                                                      "account",
                                                      "catalog",
                                                      "lastUrl",
                                                      "restoreLast",
                                                      "notifications",
                                                      "background",
                                                      "zoom",
                                                      "installedAt",
                                                      "session",
                                                      "nameSource",
                                                      "restartAboveMb"};

using Fault = std::unexpected<std::string>;

// Builds the shared error text: key `zoom` with "a number" gives "field `zoom`: expected a
// number".
Fault bad(std::string_view key, std::string_view expected) {
  return Fault("field `" + std::string(key) + "`: expected " + std::string(expected));
}

// Reads the members of one app from a lookup by field name; a missing member is null-free absent.
class FieldReader {
 public:
  // Keeps only a reference, so the object must outlive the reader and the pointers that `find`
  // hands out.
  explicit FieldReader(const Json& object) : object_(object) {}
  // Returns nullptr only for an absent member. A member holding null gives a pointer to that null,
  // and each caller decides whether null is acceptable.
  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // For required texts: absent and null both fail, with different messages, but an empty string
  // passes.
  std::expected<std::string, std::string> text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return Fault("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return bad(key, "a string");
    return v->get<std::string>();
  }
  // Absent and null both read as no value, which matches how unset texts are written.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return bad(key, "a string or null");
    return v->get<std::string>();
  }
  // The fallback stands in for an absent member only; an explicit null is refused as not a
  // boolean.
  std::expected<bool, std::string> flag(std::string_view key, bool fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) return bad(key, "a boolean");
    return v->get<bool>();
  }

 private:
  const Json& object_;
};

// A JSON integer may be held as signed even when it is not negative, so both storage kinds are
// tested: a signed 5 passes, while -1 and 5.0 do not. Callers rely on this before converting to
// uint64_t, where -1 would wrap to a huge number.
bool is_unsigned(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// A nullptr means the member is absent and gives an empty list; an explicit null is not an array
// and fails. One item that is not a string refuses the whole list.
std::expected<std::vector<std::string>, std::string> read_texts(const Json* v, std::string_view key) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return bad(key, "an array of strings");
  for (const auto& item : *v) {
    if (!item.is_string()) return bad(key, "an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Follows the same rule for absent and null as `read_texts`. Extra members of an entry are
// ignored, but one faulty entry refuses the whole list instead of being dropped.
std::expected<std::vector<Shortcut>, std::string> read_shortcuts(const Json* v) {
  std::vector<Shortcut> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return bad("shortcuts", "an array");
  for (const auto& item : *v) {
    if (!item.is_object()) return bad("shortcuts", "objects");
    auto name = item.find("name");
    auto url = item.find("url");
    if (name == item.end() || url == item.end() || !name->is_string() || !url->is_string()) {
      return bad("shortcuts", "objects with a string name and url");
    }
    out.push_back({name->get<std::string>(), url->get<std::string>()});
  }
  return out;
}

// The array form as an object keyed by field name; more values than fields are refused.
std::expected<Json, std::string> array_as_object(const Json& values) {
  // This bound also keeps the index below inside `kFields`. A shorter array is fine: three values
  // become `id`, `name` and `startUrl`, and the later fields count as absent.
  if (values.size() > kFields.size()) return Fault("more than 21 values");
  Json object = Json::object();
  for (size_t i = 0; i < values.size(); ++i) object[std::string(kFields[i])] = values[i];
  return object;
}

// Relies on `WebApp` starting with its defaults, so the steps below assign only what was read.
// When several members are faulty, the order of these steps decides which one the error names.
std::expected<WebApp, std::string> read_object(const Json& object) {
  FieldReader r(object);
  WebApp app;
// Stores the value or returns the error from `read_object` itself. The do/while wrapper makes each
// use a single statement, which the unbraced `if` before the `scope` step needs.
#define Q7_TAKE(target, expr)                          \
  do {                                                 \
    auto taken = (expr);                               \
    if (!taken) return std::unexpected(taken.error()); \
    (target) = std::move(*taken);                      \
  } while (false)
  Q7_TAKE(app.id, r.text("id"));
  Q7_TAKE(app.name, r.text("name"));
  Q7_TAKE(app.startUrl, r.text("startUrl"));
  // Unlike the three required texts, an absent scope is left empty; a null one still fails in
  // `text`.
  if (r.find("scope") != nullptr) Q7_TAKE(app.scope, r.text("scope"));
  Q7_TAKE(app.extraScopes, read_texts(r.find("extraScopes"), "extraScopes"));
  Q7_TAKE(app.icon, r.optional_text("icon"));
  Q7_TAKE(app.themeColor, r.optional_text("themeColor"));
  Q7_TAKE(app.backgroundColor, r.optional_text("backgroundColor"));
  Q7_TAKE(app.manifestUrl, r.optional_text("manifestUrl"));
  Q7_TAKE(app.shortcuts, read_shortcuts(r.find("shortcuts")));
  Q7_TAKE(app.account, r.optional_text("account"));
  Q7_TAKE(app.catalog, r.optional_text("catalog"));
  Q7_TAKE(app.lastUrl, r.optional_text("lastUrl"));
  Q7_TAKE(app.restoreLast, r.flag("restoreLast", true));
  Q7_TAKE(app.notifications, r.flag("notifications", true));
  Q7_TAKE(app.background, r.flag("background", false));
#undef Q7_TAKE
  // Integers are accepted too and become a double, so 1 reads as 1.0. The range is not checked
  // here.
  if (const Json* zoom = r.find("zoom")) {
    if (!zoom->is_number()) return bad("zoom", "a number");
    app.zoom = zoom->get<double>();
  }
  if (const Json* at = r.find("installedAt")) {
    if (!is_unsigned(*at)) return bad("installedAt", "a non-negative integer");
    app.installedAt = at->get<uint64_t>();
  }
  if (const Json* session = r.find("session")) {
    auto read = read_app_session(*session);
    if (!read) return std::unexpected(read.error());
    app.session = std::move(*read);
  }
  // A value that is not a string equals neither name, so it ends in the same error as an unknown
  // word. "site" needs no assignment because it is the default.
  if (const Json* source = r.find("nameSource")) {
    if (*source == "user") {
      app.nameSource = NameSource::kUser;
    } else if (*source != "site") {
      return bad("nameSource", "\"site\" or \"user\"");
    }
  }
  // Null leaves the limit unset, whereas 0 is stored as a set value; the two mean different
  // things.
  if (const Json* limit = r.find("restartAboveMb"); limit != nullptr && !limit->is_null()) {
    if (!is_unsigned(*limit)) return bad("restartAboveMb", "a non-negative integer or null");
    app.restartAboveMb = limit->get<uint64_t>();
  }
  return app;
}

// An empty optional becomes JSON null, so the member stays in the output and keeps its place.
OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

}  // namespace

std::expected<WebApp, std::string> read_web_app(const Json& value) {
  if (value.is_array()) {
    auto object = array_as_object(value);
    if (!object) return std::unexpected(object.error());
    return read_object(*object);
  }
  if (!value.is_object()) return Fault("expected an object");
  return read_object(value);
}

std::expected<AppSession, std::string> read_app_session(const Json& value) {
  if (!value.is_object()) return bad("session", "an object");
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return bad("session", "a \"kind\"");
  // An `id` given along with "own" is ignored, so the result equals a default session.
  if (*kind == "own") return AppSession{};
  if (*kind == "profile") {
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return bad("session", "a profile \"id\"");
    return AppSession{AppSession::Kind::kProfile, id->get<std::string>()};
  }
  return bad("session", "the kind \"own\" or \"profile\"");
}

// Separates null, a success without a session, from a malformed value, which is an error.
std::expected<std::optional<AppSession>, std::string> read_optional_app_session(const Json& value) {
  if (value.is_null()) return std::nullopt;
  auto session = read_app_session(value);
  if (!session) return std::unexpected(session.error());
  return std::optional<AppSession>(std::move(*session));
}

OrderedJson app_session_to_ordered(const AppSession& session) {
  OrderedJson out = OrderedJson::object();
  if (session.kind == AppSession::Kind::kOwn) {
    out["kind"] = "own";
  } else {
    out["kind"] = "profile";
    out["id"] = session.profile;
  }
  return out;
}

Json app_session_to_value(const AppSession& session) {
  if (session.kind == AppSession::Kind::kOwn) return Json{{"kind", "own"}};
  return Json{{"kind", "profile"}, {"id", session.profile}};
}

// Starts from an explicit array so that an empty list comes out as [] and not as null.
Json shortcuts_to_value(const std::vector<Shortcut>& shortcuts) {
  Json out = Json::array();
  for (const auto& s : shortcuts) out.push_back(Json{{"name", s.name}, {"url", s.url}});
  return out;
}

// Member order follows the order of insertion, so the shortcuts are built between the two
// `put_fields` calls to land between `manifestUrl` and `account`.
OrderedJson web_app_to_ordered(const WebApp& app) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "id", app.id, "name", app.name, "startUrl", app.startUrl, "scope", app.scope, "extraScopes",
             app.extraScopes, "icon", optional_text(app.icon), "themeColor", optional_text(app.themeColor),
             "backgroundColor", optional_text(app.backgroundColor), "manifestUrl", optional_text(app.manifestUrl));
  OrderedJson shortcuts = OrderedJson::array();
  for (const auto& s : app.shortcuts) {
    OrderedJson one = OrderedJson::object();
    one["name"] = s.name;
    one["url"] = s.url;
    shortcuts.push_back(std::move(one));
  }
  out["shortcuts"] = std::move(shortcuts);
  put_fields(out, "account", optional_text(app.account), "catalog", optional_text(app.catalog), "lastUrl",
             optional_text(app.lastUrl), "restoreLast", app.restoreLast, "notifications", app.notifications,
             "background", app.background);
  out["zoom"] = app.zoom;  // a number that is not finite is written as null
  out["installedAt"] = app.installedAt;
  out["session"] = app_session_to_ordered(app.session);
  if (app.nameSource == NameSource::kUser) out["nameSource"] = "user";
  // Tests whether a limit is present, not its value, so a limit of 0 is written.
  if (app.restartAboveMb) out["restartAboveMb"] = *app.restartAboveMb;
  return out;
}

}  // namespace q7::webapps
