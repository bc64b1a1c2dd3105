// The records of a terminal session and the operations the terminal's threads and commands share.
// Not for other areas: they use pty.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/command.h"
#include "pty/message_queue.h"
#include "pty/pty.h"
#include "pty/pty_device.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::pty {

struct TerminalMirror;
struct TerminalTranscript;

using Clock = std::chrono::steady_clock;

/// Title, liveness and the shell's command-end marks, shared by the session and the threads "pty-emit" and
/// "pty-write".
struct TerminalStatus {
  Mutex title_mutex;
  std::optional<std::string> title Q7_GUARDED_BY(title_mutex);
  std::atomic<bool> alive{false};
  Mutex marks_mutex;
  uint64_t commands_ended Q7_GUARDED_BY(marks_mutex) = 0;                 // command-end marks seen in the output
  std::optional<int32_t> last_command_status Q7_GUARDED_BY(marks_mutex);  // the status the last of them carried
  /// Inputs handed to "pty-write" and not yet written; while none are, input may be written at once.
  std::atomic<uint64_t> input_queued{0};
};

/// Output flow control, shared by the session and "pty-emit". Counts are UTF-16 code units.
struct FlowControl {
  static constexpr uint64_t kHighWater = 1'048'576;
  static constexpr uint64_t kLowWater = 262'144;

  Mutex mutex;
  uint64_t unacked Q7_GUARDED_BY(mutex) = 0;
  bool closed Q7_GUARDED_BY(mutex) = false;
  uint64_t high_water Q7_GUARDED_BY(mutex) = kHighWater;
  uint64_t low_water Q7_GUARDED_BY(mutex) = kLowWater;
};

/// Output sent over windows of time that follow each other: more than `limit` bytes within one window is more
/// than a page draws.
struct RateWindow {
  Clock::duration length;
  size_t limit;
  Clock::time_point start{};
  size_t bytes = 0;

  /// Counts `count` bytes sent at `now`; true when they take the window past its limit, the count then starting
  /// again from none.
  bool over_after(size_t count, Clock::time_point now) {
    if (now - start >= length) {
      start = now;
      bytes = 0;
    }
    bytes += count;
    if (bytes <= limit) return false;
    bytes = 0;
    return true;
  }
};

/// Lowers the count of unacknowledged units; at the low-water mark a page that fell behind is caught up.
void acknowledge_output(FlowControl& flow, uint64_t units);
/// Turns flow control off for good: output held back is caught up at once.
void close_flow(FlowControl& flow);

/// One message on a terminal's output channel.
struct TerminalEvent {
  enum class Kind { kData, kExit };
  Kind kind = Kind::kData;
  std::string data;             // kData
  std::optional<int32_t> code;  // kExit
  uint64_t units = 0;           // kData: the text's length in UTF-16 code units, counted once

  static TerminalEvent make_data(std::string text, uint64_t units) {
    return {Kind::kData, std::move(text), std::nullopt, units};
  }
  static TerminalEvent make_exit(std::optional<int32_t> code) { return {Kind::kExit, {}, code, 0}; }
};

/// {"type":"data","data":…} or {"type":"exit","code":…}.
Json write_terminal_event_json(const TerminalEvent& event);
/// Sends the event on `channel` (its text handed over whole); a channel error is dropped.
void send_terminal_event(Channel& channel, TerminalEvent event);

/// Where a session's events go, shared by the session and "pty-emit". Its mutex is held while an event is sent.
struct OutputSink {
  Mutex mutex;
  std::deque<TerminalEvent> backlog Q7_GUARDED_BY(mutex);
  std::optional<Clock::time_point> handed_off_at Q7_GUARDED_BY(mutex);
  std::shared_ptr<Channel> channel Q7_GUARDED_BY(mutex);
  uint64_t delivered Q7_GUARDED_BY(mutex) = 0;
  // A size asked for and not yet taken to the mirror and the page (see `take_asked_size`).
  Mutex size_mutex;
  std::optional<PtySize> asked_size Q7_GUARDED_BY(size_mutex);
  // Set while the output is fed to the mirror under the sink's lock, which may take seconds (a screen of
  // repeats): a resize then leaves its size to the feed instead of waiting for the lock.
  std::atomic<bool> feeding{false};
};

/// Sends the event on the sink's channel, or keeps it in the backlog while the terminal is handed off.
/// REQUIRES: the sink's mutex is held.
void deliver_terminal_event(OutputSink& sink, TerminalEvent event) Q7_REQUIRES(sink.mutex);

/// Takes the size last asked for (if any) to the mirror and marks the place for the page with an empty data
/// event, after every event made for the old size and before every one made for the new; no mark once the
/// output has ended (its exit event comes first, and the page takes the size there). REQUIRES: the sink's mutex.
void take_asked_size(OutputSink& sink, TerminalMirror* mirror, const TerminalStatus* status) Q7_REQUIRES(sink.mutex);

/// The processes of one terminal: the shell's session, its descendants and every process that inherited the
/// terminal's marker variable. Ending the group (or dropping its last reference) kills them all.
struct ProcessGroup {
  ProcessGroup(pid_t leader, std::string marker) : pid(leader), marker(std::move(marker)) {}
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  /// Kills the whole tree; the shell's exit is then reported with code 1.
  void terminate();

  bool has_job = true;
  const pid_t pid;
  const std::string marker;  // "NAME=value" set in the shell's environment
  std::atomic<bool> terminated{false};
  /// Set by "pty-wait" once the shell has been reaped; its number may then belong to another process.
  std::atomic<bool> leader_reaped{false};
};

using InputQueue = MessageQueue<std::string>;

/// The process part of a session. Dropping it ends the process first.
struct PtyProcess {
  PtyProcess() = default;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess();

  std::optional<uint32_t> pid;
  std::shared_ptr<TerminalStatus> status;
  Mutex master_mutex;
  std::shared_ptr<PtyDevice> master Q7_GUARDED_BY(master_mutex);
  Mutex writer_mutex;
  std::optional<InputQueue::Sender> writer Q7_GUARDED_BY(writer_mutex);
  Mutex killer_mutex;
  std::function<void()> killer Q7_GUARDED_BY(killer_mutex);
  std::shared_ptr<ProcessGroup> group;
  std::shared_ptr<FlowControl> flow;
  /// The screen as the output left it, for a page that falls behind; resized with the pseudo-terminal.
  std::shared_ptr<TerminalMirror> mirror;
  /// Every byte's text, for agents: what the page is sent may leave out most of a flood.
  std::shared_ptr<TerminalTranscript> transcript;
  std::atomic<bool> closing{false};
};

/// Ends the shell once (later calls only release what is left), closes flow control, the input channel and the
/// pseudo-terminal. Any thread; holds no registry lock.
void shutdown_session(PtyProcess& process);

struct PtySession {
  std::string root;
  std::string cwd;
  std::unique_ptr<PtyProcess> process;
  std::shared_ptr<OutputSink> sink;
  Mutex window_mutex;
  std::string window_label Q7_GUARDED_BY(window_mutex);
  Mutex workspace_mutex;
  std::optional<std::string> workspace Q7_GUARDED_BY(workspace_mutex);
};

struct PtyRegistry {
  PtyHost host;
  PtyOptions options;
  Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions Q7_GUARDED_BY(mutex);
  std::atomic<uint64_t> next_id{0};
};

void insert_session(PtyRegistry& registry, const std::string& id, std::shared_ptr<PtySession> session);
/// The session when it exists and `window` owns it; else "no terminal session <id>".
std::expected<std::shared_ptr<PtySession>, std::string> find_owned_session(PtyRegistry& registry, const std::string& id,
                                                                           const std::string& window);
void end_window_terminals(PtyRegistry& registry, const std::string& window);

/// What "pty-emit" hands its events to.
struct EmitterContext {
  std::shared_ptr<TerminalControl> control;
  std::optional<std::string> token;
  std::shared_ptr<OutputSink> sink;
};

/// Opens the pseudo-terminal, starts the command on it and starts the session's four threads.
/// Failures: "cannot open pty: …", "cannot start shell: …", "cannot start reader: …" and so on.
std::expected<std::unique_ptr<PtyProcess>, std::string> spawn_pty_session(ShellCommand command, PtySize size,
                                                                          std::shared_ptr<FlowControl> flow,
                                                                          EmitterContext emitter);

/// The working folder of a new terminal inside `root`, or the error text.
std::expected<std::filesystem::path, std::string> resolve_terminal_cwd(const std::string& root,
                                                                       const std::optional<std::string>& cwd);

struct ShellChoice {
  std::string program;
  std::vector<std::string> args;
};
/// $SHELL, else the passwd shell, else /bin/sh.
ShellChoice choose_shell();

/// The shell command with the terminal environment (up to the removed variables; PATH and control come later).
ShellCommand build_shell_command(const ShellChoice& shell, const std::filesystem::path& cwd);

/// A terminal's command state: the shell sits at its prompt, a command runs, or the state cannot be read.
enum class CommandState { kIdle, kRunning, kUnknown };

struct CommandActivity {
  CommandState state = CommandState::kUnknown;
  std::optional<std::string> program;  // the running program's name, when a command runs and it can be named
};

/// Reads the state from the terminal's foreground process group: the shell's own group means idle; another group
/// means a command runs, named after that group's leader. Unknown when the terminal is closed, the foreground
/// group cannot be read, or the shell's id is unknown or already reaped. Takes the master lock briefly.
CommandActivity read_command_activity(PtyProcess& process);

/// The name of the leader of process group `group` when it belongs to session `session` (when the leader has gone:
/// of the group's member with the lowest id): its command name, or the base name of its argv[0] when the command
/// name was cut short. None when the group has no member in the session.
std::optional<std::string> process_group_program(pid_t group, pid_t session);

/// "busy" and "program" of a terminal's list entry: busy while the shell is alive and not idle (an unknown state
/// counts as busy); the program only while busy.
struct BusyState {
  bool alive = false;
  bool busy = false;
  std::optional<std::string> program;
};
BusyState read_busy_state(PtyProcess& process);

/// One entry of `pty_list`: id, root, cwd, title, alive, windowLabel, workspace, busy, program; each copied under
/// the lock that guards it.
OrderedJson next_terminal_info(const std::string& id, PtySession& session);

/// The body of the thread a hand-off starts.
void expire_handed_off_terminals(std::weak_ptr<PtyRegistry> registry);

}  // namespace q7::pty
