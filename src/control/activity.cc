// The records of agent control (config, pause, activity entries) and the activity log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "control/control_dir.h"
#include "control/control_state.h"
#include "control/record_reader_internal.h"
#include "control/redact.h"
#include "util/error.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7::control {
namespace {

// Turns finished agent calls and user actions into activity entries, keeps the newest in memory
// and answers queries over them. record_call_outcome builds an entry, with its arguments shortened
// and secrets hidden, and passes it to log_activity_entry, which stores it, appends it to a
// JSON-lines file unless it is a read, and broadcasts it to the windows. user_activity_entry only
// builds its entry and leaves the logging to the caller. load_activity_log reads the files back
// and merge_loaded_activity puts those entries ahead of the ones in memory. One mutex guards the
// list and another the file, and the two are not held together here.
constexpr uint64_t kRotateBytes = 4u * 1024 * 1024;
constexpr size_t kSummaryChars = 240;

// Counts characters, not bytes; a longer text keeps its first 240 and gains an ellipsis, so the
// result has at most 241.
std::string cut_summary(const std::string& text) {
  if (char_count(text) <= kSummaryChars) return text;
  return first_chars(text, kSummaryChars) + "\u2026";
}

bool is_effect_word(std::string_view word) {
  return word == "read" || word == "view" || word == "change" || word == "external" || word == "irreversible";
}

// Appends `line` (one entry's compact JSON and its line feed) to activity.jsonl, rotating a file over 4 MiB first.
std::expected<void, std::string> append_activity_line(const std::filesystem::path& folder, const std::string& line) {
  // The folder must exist before the open below, because O_CREAT creates only the file.
  if (auto made = create_owner_only_dir(folder); !made) return std::unexpected(made.error());
  auto path = folder / "activity.jsonl";
  struct stat st {};
  // A failed stat, as when no log exists yet, just skips rotation. The size is checked before the
  // append, so a file of exactly 4194304 bytes still takes one more line and rotates on the next
  // call.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kRotateBytes) {
    // The rename replaces an earlier activity.1.jsonl, so one older file at most is kept and the
    // entries of the one before it are gone.
    if (::rename(path.c_str(), (folder / "activity.1.jsonl").c_str()) != 0)
      return std::unexpected(system_message(errno));
  }
  // O_CREAT starts a new file after a rotation, O_APPEND puts each write at the current end, and
  // O_NOFOLLOW makes the open fail if the path is a symbolic link. The mode 0600 applies only when
  // the file is created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(system_message(errno));
  // One write call, so concurrent appends never mix the bytes of two lines.
  for (;;) {
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    // An interrupted write that returns -1 has written nothing, so trying again cannot duplicate
    // the line.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_message(errno));
    // A partial write is reported and not continued, since the remainder would be a second write
    // that another append could precede.
    if (static_cast<size_t>(n) != line.size()) return std::unexpected(std::string("short write"));
    return {};
  }
}

// The built-in effect of the actions the core answers itself.
std::optional<std::string> builtin_effect(std::string_view action) {
  // These only look things up; as "read" they stay out of the file and out of queries that do not
  // ask for reads.
  if (action == "app.info" || action == "app.updates" || action == "app.windows" || action == "control.audit" ||
      action == "activity.list" || action == "control.whoami") {
    return "read";
  }
  // Counted as changes, so pausing and resuming reach the file as well as the list.
  if (action == "activity.pause" || action == "activity.resume") return "change";
  return std::nullopt;
}

}  // namespace

OrderedJson config_json(const Config& config) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["external"] = config.external;
  out["confirm"] = confirm_mode_name(config.confirm);
  return out;
}

// No pause is written as JSON null, not as an empty object.
Json pause_json(const std::optional<PauseRecord>& record) {
  if (!record) return nullptr;
  Json out = Json::object();
  out["by"] = record->by;
  out["who"] = record->who;
  out["at"] = record->at;
  return out;
}

// Null is a valid "no meta" and gives an empty optional; an error comes back only for a value that
// cannot be read as a Meta.
std::expected<std::optional<Meta>, std::string> read_meta(const Json& value) {
  if (value.is_null()) return std::optional<Meta>();
  FormReader r(value, "Meta", 4, 0);
  Meta meta;
  meta.summary = r.optional<std::string>(0, "summary");
  // An explicit null counts as absent, so `target` holds a value only when there is something in
  // it; `undo` works the same way.
  if (Json target = r.any(1, "target"); !target.is_null()) meta.target = target;
  meta.effect = r.optional<std::string>(2, "effect");
  if (Json undo = r.any(3, "undo"); !undo.is_null()) meta.undo = undo;
  if (!r.ok()) return std::unexpected(r.error());
  return meta;
}

// Optional fields that are unset are left out, not written as null. read_audit_entry reads these
// same keys back from the log, so a key renamed here must be renamed there too.
OrderedJson audit_entry_json(const AuditEntry& e) {
  OrderedJson out = OrderedJson::object();
  out["id"] = e.id;
  out["at"] = e.at;
  out["caller"] = e.caller;
  if (e.caller_kind) out["callerKind"] = caller_kind_name(*e.caller_kind);
  if (e.pty) out["pty"] = *e.pty;
  out["action"] = e.action;
  out["args"] = e.args;
  if (e.window) out["window"] = *e.window;
  out["ok"] = e.ok;
  if (e.error) out["error"] = *e.error;
  out["ms"] = e.ms;
  if (e.call_id) out["callId"] = *e.call_id;
  if (e.summary) out["summary"] = *e.summary;
  // The target is held as plain Json, so it goes through its text to become an OrderedJson value.
  if (e.target) out["target"] = OrderedJson::parse(e.target->dump());
  if (e.effect) out["effect"] = *e.effect;
  if (e.undo) out["undo"] = OrderedJson::parse(e.undo->dump());
  out["actor"] = e.actor;
  return out;
}

// The inverse of audit_entry_json. Reader errors are collected and checked once at the end, so the
// fields mean nothing until that check has passed.
std::expected<AuditEntry, std::string> read_audit_entry(const Json& value) {
  RecordReader r(value);
  AuditEntry e;
  e.id = r.required<uint64_t>("id");
  e.at = r.required<uint64_t>("at");
  e.caller = r.required<std::string>("caller");
  if (auto kind = r.optional<std::string>("callerKind")) {
    // An unknown kind rejects the whole entry, and load_activity_log then skips that line.
    if (*kind != "terminal" && *kind != "external") return std::unexpected("unknown variant `" + *kind + "`");
    e.caller_kind = *kind == "external" ? CallerKind::kExternal : CallerKind::kTerminal;
  }
  e.pty = r.optional<std::string>("pty");
  e.action = r.required<std::string>("action");
  e.args = r.required<std::string>("args");
  e.window = r.optional<std::string>("window");
  e.ok = r.required<bool>("ok");
  e.error = r.optional<std::string>("error");
  e.ms = r.required<uint64_t>("ms");
  e.call_id = r.optional<std::string>("callId");
  e.summary = r.optional<std::string>("summary");
  e.target = r.optional<Json>("target");
  e.effect = r.optional<std::string>("effect");
  e.undo = r.optional<Json>("undo");
  // A line without an actor is taken as an agent's.
  e.actor = r.optional<std::string>("actor").value_or("agent");
  if (!r.ok()) return std::unexpected(r.error().message);
  return e;
}

// Stores, writes, then broadcasts. A failed file write is only logged: the entry is already in the
// list and still goes to the windows.
void log_activity_entry(ControlState& state, AuditEntry entry) {
  {
    // The lock ends with this block, so those reading the list do not wait for the disk.
    MutexLock lock(state.activity_mutex);
    state.activity.push_back(entry);
    while (state.activity.size() > kActivityCap) state.activity.pop_front();
  }
  std::string text = to_compact(audit_entry_json(entry));
  // Reads live in memory only and are lost on exit. An entry with no effect at all is written, as
  // it is not known to be a read. An empty folder turns the file off.
  if (!(entry.effect && *entry.effect == "read") && !state.folder.empty()) {
    // Appends and rotations are serialised, so two appends never both rotate the file.
    MutexLock lock(state.activity_file_mutex);
    if (auto appended = append_activity_line(state.folder, text + "\n"); !appended) {
      log("q7 control: cannot keep the activity log: {}", appended.error());
    }
  }
  // windows() can give nothing, in which case no one is told.
  if (auto port = state.windows()) port->broadcast("control:audit", OrderedJson::parse(text));
}

OrderedJson newest_entries_json(ControlState& state, size_t n) {
  OrderedJson out = OrderedJson::array();
  MutexLock lock(state.activity_mutex);
  // The comparison keeps the unsigned subtraction from wrapping: 10 entries with n = 3 skip 7,
  // while 3 entries with n = 5 skip 0. The result runs from oldest to newest.
  size_t skip = state.activity.size() > n ? state.activity.size() - n : 0;
  for (size_t i = skip; i < state.activity.size(); ++i) {
    out.push_back(audit_entry_json(state.activity[i]));
  }
  return out;
}

std::vector<AuditEntry> load_activity_log(const std::filesystem::path& folder) {
  std::vector<AuditEntry> entries;
  // The rotated file holds the older lines, so reading it first keeps the entries in the order
  // they were appended.
  for (const char* name : {"activity.1.jsonl", "activity.jsonl"}) {
    auto text = read_file(folder / name);
    // Either file may be missing, for example before the first rotation.
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a line feed is still taken: npos consumes everything left, which also
      // ends the loop.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!is_valid_utf8(line)) break;  // the rest of this file cannot be trusted
      auto value = parse_json(line);
      // A line that is not a JSON object is skipped, as is one that read_audit_entry rejects; the
      // lines after it are still read.
      if (!value || !value->is_object()) continue;
      if (auto entry = read_audit_entry(*value)) entries.push_back(std::move(*entry));
    }
  }
  // Erasing from the front keeps the newest kActivityCap entries.
  if (entries.size() > kActivityCap) entries.erase(entries.begin(), entries.end() - kActivityCap);
  return entries;
}

// Raises the id counter past the loaded ids, then puts the loaded entries before those logged
// since the start.
void merge_loaded_activity(ControlState& state, std::vector<AuditEntry> loaded) {
  uint64_t highest = 0;
  for (const auto& entry : loaded) highest = std::max(highest, entry.id);
  uint64_t current = state.sequence.load();
  // A failed exchange reloads `current`, so the loop ends once the counter is at least `highest`
  // and never lowers it. With 3 in the counter and 120 loaded, it becomes 120 and the next entry
  // gets 121.
  while (current < highest && !state.sequence.compare_exchange_weak(current, highest)) {
  }
  MutexLock lock(state.activity_mutex);
  // Loaded entries go in front, so the trimming below drops the oldest of them first.
  std::deque<AuditEntry> merged(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  for (auto& entry : state.activity) merged.push_back(std::move(entry));
  while (merged.size() > kActivityCap) merged.pop_front();
  state.activity = std::move(merged);
}

std::string activity_area(std::string_view action) {
  // Without a dot, find gives npos and the whole action is the first word.
  std::string_view first = action.substr(0, action.find('.'));
  static const std::pair<std::string_view, std::string_view> kAreas[] = {
      {"ai", "terminal"},
      {"terminal", "terminal"},
      {"git", "git"},
      {"file", "files"},
      {"files", "files"},
      {"view", "views"},
      {"stage", "views"},
      {"window", "views"},
      {"layout", "views"},
      {"board", "boards"},
      {"boards", "boards"},
      {"canvas", "boards"},
      {"pulls", "pulls"},
      {"browser", "browser"},
      {"webapps", "webapps"},
      {"project", "workspace"},
      {"projects", "workspace"},
      {"workspace", "workspace"},
      {"app", "q7"},
      {"pref", "q7"},
      {"help", "q7"},
      {"state", "q7"},
      {"control", "q7"},
      {"activity", "q7"},
      {"settings", "q7"},
  };
  for (const auto& [word, area] : kAreas) {
    if (first == word) return std::string(area);
  }
  // A word outside the table is its own area: "git.commit" gives "git" by the table, "foo.bar"
  // gives "foo" by this line.
  return std::string(first);
}

std::expected<ActivityQuery, std::string> read_activity_query(const Json& args) {
  // An object by keys, or an array of the six members in this order.
  const Json object = args.is_null() ? Json::object() : args;
  // The number passed with each key is the member's position in the array form, so reordering them
  // changes what an array means.
  FormReader r(object, "ActivityQuery", 6, 0);
  ActivityQuery q;
  q.limit = r.optional<uint64_t>(0, "limit");
  q.area = r.optional<std::string>(1, "area");
  q.failed = r.optional<bool>(2, "failed").value_or(false);
  q.actor = r.optional<std::string>(3, "actor");
  q.since = r.optional<uint64_t>(4, "since");
  q.reads = r.optional<bool>(5, "reads").value_or(false);
  if (!r.ok()) return std::unexpected(r.error());
  return q;
}

// Every filter that is set must pass; an empty area or actor text counts as not set.
bool activity_query_matches(const AuditEntry& e, const ActivityQuery& q) {
  // Only entries marked "read" are held back; one without an effect is shown.
  if (!q.reads && e.effect && *e.effect == "read") return false;
  if (q.failed && e.ok) return false;
  // The bound is inclusive: an entry made exactly at `since` matches.
  if (q.since && e.at < *q.since) return false;
  if (q.area && !q.area->empty() && activity_area(e.action) != *q.area) return false;
  if (q.actor && !q.actor->empty()) {
    std::string actor = ascii_lower(*q.actor);
    // These words name the user and compare with the actor field, not with the caller's name.
    if (actor == "me" || actor == "you" || actor == "user") return e.actor == "user";
    if (actor == "agent" || actor == "agents") return e.actor != "user";
    // Other text is a case-insensitive search within the caller's name, so part of a name is
    // enough.
    return ascii_lower(e.caller).find(actor) != std::string::npos;
  }
  return true;
}

std::string activity_entry_text(const AuditEntry& e) {
  std::string who = e.actor == "user" ? "You" : e.caller;
  std::string what = e.summary ? *e.summary : e.action;
  std::string text = who + ": " + what;
  if (!e.ok) text += e.error ? " \u2014 failed: " + *e.error : " \u2014 failed";
  return text;
}

Json collect_activity_entries(ControlState& state, const ActivityQuery& query) {
  // Absent gives 50, 0 becomes 1 and 5000 becomes 2000.
  uint64_t limit = std::clamp<uint64_t>(query.limit.value_or(50), 1, 2000);
  std::vector<Json> items;
  {
    MutexLock lock(state.activity_mutex);
    // Walking from the newest end makes the limit keep the latest matches; entries that the query
    // rejects do not count towards it.
    for (auto it = state.activity.rbegin(); it != state.activity.rend() && items.size() < limit; ++it) {
      const AuditEntry& e = *it;
      if (!activity_query_matches(e, query)) continue;
      Json item = Json::object();
      put_fields(item, "action", e.action, "actor", e.actor, "area", activity_area(e.action), "at", e.at, "effect",
                 e.effect ? Json(*e.effect) : Json(nullptr), "error", e.error ? Json(*e.error) : Json(nullptr), "id",
                 e.id, "ok", e.ok, "summary", e.summary ? Json(*e.summary) : Json(nullptr), "target",
                 e.target ? *e.target : Json(nullptr), "text", activity_entry_text(e));
      item["who"] = e.actor == "user" ? "You" : e.caller;
      items.push_back(std::move(item));
    }
  }
  // Puts the collected entries back in oldest-first order.
  std::reverse(items.begin(), items.end());
  return Json(items);
}

// An unknown word becomes none, so each caller can apply its own default.
std::optional<std::string> accepted_effect(const std::optional<std::string>& effect) {
  if (effect && is_effect_word(*effect)) return effect;
  return std::nullopt;
}

// Copies only the listed keys, and only when they hold non-empty text; anything else in the value
// is dropped, and a target with nothing left is none.
std::optional<Json> build_target(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"kind", "id", "label", "app", "root", "path", "rawPath"}) {
    auto it = value->find(key);
    if (it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out[key] = clean_display_text(it->get_ref<const std::string&>());
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> build_undo_link(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto token = value->find("token");
  if (token == value->end() || !token->is_string()) return std::nullopt;
  const auto& text = token->get_ref<const std::string&>();
  // The limit is in bytes. The token is passed on unchanged, while the label is cleaned for
  // display.
  if (text.empty() || text.size() > 64) return std::nullopt;
  auto label = value->find("label");
  std::string label_text = label != value->end() && label->is_string() ? label->get<std::string>() : "Undo";
  return Json{{"token", text}, {"label", clean_display_text(label_text)}};
}

namespace {

// A typed text is logged by its length only.
void replace_by_length(Json& object, const char* key) {
  // "hello" becomes "(5 characters)"; a value that is not text is left as it is.
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) {
    *it = "(" + std::to_string(char_count(it->get_ref<const std::string&>())) + " characters)";
  }
}

// Cookie values stay out of the log as they stay out of what agents are shown: a cookie is a sign-in.
constexpr std::string_view kHiddenCookieValue = "(hidden)";

void hide_cookie_values(Json& cookies) {
  if (!cookies.is_array()) return;
  for (auto& cookie : cookies) {
    if (cookie.is_object() && cookie.contains("value")) cookie["value"] = kHiddenCookieValue;
  }
}

// A storage state to load, as an object or as the text of one: its cookies' values hidden. A text that does not
// read as JSON is kept only by its length.
void hide_storage_state_cookies(Json& args) {
  auto state = args.find("state");
  if (state == args.end()) return;
  if (state->is_string()) {
    // With exceptions turned off, text that does not parse gives a discarded value, which is
    // tested next.
    Json parsed = Json::parse(state->get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded()) {
      replace_by_length(args, "state");
      return;
    }
    *state = std::move(parsed);
  }
  // Reached for both forms, since a text that parsed has been replaced by its value above.
  if (state->is_object() && state->contains("cookies")) hide_cookie_values((*state)["cookies"]);
}

bool is_action_of(const std::string& action, std::string_view name) {
  return action == "browser." + std::string(name) || action == "webapps." + std::string(name);
}

}  // namespace

// Works on a copy, so the caller's arguments stay intact. The steps go from rules by key and
// action, to the general redaction, to the cut; cutting first could leave a secret in pieces that
// the redaction no longer recognises.
std::string summarised_args(const std::string& action, const Json& args) {
  Json copy = args;
  if (copy.is_object()) {
    // These keys are replaced for every action, before the rules for single actions.
    for (const char* key : {"content", "prompt", "text", "expression"}) replace_by_length(copy, key);
    if (action.ends_with(".type")) {
      replace_by_length(copy, "value");
    } else if (action.ends_with(".fill")) {
      // The log cannot tell which fields are password fields (a page need not say): like `type`, no filled
      // value is kept, whether the call names one field or many.
      replace_by_length(copy, "value");
      auto fields = copy.find("fields");
      if (fields != copy.end() && fields->is_array()) {
        for (auto& field : *fields) {
          if (field.is_object()) replace_by_length(field, "value");
        }
      }
    } else if (is_action_of(action, "cookies")) {
      if (copy.contains("value")) copy["value"] = kHiddenCookieValue;
      if (copy.contains("cookies")) hide_cookie_values(copy["cookies"]);
    } else if (is_action_of(action, "storageState")) {
      hide_storage_state_cookies(copy);
    } else if (action == "terminal.keys") {
      auto keys = copy.find("keys");
      // Only the count is kept: three keys become "(3 keys)".
      if (keys != copy.end() && keys->is_array()) *keys = "(" + std::to_string(keys->size()) + " keys)";
    } else if (action == "terminal.create" || action == "terminal.run") {
      auto command = copy.find("command");
      if (command != copy.end() && command->is_string()) {
        *command = redact_command_line(command->get_ref<const std::string&>());
      }
    }
  }
  // Runs for every action, and also when the arguments are not an object.
  redact_json_secrets(copy);
  // The cut can fall inside the JSON, so the stored text is for reading and need not parse.
  return cut_summary(to_compact(copy));
}

void record_call_outcome(ControlState& state, const ControlCaller& caller, const std::string& action, const Json& args,
                         const std::optional<std::string>& window, const RpcResult& outcome, uint64_t ms,
                         const std::optional<std::string>& call_id, const std::optional<Meta>& meta) {
  AuditEntry e;
  // Takes the next number of the counter shared with user_activity_entry, so agent and user
  // entries form one series.
  e.id = ++state.sequence;
  e.at = now_ms();
  e.caller = caller_display_name(caller);
  e.caller_kind = caller.kind;
  e.pty = caller.pty;
  e.action = action;
  e.args = summarised_args(action, args);
  e.window = window;
  e.ok = outcome.has_value();
  // Only the message is kept from the error, cleaned for display.
  if (!outcome) e.error = clean_display_text(outcome.error().message);
  e.ms = ms;
  e.call_id = call_id;
  if (meta) {
    if (meta->summary) e.summary = clean_display_text(*meta->summary);
    e.target = build_target(meta->target);
    e.effect = accepted_effect(meta->effect);
    e.undo = build_undo_link(meta->undo);
  }
  // The effect from the meta wins; the built-in one fills in when there is no meta or its word was
  // not accepted.
  if (!e.effect) e.effect = builtin_effect(action);
  e.actor = "agent";
  log_activity_entry(state, std::move(e));
}

// Builds the entry without storing it; the caller must pass it to log_activity_entry. The caller
// kind, pty and call id stay unset.
AuditEntry user_activity_entry(ControlState& state, const std::string& action, const Meta& meta,
                               const std::string& window) {
  AuditEntry e;
  e.id = ++state.sequence;
  e.at = now_ms();
  e.caller = "You";
  e.action = action;
  e.args = "{}";
  e.window = window;
  e.ok = true;
  if (meta.summary) e.summary = clean_display_text(*meta.summary);
  e.target = build_target(meta.target);
  // Without an accepted effect a user's action counts as a change, so it is written to the file
  // and not treated as a read.
  e.effect = accepted_effect(meta.effect).value_or("change");
  e.undo = build_undo_link(meta.undo);
  e.actor = "user";
  return e;
}

}  // namespace q7::control
