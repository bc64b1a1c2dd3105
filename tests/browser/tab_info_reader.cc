/*
 * Reads tab records back from JSON, refusing input that does not fit. Each reader first gets its
 * named members from record_members, then takes them out through one MemberReader, and asks that
 * reader for errors once at the end. tab_info_from_value is the top: it hands the nested agent,
 * dialog, emulation and passkey values to the other readers here, and their errors come back
 * through its own MemberReader. For the optional records null means absence, which is a success
 * and not an error.
 */
#include "browser/tab_info_reader.h"

#include <array>

#include "browser/data/record_io.h"

namespace q7::browser {
namespace {

// The kinds that a dialog's text is matched against. A kind missing here is refused as unknown, so
// a new kind needs an entry here and its name in the error text below.
constexpr std::array kDialogKinds = {PageDialogKind::kAlert, PageDialogKind::kConfirm, PageDialogKind::kPrompt,
                                     PageDialogKind::kAuth, PageDialogKind::kFile};

}  // namespace

Result<AgentState> agent_state_from_value(const Json& value) {
  // `handoff` comes last and may be left out, so the array form has five or six elements. An array
  // of three gives "invalid length 3, expected 5 or 6 elements".
  if (value.is_array() && value.size() < 5) {
    return std::unexpected(
        Error::parse("invalid length " + std::to_string(value.size()) + ", expected 5 or 6 elements"));
  }
  // The order of these names matters as well as their spelling: an array has no names, so its
  // elements are matched by position. The same holds for the other lists of names here.
  auto members = record_members(value, {"active", "paused", "by", "last", "log", "handoff"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  AgentState agent{.active = r.required<bool>("active"),
                   .paused = r.required<bool>("paused"),
                   .by = r.required<std::string>("by"),
                   .last = r.required<std::string>("last"),
                   .log = r.required<std::vector<std::string>>("log"),
                   .handoff = r.optional<std::string>("handoff")};
  // The reads above return plain values even when a member is missing or has the wrong type. The
  // record means nothing until this check has passed, so it must stay before the return.
  if (!r.ok()) return std::unexpected(r.error());
  return agent;
}

Result<std::optional<PageDialog>> optional_page_dialog_from_value(const Json& value) {
  // An empty optional inside a successful result: the dialog is absent, and that is no failure.
  if (value.is_null()) return std::optional<PageDialog>();
  // Members with defaults may be left out of an object but not out of an array, which must be
  // complete: eleven elements are refused although `retry` and others have defaults.
  if (value.is_array() && value.size() != 12) {
    return std::unexpected(Error::parse("invalid length " + std::to_string(value.size()) + ", expected 12 elements"));
  }
  auto members = record_members(value, {"id", "kind", "message", "origin", "defaultText", "retry", "accept", "multiple",
                                        "directories", "panel", "popup", "count"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  PageDialog d;
  d.id = r.required<uint64_t>("id");
  // Kept as text until the check of all members has passed. A record with the kind "toast" and no
  // `id` is therefore reported for its member, not for its kind.
  auto kind = r.required<std::string>("kind");
  d.message = r.required<std::string>("message");
  d.origin = r.required<std::string>("origin");
  d.default_text = r.optional<std::string>("defaultText");
  d.retry = r.defaulted<bool>("retry", false);
  d.accept = r.defaulted<std::vector<std::string>>("accept", {});
  d.multiple = r.defaulted<bool>("multiple", false);
  d.directories = r.defaulted<bool>("directories", false);
  d.panel = r.defaulted<bool>("panel", false);
  d.popup = r.defaulted<bool>("popup", false);
  d.count = r.required<uint32_t>("count");
  if (!r.ok()) return std::unexpected(r.error());
  bool known = false;
  // Each kind is compared through dialog_kind_value, so the spelling accepted here is the one that
  // function gives and is not repeated in the loop.
  for (auto each : kDialogKinds) {
    if (kind == dialog_kind_value(each)) {
      d.kind = each;
      known = true;
    }
  }
  if (!known) {
    return std::unexpected(
        Error::parse("unknown variant `" + kind + "`, expected one of `alert`, `confirm`, `prompt`, `auth`, `file`"));
  }
  return std::optional<PageDialog>(std::move(d));
}

Result<std::optional<Emulation>> optional_emulation_from_value(const Json& value) {
  // Null and an empty object differ: null gives no emulation, while {} gives one with `offline`
  // false and its other members unset, since none of them is required.
  if (value.is_null()) return std::optional<Emulation>();
  auto members =
      record_members(value, {"colorScheme", "reducedMotion", "offline", "media", "userAgent", "deviceScaleFactor"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  Emulation e{.color_scheme = r.optional<std::string>("colorScheme"),
              .reduced_motion = r.optional<std::string>("reducedMotion"),
              .offline = r.defaulted<bool>("offline", false),
              .media = r.optional<std::string>("media"),
              .user_agent = r.optional<std::string>("userAgent"),
              .device_scale_factor = r.optional<double>("deviceScaleFactor")};
  if (!r.ok()) return std::unexpected(r.error());
  return std::optional<Emulation>(std::move(e));
}

Result<std::optional<PasskeyNotice>> optional_passkey_notice_from_value(const Json& value) {
  if (value.is_null()) return std::optional<PasskeyNotice>();
  auto members = record_members(value, {"origin", "op", "browser", "at"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  PasskeyNotice p{.origin = r.required<std::string>("origin"),
                  .op = r.required<std::string>("op"),
                  .browser = r.optional<std::string>("browser"),
                  .at = r.required<uint64_t>("at")};
  if (!r.ok()) return std::unexpected(r.error());
  return std::optional<PasskeyNotice>(std::move(p));
}

Result<TabInfo> tab_info_from_value(const Json& value) {
  // Elements of an array form are matched to these names by position, so a new member must take
  // the same place here as in the written record.
  auto members = record_members(
      value, {"id",           "window",    "session",  "url",        "title",  "loading",     "canGoBack",
              "canGoForward", "zoom",      "openedBy", "crashed",    "agent",  "scope",       "chromeless",
              "favicon",      "loadError", "dialog",   "asleep",     "waking", "keepAwake",   "emulation",
              "audible",      "muted",     "camera",   "microphone", "pinned", "contentType", "passkey"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  TabInfo t;
  t.id = r.required<std::string>("id");
  t.window = r.required<std::string>("window");
  // The last argument is true for `session` and `agent`, whose types have no way to say "absent",
  // and false for the nested records that are optionals.
  t.session = r.sub<SessionSpec>(
      "session", [](const Json& v) { return session_spec_from_value(v); }, true);
  t.url = r.required<std::string>("url");
  t.title = r.required<std::string>("title");
  t.loading = r.required<bool>("loading");
  t.can_go_back = r.required<bool>("canGoBack");
  t.can_go_forward = r.required<bool>("canGoForward");
  t.zoom = r.required<double>("zoom");
  t.opened_by = r.required<std::string>("openedBy");
  t.crashed = r.required<bool>("crashed");
  t.agent = r.sub<AgentState>("agent", agent_state_from_value, true);
  t.scope = r.sub<std::optional<NavScope>>("scope", optional_nav_scope_from_value, false);
  t.chromeless = r.defaulted<bool>("chromeless", false);
  t.favicon = r.optional<std::string>("favicon");
  t.load_error = r.optional<std::string>("loadError");
  // Two kinds of absence end alike: a null goes through optional_page_dialog_from_value and gives
  // an empty optional, and a missing member leaves one as well.
  t.dialog = r.sub<std::optional<PageDialog>>("dialog", optional_page_dialog_from_value, false);
  t.asleep = r.defaulted<bool>("asleep", false);
  t.waking = r.defaulted<bool>("waking", false);
  t.keep_awake = r.defaulted<bool>("keepAwake", false);
  t.emulation = r.sub<std::optional<Emulation>>("emulation", optional_emulation_from_value, false);
  t.audible = r.defaulted<bool>("audible", false);
  t.muted = r.defaulted<bool>("muted", false);
  t.camera = r.optional<std::string>("camera");
  t.microphone = r.optional<std::string>("microphone");
  t.pinned = r.defaulted<bool>("pinned", false);
  t.content_type = r.optional<std::string>("contentType");
  t.passkey = r.sub<std::optional<PasskeyNotice>>("passkey", optional_passkey_notice_from_value, false);
  // One check covers the nested records too: sub() returns a plain value and leaves a nested
  // reader's error in `r`.
  if (!r.ok()) return std::unexpected(r.error());
  return t;
}

Result<TabInfo> tab_info_from_text(std::string_view text) {
  auto value = parse_json(text);
  // Text that is not valid JSON is reported with the parser's error, before any member is looked
  // at.
  if (!value) return std::unexpected(value.error());
  return tab_info_from_value(*value);
}

}  // namespace q7::browser
