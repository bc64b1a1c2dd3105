// The control state's life: settings, start, stop and rotation of the endpoint, status, terminal tokens.
#include <unistd.h>

#include "control/actions_internal.h"
#include "control/control_dir.h"
#include "control/handoff_internal.h"
#include "control/lifecycle_internal.h"
#include "control/terminal_integration.h"
#include "core/app_dirs.h"
#include "core/headless.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime.h"

namespace q7::control {
namespace {

// Carries the control state from loaded settings to a running endpoint and back.
// make_control_state loads the settings and the activity log and attaches a window port;
// start_control_server opens the listener, stores it with its endpoint in the state and has
// control_rotate issue the outside token and write the endpoint file; stop_control_server takes
// these down. control_configure patches and saves the settings, then starts, stops or rotates as
// the change demands. The shared fields are split among several mutexes, held in short scopes, and
// control_rotate has no effect until an endpoint is stored.
std::expected<Config, std::string> read_config(const Json& value) {
  // A missing key keeps its default; a present one must have the right type (null included: it is no value).
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct Config"));
  Config config;
  // Unknown keys are passed over, while one bad value rejects the whole record: {"external": true,
  // "x": 1} gives external true and defaults elsewhere.
  for (const auto& [key, member] : value.items()) {
    if (key == "enabled" || key == "external") {
      if (!member.is_boolean()) return std::unexpected("invalid type for `" + key + "`: expected a boolean");
      (key == "enabled" ? config.enabled : config.external) = member.get<bool>();
    } else if (key == "confirm") {
      // A value that is not a string fails like an unknown word; the message shows it as JSON, so
      // null reads "unknown variant `null`".
      auto mode = member.is_string() ? parse_confirm_mode(member.get<std::string>()) : std::nullopt;
      if (!mode) {
        return std::unexpected("unknown variant `" + (member.is_string() ? member.get<std::string>() : member.dump()) +
                               "`, expected one of `none`, `external`, `changes`");
      }
      config.confirm = *mode;
    }
  }
  return config;
}

// A window port over the router's event sink: no delivery report, windows known while attached.
class SinkWindows final : public ControlWindows {
 public:
  // The state owns this port, so the port holds the state weakly; a shared pointer back would keep
  // both alive for good.
  SinkWindows(std::shared_ptr<EventSink> events, std::weak_ptr<ControlState> state)
      : events_(std::move(events)), state_(std::move(state)) {}
  // The hook, when set, decides alone; the attached list is only consulted without it. Once the
  // state is gone no window exists.
  bool window_exists(std::string_view label) override {
    auto state = state_.lock();
    if (!state) return false;
    if (state->hooks.window_exists) return state->hooks.window_exists(label);
    MutexLock lock(state->attached_mutex);
    return std::find(state->attached.begin(), state->attached.end(), label) != state->attached.end();
  }
  // Success means only that the event was emitted, not that a window received it.
  std::expected<void, std::string> send_to_window(std::string_view label, std::string_view event,
                                                  const OrderedJson& payload) override {
    events_->emit_to(label, event, payload);
    return {};
  }
  void broadcast(std::string_view event, const OrderedJson& payload) override { events_->emit(event, payload); }
  // Two different fallbacks: without a state or hook the facts are {"q7", false}, while a hook
  // that knows nothing of the label yields default Facts.
  Facts window_facts(std::string_view label) override {
    auto state = state_.lock();
    if (!state || !state->hooks.window_facts) return {"q7", false};
    return state->hooks.window_facts(label).value_or(Facts{});
  }

 private:
  std::shared_ptr<EventSink> events_;
  std::weak_ptr<ControlState> state_;
};

}  // namespace

std::shared_ptr<ControlState> make_control_state(std::shared_ptr<EventSink> events, ControlHooks hooks) {
  ControlOptions options;
  auto folder = control_dir();
  // Not fatal: the state is still made, so that the application can run, but with the endpoint
  // switched off below.
  if (!folder) log("q7 control: {}", folder.error());
  options.control_folder = folder ? *folder : std::filesystem::path();
  options.version = std::string(kAppVersion);
  options.hooks = std::move(hooks);
  options.headless = is_headless();
  auto state = load_control_settings(std::move(options));
  if (!folder) {
    // Has to follow the loading, which may have set `enabled` from a file.
    MutexLock lock(state->config_mutex);
    state->config.enabled = false;  // never fall back to a shared folder
  }
  // Done last because the port needs a weak pointer to the finished state.
  set_control_windows(*state, std::make_shared<SinkWindows>(std::move(events), state));
  return state;
}

// Never fails: an unreadable or damaged file leaves the defaults in force and a notice that
// control_status_record passes on.
std::shared_ptr<ControlState> load_control_settings(ControlOptions options) {
  auto state = std::make_shared<ControlState>(std::move(options));
  auto path = state->folder / "config.json";
  auto text = read_file(path);
  std::optional<std::string> notice;
  // A file that does not exist is the normal first run and gives no notice. Other read errors
  // leave the file where it is, since its content may be fine.
  if (!text && text.error().code != ErrorCode::kNotFound) {
    log("q7: cannot read {}: {}", path.string(), text.error().message);
    notice = "Agent settings could not be read (" + text.error().message + "), so the defaults apply.";
  } else if (text) {
    auto value = parse_json(*text);
    // Joins both kinds of damage, text that is not JSON and JSON that read_config rejects, into
    // one error for the branch below.
    auto config = value ? read_config(*value) : std::unexpected(value.error().message);
    if (config) {
      MutexLock lock(state->config_mutex);
      state->config = *config;
    } else {
      auto moved = set_aside_unreadable(path, path.string() + " is corrupt (" + config.error() + ")",
                                        {.then = "; using the default agent settings"});
      std::string fate = set_aside_outcome(moved, path);
      notice =
          "Agent settings could not be read, so the defaults apply (\"Allow agents outside q7\" is "
          "off). The damaged file is " +
          fate + ".";
    }
  }
  // The notice stays until control_configure has saved new settings.
  if (notice) {
    MutexLock lock(state->notice_mutex);
    state->config_notice = std::move(notice);
  }
  // Runs whatever became of the settings, as the activity log is separate from them.
  merge_loaded_activity(*state, load_activity_log(state->folder));
  return state;
}

// The folder is made first, for its owner only, and mode 0600 lets only the owner read and write
// the file.
std::expected<void, std::string> save_control_settings(const std::filesystem::path& folder, const Config& config) {
  if (auto made = create_owner_only_dir(folder); !made) return std::unexpected(made.error());
  AtomicWriteOptions options;
  options.force_mode = 0600;
  if (auto written = atomic_write_file(folder / "config.json", to_pretty(config_json(config)), options); !written) {
    return std::unexpected("cannot save agent settings: " + written.error().message);
  }
  return {};
}

void set_control_windows(ControlState& state, std::shared_ptr<ControlWindows> windows) {
  MutexLock lock(state.windows_port_mutex);
  state.windows_port = std::move(windows);
}

// Success does not prove that the server runs: with `enabled` off this returns at once without an
// error. An endpoint already running is left as it is.
std::expected<void, std::string> start_control_server(const std::shared_ptr<ControlState>& state) {
  {
    MutexLock lock(state->config_mutex);
    if (!state->config.enabled) return {};
  }
  {
    MutexLock lock(state->status_mutex);
    if (state->listener && state->listener->running()) return {};
  }
  if (auto made = create_owner_only_dir(state->folder); !made) {
    return std::unexpected("cannot create " + state->folder.string() + ": " + made.error());
  }
  // No lock is held while the listener opens, so status requests are not kept waiting. Nothing in
  // the state has changed yet, so a failure here leaves it as it was.
  auto listener = listen_control(make_control_host(state), state->tokens, state->limits);
  if (!listener) return std::unexpected(listener.error());
  // Taken now because the listener is moved into the state further down.
  std::string endpoint = (*listener)->endpoint_text();
  // Optional: on failure the start goes on and only a log line tells of it.
  if (state->hooks.serve_mcp_session) {
    if (auto serving =
            (*listener)->serve_mcp_sessions(mcp_handoff_parent(state->folder), state->hooks.serve_mcp_session);
        !serving) {
      log("q7 control: MCP sessions are relayed: {}", serving.error());
    }
  }
  std::optional<std::filesystem::path> launcher;
  {
    // The launcher is a convenience, so its failure is logged and `launcher` stays empty. The zsh
    // hook is written only once the launcher exists.
    auto written = state->hooks.write_cli_launcher ? state->hooks.write_cli_launcher(state->folder)
                                                   : write_cli_launcher(state->folder);
    if (written) {
      launcher = *written;
      if (auto hook = write_zsh_hook(state->folder); !hook) log("q7 control: no zsh start-up hook: {}", hook.error());
    } else {
      log("q7 control: no `q7` shim: {}", written.error());
    }
  }
  std::unique_ptr<ControlListener> replaced;
  {
    MutexLock lock(state->status_mutex);
    // A listener that had stopped running may still be here. It is moved out so that its
    // destructor runs after the lock is released.
    replaced = std::move(state->listener);
    state->listener = std::move(*listener);
    state->endpoint = endpoint;
    state->launcher = launcher;
    state->last_error.reset();
  }
  replaced.reset();
  // Must come after the endpoint is stored, since control_rotate returns early without one and no
  // endpoint file would be written. It takes status_mutex itself, hence the closed scope above.
  control_rotate(*state);
  return {};
}

// Runs on the blocking pool because starting touches files and the listener. Nobody waits for the
// outcome, so a failure is kept in last_error, which the status shows as "error". The captured
// shared pointer keeps the state alive meanwhile.
void start_control_at_setup(const std::shared_ptr<ControlState>& state) {
  spawn_blocking([state] {
    if (auto started = start_control_server(state); !started) {
      log("q7 control: {}", started.error());
      MutexLock lock(state->status_mutex);
      state->last_error = started.error();
    }
  });
}

void control_rotate(ControlState& state) {
  // Read in its own scope so that config_mutex is released before status_mutex is taken; the two
  // are never held together here.
  bool external = false;
  {
    MutexLock lock(state.config_mutex);
    external = state.config.external;
  }
  // Held to the end, file write included, so that two rotations cannot interleave and leave a
  // token in the file that differs from the stored one.
  MutexLock lock(state.status_mutex);
  if (!state.endpoint) return;
  // The old token is withdrawn before a new one is made, so it is gone also when `external` is now
  // off or no new token can be made.
  state.tokens->revoke_external();
  state.outside_token.reset();
  if (external) {
    auto token = new_control_token();
    if (!token) {
      // Fail closed: no outside token rather than a weak one.
      state.last_error = token.error();
    } else {
      state.tokens->register_token(*token, ControlTokenEntry{std::nullopt, std::nullopt, true});
      state.outside_token = *token;
    }
  }
  EndpointFile file{*state.endpoint,    static_cast<uint32_t>(::getpid()), state.version, kProtocolVersion, external,
                    state.outside_token};
  // The file is rewritten even without an outside token; otherwise the withdrawn one would remain
  // in it. There is no return value, so a failure shows only through last_error.
  if (auto written = write_endpoint_file(state.folder, file); !written) state.last_error = written.error();
}

// Can be called again without effect on the endpoint: a second call finds neither endpoint nor
// listener to take down.
void stop_control_server(ControlState& state) {
  std::unique_ptr<ControlListener> listener;
  std::optional<std::string> endpoint;
  {
    MutexLock lock(state.status_mutex);
    state.outside_token.reset();
    endpoint = std::move(state.endpoint);
    // Moving from an optional leaves it engaged, so this reset is what makes control_rotate see
    // that no endpoint is left.
    state.endpoint.reset();
    listener = std::move(state.listener);
  }
  // Clears the terminals' tokens along with the outside one. Tokens and file go first and the
  // listener last, outside the lock.
  state.tokens->clear();
  if (endpoint) remove_own_endpoint_file(state.folder, *endpoint);
  listener.reset();
}

// Each lock is released before the next is taken, so the parts may stem from slightly different
// moments.
OrderedJson control_status_record(ControlState& state) {
  // Copies under each lock in the order server, config, notice, window, token map, pause; written in the
  // record's declared key order.
  bool running = false;
  std::optional<std::string> endpoint, error;
  std::optional<std::filesystem::path> launcher;
  bool outside_token = false;
  {
    MutexLock lock(state.status_mutex);
    running = state.listener != nullptr && state.listener->running();
    endpoint = state.endpoint;
    error = state.last_error;
    launcher = state.launcher;
    outside_token = state.outside_token.has_value();
  }
  Config config;
  {
    MutexLock lock(state.config_mutex);
    config = state.config;
  }
  std::optional<std::string> notice;
  {
    MutexLock lock(state.notice_mutex);
    notice = state.config_notice;
  }
  std::vector<std::string> windows = attached_windows(state);
  // Counts the outside token too, so it is subtracted below: 4 tokens with an outside one give 3.
  // The test for more than 0 matters because the tokens may have been cleared since the flag was
  // copied, and 0 - 1 would wrap to a huge size_t.
  const size_t tokens = state.tokens->size();
  std::optional<PauseRecord> pause;
  {
    MutexLock lock(state.pause_mutex);
    pause = state.pause;
  }
  std::error_code ec;
  // With `ec` passed, a failed lookup does not throw and exePath becomes null.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  OrderedJson out = OrderedJson::object();
  put_fields(out, "config", config_json(config), "running", running, "endpoint", value_or_null(endpoint), "error",
             value_or_null(error), "configNotice", value_or_null(notice), "cliPath",
             launcher ? OrderedJson(launcher->string()) : OrderedJson(nullptr), "exePath",
             ec ? OrderedJson(nullptr) : OrderedJson(exe.string()), "controlDir", state.folder.string(), "version",
             state.version, "protocolVersion", kProtocolVersion, "windows", windows, "terminalTokens",
             outside_token && tokens > 0 ? tokens - 1 : tokens);
  if (pause) {
    OrderedJson record = OrderedJson::object();
    record["by"] = pause->by;
    record["who"] = pause->who;
    record["at"] = pause->at;
    out["paused"] = std::move(record);
  } else {
    out["paused"] = nullptr;
  }
  return out;
}

// The round trip through text converts between the two JSON types.
Json control_status(ControlState& state) { return Json::parse(to_compact(control_status_record(state))); }

void revoke_terminal_token(ControlState& state, const std::string& token) { state.tokens->revoke(token); }

std::expected<OrderedJson, std::string> control_configure(const std::shared_ptr<ControlState>& state,
                                                          const Json& patch_value, EventSink* events) {
  auto patch = read_config_patch(patch_value);
  if (!patch) return std::unexpected(patch.error());
  Config before;
  Config after;
  {
    MutexLock lock(state->config_mutex);
    // Both copies are taken under the same lock as the change, so the comparisons below see
    // exactly what this patch did. Fields absent from the patch keep their value.
    before = state->config;
    if (patch->enabled) state->config.enabled = *patch->enabled;
    if (patch->external) state->config.external = *patch->external;
    if (patch->confirm) state->config.confirm = *patch->confirm;
    after = state->config;
  }
  // Saved before the server is touched: if the write fails, nothing is started, stopped or rotated
  // and no event goes out.
  if (auto saved = save_control_settings(state->folder, after); !saved) return std::unexpected(saved.error());
  {
    // The notice spoke of a file that has now been written anew.
    MutexLock lock(state->notice_mutex);
    state->config_notice.reset();
  }
  // The confirm mode can alter the action list, so the revision moves on for those who compare it.
  if (before.confirm != after.confirm) ++state->actions_revision;
  // Rotation alone is needed only when `enabled` stayed the same. Going from both off to
  // {"enabled": true, "external": true} takes just the start, which rotates by itself and reads
  // the new `external`.
  if (before.enabled == after.enabled) {
    if (before.external != after.external) control_rotate(*state);
  } else if (!after.enabled) {
    stop_control_server(*state);
  } else if (auto started = start_control_server(state); !started) {
    MutexLock lock(state->status_mutex);
    state->last_error = started.error();
    return std::unexpected(started.error());
  }
  // Announces the full settings after the change, not the patch.
  OrderedJson payload = config_json(after);
  if (events != nullptr) {
    events->emit("control:config", payload);
  } else {
    state->emit("control:config", payload);
  }
  return control_status_record(*state);
}

std::expected<ConfigPatch, std::string> read_config_patch(const Json& value) {
  FormReader r(value, "ConfigPatch", 3, 0);
  ConfigPatch patch;
  patch.enabled = r.optional<bool>(0, "enabled");
  patch.external = r.optional<bool>(1, "external");
  auto confirm = r.optional<std::string>(2, "confirm");
  // Checked once after all the reads, and before `confirm` is interpreted.
  if (!r.ok()) return std::unexpected(r.error());
  if (confirm) {
    patch.confirm = parse_confirm_mode(*confirm);
    if (!patch.confirm) {
      return std::unexpected("unknown variant `" + *confirm + "`, expected one of `none`, `external`, `changes`");
    }
  }
  return patch;
}

}  // namespace q7::control
