// The browser's records: the JSON forms in which tabs, sessions, profiles and page messages travel between the
// pages, the core, the interface and the stores.
//
// Every record has a text form, written compactly with its members in declaration order (`write_*`, `*_text`),
// and a value form with the same members (`*_to_value`); `Json` keeps object keys sorted, so a value written out
// later lists its keys in byte order. Readers take a JSON object (keys matched exactly, unknown keys skipped, a
// key given twice, a missing required member or a value of the wrong JSON type refusing the record) or, where a
// record allows it, a JSON array of its members in declaration order. `null` stands for an absent optional
// member only. A refusal carries the JSON reader's message ("missing field `id`", "duplicate field `url`").
//
// Threads: every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace q7::browser {

// ---- Session spec ---------------------------------------------------------------------------------------------

/// The web-view data store a tab lives in. Texts are kept unchanged.
struct SessionSpec {
  enum class Kind { kProfile, kProject, kWindow, kClean, kApp };
  Kind kind = Kind::kProfile;
  /// The profile id, project root, window label or app id; empty for clean.
  std::string text;

  static SessionSpec profile(std::string id) { return {Kind::kProfile, std::move(id)}; }
  static SessionSpec project(std::string root) { return {Kind::kProject, std::move(root)}; }
  static SessionSpec window(std::string label) { return {Kind::kWindow, std::move(label)}; }
  static SessionSpec clean() { return {Kind::kClean, {}}; }
  static SessionSpec app(std::string id) { return {Kind::kApp, std::move(id)}; }
  bool operator==(const SessionSpec&) const = default;
};

/// "profile", "project", "window", "clean", "app".
std::string_view session_kind_name(SessionSpec::Kind kind);
/// `{"kind":"profile","id":"default"}`; clean is `{"kind":"clean"}`.
void write_session_spec_json(const SessionSpec& spec, std::string& out);
Json session_spec_to_value(const SessionSpec& spec);
/// Reads an object (tag anywhere) or an array (tag first). With `numeric_tag`, a non-negative integer below 5
/// also picks the alternative (agent action arguments); elsewhere only the name is taken.
Result<SessionSpec> session_spec_from_value(const Json& value, bool numeric_tag = false);
/// `null` gives no session; anything else as `session_spec_from_value`.
Result<std::optional<SessionSpec>> optional_session_spec_from_value(const Json& value, bool numeric_tag = false);

// ---- Agent activity --------------------------------------------------------------------------------------------

struct AgentState {
  bool active = false;
  bool paused = false;
  std::string by;
  std::string last;
  std::vector<std::string> log;
  std::optional<std::string> handoff;
  bool operator==(const AgentState&) const = default;
};

// ---- Page dialog -----------------------------------------------------------------------------------------------

enum class PageDialogKind { kAlert, kConfirm, kPrompt, kAuth, kFile };
std::string_view dialog_kind_value(PageDialogKind kind);

struct PageDialog {
  uint64_t id = 0;
  PageDialogKind kind = PageDialogKind::kAlert;
  std::string message;
  std::string origin;
  std::optional<std::string> default_text;
  bool retry = false;
  std::vector<std::string> accept;
  bool multiple = false;
  bool directories = false;
  bool panel = false;
  bool popup = false;
  uint32_t count = 0;
  bool operator==(const PageDialog&) const = default;
};

// ---- Navigation scope and box ----------------------------------------------------------------------------------

struct NavScope {
  std::string origin;
  std::optional<std::string> path_prefix;
  std::vector<std::string> also;
  bool operator==(const NavScope&) const = default;
};

/// `null` for none, else `{"origin":…,"pathPrefix":…,"also":[…]}` with all three members.
void write_nav_scope_json(const std::optional<NavScope>& scope, std::string& out);
Json nav_scope_to_value(const NavScope& scope);
Result<std::optional<NavScope>> optional_nav_scope_from_value(const Json& value);

struct Box4 {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box4&) const = default;
};
Result<std::optional<Box4>> optional_box4_from_value(const Json& value);

// ---- Emulation and passkey notice ------------------------------------------------------------------------------

struct Emulation {
  std::optional<std::string> color_scheme;
  std::optional<std::string> reduced_motion;
  bool offline = false;
  std::optional<std::string> media;
  std::optional<std::string> user_agent;
  std::optional<double> device_scale_factor;
  bool operator==(const Emulation&) const = default;
};

struct PasskeyNotice {
  std::string origin;
  std::string op;  // "signIn" or "create"
  std::optional<std::string> browser;
  uint64_t at = 0;
  bool operator==(const PasskeyNotice&) const = default;
};

// ---- Tab record ------------------------------------------------------------------------------------------------

/// One browser tab as the interface, agents and web apps see it: the payload of `browser:tab`.
struct TabInfo {
  std::string id;
  std::string window;
  SessionSpec session;
  std::string url;
  std::string title;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  double zoom = 1.0;
  std::string opened_by;
  bool crashed = false;
  AgentState agent;
  std::optional<NavScope> scope;
  bool chromeless = false;
  std::optional<std::string> favicon;
  std::optional<std::string> load_error;
  std::optional<PageDialog> dialog;
  bool asleep = false;
  bool waking = false;
  bool keep_awake = false;
  std::optional<Emulation> emulation;
  bool audible = false;
  bool muted = false;
  std::optional<std::string> camera;
  std::optional<std::string> microphone;
  bool pinned = false;
  std::optional<std::string> content_type;
  std::optional<PasskeyNotice> passkey;
  bool operator==(const TabInfo&) const = default;
};

/// Appends the compact text form: members 1 to 15 always, the rest only when present or true.
void write_tab_info_json(const TabInfo& tab, std::string& out);
std::string tab_info_text(const TabInfo& tab);
/// `[` the texts joined by `,` `]`.
void write_tab_list_json(const std::vector<TabInfo>& tabs, std::string& out);
Json tab_info_to_value(const TabInfo& tab);

// ---- Saved tab state -------------------------------------------------------------------------------------------

/// `<id>.json` of the tab-state folder, written by `saved_tab_text`.
struct SavedTab {
  std::string id;
  std::string url;
  std::string title;
  std::optional<std::string> favicon;
  SessionSpec session;
  uint64_t saved_at = 0;
  std::optional<uint64_t> closed_at;
  bool agent = false;
  bool pinned = false;
  std::optional<std::string> view;
  std::optional<uint32_t> index;
  std::optional<std::string> group;
  std::optional<std::string> closed_by;
  bool operator==(const SavedTab&) const = default;
};

/// Only the object form; the session's tag must be a name.
Result<SavedTab> read_tab_state_json(std::string_view text);
/// The stored form, members in the order the reader documents.
std::string saved_tab_text(const SavedTab& tab);

/// "bt" and 14 hexadecimal digits of either case.
bool is_tab_id(std::string_view id);

// ---- Profiles and history ----------------------------------------------------------------------------------------

struct Profile {
  std::string id;
  std::string name;
  std::string color;
  bool operator==(const Profile&) const = default;
};

void write_profile_json(const Profile& profile, std::string& out);
OrderedJson profile_to_ordered(const Profile& profile);
Result<std::vector<Profile>> profiles_from_value(const Json& value);

struct HistoryEntry {
  std::string url;
  std::string title;
  uint32_t visits = 0;
  uint32_t typed = 0;
  uint64_t last = 0;
  std::vector<uint64_t> times;
  bool operator==(const HistoryEntry&) const = default;
};

Json history_entry_to_value(const HistoryEntry& entry);
Result<std::vector<HistoryEntry>> history_entries_from_value(const Json& value);

// ---- External request and page geometry -----------------------------------------------------------------------

/// The question whether a link may open in another application; every member is always written.
struct ExternalRequest {
  std::string id;
  std::optional<std::string> tab;
  std::string url;
  std::string scheme;
  std::optional<std::string> app;
  bool missing = false;
  std::optional<std::string> origin;
  std::optional<SessionSpec> session;
  bool can_remember = false;
};

struct Geometry {
  double viewport_w = 0, viewport_h = 0;
  double doc_w = 0, doc_h = 0;
  double scroll_x = 0, scroll_y = 0;
  std::optional<Box4> rect;
  std::optional<std::string> element;
};

// ---- Page messages ---------------------------------------------------------------------------------------------

/// What a tab's page sends over its channel; the host only reads these.
struct PageMessage {
  enum class Type {
    kConsole,
    kNet,
    kKey,
    kFocus,
    kNav,
    kIcon,
    kClose,
    kGesture,
    kOutLink,
    kAppLink,
    kAppNav,
    kDictation,
    kDictationHello,
    kWinKey,
    kEdits,
    kUnload,
    kPost,
    kPasskey,
    kRes,
    kPermHint,
    kFrameEdits,
    kFramePasskey,
  };
  Type type = Type::kFocus;
  /// The members the alternative carries, checked and defaulted: console {level,text,stack?,source?}, net (18
  /// fields, header maps ordered by key), key/winKey {k}, icon/close {href}, outLink/appLink/appNav {url},
  /// dictation {e,code,key,letter,ctrl,alt,shift,meta,repeat}, dictationHello {popup}, edits/unload {on},
  /// passkey {op,err,href?}, res {id,ok,value?,error?}, permHint {origin,audio,video}, frameEdits {on,f,frame},
  /// framePasskey {op,err,href}.
  /// Absent optionals are left out; unit alternatives hold {}.
  Json fields = Json::object();
};

/// Reads one message object as posted by the page. `nonce` receives the `n` member (empty when absent or not
/// a string). A top-level key given twice refuses the message only when it is `t` or one of the alternative's
/// fields; in header maps the later value of a repeated key wins.
Result<PageMessage> read_page_message(std::string_view text, std::string* nonce = nullptr);

}  // namespace q7::browser
