// The control area: agent control of q7 through the loopback control endpoint.
//
// The application makes one ControlState at start-up (`load_control_settings`), gives it the window shell's
// ControlWindows port, registers `control_commands(state)` with the command router, and runs
// `start_control_at_setup` at the end of its set-up. Agents then connect (see control/client.h), say `hello`
// with a token and run actions: eight native ones are answered here; every other action is handed to one
// attached window with the event "control:call" and answered by its page with the command `control_reply`.
// Every call becomes an activity entry (activity.jsonl in the control folder, events "control:audit").
//
// Threads: every function may be called from any thread. ControlState guards each group of its data with its own
// lock, held only for a copy or a change, never across a wait, a file write or an event.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/mcp_handoff.h"
#include "core/command.h"
#include "util/json.h"

namespace q7::control {

/// What the control area needs of the application's windows. The control area's own port (control/lifecycle.cc)
/// implements it over the router's event sink; tests use a recording fake. Every method may be called from any thread.
class ControlWindows {
 public:
  virtual ~ControlWindows() = default;
  /// True when an application window with this label exists (ready for control calls or not).
  virtual bool window_exists(std::string_view label) = 0;
  /// Sends `event` to the interface page of the window `label` only. A port that learns the event cannot be
  /// delivered answers an error text, which appears in "could not be reached (<text>)". The control area's own port
  /// (control/lifecycle.cc) hands the event to the router's sink and reports nothing: there a page that never takes the
  /// call shows only as the answer that does not come.
  virtual std::expected<void, std::string> send_to_window(std::string_view label, std::string_view event,
                                                          const OrderedJson& payload) = 0;
  /// Sends `event` to the interface pages of every window; failures are ignored.
  virtual void broadcast(std::string_view event, const OrderedJson& payload) = 0;
  /// The window's title and whether it is full screen (for app.windows); defaults for an unknown label.
  struct Facts {
    std::string title;
    bool full_screen = false;
  };
  virtual Facts window_facts(std::string_view label) = 0;
};

/// What the headless operations read of the browser's memory report (headless.memory).
struct TabFootprint {
  std::string id;
  std::string window;
  std::optional<std::string> app;
  std::string state;  // "active", "background" or "asleep"
  std::optional<uint64_t> footprint;
  float cpu = 0;
  bool shared = false;
  std::optional<std::string> why;
  std::optional<std::string> tier;  // "hard" or "soft"
  std::optional<uint64_t> freed;
};
struct MemoryReport {
  std::vector<TabFootprint> tabs;
  uint64_t browser = 0;
  uint64_t apps = 0;
  uint64_t q7 = 0;
  uint64_t asleep = 0;
  uint64_t freed = 0;
  std::string pressure;
  uint64_t budget = 0;
  uint64_t ram = 0;
  uint64_t at = 0;
};

/// Look-ups of other areas that the control area uses when they are there. Each may be left empty; the
/// callbacks may be called from any thread.
struct ControlHooks {
  /// The window that owns a terminal now and whether the terminal is handed off; none for an unknown terminal.
  std::function<std::optional<std::pair<std::string, bool>>(std::string_view pty_id)> pty_session_window;
  /// Whether a window is a satellite (view) window (workspaces area).
  std::function<bool(std::string_view label)> is_satellite_window;
  /// Whether an application window with this label exists (attached or not). Empty: attached windows only.
  std::function<bool(std::string_view label)> window_exists;
  /// A window's title and full-screen state from the window shell; none when the window is gone or the shell did
  /// not answer. Never called on the main thread. Empty: every window is "q7" and not full screen.
  std::function<std::optional<ControlWindows::Facts>(std::string_view label)> window_facts;
  /// The updater's current status as JSON; none while the updater is not loaded.
  std::function<std::optional<Json>()> updates_status;
  /// Starts an update check; calls `done` when it ends (from any thread).
  std::function<void(std::function<void()> done)> check_for_update;
  /// Writes bin/q7 (the command-line launcher) in the control folder; its path or an error text.
  std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path& control_folder)>
      write_cli_launcher;
  /// Serves an MCP session `q7 mcp` handed to the endpoint (`start_handed_mcp_session` in mcp/mcp.h). Empty:
  /// sessions are not taken and `q7 mcp` relays.
  McpSessionRunner serve_mcp_session;

  // Headless mode only.
  /// PNG bytes of a window's page (blocks until it renders). Empty: refused with "q7 UI screenshots are not
  /// available in this version of q7".
  std::function<std::expected<std::string, std::string>(std::string_view label)> ui_snapshot;
  /// The number of terminals running a program now.
  std::function<size_t()> count_busy_terminals;
  /// Whether a downloaded update is ready to install.
  std::function<bool()> update_ready;
  /// Detached: waits 300 ms, installs the ready update and relaunches; failures go to standard error.
  std::function<void()> install_update_soon;
  /// Loads the browser's state on first use; an error text when that fails.
  std::function<std::expected<void, std::string>()> browser_ensure_loaded;
  /// Gathers the memory report (on the main thread) and calls `done` with it.
  std::function<void(std::function<void(MemoryReport)> done)> collect_memory_report;
  /// One step of memory-pressure handling at `level` (0 none, 1 warning, 2 critical); calls `done` at its end.
  std::function<void(const MemoryReport& report, int level, std::function<void()> done)> relieve_memory_pressure;
};

struct ControlState;

struct ControlOptions {
  /// The control folder, fixed for the run (normally `control_dir()`).
  std::filesystem::path control_folder;
  /// The application's version text ("1.1.3").
  std::string version;
  ControlHooks hooks;
  /// Headless mode: the hidden headless.* actions are answered (normally `is_headless()`).
  bool headless = false;
};

/// Builds the control state: reads config.json (defaults when missing; a damaged file is moved aside and the
/// configuration notice says so), loads the activity log.
std::shared_ptr<ControlState> load_control_settings(ControlOptions options);

/// The application's control state: the control folder from `control_dir()`, this build's version, and a window
/// port over the router's broadcast sink (events to one window go through `emit_to`; a window counts as existing
/// while it is attached). A shell that knows its windows better can replace the port with `set_control_windows`.
std::shared_ptr<ControlState> make_control_state(std::shared_ptr<EventSink> events, ControlHooks hooks = {});

/// Connects the window shell. Until then events are dropped and hand-offs fail as unreachable.
void set_control_windows(ControlState& state, std::shared_ptr<ControlWindows> windows);

/// Starts the endpoint when agent control is enabled and it is not running: owner-only folder, 127.0.0.1 with a
/// system-chosen port, launcher, then the rotation that writes endpoint.json. Errors: "cannot create <folder>:
/// <why>", "cannot listen on 127.0.0.1:0: <why>".
std::expected<void, std::string> start_control_server(const std::shared_ptr<ControlState>& state);
/// Runs `start_control_server` as a task; a failure goes to standard error and the status.
void start_control_at_setup(const std::shared_ptr<ControlState>& state);
/// Stops the endpoint: every token revoked, endpoint.json removed when it names this server, no more accepting.
/// Open connections go on but find their token revoked.
void stop_control_server(ControlState& state);
/// Re-issues the outside agents' token (when allowed) and rewrites endpoint.json; nothing while not running.
void control_rotate(ControlState& state);
/// The ControlStatus object.
Json control_status(ControlState& state);

/// A window was destroyed: it is no longer attached and its pending calls fail as "closed during the call".
void control_window_closed(ControlState& state, std::string_view label);
/// A window's interface page went while the window stays (a reload, its process ended): the window takes no
/// calls until its new page attaches. Each of its pending calls that had not begun, or that only reads, is handed
/// to that page; one that had begun a change is answered that the window reloaded during it.
void control_page_gone(ControlState& state, std::string_view label);

/// Revokes the token a terminal was given (`attach_control_env`) when the terminal ends.
void revoke_terminal_token(ControlState& state, const std::string& token);

/// The application menu's "Pause All Agents" item: `set_checked` is called with the pause state whenever it
/// changes. Before this call no mark is set (agents start unpaused, the item unchecked).
void set_pause_menu_item(ControlState& state, std::function<void(bool paused)> set_checked);
/// The menu pick: pauses when agents run, resumes when they are paused (whoever paused them).
void toggle_agents_pause(ControlState& state);

/// The interface's control_ commands.
CommandTable control_commands(std::shared_ptr<ControlState> state);

}  // namespace q7::control
