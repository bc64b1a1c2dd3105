// Quitting and relaunching with a flush round: every window whose page listens for "app:flush" gets the chance
// to save, the core waits at most 3 seconds for their answers, asks "Quit q7?" only when terminals are busy or
// changes were lost, and then exits with code 0 or runs the caller's continuation (an update install, which
// decides itself what the windows' unsaved work allows).
//
// Threads: `QuitState` may be used from any thread; its lock is held only to copy or change its members, and
// `round_wait` releases it while it sleeps. `QuitFlow::flush_webviews_then_exit` runs on the caller's thread
// (the main thread for a menu pick) and returns at once; the rest of the round runs on a finishing thread of its
// own. Closing a single window starts no round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "util/mutex.h"

namespace q7 {

class Shell;

/// A flush round that has just begun: its number and the windows asked to flush.
struct FlushRoundStart {
  uint64_t number = 0;
  std::vector<std::string> labels;
};

class QuitState {
 public:
  /// The window's page listens for "app:flush" from now on (`window_quit_ready`). A running round is not changed.
  void mark_ready(const std::string& label);
  /// A window's answer to round `round` (`window_flushed`): counts only while that round runs and the window is
  /// still pending; every answer wakes the waiting round.
  void flushed(const std::string& label, uint64_t round, const std::vector<std::string>& unsaved);
  /// Begins a round (numbers 1, 2, … never reused) with every ready window pending; none while a round runs.
  std::optional<FlushRoundStart> round_start();
  /// Ends the round of that number; another number changes nothing.
  void round_cancel(uint64_t number);
  /// A window went away (or cannot be sent the flush event): no longer ready nor awaited. Wakes the waiter.
  void window_gone(const std::string& label);
  /// Waits until round `number` has no pending window or `timeout` passed; its unsaved texts, sorted and without
  /// repeats. Empty when that round is not running.
  std::vector<std::string> round_wait(uint64_t number, std::chrono::milliseconds timeout);
  /// The windows that answered round `number` so far.
  std::set<std::string> answered(uint64_t number) const;

  std::set<std::string> ready() const;
  /// The number of the running round, if any.
  std::optional<uint64_t> running_round() const;

  /// The quit round ended the event loop; with `relaunch`, the application starts itself again afterwards (an
  /// update was installed).
  void request_exit(bool relaunch);
  bool exit_requested() const;
  bool relaunch_requested() const;

 private:
  struct FlushRound {
    uint64_t number = 0;
    std::set<std::string> pending;
    std::set<std::string> answered;
    std::vector<std::string> unsaved;
  };

  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ready_ Q7_GUARDED_BY(mutex_);
  uint64_t rounds_started_ Q7_GUARDED_BY(mutex_) = 0;
  std::optional<FlushRound> round_ Q7_GUARDED_BY(mutex_);
  bool exit_ Q7_GUARDED_BY(mutex_) = false;
  bool relaunch_ Q7_GUARDED_BY(mutex_) = false;
};

/// Confirm with the user when needed (unless `ask` is off), then exit with code 0.
struct QuitRequest {
  bool ask = true;
};
/// A one-shot continuation (never confirmed), given what the windows could not save (sorted, no repeats).
using FlushContinuation = std::function<void(const std::vector<std::string>& unsaved)>;
/// What follows the flush: a quit, or a continuation.
using AfterFlush = std::variant<QuitRequest, FlushContinuation>;

/// What the quit flow needs of the other areas; each may be left empty.
struct QuitHooks {
  /// The programs of the busy terminals, in terminal order ("" where a terminal's program has no name).
  std::function<std::vector<std::string>()> busy_terminal_programs;
  /// Saves the browser's history and open tabs (runs before the wait for the windows).
  std::function<void()> save_browser;
  /// The last steps before the process ends or relaunches (the control endpoint's file goes away).
  std::function<void()> before_exit;
  /// The unsaved texts the core holds for the windows that did not answer (a page that is gone, loading again
  /// or stuck), as "<root>/<path>".
  std::function<std::vector<std::string>(const std::set<std::string>& answered)> unsaved_unanswered;
};

class QuitFlow : public std::enable_shared_from_this<QuitFlow> {
 public:
  /// How long the round waits for the windows' answers.
  static constexpr std::chrono::milliseconds kFlushWait{3000};

  /// The shell must outlive every round (rounds end the process or come back before the shell goes).
  QuitFlow(Shell& shell, std::shared_ptr<QuitState> state, QuitHooks hooks);

  /// Starts a round: "app:flush" with the round number to each ready window, then the finishing thread.
  /// False when a round was already running; `after` is then dropped without being run.
  bool flush_webviews_then_exit(AfterFlush after);

  /// Runs a round with a continuation and waits for it: what the windows could not save, or none when a round
  /// was already running. Blocks up to `kFlushWait` and needs the main thread free: never on the main thread.
  std::optional<std::vector<std::string>> flush_and_wait();

  /// The quit road of a signal: the same flush round, never a question. When a round already runs (its
  /// question may be open), the app exits at once.
  void quit_without_asking();

  /// Ends the event loop with code 0 after the last steps; the caller relaunches when it was requested.
  void exit_now(bool relaunch);

  const std::shared_ptr<QuitState>& state() const { return state_; }

 private:
  void confirm_quit(uint64_t number, AfterFlush after);
  bool ask_user(const std::string& text);

  Shell& shell_;
  std::shared_ptr<QuitState> state_;
  QuitHooks hooks_;
};

}  // namespace q7
