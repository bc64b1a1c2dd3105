// The "ws_" command table and the area's entry points for other areas.
#include <chrono>
#include <future>

#include "core/app_dirs.h"
#include "stores/kv_store.h"
#include "util/runtime.h"
#include "workspaces/catalog.h"
#include "workspaces/session.h"
#include "workspaces/workspaces.h"

namespace q7 {
namespace {

using ws::CatalogEdit;
namespace fs = std::filesystem;

// A JSON argument: any value, null included, but the key must be there.
Json json_arg(ArgReader& reader, const Json& args, std::string_view key) {
  // A key that is present returns here, so an explicit null counts as given. Otherwise the null at
  // the end is a filler: callers must test reader.ok() before they use the value, because a
  // missing key shows up there and not in the result.
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) return *it;
  }
  reader.required<Json>(key);  // records the bridge's "missing required key" failure
  return nullptr;
}

// Runs a body that answers expected<T, string> on the blocking pool, folding a failed task into the error.
template <class F>
auto on_blocking_pool(F&& body) -> std::invoke_result_t<F> {
  // run_blocking wraps the body's own expected in a second one. An outer error means the task
  // itself failed and is turned into the body's error type; an inner error passes through
  // unchanged inside *done.
  auto done = run_blocking(std::forward<F>(body));
  if (!done) return std::unexpected(done.error());
  return std::move(*done);
}

// Announces a stored catalogue change (after every lock is released) and answers the catalogue.
CommandResult answer_catalog(const CallContext& call, std::expected<CatalogEdit, std::string> edit) {
  // Two layers of failure are peeled off in turn, the outer for the task and the inner for the
  // edit. An edit that changed nothing still answers the catalogue but sends no event. The event
  // has to go out before the return, which moves the catalogue away.
  if (!edit) return std::unexpected(edit.error());
  if (!*edit) return std::unexpected(edit->error());
  if ((*edit)->changed) ws::emit_catalog_changed(*call.events, call.window, (*edit)->catalog);
  return std::move((*edit)->catalog);
}

// Callers pass run_blocking's result as it stands, so a task failure and a body failure arrive
// nested, and either becomes the command's error. Success has no data to give and answers JSON
// null.
CommandResult answer_null(std::expected<std::expected<void, std::string>, std::string> done) {
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error());
  return nullptr;
}

// A catalogue command: arguments read by `read`, then the data folder, then the edit on the blocking pool.
template <class Body>
CommandResult catalog_command(const CallContext& call, Body&& body) {
  // Callers check their arguments before they come here, so a bad call fails without looking up
  // the folder or using the pool.
  auto data_dir = app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return answer_catalog(call, run_blocking([&] { return body(*data_dir); }));
}

// Handlers share one signature so that ws_commands can list them as member pointers. Those that
// work on files read and check their arguments first, then find the data folder, then run the file
// work on the blocking pool. Events follow the work, once the handler holds no lock.
class WsCommands {
 public:
  WsCommands(WsState& state, ws::WindowExists window_exists)
      : state_(state), window_exists_(std::move(window_exists)) {}

  CommandResult load(const CallContext&, const Json&) {
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return on_blocking_pool([&] { return ws::load_workspaces(*data_dir); });
  }

  // Both values are read before the single ok() test, so neither is used when the other is
  // missing. The catalogue event is sent when the answer's "created" is true; the caller gets the
  // whole answer either way.
  CommandResult init(const CallContext& call, const Json& args) {
    ArgReader reader("ws_init", args);
    Json catalog = json_arg(reader, args, "catalog");
    Json session = json_arg(reader, args, "session");
    if (!reader.ok()) return std::unexpected(reader.error());
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    auto answer = on_blocking_pool([&] { return ws::init_workspaces(*data_dir, catalog, session); });
    if (answer && answer->at("created").get<bool>()) {
      ws::emit_catalog_changed(*call.events, call.window, answer->at("catalog"));
    }
    return answer;
  }

  // A missing "satellite" counts as false and is stored like a given value, so a later ws_show
  // without it turns a satellite's entry back into an ordinary one.
  CommandResult show(const CallContext& call, const Json& args) {
    ArgReader reader("ws_show", args);
    auto id = reader.required<std::string>("id");
    bool satellite = reader.optional<bool>("satellite").value_or(false);
    if (!reader.ok()) return std::unexpected(reader.error());
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    // A call can arrive after its window has closed. Recording it would put back the entry that
    // ws_window_destroyed removed, so it is answered with null and dropped.
    if (!window_open(call.window)) return nullptr;
    auto changed =
        on_blocking_pool([&] { return ws::record_window_show(*data_dir, state_, call.window, id, satellite); });
    if (!changed) return std::unexpected(changed.error());
    // Showing the same workspace again with the same flag leaves the entry equal to what it was,
    // and no event is sent.
    if (*changed) emit_presence_changed(*call.events, call.window);
    return nullptr;
  }

  CommandResult report(const CallContext& call, const Json& args) {
    ArgReader reader("ws_report", args);
    auto mounted = reader.required<std::vector<std::string>>("mounted");
    Json activity = json_arg(reader, args, "activity");
    if (!reader.ok()) return std::unexpected(reader.error());
    // Asked before the mutex is taken, since the lookup may have to wait for the main thread. A
    // closed window gets the same null as a stored report.
    if (!window_open(call.window)) return nullptr;
    bool changed = false;
    {
      // record_window_report does no locking and relies on this guard. The inner block ends the
      // lock before the event goes out, so the sink does not run under the presence mutex.
      MutexLock lock(state_.mutex);
      changed = ws::record_window_report(state_.window_presence, call.window, mounted, activity);
    }
    if (changed) emit_presence_changed(*call.events, call.window);
    return nullptr;
  }

  CommandResult presence(const CallContext&, const Json&) {
    // The lock covers the building of the answer, which is a separate JSON value; later reports do
    // not alter it.
    MutexLock lock(state_.mutex);
    return ws::presence_snapshot(state_.window_presence);
  }

  // A null entry removes the window's stored entry, an object replaces it, and other values are
  // refused by apply_window_entry. The label comes from the call and not from the arguments, so a
  // window writes its own entry.
  CommandResult window_put(const CallContext& call, const Json& args) {
    ArgReader reader("ws_window_put", args);
    Json entry = json_arg(reader, args, "entry");
    if (!reader.ok()) return std::unexpected(reader.error());
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return answer_null(run_blocking([&] { return ws::store_window_entry(*data_dir, call.window, entry); }));
  }

  CommandResult catalog_load(const CallContext&, const Json&) {
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return on_blocking_pool([&] { return ws::load_catalog(*data_dir); });
  }

  // Changes the stored session alone. The window's presence entry is removed separately, through
  // ws_window_destroyed.
  CommandResult window_close(const CallContext& call, const Json&) {
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return answer_null(run_blocking([&] { return ws::close_window_session(*data_dir, call.window); }));
  }

  CommandResult catalog_patch(const CallContext& call, const Json& args) {
    ArgReader reader("ws_catalog_patch", args);
    auto id = reader.required<std::string>("id");
    Json patch = json_arg(reader, args, "patch");
    if (!reader.ok()) return std::unexpected(reader.error());
    return catalog_command(call, [&](const fs::path& dir) { return ws::patch_workspace(dir, id, patch); });
  }

  CommandResult catalog_order(const CallContext& call, const Json& args) {
    ArgReader reader("ws_catalog_order", args);
    auto ids = reader.required<std::vector<std::string>>("ids");
    if (!reader.ok()) return std::unexpected(reader.error());
    return catalog_command(call, [&](const fs::path& dir) { return ws::order_catalog(dir, ids); });
  }

  // Answers true when arrangements or layouts were dropped and the session was written, false when
  // there was nothing to drop and it was not rewritten.
  CommandResult session_prune(const CallContext&, const Json&) {
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    auto pruned = on_blocking_pool([&] { return ws::prune_session(*data_dir); });
    if (!pruned) return std::unexpected(pruned.error());
    return *pruned;
  }

  // Answers the value under the legacy key as the store returns it, without the normalizing that
  // read_session does.
  CommandResult legacy_session(const CallContext&, const Json&) {
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return on_blocking_pool([&] { return kv_store_read(*data_dir, ws::kLegacySessionKey); });
  }

  CommandResult catalog_create(const CallContext& call, const Json& args) {
    ArgReader reader("ws_catalog_create", args);
    Json entry = json_arg(reader, args, "entry");
    if (!reader.ok()) return std::unexpected(reader.error());
    return catalog_command(call, [&](const fs::path& dir) { return ws::create_workspace(dir, entry); });
  }

  // delete_workspace reports two outcomes, one per store, so catalog_command, which handles a
  // single CatalogEdit, does not fit here.
  CommandResult catalog_delete(const CallContext& call, const Json& args) {
    ArgReader reader("ws_catalog_delete", args);
    auto id = reader.required<std::string>("id");
    if (!reader.ok()) return std::unexpected(reader.error());
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    auto done = run_blocking([&] { return ws::delete_workspace(*data_dir, state_, call.window, id, window_exists_); });
    if (!done) return std::unexpected(done.error());
    // The catalogue change is stored even when the session step fails: announce it so that no window keeps
    // showing the deleted workspace, then report the session failure.
    auto answer = answer_catalog(call, std::move(done->catalog));
    // If the catalogue step failed, answer holds its error and session is a default success, so
    // the catalogue error is the one returned below.
    if (answer && !done->session) return std::unexpected(done->session.error());
    return answer;
  }

  // The layout is filed under the calling window, so two windows can keep different layouts of one
  // workspace. A missing "adopted" counts as false and leaves the closed layout in place.
  CommandResult arrangement_put(const CallContext& call, const Json& args) {
    ArgReader reader("ws_arrangement_put", args);
    auto id = reader.required<std::string>("id");
    Json entry = json_arg(reader, args, "entry");
    bool adopted = reader.optional<bool>("adopted").value_or(false);
    if (!reader.ok()) return std::unexpected(reader.error());
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return answer_null(run_blocking([&] { return ws::put_arrangement(*data_dir, call.window, id, entry, adopted); }));
  }

  CommandResult catalog_member_op(const CallContext& call, const Json& args) {
    ArgReader reader("ws_catalog_member_op", args);
    auto id = reader.required<std::string>("id");
    Json op = json_arg(reader, args, "op");
    if (!reader.ok()) return std::unexpected(reader.error());
    return catalog_command(call, [&](const fs::path& dir) { return ws::run_member_op(dir, id, op); });
  }

  CommandResult catalog_last_used(const CallContext& call, const Json& args) {
    ArgReader reader("ws_catalog_last_used", args);
    auto id = reader.required<std::string>("id");
    if (!reader.ok()) return std::unexpected(reader.error());
    return catalog_command(call, [&](const fs::path& dir) { return ws::set_last_used(dir, id); });
  }

  CommandResult catalog_backfill(const CallContext& call, const Json& args) {
    ArgReader reader("ws_catalog_backfill_web_apps", args);
    auto installed = reader.required<std::vector<std::string>>("installed");
    if (!reader.ok()) return std::unexpected(reader.error());
    return catalog_command(call, [&](const fs::path& dir) { return ws::backfill_web_apps(dir, installed); });
  }

 private:
  // Without a lookup, windows count as open. The emptiness test must come first, because calling
  // an empty std::function throws.
  bool window_open(const std::string& label) const { return !window_exists_ || window_exists_(label); }

  // Borrowed, not owned: the state must outlive the command table, whose handlers keep this object
  // alive.
  WsState& state_;
  ws::WindowExists window_exists_;
};

}  // namespace

// One WsCommands object serves the whole table. The handlers share its ownership, so it lives
// until the last copy of a handler is gone.
CommandTable ws_commands(WsState& state, ws::WindowExists window_exists) {
  auto commands = std::make_shared<WsCommands>(state, std::move(window_exists));
  using Method = CommandResult (WsCommands::*)(const CallContext&, const Json&);
  // The helper may capture by reference because it is used within this call alone. The handlers it
  // builds live on in the table, so they copy the shared pointer and the member pointer.
  auto entry = [&](const char* name, Method method, std::vector<std::string> free_text = {}) {
    return Command{
        name, CommandMode::kSpawned,
        [commands, method](const CallContext& call, const Json& args) { return ((*commands).*method)(call, args); },
        std::move(free_text)};
  };
  // A name here and the one its method gives to ArgReader are separate strings, so renaming a
  // command means changing both.
  return {
      entry("ws_load", &WsCommands::load),
      entry("ws_init", &WsCommands::init),
      entry("ws_show", &WsCommands::show),
      entry("ws_report", &WsCommands::report),
      entry("ws_presence", &WsCommands::presence),
      entry("ws_window_put", &WsCommands::window_put, {"entry"}),
      entry("ws_catalog_load", &WsCommands::catalog_load),
      entry("ws_window_close", &WsCommands::window_close),
      entry("ws_catalog_patch", &WsCommands::catalog_patch),
      entry("ws_catalog_order", &WsCommands::catalog_order),
      entry("ws_session_prune", &WsCommands::session_prune),
      entry("ws_legacy_session", &WsCommands::legacy_session),
      entry("ws_catalog_create", &WsCommands::catalog_create),
      entry("ws_catalog_delete", &WsCommands::catalog_delete),
      entry("ws_arrangement_put", &WsCommands::arrangement_put, {"entry"}),
      entry("ws_catalog_member_op", &WsCommands::catalog_member_op),
      entry("ws_catalog_last_used", &WsCommands::catalog_last_used),
      entry("ws_catalog_backfill_web_apps", &WsCommands::catalog_backfill),
  };
}

// The calling thread blocks until the main thread answers or two seconds pass. Called on the main
// thread with a run_on_main that merely queues, it would wait the full time, since the task could
// not run meanwhile.
ws::WindowExists main_thread_window_lookup(std::function<void(std::function<void()>)> run_on_main,
                                           std::function<bool(std::string_view)> has_window) {
  return [run_on_main = std::move(run_on_main), has_window = std::move(has_window)](std::string_view label) {
    // Shared with the task, which may run after the wait below has given up; a promise on this
    // stack would be gone by then.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> open = answer->get_future();
    // The label is copied into a string for the same reason: the caller's view may no longer be
    // valid when the task runs.
    run_on_main([answer, has_window, label = std::string(label)] { answer->set_value(has_window(label)); });
    // With no answer in time the window counts as open. A show or report is then still recorded,
    // and a delete is still refused if that window shows the workspace.
    if (open.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return true;
    return open.get();
  };
}

// The event says that presence changed and which window caused it, but carries no presence data;
// ws_presence answers that.
void emit_presence_changed(EventSink& events, std::string_view origin) {
  events.emit(ws::kChangedEvent, Json{{"origin", origin}, {"presence", true}});
}

// A label without an entry, such as one already forgotten, sends nothing. forget_window has
// released the mutex before the event goes out.
void ws_window_destroyed(WsState& state, EventSink& events, std::string_view label) {
  if (ws::forget_window(state, label)) emit_presence_changed(events, label);
}

bool ws_is_satellite_window(WsState* state, std::string_view label) {
  return state != nullptr && ws::is_satellite_window(*state, label);
}

std::optional<std::string> workspace_browser_profile(WsState* state, std::string_view label) {
  // No state, no entry, nothing shown yet and no data folder all give the same empty answer as a
  // lookup that finds no profile.
  if (state == nullptr) return std::nullopt;
  // The presence lock is released before the catalogue lock is taken.
  auto shown = ws::shown_workspace(*state, label);
  if (!shown) return std::nullopt;
  auto data_dir = app_data_dir();
  if (!data_dir) return std::nullopt;
  return ws::stored_browser_profile(*data_dir, *shown);
}

void forget_browser_profile(EventSink& events, std::string_view profile_id) {
  auto data_dir = app_data_dir();
  // There is no result to carry an error, so without a data folder the call ends silently.
  if (!data_dir) return;
  if (auto catalog = ws::unlink_browser_profile(*data_dir, profile_id)) {
    // The empty origin stands for a change that no window made.
    ws::emit_catalog_changed(events, "", *catalog);
  }
}

}  // namespace q7
