// Terminals: shells on pseudo-terminals in the folders of open projects, streamed to the window that shows them.
//
// `PtyState` is the application's registry of terminals. `pty_commands` answers the interface's "pty_" commands:
//   pty_spawn, pty_kill, pty_stop_kept   (tasks on the async runtime)
//   pty_write, pty_resize, pty_ack, pty_list, pty_handoff, pty_adopt   (inline)
// Output goes to the `onData` channel given at start (or at adoption) as {"type":"data","data":…} and, once,
// {"type":"exit","code":…}. A `pty_resize` that answers null sends one data event with empty text on the channel
// of the window that shows the terminal, unless the exit event comes first: the place in the output where the
// core's copy of the screen took the new size, and where that window's view takes it too. Only the window that
// owns a terminal may drive it; a terminal handed off by its window keeps running until another window adopts it
// or the hand-off expires (about 91 s).
//
// Each terminal runs four threads of its own ("pty-read", "pty-wait", "pty-emit", "pty-write"). Ending a terminal
// ends its shell's whole process tree. Terminals live in memory only.
//
// Threads: every function here may be called from any thread. Lifetime: PtyState ends every terminal when it goes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.h"

namespace q7 {

namespace pty {
struct ShellCommand;
struct PtyRegistry;
}  // namespace pty

/// The agent-control side of terminals: the variables that let programs inside a terminal reach the control
/// endpoint, and the tokens bound to a terminal. Implemented by the control area; absent until it is there.
class TerminalControl {
 public:
  virtual ~TerminalControl() = default;
  /// The PATH of a new terminal, given the tool search path (":"-separated).
  virtual std::string prepend_cli_folder_to_path(const std::string& search_path) = 0;
  /// Adds the terminal-integration variables for the shell `program`.
  virtual void add_terminal_integration_env(const std::string& program, pty::ShellCommand& command) = 0;
  /// Issues a control token for a terminal of `window` and sets its variables; none when control is off.
  virtual std::optional<std::string> add_control_env(const std::string& window, pty::ShellCommand& command) = 0;
  virtual void bind_token_terminal(const std::string& token, const std::string& terminal_id) = 0;
  virtual void revoke_terminal_token(const std::string& token) = 0;
  virtual void retarget_terminal_tokens(const std::string& terminal_id, const std::string& window) = 0;
};

/// What the terminals need of the rest of the application.
struct PtyHost {
  /// Checks that `root` is an open project; answers the root to work in, or "project not open: <root>".
  /// Empty: every root counts as open.
  std::function<std::expected<std::string, std::string>(const std::string& root)> require_open_project;
  /// Whether the window with this label still exists. Empty: every window exists.
  std::function<bool(const std::string& window)> window_exists;
  /// Null while the control endpoint is not part of the application.
  std::shared_ptr<TerminalControl> control;
};

struct PtyOptions {
  /// How long the thread started by a hand-off sleeps before it ends stale hand-offs.
  std::chrono::milliseconds handoff_expiry_delay{91'000};
  /// A hand-off at least this old is ended by such a run.
  std::chrono::milliseconds handoff_expiry_age{90'000};
};

class PtyState {
 public:
  explicit PtyState(PtyHost host = {}, PtyOptions options = {});
  /// Takes every terminal out of the registry and ends it.
  ~PtyState();
  PtyState(const PtyState&) = delete;
  PtyState& operator=(const PtyState&) = delete;

  const std::shared_ptr<pty::PtyRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<pty::PtyRegistry> registry_;
};

/// The "pty_" commands; the bodies keep a reference to `state`, which must outlive the table.
CommandTable pty_commands(PtyState& state);

/// Ends every terminal that `window` owns and has not handed off (the window was destroyed).
void end_window_terminals(PtyState& state, const std::string& window);

/// Takes every terminal out of the registry and ends it (application exit).
void shutdown_all_terminals(PtyState& state);

/// The window that serves terminal `id` and whether the terminal is handed off at the moment; none when unknown.
std::optional<std::pair<std::string, bool>> pty_session_window(PtyState& state, const std::string& id);

/// The programs of the busy terminals (shell alive and not at its prompt; a state that cannot be read counts as
/// busy), ordered by id number, then by program; "" where the program cannot be named. Reads each terminal's
/// foreground process group when called.
std::vector<std::string> list_busy_terminals(PtyState& state);
size_t count_busy_terminals(PtyState& state);

}  // namespace q7
