#include "browser/data/records.h"

#include <array>
#include <cctype>
#include <limits>

#include "browser/data/record_io.h"

namespace q7::browser {
namespace {

constexpr std::array<std::string_view, 5> kSessionKinds = {"profile", "project", "window", "clean", "app"};
// The member each alternative carries, or empty for clean.
constexpr std::array<std::string_view, 5> kSessionMember = {"id", "root", "label", "", "id"};

Error parse_error(std::string message) { return Error::parse(std::move(message)); }

std::string expected_kinds() {
  std::string list;
  for (size_t i = 0; i < kSessionKinds.size(); ++i) {
    if (i > 0) list += i + 1 == kSessionKinds.size() ? " or " : ", ";
    list += "`" + std::string(kSessionKinds[i]) + "`";
  }
  return list;
}

Result<SessionSpec::Kind> session_tag(const Json& tag, bool numeric_tag) {
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    for (size_t i = 0; i < kSessionKinds.size(); ++i) {
      if (name == kSessionKinds[i]) return static_cast<SessionSpec::Kind>(i);
    }
    return std::unexpected(parse_error("unknown variant `" + name + "`, expected one of " + expected_kinds()));
  }
  if (numeric_tag && tag.is_number_integer() &&
      !(tag.is_number_integer() && !tag.is_number_unsigned() && tag.get<int64_t>() < 0)) {
    auto n = tag.get<uint64_t>();
    if (n < kSessionKinds.size()) return static_cast<SessionSpec::Kind>(n);
    return std::unexpected(
        parse_error("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < 5"));
  }
  return std::unexpected(
      parse_error(std::string("invalid type: ") + tag.type_name() + ", expected variant identifier"));
}

// Each record's members are listed once, for ObjectWriter (the compact text) and ValueWriter (the value).
constexpr auto session_members = [](auto& w, const SessionSpec& spec) {
  w.text("kind", session_kind_name(spec.kind));
  auto member = kSessionMember[static_cast<size_t>(spec.kind)];
  if (!member.empty()) w.text(member, spec.text);
};

}  // namespace

// ---- Session spec ----

std::string_view session_kind_name(SessionSpec::Kind kind) { return kSessionKinds[static_cast<size_t>(kind)]; }

void write_session_spec_json(const SessionSpec& spec, std::string& out) { write_record(out, spec, session_members); }

Json session_spec_to_value(const SessionSpec& spec) { return record_value(spec, session_members); }

Result<SessionSpec> session_spec_from_value(const Json& value, bool numeric_tag) {
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(parse_error("invalid length 0, expected a session kind"));
    auto kind = session_tag(value[0], numeric_tag);
    if (!kind) return std::unexpected(kind.error());
    bool has_member = *kind != SessionSpec::Kind::kClean;
    size_t want = has_member ? 2 : 1;
    if (value.size() != want) {
      return std::unexpected(parse_error("invalid length " + std::to_string(value.size() - 1) + ", expected " +
                                         (has_member ? "1 element" : "0 elements")));
    }
    if (!has_member) return SessionSpec{*kind, {}};
    if (!value[1].is_string()) {
      return std::unexpected(parse_error(std::string("invalid type: ") + value[1].type_name() + ", expected a string"));
    }
    return SessionSpec{*kind, value[1].get<std::string>()};
  }
  if (!value.is_object()) {
    return std::unexpected(
        parse_error(std::string("invalid type: ") + value.type_name() + ", expected an object or an array"));
  }
  auto tag = value.find("kind");
  if (tag == value.end()) return std::unexpected(parse_error("missing field `kind`"));
  auto kind = session_tag(*tag, numeric_tag);
  if (!kind) return std::unexpected(kind.error());
  auto member = kSessionMember[static_cast<size_t>(*kind)];
  if (member.empty()) return SessionSpec{*kind, {}};
  MemberReader r(value);
  auto text = r.required<std::string>(member);
  if (!r.ok()) return std::unexpected(r.error());
  return SessionSpec{*kind, std::move(text)};
}

Result<std::optional<SessionSpec>> optional_session_spec_from_value(const Json& value, bool numeric_tag) {
  if (value.is_null()) return std::optional<SessionSpec>();
  auto spec = session_spec_from_value(value, numeric_tag);
  if (!spec) return std::unexpected(spec.error());
  return std::optional<SessionSpec>(std::move(*spec));
}

// ---- Agent activity ----

namespace {

constexpr auto agent_members = [](auto& w, const AgentState& agent) {
  w.flag("active", agent.active);
  w.flag("paused", agent.paused);
  w.text("by", agent.by);
  w.text("last", agent.last);
  w.text_list("log", agent.log);
  w.text_if("handoff", agent.handoff);
};

}  // namespace

// ---- Page dialog ----

namespace {

constexpr std::array<std::string_view, 5> kDialogKinds = {"alert", "confirm", "prompt", "auth", "file"};

constexpr auto dialog_members = [](auto& w, const PageDialog& d) {
  w.integer("id", d.id);
  w.text("kind", dialog_kind_value(d.kind));
  w.text("message", d.message);
  w.text("origin", d.origin);
  w.text_if("defaultText", d.default_text);
  w.flag_if("retry", d.retry);
  if (!d.accept.empty()) w.text_list("accept", d.accept);
  w.flag_if("multiple", d.multiple);
  w.flag_if("directories", d.directories);
  w.flag_if("panel", d.panel);
  w.flag_if("popup", d.popup);
  w.integer("count", d.count);
};

constexpr auto nav_scope_members = [](auto& w, const NavScope& scope) {
  w.text("origin", scope.origin);
  w.text_or_null("pathPrefix", scope.path_prefix);
  w.text_list("also", scope.also);
};

}  // namespace

std::string_view dialog_kind_value(PageDialogKind kind) { return kDialogKinds[static_cast<size_t>(kind)]; }

// ---- Navigation scope and box ----

void write_nav_scope_json(const std::optional<NavScope>& scope, std::string& out) {
  if (!scope) {
    out += "null";
    return;
  }
  write_record(out, *scope, nav_scope_members);
}

Json nav_scope_to_value(const NavScope& scope) { return record_value(scope, nav_scope_members); }

Result<std::optional<NavScope>> optional_nav_scope_from_value(const Json& value) {
  if (value.is_null()) return std::optional<NavScope>();
  auto members = record_members(value, {"origin", "pathPrefix", "also"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  NavScope scope{.origin = r.required<std::string>("origin"),
                 .path_prefix = r.optional<std::string>("pathPrefix"),
                 .also = r.defaulted<std::vector<std::string>>("also", {})};
  if (!r.ok()) return std::unexpected(r.error());
  return std::optional<NavScope>(std::move(scope));
}

Result<std::optional<Box4>> optional_box4_from_value(const Json& value) {
  if (value.is_null()) return std::optional<Box4>();
  if (value.is_array() && value.size() != 4) {
    return std::unexpected(parse_error("invalid length " + std::to_string(value.size()) + ", expected 4 elements"));
  }
  auto members = record_members(value, {"x", "y", "w", "h"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  Box4 box{r.required<double>("x"), r.required<double>("y"), r.required<double>("w"), r.required<double>("h")};
  if (!r.ok()) return std::unexpected(r.error());
  return std::optional<Box4>(box);
}

// ---- Emulation and passkey notice ----

namespace {

constexpr auto emulation_members = [](auto& w, const Emulation& e) {
  w.text_if("colorScheme", e.color_scheme);
  w.text_if("reducedMotion", e.reduced_motion);
  w.flag_if("offline", e.offline);
  w.text_if("media", e.media);
  w.text_if("userAgent", e.user_agent);
  if (e.device_scale_factor) w.number("deviceScaleFactor", *e.device_scale_factor);
};

constexpr auto passkey_members = [](auto& w, const PasskeyNotice& p) {
  w.text("origin", p.origin);
  w.text("op", p.op);
  w.text_if("browser", p.browser);
  w.integer("at", p.at);
};

}  // namespace

// ---- Tab record ----

namespace {

constexpr auto tab_members = [](auto& w, const TabInfo& t) {
  w.text("id", t.id);
  w.text("window", t.window);
  w.record("session", t.session, session_members);
  w.text("url", t.url);
  w.text("title", t.title);
  w.flag("loading", t.loading);
  w.flag("canGoBack", t.can_go_back);
  w.flag("canGoForward", t.can_go_forward);
  w.number("zoom", t.zoom);
  w.text("openedBy", t.opened_by);
  w.flag("crashed", t.crashed);
  w.record("agent", t.agent, agent_members);
  w.record_or_null("scope", t.scope, nav_scope_members);
  w.flag("chromeless", t.chromeless);
  w.text_or_null("favicon", t.favicon);
  w.text_if("loadError", t.load_error);
  w.record_if("dialog", t.dialog, dialog_members);
  w.flag_if("asleep", t.asleep);
  w.flag_if("waking", t.waking);
  w.flag_if("keepAwake", t.keep_awake);
  w.record_if("emulation", t.emulation, emulation_members);
  w.flag_if("audible", t.audible);
  w.flag_if("muted", t.muted);
  w.text_if("camera", t.camera);
  w.text_if("microphone", t.microphone);
  w.flag_if("pinned", t.pinned);
  w.text_if("contentType", t.content_type);
  w.record_if("passkey", t.passkey, passkey_members);
};

constexpr auto profile_members = [](auto& w, const Profile& profile) {
  w.text("id", profile.id);
  w.text("name", profile.name);
  w.text("color", profile.color);
};

}  // namespace

void write_tab_info_json(const TabInfo& t, std::string& out) { write_record(out, t, tab_members); }

std::string tab_info_text(const TabInfo& tab) {
  std::string out;
  write_tab_info_json(tab, out);
  return out;
}

void write_tab_list_json(const std::vector<TabInfo>& tabs, std::string& out) {
  ObjectWriter::write_list(out, tabs, tab_members);
}

Json tab_info_to_value(const TabInfo& t) { return record_value(t, tab_members); }

// ---- Saved tab state ----

bool is_tab_id(std::string_view id) {
  if (id.size() != 16 || !id.starts_with("bt")) return false;
  for (char c : id.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<SavedTab> read_tab_state_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) {
    return std::unexpected(parse_error(std::string("invalid type: ") + value->type_name() + ", expected an object"));
  }
  MemberReader r(*value);
  SavedTab t;
  t.id = r.required<std::string>("id");
  t.url = r.required<std::string>("url");
  t.title = r.defaulted<std::string>("title", "");
  t.favicon = r.optional<std::string>("favicon");
  t.session = r.sub<SessionSpec>(
      "session", [](const Json& v) { return session_spec_from_value(v); }, true);
  t.saved_at = r.required<uint64_t>("savedAt");
  t.closed_at = r.optional<uint64_t>("closedAt");
  t.agent = r.defaulted<bool>("agent", false);
  t.pinned = r.defaulted<bool>("pinned", false);
  t.view = r.optional<std::string>("view");
  t.index = r.optional<uint32_t>("index");
  t.group = r.optional<std::string>("group");
  t.closed_by = r.optional<std::string>("closedBy");
  if (!r.ok()) return std::unexpected(r.error());
  return t;
}

std::string saved_tab_text(const SavedTab& t) {
  std::string out;
  ObjectWriter w(out);
  w.text("id", t.id);
  w.text("url", t.url);
  w.text("title", t.title);
  if (t.favicon && t.favicon->size() <= 4096) w.text("favicon", *t.favicon);
  write_session_spec_json(t.session, w.key("session"));
  w.integer("savedAt", t.saved_at);
  if (t.closed_at) w.integer("closedAt", *t.closed_at);
  w.flag_if("agent", t.agent);
  w.flag_if("pinned", t.pinned);
  w.text_if("view", t.view);
  if (t.index) w.integer("index", *t.index);
  w.text_if("group", t.group);
  w.text_if("closedBy", t.closed_by);
  return out;
}

// ---- Profiles and history ----

void write_profile_json(const Profile& profile, std::string& out) { write_record(out, profile, profile_members); }

OrderedJson profile_to_ordered(const Profile& profile) { return record_value<OrderedJson>(profile, profile_members); }

namespace {

template <class T, class ReadOne>
Result<std::vector<T>> read_list(const Json& value, ReadOne read_one) {
  if (!value.is_array()) {
    return std::unexpected(parse_error(std::string("invalid type: ") + value.type_name() + ", expected an array"));
  }
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto record = read_one(item);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

Result<Profile> profile_from_value(const Json& value) {
  auto members = record_members(value, {"id", "name", "color"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  Profile p{r.required<std::string>("id"), r.required<std::string>("name"), r.required<std::string>("color")};
  if (!r.ok()) return std::unexpected(r.error());
  return p;
}

Result<HistoryEntry> history_entry_from_value(const Json& value) {
  if (value.is_array() && value.size() < 5) {
    return std::unexpected(
        parse_error("invalid length " + std::to_string(value.size()) + ", expected 5 or 6 elements"));
  }
  auto members = record_members(value, {"url", "title", "visits", "typed", "last", "times"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  HistoryEntry e{.url = r.required<std::string>("url"),
                 .title = r.defaulted<std::string>("title", ""),
                 .visits = r.required<uint32_t>("visits"),
                 .typed = r.defaulted<uint32_t>("typed", 0),
                 .last = r.required<uint64_t>("last")};
  if (const Json* times = r.find("times")) {
    if (!times->is_array()) r.fail("invalid type for field `times`: expected an array of unsigned integers");
    for (const auto& t : times->is_array() ? *times : Json::array()) {
      auto n = json_member_as<uint64_t>(t);
      if (!n) {
        r.fail("invalid type for field `times`: expected an array of unsigned integers");
        break;
      }
      e.times.push_back(*n);
    }
  }
  if (!r.ok()) return std::unexpected(r.error());
  return e;
}

}  // namespace

Result<std::vector<Profile>> profiles_from_value(const Json& value) {
  return read_list<Profile>(value, profile_from_value);
}

Json history_entry_to_value(const HistoryEntry& e) {
  return {{"url", e.url},     {"title", e.title}, {"visits", e.visits},
          {"typed", e.typed}, {"last", e.last},   {"times", e.times}};
}

Result<std::vector<HistoryEntry>> history_entries_from_value(const Json& value) {
  return read_list<HistoryEntry>(value, history_entry_from_value);
}

// ---- External request and geometry ----

}  // namespace q7::browser
