// The table of browser agent actions: one row per action, holding everything the browser knows of it — the
// fields its record is read with, the options only the page model reads, the paragraph and argument schema of
// its catalogue entry, whether it acts or reads, the guards it passes on a tab (pop-ups, open dialogs, asleep
// tabs), its step text, what it targets, whether it is a typed MCP tool or one to start with, and its body. The reader,
// the catalogue, the dispatcher's guards, the dispatch itself and the interface's read-only flags are all read from
// these rows, so that a new action is one row and a new column one member filled in per row.
//
// The rows are in catalogue order; `index` is the action's number in the record's array form, which never
// changes once given. Threads: the rows are immutable and shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/agent/actions.h"
#include "util/json.h"

namespace q7::browser {

struct TabInfo;

namespace agent_run {
struct Run;
struct Target;
}  // namespace agent_run

/// How a record field is read; the `Opt` kinds may be absent or null.
enum class FieldKind {
  kText,
  kOptText,
  kBool,
  kOptBool,
  kOptU8,
  kOptU16,
  kOptU32,
  kOptU64,
  kOptUsize,
  kOptF64,
  kTextList,
  kOptTextList,
  kJsonList,
  kOptObject,
  kJson,
  kOptJson,
  kSession,
  kOptSession,
  kOptClosing,
  kOptBox4,
};

struct ActionField {
  const char* key;
  FieldKind kind;
  bool has_default = false;  // the array form may leave it out (it then takes null)
};

/// An option the page model reads from the raw arguments, with its JSON type.
struct PageOption {
  const char* key;
  const char* type;
};

/// The argument schemas several entries share, made once per catalogue.
struct ToolSchemas {
  Json tab;
  Json session;
  Json open_session;
  Json input;
  Json element;
};

/// How an entry's properties are completed: as written, with the `tab` argument, or with the element target
/// (`tab`, `ref`, `selector`, `text`) under them.
enum class SchemaForm { kPlain, kWithTab, kElement };

/// A yes or no; the rows that decide by the record's arguments give `by_arguments`.
struct ActionRule {
  bool always = false;
  bool (*by_arguments)(const Action&) = nullptr;
  bool operator()(const Action& action) const { return by_arguments ? by_arguments(action) : always; }
};
inline constexpr ActionRule kYes{true};
inline constexpr ActionRule kNo{false};
constexpr ActionRule by_arguments(bool (*rule)(const Action&)) { return {false, rule}; }

/// What `browser_agent_target` reports an action acts on.
enum class ActionTarget {
  kTab,           // the record's tab, else the default one
  kNone,          // nothing of a session
  kOpenSession,   // `session`, else `profile`, else the default profile
  kProfileField,  // `profile`, else the default profile
  kSessionField,  // `session`
  kLinkTarget,    // the default profile when the link opens in the built-in browser
};

/// What an argument of an action names, for the window's one gate of what agents' calls may touch: a browser
/// session (a session object, a web app's sign-in source), a browser profile by id, files of this computer by
/// their absolute paths, or nothing of this computer though its name says so (a cookie's path).
struct NamedArgument {
  const char* key;
  const char* kind;  // "session", "profile", "local" or "none"
};

using AreaHandler = std::expected<Json, std::string> (*)(const agent_run::Run&);
using TabHandler = std::expected<Json, std::string> (*)(const agent_run::Run&, const agent_run::Target&,
                                                        const TabInfo&);

struct ActionRow {
  std::string_view name;
  /// The action's number in the record's array form.
  uint32_t index = 0;
  std::vector<ActionField> fields;
  std::vector<PageOption> page_options;
  std::string_view description;
  SchemaForm form = SchemaForm::kPlain;
  /// The entry's own properties; none: no properties of its own.
  Json (*properties)(const ToolSchemas&) = nullptr;
  /// Whether a call acts on the page (the take-over guard, the acting stamp).
  ActionRule acts = kYes;
  /// Whether a call that leaves the page alone still changes something the user would be asked about: writes
  /// a file, opens a tab, keeps one awake. With `acts` it makes the call's confirmation effect.
  ActionRule changes_beyond_page = kNo;
  /// Whether a call takes what Undo cannot bring back — the user's data (a profile, history, cookies, site data
  /// and storage, a kept log) — or does what q7 cannot judge (script in a page): its effect is "irreversible".
  ActionRule irreversible = kNo;
  /// Whether a call that changes something only adds to it or changes what the user sees (a tab opened, the find
  /// bar stepped, a wait): it is then not destructive. Every other change is.
  ActionRule additive = kNo;
  ActionRule on_popup = kNo;
  /// Refused while the page waits on an alert, confirm or prompt.
  ActionRule blocked_by_dialog = kNo;
  /// A sleeping tab is woken before the action.
  bool wakes_tab = true;
  /// The tab's agent log line: a fixed text, or one made from the arguments; neither for actions that log none.
  const char* step_text = nullptr;
  std::optional<std::string> (*step)(const Action&) = nullptr;
  ActionTarget target = ActionTarget::kTab;
  /// Offered as a typed MCP tool (`browser_<name>`).
  bool tool = false;
  /// The JSON schema of the answer of an action of the whole browser (a tab's action answers `{tab, result}`,
  /// described for every such row); none: not described.
  Json (*output)() = nullptr;
  /// One of the actions app.help's map says to start the browser area with.
  bool starts_area = false;
  /// Every argument that names a session, a profile or files (`catalogue_names`): an argument whose key says it
  /// names something ("session", "profile", "path", "files", ...) and is not listed here fails
  /// `ActionTable.EveryArgumentThatNamesSomethingSaysWhat`, and the window does not offer the action.
  std::vector<NamedArgument> names;
  /// The body: an action of the whole browser, or one that runs on a tab after the tab guards.
  AreaHandler run = nullptr;
  TabHandler on_tab = nullptr;
};

/// The keys of arguments that always name something; the window's registry holds the same list.
inline constexpr std::string_view kNamingWords[] = {"root",   "path", "paths", "cwd",     "repo",   "dir",
                                                    "folder", "file", "files", "session", "profile"};
/// The row's `names` as the catalogue with flags gives them: {key: kind}.
Json catalogue_names(const ActionRow& row);

/// A field the record must hold (its kind is not one of the `Opt` kinds).
bool required_field(const ActionField& field);

/// Every row, in catalogue order.
const std::vector<ActionRow>& action_rows();
/// The row of an action name; none for an unknown name.
const ActionRow* find_action_row(std::string_view name);
/// The row of a record's index (`Action::index`).
const ActionRow& action_row_at(size_t index);

/// What a call does, as its row declares it: the effect word the window's question and the activity log read
/// ("read", "change" or "irreversible") and whether it is destructive (a change that does more than add).
struct CallDeclaration {
  std::string_view effect;
  bool destructive = false;
};

/// Whether this call changes anything; false: it only reads.
bool action_changes(const Action& action);
/// The declaration of one call, for its arguments.
CallDeclaration declare_call(const Action& action);
/// The declaration the listings give an action: the most any call of it does (its effect), and whether any call
/// of it is destructive.
CallDeclaration declare_action(const ActionRow& row);
/// The read-only flag of the listings: no call of the action changes anything, whatever its arguments.
bool action_reads_only(const ActionRow& row);
/// Whether an action's effect depends on the call's arguments (a `get` reads, a `set` changes): the interface
/// then asks `declare_call` for each call before it decides whether to ask the user.
bool action_effect_by_arguments(const ActionRow& row);

}  // namespace q7::browser
