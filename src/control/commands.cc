// The interface's control_ commands.
#include "control/actions_internal.h"
#include "control/control.h"
#include "control/handoff_internal.h"
#include "control/lifecycle_internal.h"
#include "control/undo_internal.h"

namespace q7::control {
namespace {

using State = std::shared_ptr<ControlState>;

// Takes the command before the key, while invalid_args_text wants the key first. Calls in this
// file go through here so that the two texts, which have the same type, are not swapped unnoticed.
std::string invalid_arg(std::string_view command, std::string_view key, const std::string& reason) {
  return invalid_args_text(key, command, reason);
}

// Reads a required record argument; the error names the command and the key.
std::expected<Json, std::string> record_arg(std::string_view command, const Json& args, std::string_view key) {
  // Stays null both when args is not an object and when the key is absent, so these two cases and
  // an explicit null end in the same "missing required key" error below.
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) value = &*it;
  }
  if (value == nullptr || value->is_null()) {
    return std::unexpected(
        invalid_arg(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  // Hands back a copy, so the caller's value does not depend on how long args lives.
  return *value;
}

// The length counts bytes: 80 pass, 81 are refused. The ranges are spelled out so that only ASCII
// letters and digits match, whatever the locale; "tab.open_2" passes, while "tab-open" fails on
// the hyphen.
bool valid_action_id(std::string_view id) {
  if (id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

// Turns the interface's report of a user action into an activity entry. The checks run from the
// outside in (entry present, an object, action a string, meta readable, id well formed), and
// nothing is logged unless all of them pass.
CommandResult activity_push(ControlState& state, const CallContext& call, const Json& args) {
  auto entry = record_arg("control_activity_push", args, "entry");
  if (!entry) return std::unexpected(entry.error());
  // The keyed look-ups further down work only on an object, so other JSON types are turned away
  // here.
  if (!entry->is_object()) {
    return std::unexpected(invalid_arg("control_activity_push", "entry", "invalid type: expected struct UserAction"));
  }
  RecordReader r(*entry);
  auto action = r.required<std::string>("action");
  if (!r.ok()) return std::unexpected(invalid_arg("control_activity_push", "entry", r.error().message));
  // Only these four members are copied, so other keys of the entry never reach read_meta. An
  // absent member is passed on as null.
  auto meta = read_meta(Json{{"summary", entry->value("summary", Json())},
                             {"target", entry->value("target", Json())},
                             {"effect", entry->value("effect", Json())},
                             {"undo", entry->value("undo", Json())}});
  if (!meta) return std::unexpected(invalid_arg("control_activity_push", "entry", meta.error()));
  if (!valid_action_id(action)) return std::unexpected("bad action id");
  // The window recorded is the one the call came from, not one named in the entry. A report
  // without meta is logged with an empty Meta.
  log_activity_entry(state, user_activity_entry(state, action, meta->value_or(Meta{}), call.window));
  return Json(nullptr);
}

// Clears memory first, then the files, then tells the interface. Each lock has its own block
// because the activity lock is taken alone, and both are released before the event goes out.
CommandResult activity_clear(ControlState& state, const CallContext& call) {
  {
    MutexLock lock(state.activity_mutex);
    state.activity.clear();
  }
  {
    // The same lock serialises appends and rotation, so neither can run halfway through these
    // removals. Error codes are dropped: a log or undo folder that was never created does not make
    // the command fail.
    MutexLock lock(state.activity_file_mutex);
    std::error_code ignored;
    std::filesystem::remove(state.folder / "activity.jsonl", ignored);
    std::filesystem::remove(state.folder / "activity.1.jsonl", ignored);
    std::filesystem::remove_all(state.folder / "undo", ignored);
  }
  call.events->emit("control:activity-cleared", Json::object());
  return Json(nullptr);
}

}  // namespace

CommandTable control_commands(std::shared_ptr<ControlState> state) {
  using M = CommandMode;
  CommandTable table;
  auto add = [&](const char* name, M mode,
                 std::function<CommandResult(const State&, const CallContext&, const Json&)> body) {
    // Each handler holds its own copy of the shared state pointer, so the state lives at least as
    // long as any command in the table. The table itself is captured by reference in add, which is
    // therefore usable only inside this function.
    table.push_back(Command{
        name, mode, [state, body](const CallContext& call, const Json& args) { return body(state, call, args); }});
  };

  // This waits for a window, up to the time limit, so it is registered as spawned and not inline.
  add("control_window_ready", M::kSpawned, [](const State& s, const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("control_window_ready", args);
    auto label = a.required<std::string>("label");
    auto timeout = a.optional<uint64_t>("timeoutMs");
    if (!a.ok()) return std::unexpected(a.error());
    // Without timeoutMs the wait is 5000 ms. A given value is capped: 20000 becomes 15000, 3000
    // stays 3000, and 0 stays 0 rather than turning into the default.
    auto wait = std::chrono::milliseconds(timeout ? std::min<uint64_t>(*timeout, 15000) : 5000);
    return Json(wait_window_ready(*s, label, wait));
  });
  // The window comes from the call context and arguments are ignored, so a page attaches or,
  // below, detaches only the window it calls from.
  add("control_attach", M::kInline, [](const State& s, const CallContext& call, const Json&) -> CommandResult {
    attach_window(*s, call.window);
    return Json(nullptr);
  });
  add("control_detach", M::kInline, [](const State& s, const CallContext& call, const Json&) -> CommandResult {
    detach_window(*s, call.window);
    return Json(nullptr);
  });
  add("control_reply", M::kInline, [](const State& s, const CallContext& call, const Json& args) -> CommandResult {
    auto value = record_arg("control_reply", args, "reply");
    if (!value) return std::unexpected(value.error());
    // The reply as OrderedJson, passed beside the plain value; it stays null when the call carries
    // no such form. It points into call.written_args, so it must not outlive this call.
    const OrderedJson* written = nullptr;
    if (call.written_args && call.written_args->is_object() && call.written_args->contains("reply")) {
      written = &(*call.written_args)["reply"];
    }
    auto reply = read_reply(*value, written);
    if (!reply) return std::unexpected(invalid_arg("control_reply", "reply", reply.error()));
    // The calling window goes along with the reply, so that delivery knows which window answered.
    // A refused delivery becomes the command's own error.
    if (auto delivered = deliver_reply(*s, call.window, std::move(*reply)); !delivered) {
      return std::unexpected(delivered.error());
    }
    return Json(nullptr);
  });
  // Applies to the command added last, so this line must directly follow the control_reply
  // registration. Another add in between would move the mark to the wrong command.
  table.back().free_text = {"reply"};  // the window's answer to an agent: file text, terminal output
  // The effect of a call its window has begun, as the call's declaration gives it: a call cancelled before its
  // answer is logged with it.
  add("control_call_effect", M::kInline,
      [](const State& s, const CallContext& call, const Json& args) -> CommandResult {
        ArgReader a("control_call_effect", args);
        auto call_id = a.required<std::string>("callId");
        auto effect = a.required<std::string>("effect");
        if (!a.ok()) return std::unexpected(a.error());
        static constexpr std::string_view kEffects[] = {"read", "view", "change", "external", "irreversible"};
        if (std::ranges::find(kEffects, std::string_view(effect)) == std::end(kEffects)) {
          return std::unexpected(invalid_arg("control_call_effect", "effect", "not an effect word: " + effect));
        }
        // One lock covers both the look-up in pending and the write to call_effects, so the call
        // cannot leave the pending map between the two.
        MutexLock lock(s->pending_mutex);
        auto found = s->pending.find(call_id);
        // The effect is kept only for a call still pending in the calling window. An unknown,
        // finished or foreign call id still gets a null answer, and no entry is left for it. A
        // second declaration replaces the first.
        if (found != s->pending.end() && found->second.window == call.window) s->call_effects[call_id] = effect;
        return Json(nullptr);
      });
  // The native actions as app.help lists them, for the interface's registry.
  add("control_native_actions", M::kInline,
      [](const State&, const CallContext&, const Json&) -> CommandResult { return native_action_help(); });
  add("control_actions_changed", M::kInline, [](const State& s, const CallContext&, const Json&) -> CommandResult {
    // An atomic counter, so no lock is needed.
    ++s->actions_revision;
    return Json(nullptr);
  });
  add("control_configure", M::kSpawned, [](const State& s, const CallContext& call, const Json& args) -> CommandResult {
    auto patch = record_arg("control_configure", args, "patch");
    if (!patch) return std::unexpected(patch.error());
    // Used purely as a check: the parsed result is dropped and control_configure receives the raw
    // patch. A malformed patch is thus reported as an argument error before any setting is
    // touched.
    if (auto read = read_config_patch(*patch); !read) {
      return std::unexpected(invalid_arg("control_configure", "patch", read.error()));
    }
    auto status = control_configure(s, *patch, call.events.get());
    if (!status) return std::unexpected(status.error());
    return ordered_answer(*status);
  });
  add("control_status", M::kInline, [](const State& s, const CallContext&, const Json&) -> CommandResult {
    return ordered_answer(control_status_record(*s));
  });
  // Rotates first, so that the status in the answer describes the state after the rotation.
  add("control_rotate", M::kInline, [](const State& s, const CallContext&, const Json&) -> CommandResult {
    control_rotate(*s);
    return ordered_answer(control_status_record(*s));
  });
  add("control_pause", M::kInline, [](const State& s, const CallContext& call, const Json& args) -> CommandResult {
    ArgReader a("control_pause", args);
    bool paused = a.required<bool>("paused");
    if (!a.ok()) return std::unexpected(a.error());
    // Answers with the pause record now in place, which the call returns, so the page needs no
    // second request.
    return pause_json(user_set_agents_paused(*s, paused, call.window));
  });
  add("control_audit", M::kInline, [](const State& s, const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("control_audit", args);
    auto limit = a.optional<uint64_t>("limit");
    if (!a.ok()) return std::unexpected(a.error());
    // Without a limit 200 entries are asked for; 5000 is cut to 2000, which equals kActivityCap,
    // the most that memory holds.
    return newest_entries_json(*s, limit ? std::min<uint64_t>(*limit, 2000) : 200);
  });
  add("control_activity_push", M::kInline,
      [](const State& s, const CallContext& call, const Json& args) { return activity_push(*s, call, args); });
  add("control_activity_clear", M::kInline,
      [](const State& s, const CallContext& call, const Json&) { return activity_clear(*s, call); });
  // The undo commands are built on the same state and join this table, so the router registers one
  // list.
  for (auto& command : undo_commands(state)) table.push_back(std::move(command));
  return table;
}

}  // namespace q7::control
