// Agent actions: the native catalogue and bodies, the action-call runner and the listing.
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "control/actions_internal.h"
#include "control/handoff_internal.h"
#include "control/headless_ops_internal.h"
#include "util/compiler.h"

namespace q7::control {
namespace {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

Json property(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// The bounds only tell the client what to send. Nothing here checks an argument against them, so
// an action's body has to limit the value itself.
Json bounded_integer(int64_t min, int64_t max, const char* description) {
  Json p = property("integer", description);
  p["minimum"] = min;
  p["maximum"] = max;
  return p;
}

// For a key that is present but may hold null. A key that may be missing altogether is instead
// left out of the `required` list of its object_schema.
Json nullable(const char* type, const char* description) {
  return Json{{"type", Json::array({type, "null"})}, {"description", description}};
}

// The names in `required` are not compared with the keys of `properties`, so a misspelt one would
// demand a field that the schema does not describe. With no required names the key is left out,
// not written as an empty array.
Json object_schema(Json properties, std::initializer_list<const char*> required) {
  Json schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) schema["required"] = Json::array();
  for (const char* name : required) schema["required"].push_back(name);
  return schema;
}

// `paused`: who paused the agents, or null.
Json pause_schema() {
  Json schema = object_schema(Json{{"by", property("string", "agent or user")},
                                   {"who", property("string", "Who paused")},
                                   {"at", property("integer", "When (Unix ms)")}},
                              {"by", "who", "at"});
  // Replaces the plain "object" type set by object_schema, so that null is valid too. In JSON
  // Schema the `required` list applies to objects only and does not get in the way of null.
  schema["type"] = Json::array({"object", "null"});
  schema["description"] = "Who paused the agents and when; null when they run";
  return schema;
}

// Has to be kept in step with what app_info and list_ready_windows write: clients may check the
// structured answer against it, so a key renamed there or given another type must change here as
// well.
Json app_info_output() {
  Json window = object_schema(Json{{"label", property("string", "Window label")},
                                   {"title", property("string", "Title")},
                                   {"focused", property("boolean", "The default target")},
                                   {"kind", property("string", "main or view")},
                                   {"fullScreen", property("boolean", "Full screen")}},
                              {"label"});
  Json caller = object_schema(Json{{"kind", property("string", "terminal or external")},
                                   {"window", property("string", "The caller's window")},
                                   {"pty", property("string", "The caller's terminal")},
                                   {"client", property("string", "The agent program")},
                                   {"role", property("string", "The caller's role")}},
                              {"kind"});
  return object_schema(
      Json{{"app", property("string", "q7")},
           {"version", property("string", "The running version")},
           {"protocolVersion", property("integer", "The control protocol version")},
           {"pid", property("integer", "The app's process id")},
           {"endpoint", nullable("string", "The control endpoint")},
           {"cli", nullable("string", "The q7 command-line client")},
           {"windows", Json{{"type", "array"}, {"description", "The open windows"}, {"items", std::move(window)}}},
           {"caller", std::move(caller)},
           {"confirm", property("string", "The confirmation mode")},
           {"paused", pause_schema()}},
      {"app", "version", "protocolVersion", "windows", "caller"});
}

// Describes the answer of activity_list. `paused` is required although it may be null, because the
// body writes the key in both cases; a client can tell "not paused" from "not reported".
Json activity_list_output() {
  Json entry =
      object_schema(Json{{"id", property("integer", "Entry id")},
                         {"at", property("integer", "When (Unix ms)")},
                         {"actor", property("string", "agent or user")},
                         {"who", property("string", "Who")},
                         {"area", property("string", "Area")},
                         {"action", property("string", "Action id")},
                         {"summary", nullable("string", "What it did (redacted)")},
                         {"target", Json{{"type", Json::array({"object", "null"})}, {"description", "Its target"}}},
                         {"effect", nullable("string", "view, change, irreversible or external")},
                         {"ok", property("boolean", "Whether it succeeded")},
                         {"error", nullable("string", "Why it failed (redacted)")},
                         {"text", property("string", "The entry as one line")}},
                    {"id", "at", "actor", "action", "ok"});
  return object_schema(
      Json{{"entries", Json{{"type", "array"}, {"description", "Newest last"}, {"items", std::move(entry)}}},
           {"paused", pause_schema()}},
      {"entries", "paused"});
}

// Three keys appear only when they have something to say: `tool` when true, `returns` when not
// null, `output` when a schema was given. A reader must take a missing `tool` as false. The params
// schema gets no `required` list, so the native actions' arguments are all optional.
Json descriptor(const char* id, const char* title, bool read_only, bool tool, const char* description, Json properties,
                const char* returns, Json output) {
  Json d = Json::object();
  d["id"] = id;
  d["title"] = title;
  d["group"] = "App";
  d["readOnly"] = read_only;
  // The core's own actions read, or pause and resume agents (undone by the other): never destructive.
  d["effect"] = read_only ? "read" : "change";
  d["destructive"] = false;
  if (tool) d["tool"] = true;
  d["description"] = description;
  d["params"] = Json{{"type", "object"}, {"properties", std::move(properties)}};
  if (returns != nullptr) d["returns"] = returns;
  if (!output.is_null()) d["output"] = std::move(output);
  d["source"] = "native";
  return d;
}

// The steady clock is not moved by changes to the system time, so a duration cannot come out
// negative. Fractions are cut off: 1.9 ms is reported as 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// An agent request that has not been answered yet. Dropped while still armed (the agent hung up and the task
// was cancelled), it records the call as cancelled; `disarm_pending_request` makes its drop do nothing.
class PendingAgentRequest {
 public:
  // `params` belong to the call the guard watches, which outlives it; they are not copied (they can be large).
  PendingAgentRequest(std::shared_ptr<ControlState> state, ControlCaller caller, const CallParams& params,
                      std::chrono::steady_clock::time_point start)
      : request_(Request{std::move(state), std::move(caller), &params, start}) {}
  // A copy would be armed as well, and the same cancelled call would then be logged twice.
  PendingAgentRequest(const PendingAgentRequest&) = delete;
  PendingAgentRequest& operator=(const PendingAgentRequest&) = delete;
  // Runs on each way out of the call, also when the coroutine is destroyed while suspended. A
  // normal exit has to disarm first, otherwise the call is logged as cancelled in addition to its
  // real outcome.
  ~PendingAgentRequest() {
    if (!request_) return;
    Request& r = *request_;
    // The effect the window declared for this call, when it got that far: a cancelled call is logged with it.
    std::optional<Meta> meta;
    // The id is empty until the call has been given one for a window, so a native action or a call
    // still looking for its window has no declared effect to find. The entry is erased here
    // because the normal clean-up at the end of run_action_call is not reached on this path.
    if (!r.call_id.empty()) {
      MutexLock lock(r.state->pending_mutex);
      if (auto found = r.state->call_effects.find(r.call_id); found != r.state->call_effects.end()) {
        meta = Meta{};
        meta->effect = found->second;
        r.state->call_effects.erase(found);
      }
    }
    // Comes after the block above, so the log is written without pending_mutex held.
    record_call_outcome(*r.state, r.caller, r.params->action, r.params->args, std::nullopt,
                        std::unexpected(rpc_error(code::kFailed,
                                                  "cancelled: the agent hung up or cancelled before q7 answered (the "
                                                  "action may have run)")),
                        elapsed_ms(r.start), std::nullopt, meta);
  }
  // Clearing the optional is what disarms the guard; it also releases the guard's share of the
  // state and its copy of the caller. Calling it twice does no harm.
  friend void disarm_pending_request(PendingAgentRequest& guard) { guard.request_.reset(); }
  /// The id of the window call the request became, once it has one.
  friend void name_pending_call(PendingAgentRequest& guard, const std::string& call_id) {
    if (guard.request_) guard.request_->call_id = call_id;
  }

 private:
  struct Request {
    std::shared_ptr<ControlState> state;
    ControlCaller caller;
    // Not owned. In run_action_call it points at the coroutine's own parameter, which is destroyed
    // after the local guard, so the destructor may still read the action and arguments.
    const CallParams* params;
    std::chrono::steady_clock::time_point start;
    std::string call_id;
  };
  std::optional<Request> request_;
};

}  // namespace

// The order of attached_windows carries meaning: the first label is reported as focused, the
// default target. Without a window port the title and full-screen state are the defaults of Facts,
// and without the satellite hook a window counts as "main".
Json list_ready_windows(ControlState& state) {
  Json out = Json::array();
  auto port = state.windows();
  auto labels = attached_windows(state);
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& label = labels[i];
    ControlWindows::Facts facts = port ? port->window_facts(label) : ControlWindows::Facts{};
    bool satellite = state.hooks.is_satellite_window && state.hooks.is_satellite_window(label);
    Json w = Json::object();
    w["label"] = label;
    w["title"] = facts.title;
    w["focused"] = i == 0;
    w["kind"] = satellite ? "view" : "main";
    w["fullScreen"] = facts.full_screen;
    out.push_back(std::move(w));
  }
  return out;
}

namespace {

RpcResult app_info(ControlState& state, const ControlCaller& caller) {
  OrderedJson out = OrderedJson::object();
  out["app"] = "q7";
  out["version"] = state.version;
  out["protocolVersion"] = kProtocolVersion;
  out["pid"] = static_cast<uint64_t>(::getpid());
  {
    // The status and configuration locks are taken one after the other in small scopes and not
    // held together, and the windows are listed with neither held. The answer is therefore not a
    // snapshot of a single moment.
    MutexLock lock(state.status_mutex);
    out["endpoint"] = state.endpoint ? Json(*state.endpoint) : Json(nullptr);
    out["cli"] = state.launcher ? Json(state.launcher->string()) : Json(nullptr);
  }
  out["windows"] = list_ready_windows(state);
  out["caller"] = write_client_info(caller);
  {
    MutexLock lock(state.config_mutex);
    out["confirm"] = confirm_mode_name(state.config.confirm);
  }
  out["paused"] = pause_json(current_pause(state));
  return out;
}

// `args` is taken by value, so the coroutine frame keeps its own copy across the waits. Without
// `check` the current status is returned without waiting.
asio::awaitable<RpcResult> app_updates(ControlState& state, Json args) {
  auto check = read_flag_arg("app.updates", args, "check");
  if (!check) co_return std::unexpected(check.error());
  // A missing hook and a hook that returns nothing are treated alike: the updater is not there
  // yet. This is tested before a check is started, so the caller does not wait up to 30 seconds
  // for that answer.
  if (!state.hooks.updates_status || !state.hooks.updates_status()) {
    co_return std::unexpected(rpc_error(code::kFailed, "the updater is not loaded yet; try again in a moment"));
  }
  if (*check && state.hooks.check_for_update) {
    auto executor = co_await asio::this_coro::executor;
    using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    // Shared with the callback, which may fire after the time limit, when this coroutine has
    // already gone on or ended. The buffer of one lets the signal be stored if the check finishes
    // before the receive below has begun.
    auto done = std::make_shared<Done>(executor, 1);
    state.hooks.check_for_update([done] { done->try_send(asio::error_code{}, true); });
    asio::steady_timer timer(executor, std::chrono::seconds(30));
    // Whichever finishes first ends the wait and cancels the other. Running out of time is not an
    // error: the status is simply read as it stands after 30 seconds.
    co_await (done->async_receive(asio::experimental::as_tuple(use_awaitable)) ||
              timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
    // The waits above use as_tuple, which hands back a cancellation as an error value that nobody
    // reads, so it has to be asked for here.
    co_await throw_if_cancelled();
  }
  // Read again, because the check may have changed the status since the first look. It may also be
  // gone by now, hence the second test.
  auto status = state.hooks.updates_status();
  if (!status)
    co_return std::unexpected(rpc_error(code::kFailed, "the updater is not loaded yet; try again in a moment"));
  co_return *status;
}

// Lenient about its argument: a limit that is missing, negative or not an integer leaves the
// default of 50, and no error is given. A limit of 0 is raised to 1.
RpcResult control_audit_action(ControlState& state, const Json& args) {
  uint64_t limit = 50;
  if (args.is_object()) {
    auto it = args.find("limit");
    if (it != args.end() && it->is_number_unsigned()) limit = it->get<uint64_t>();
    // The JSON library stores whole numbers as signed or unsigned, and is_number_integer is true
    // for both. This branch takes the signed ones that are not negative, which code can produce by
    // storing a plain int.
    if (it != args.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 0) {
      limit = static_cast<uint64_t>(it->get<int64_t>());
    }
  }
  return newest_entries_json(state, std::clamp<uint64_t>(limit, 1, 2000));
}

// Stricter than control_audit_action: arguments that cannot be read are answered with an error.
// The entries and the pause are read one after the other, so a pause made in between shows in
// `paused` but may be missing from `entries`.
RpcResult activity_list(ControlState& state, const Json& args) {
  auto query = activity_list_params_error(read_activity_query(args));
  if (!query) return std::unexpected(query.error());
  Json out = Json::object();
  out["entries"] = collect_activity_entries(state, *query);
  out["paused"] = pause_json(current_pause(state));
  return out;
}

RpcResult activity_pause(ControlState& state, const ControlCaller& caller) {
  // A paused app normally refuses this action before its body runs, so this branch is reached when
  // a pause arrives after that check. The existing record is reported and kept, with the one who
  // paused first.
  if (auto existing = current_pause(state)) {
    return Json{{"paused", pause_json(existing)}, {"already", true}};
  }
  PauseRecord record{"agent", caller_display_name(caller), now_ms()};
  Json out = Json::object();
  out["paused"] = pause_json(record);
  set_pause_record(state, record);
  return out;
}

// Resuming when nothing is paused succeeds and says `already`, so a repeated call is harmless. A
// pause made by "user" is refused, which is why the record keeps who made it.
RpcResult activity_resume(ControlState& state) {
  auto existing = current_pause(state);
  if (!existing) return Json{{"paused", nullptr}, {"already", true}};
  if (existing->by == "user") return std::unexpected(agents_paused_error());
  set_pause_record(state, std::nullopt);
  return Json{{"paused", nullptr}};
}

// Carries no state beyond the shared pointer. Each call passes on its own copy of that pointer, so
// a running coroutine keeps the state alive even if the host is destroyed meanwhile.
class AppControlHost final : public ControlHost {
 public:
  explicit AppControlHost(std::shared_ptr<ControlState> state) : state_(std::move(state)) {}
  asio::awaitable<RpcResult> list_actions(ControlCaller caller, ListParams params) override {
    // A listing never waits for a window: without one it answers the native actions at once, and the
    // window count in actions.version tells listeners when a window brings its own.
    return control_action_list(state_, std::move(caller), std::move(params), std::chrono::milliseconds(0));
  }
  asio::awaitable<RpcResult> call_action(ControlCaller caller, CallParams params,
                                         std::chrono::milliseconds limit) override {
    return run_action_call(state_, std::move(caller), std::move(params), limit);
  }
  // Process id, revision and window count joined by colons, such as "4242:7:2". The text is meant
  // for comparison: a new revision or a window count that differs changes it, and the process id
  // sets a restarted app apart even if its revision number is the same.
  std::string actions_version_text() override {
    size_t windows = 0;
    {
      MutexLock lock(state_->attached_mutex);
      windows = state_->attached.size();
    }
    return std::to_string(::getpid()) + ":" + std::to_string(state_->actions_revision.load()) + ":" +
           std::to_string(windows);
  }

 private:
  std::shared_ptr<ControlState> state_;
};

}  // namespace

namespace {

using NativeBody = asio::awaitable<RpcResult> (*)(ControlState&, const ControlCaller&, const Json&);

// One row per native action: its listing descriptor, its line in app.help, the pause gate and its body.
struct NativeAction {
  // What find_native compares with the requested action, so it must be unique in the table: a
  // second row with the same id would be listed but its body would not run.
  const char* id;
  const char* title;
  bool read_only;
  bool tool;
  const char* description;
  /// In the order app.help names them.
  std::vector<std::pair<const char*, Json>> properties;
  // A readable sketch of the answer for the listing. When null, descriptor leaves the key out.
  const char* returns = nullptr;
  /// The JSON schema of the answer, for MCP clients that check the structured answer; none: not described.
  Json (*output)() = nullptr;
  /// app.help's line and the action's place in its list.
  const char* summary;
  // Must differ from row to row, because the sort in native_action_help does not promise an order
  // for equal places. The rows now use 0 to 7.
  size_t help_place;
  // Read by check_agents_paused. It is true for actions that stay useful during a pause, such as
  // looking at the log or asking who one is.
  bool runs_while_paused;
  /// Reads of the activity log are not entered in it.
  bool entered_in_log;
  // A plain function pointer, so the lambdas below cannot capture anything. They take the state,
  // caller and arguments by reference, which is sound because run_action_call awaits the body
  // while its own frame holds them.
  NativeBody run;
};

// The one place where a native action is defined: the listing, the help, the pause gate and the
// dispatch all read this table, so a new action needs just a new row. The table is built on the
// first call and not changed afterwards, so pointers to its rows stay valid.
const std::vector<NativeAction>& native_actions() {
  static const std::vector<NativeAction> rows = {
      {.id = "app.info",
       .title = "q7 app info",
       .read_only = true,
       .tool = true,
       .description = "The version of the running q7 app, the control protocol version, the open windows, and how this "
                      "caller is identified.",
       .output = app_info_output,
       .summary = "The version, the control protocol, the windows and how this caller is identified.",
       .help_place = 0,
       .runs_while_paused = true,
       .entered_in_log = true,
       .run = [](ControlState& state, const ControlCaller& caller, const Json&) -> asio::awaitable<RpcResult> {
         co_return app_info(state, caller);
       }},
      {.id = "app.updates",
       .title = "Update state",
       .read_only = true,
       .tool = false,
       .description =
           "q7 self-updates: the running `version`; `active` and `inactiveReason` (dev runs and apps outside "
           "Applications do not update); `channel`; `autoDownload`; `phase` (`idle`, `checking`, `upToDate`, "
           "`available`, `downloading`, `ready`, `installing`, `error`); `available` (`version`, `notes`, `date`, "
           "`required`); the download `progress`; `lastCheck` (Unix ms); `error`; `whenIdle` (a restart when idle is "
           "armed); `whatsNew` (notes of the version just installed, shown once); `installedNotes` (notes of the last "
           "version q7 installed); `needsMove`. `check: true` checks now and waits up to 30 s (Help \u203a Check for "
           "Updates). Download with app.updateDownload; change channel / auto-download with settings.set. Restarting "
           "to update is the user's (it ends this session): tell them when `phase` is `ready`.",
       .properties = {{"check", property("boolean", "Check for an update first (waits up to 30 s)")}},
       .returns = "{ version, active, inactiveReason, channel, autoDownload, phase, available, progress, lastCheck, "
                  "error, whenIdle, whatsNew, installedNotes, needsMove }",
       .summary = "Update state; `check: true` checks first.",
       .help_place = 2,
       .runs_while_paused = false,
       .entered_in_log = true,
       .run = [](ControlState& state, const ControlCaller&, const Json& args) -> asio::awaitable<RpcResult> {
         co_return co_await app_updates(state, args);
       }},
      {.id = "app.windows",
       .title = "List q7 windows",
       .read_only = true,
       .tool = false,
       .description = "The windows of the running q7 app, each with `label`, `title`, `focused` (the default target), "
                      "`kind` (main for a regular window, view for a separate view window) and `fullScreen`. Pass "
                      "`window` to actions.call (q7_run `window`) to target another one.",
       .summary = "The open windows; pass `window` to target one.",
       .help_place = 1,
       .runs_while_paused = true,
       .entered_in_log = true,
       .run = [](ControlState& state, const ControlCaller&, const Json&) -> asio::awaitable<RpcResult> {
         co_return list_ready_windows(state);
       }},
      {.id = "control.audit",
       .title = "Agent action log",
       .read_only = true,
       .tool = false,
       .description = "The most recent agent actions q7 ran (who, what, result), newest last.",
       .properties = {{"limit", bounded_integer(1, 500, "Default 50")}},
       .summary = "The latest agent actions.",
       .help_place = 4,
       .runs_while_paused = true,
       .entered_in_log = false,
       .run = [](ControlState& state, const ControlCaller&, const Json& args) -> asio::awaitable<RpcResult> {
         co_return control_audit_action(state, args);
       }},
      {.id = "activity.list",
       .title = "Read the activity log",
       .read_only = true,
       .tool = true,
       .description =
           "q7's Activity log (what agents and the user did, newest last), the same the user sees in q7's Activity "
           "panel: `entries`, each with `id`, `at` (Unix ms), `actor` (agent or user), `who`, `area`, `action`, "
           "`summary`, `target` (`kind`, `id`, `label`, `app`), `effect` (view, change, irreversible or external), "
           "`ok`, `error` and `text`; and `paused` (when agents are paused, an object with `by`, `who` and `at`, else "
           "null). Summaries and errors are redacted. Reads are left out unless `reads: true`.",
       .properties = {{"limit", bounded_integer(1, 2000, "Default 50")},
                      {"actor", property("string", "\"user\", \"agents\", or part of an agent's name (\"claude\")")},
                      {"area", property("string",
                                        "files, terminal, browser, webapps, git, pulls, boards, workspace, views, q7")},
                      {"since", property("integer", "Unix ms")},
                      {"reads", property("boolean", "Include reads")},
                      {"failed", property("boolean", "Only failed calls")}},
       .returns = "{ entries: [...], paused }",
       .output = activity_list_output,
       .summary = "q7's Activity log.",
       .help_place = 5,
       .runs_while_paused = true,
       .entered_in_log = false,
       .run = [](ControlState& state, const ControlCaller&, const Json& args) -> asio::awaitable<RpcResult> {
         co_return activity_list(state, args);
       }},
      {.id = "activity.pause",
       .title = "Pause all agents",
       .read_only = false,
       .tool = false,
       .description =
           "Pauses every agent connected to q7, this one included (an orchestrator stopping its workers, say): their "
           "calls fail with code -32009 \"paused\" until activity.resume or the user resumes. Returns {paused}.",
       .summary = "Pause every agent.",
       .help_place = 6,
       .runs_while_paused = false,
       .entered_in_log = true,
       .run = [](ControlState& state, const ControlCaller& caller, const Json&) -> asio::awaitable<RpcResult> {
         co_return activity_pause(state, caller);
       }},
      {.id = "activity.resume",
       .title = "Resume agents",
       .read_only = false,
       .tool = false,
       .description = "Resumes agents an agent paused with activity.pause. A pause the q7 user made is theirs to lift: "
                      "refused (-32003), tell the user what you need.",
       .summary = "Resume agents an agent paused.",
       .help_place = 7,
       .runs_while_paused = true,
       .entered_in_log = true,
       .run = [](ControlState& state, const ControlCaller&, const Json&) -> asio::awaitable<RpcResult> {
         // The row lets this action through the pause gate; otherwise an agent could not lift a
         // pause that an agent made. Whose pause it is gets checked in the body.
         co_return activity_resume(state);
       }},
      {.id = "control.whoami",
       .title = "Who am I",
       .read_only = true,
       .tool = false,
       .description = "How q7 identifies this caller (terminal or external, window, role).",
       .summary = "How q7 identifies this caller.",
       .help_place = 3,
       .runs_while_paused = true,
       .entered_in_log = true,
       .run = [](ControlState&, const ControlCaller& caller, const Json&) -> asio::awaitable<RpcResult> {
         co_return Json{{"caller", write_client_info(caller)}, {"label", caller_display_name(caller)}};
       }},
  };
  return rows;
}

// Null means the action is not native, which is no error: run_action_call then hands it to a
// window. The comparison is exact and respects case.
const NativeAction* find_native(std::string_view id) {
  for (const auto& row : native_actions()) {
    if (id == row.id) return &row;
  }
  return nullptr;
}

}  // namespace

// Builds a fresh array on each call, in table order, which the caller may change freely.
// Properties end up sorted by name here, while native_action_help keeps the order of the row.
Json native_action_catalogue() {
  Json list = Json::array();
  for (const auto& row : native_actions()) {
    Json properties = Json::object();
    for (const auto& [key, schema] : row.properties) properties[key] = schema;
    list.push_back(descriptor(row.id, row.title, row.read_only, row.tool, row.description, std::move(properties),
                              row.returns, row.output != nullptr ? row.output() : Json()));
  }
  return list;
}

Json native_action_help() {
  Json list = Json::array();
  std::vector<const NativeAction*> rows;
  for (const auto& row : native_actions()) rows.push_back(&row);
  // Sorts pointers, because the shared table is const and the rows are large. By help_place the
  // list begins app.info, app.windows, app.updates, control.whoami.
  std::ranges::sort(rows, {}, &NativeAction::help_place);
  for (const auto* row : rows) {
    std::string args;
    // Arguments are joined as names with a question mark, since none is required: control.audit
    // gives "limit?", and activity.list starts "limit?, actor?, area?". An action without
    // arguments gives an empty string.
    for (const auto& [key, schema] : row->properties) args += (args.empty() ? "" : ", ") + std::string(key) + "?";
    list.push_back(Json{{"id", row->id}, {"summary", row->summary}, {"args", args}, {"tool", row->tool}});
  }
  return list;
}

// Searches depth first and returns the path of the first hit for the error text. With path "args",
// the value {"a":[{"__proto__":1}]} leads through "args.a" and "args.a[0]" to
// "args.a[0].__proto__". Only keys are compared; the same text as a string value is allowed.
std::optional<std::string> find_proto_key(const Json& value, const std::string& path) {
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto hit = find_proto_key(value[i], path + "[" + std::to_string(i) + "]")) return hit;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {  // keys in byte order
      std::string member_path = path + "." + key;
      if (key == "__proto__") return member_path;
      if (auto hit = find_proto_key(member, member_path)) return hit;
    }
  }
  return std::nullopt;
}

namespace {

// `where` is the path of the offending text, as in "args.path". Headless operations and native
// actions share this message.
RpcError nul_in_arguments(const std::string& where) {
  return rpc_invalid_params(where +
                            " holds a NUL character (U+0000), which no path, file name, program argument or address "
                            "may hold; nothing was done");
}

}  // namespace

// The two texts differ because the remedy does: a pause by the user has to be waited out, while
// one by an agent can be lifted with activity.resume. The agent's name is therefore given only in
// the second.
std::string paused_refusal_text(const PauseRecord& record) {
  if (record.by == "user") {
    return "paused by the user: the q7 user paused all agents (q7's Activity panel). Nothing ran. Wait until they "
           "resume \u2014 every call is refused until then; do not retry in a loop, tell the user what you were about "
           "to do.";
  }
  return "paused by an agent (" + record.who +
         "): all agents are paused. Nothing ran. activity.resume resumes them; the q7 user can also resume in q7's "
         "Activity panel.";
}

// Returns nothing when the call may go on. During a pause app.info passes and app.updates is
// refused. An action that is not in the native table is refused as well, since its row cannot say
// that it runs while paused.
std::optional<RpcError> check_agents_paused(const std::optional<PauseRecord>& pause, std::string_view action) {
  if (!pause) return std::nullopt;
  if (const auto* native = find_native(action); native && native->runs_while_paused) return std::nullopt;
  return rpc_error(code::kPaused, paused_refusal_text(*pause));
}

// An empty prefix means no filter, and the records then come back untouched. Otherwise records
// that are not objects or lack a text id are dropped. The prefix is plain text, not a whole name
// part: "app" and "app." both keep app.info, but "app" would also keep an id such as "apple.x".
Json filter_actions_by_prefix(Json records, const std::optional<std::string>& prefix) {
  if (!prefix || prefix->empty()) return records;
  Json kept = Json::array();
  for (auto& record : records) {
    if (!record.is_object()) continue;
    auto id = record.find("id");
    if (id != record.end() && id->is_string() && id->get_ref<const std::string&>().starts_with(*prefix)) {
      kept.push_back(std::move(record));
    }
  }
  return kept;
}

// Reads the single flag an action accepts; missing arguments and an explicit null count as false.
// Unknown names are reported before a wrong type: {"chek":true} for app.updates gives
// "app.updates: unknown argument chek (expected: check)", and {"check":1} gives "app.updates:
// check must be boolean".
std::expected<bool, RpcError> read_flag_arg(std::string_view action, const Json& args, std::string_view key) {
  const std::string name(action);
  if (args.is_null()) return false;
  if (!args.is_object()) return std::unexpected(rpc_invalid_params(name + ": args must be an object"));
  for (const auto& [other, value] : args.items()) {  // keys in byte order
    if (other != key) {
      return std::unexpected(
          rpc_invalid_params(name + ": unknown argument " + other + " (expected: " + std::string(key) + ")"));
    }
  }
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return std::unexpected(rpc_invalid_params(name + ": " + std::string(key) + " must be boolean"));
  return it->get<bool>();
}

// Despite its name it also handles success: a good query is moved through unchanged, and a failure
// text becomes an invalid-parameters error with the action's name in front.
std::expected<ActivityQuery, RpcError> activity_list_params_error(std::expected<ActivityQuery, std::string> read) {
  if (!read) return std::unexpected(rpc_invalid_params("activity.list: " + read.error()));
  return std::move(*read);
}

// Counts up before use, so a counter at 41 gives "c42". The id is the key of call_effects, so two
// calls in progress must not share one.
std::string next_call_id(ControlState& state) { return "c" + std::to_string(++state.call_counter); }

// The order of the steps matters. Reserved names and headless operations leave first, then come
// the pause and argument checks, and only then is the guard armed. From there a call either
// reaches a disarm followed by its own log entry, where one is due, or is logged as cancelled by
// the guard.
Q7_COROUTINE_FRAME_LINKAGE_BEGIN
asio::awaitable<RpcResult> run_action_call(std::shared_ptr<ControlState> state, ControlCaller caller, CallParams params,
                                           std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const std::string action = params.action;
  // Names with two leading underscores are kept for requests q7 makes itself, such as the "__list"
  // that control_action_list sends to a window. The refusal looks like that of an unknown action
  // and is not logged here.
  if (action.starts_with("__")) co_return std::unexpected(rpc_error(code::kUnknownAction, "unknown action " + action));
  // These operations leave before the pause check and the guard, so neither the native table nor a
  // window is consulted, and this function writes no log entry for them.
  if (state->headless && is_headless_operation(action)) {
    if (auto hit = find_nul_text(params.args, "args")) co_return std::unexpected(nul_in_arguments(*hit));
    co_return co_await run_headless_operation(*state, action, params.args, limit);
  }

  // Turns an error into the answer and logs it without a window, call id or effect. It must not be
  // used while the guard is armed, or the call would be logged twice.
  auto refuse = [&](RpcError error) -> RpcResult {
    RpcResult outcome = std::unexpected(std::move(error));
    record_call_outcome(*state, caller, action, params.args, std::nullopt, outcome, elapsed_ms(start), std::nullopt,
                        std::nullopt);
    return outcome;
  };
  // Checked before the arguments, so a paused agent hears about the pause first and not about a
  // mistake in a call that could not run anyway.
  if (auto refusal = check_agents_paused(current_pause(*state), action)) co_return refuse(std::move(*refusal));
  if (auto hit = find_proto_key(params.args, "args")) {
    co_return refuse(rpc_invalid_params(*hit + ": `__proto__` is not allowed in arguments (send plain JSON objects)"));
  }

  // The window's actions reach the core through its commands, which refuse such texts themselves; the core's own
  // are refused here.
  if (find_native(action) != nullptr) {
    if (auto hit = find_nul_text(params.args, "args")) co_return refuse(nul_in_arguments(*hit));
  }

  // Armed only after the checks above, whose refusals are logged by `refuse`.
  PendingAgentRequest guard{state, caller, params, start};
  if (const auto* native = find_native(action)) {
    RpcResult outcome = co_await native->run(*state, caller, params.args);
    // Comes before the disarm on purpose: if the call was cancelled while the body ran, the guard
    // is still armed and logs it as cancelled.
    co_await throw_if_cancelled();
    disarm_pending_request(guard);
    if (native->entered_in_log) {
      record_call_outcome(*state, caller, action, params.args, std::nullopt, outcome, elapsed_ms(start), std::nullopt,
                          std::nullopt);
    }
    co_return outcome;
  }

  auto window = co_await pick_call_window(*state, caller, params.window);
  co_await throw_if_cancelled();
  if (!window) {
    // Disarmed before refusing, because `refuse` writes the log entry itself.
    disarm_pending_request(guard);
    co_return refuse(window.error());
  }
  std::string call_id = next_call_id(*state);
  // Has to happen before the call is handed over: from then on the window may declare an effect
  // under this id, and the guard needs the id to find and remove it if the call is cancelled.
  name_pending_call(guard, call_id);
  auto answer = co_await hand_call_to_window(*state, caller, *window, call_id, action, params.args, limit);
  // The outcome is now known and is logged below, so the guard must not add an entry. With it
  // disarmed, removing the declared effect falls to the block that follows; otherwise the entry
  // would stay in the map.
  disarm_pending_request(guard);
  {
    MutexLock lock(state->pending_mutex);
    state->call_effects.erase(call_id);
  }
  // Failure has two levels. Without an answer the hand-over itself failed and its error becomes
  // the outcome; with an answer, the outcome inside may still be an error reported by the action.
  RpcResult outcome = answer ? std::move(answer->outcome) : RpcResult(std::unexpected(answer.error()));
  std::optional<Meta> meta = answer ? std::move(answer->meta) : std::nullopt;
  record_call_outcome(*state, caller, action, params.args, *window, outcome, elapsed_ms(start), call_id, meta);
  co_return outcome;
}
Q7_COROUTINE_FRAME_LINKAGE_END

asio::awaitable<RpcResult> control_action_list(std::shared_ptr<ControlState> state, ControlCaller caller,
                                               ListParams params, std::chrono::milliseconds window_wait) {
  // The native actions come first and do not depend on a window. Trouble with the window turns
  // into a `warning` beside them, so the listing still succeeds with what is known.
  Json actions = native_action_catalogue();
  std::optional<std::string> warning;
  auto window = co_await pick_call_window(*state, caller, params.window, window_wait);
  co_await throw_if_cancelled();
  if (!window) {
    warning = window.error().message;
  } else {
    std::string call_id = next_call_id(*state);
    Json no_args = Json::object();
    // Goes straight to the window and past run_action_call, which refuses this name. The request
    // is therefore not written to the log by this file's call runner, and it has its own limit of
    // 20 seconds.
    auto answer =
        co_await hand_call_to_window(*state, caller, *window, call_id, "__list", no_args, std::chrono::seconds(20));
    if (!answer) {
      warning = answer.error().message;
    } else if (!answer->outcome) {
      warning = answer->outcome.error().message;
    } else if (answer->outcome->is_object()) {
      // An answer without an `actions` array adds nothing and raises no warning; the native
      // actions are then listed alone.
      auto it = answer->outcome->find("actions");
      if (it != answer->outcome->end() && it->is_array()) {
        for (const auto& entry : *it) actions.push_back(Json(entry));
      }
    }
  }
  Json out = Json::object();
  // Filtered after merging, so the prefix applies to native and window actions alike. A prefix
  // that matches nothing gives an empty array, not an error.
  out["actions"] = filter_actions_by_prefix(std::move(actions), params.prefix);
  if (warning) out["warning"] = *warning;
  co_return out;
}

// The way to obtain the host from outside, since its class is local to this file. Callers see just
// the ControlHost interface, and the host shares ownership of the state.
std::shared_ptr<ControlHost> make_control_host(std::shared_ptr<ControlState> state) {
  return std::make_shared<AppControlHost>(std::move(state));
}

}  // namespace q7::control
