// The update area: its state record, the check, the download, the install, the schedule and the commands.
//
// Threads: `UpdatesState::mutex` guards status, pending, memo, package and downloading; it is held only to read
// or change them, never across a request, a wait, an event or a file write. Checks run one at a time
// (`check_lock`). The schedule runs on its own thread for the life of the state record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "updates/status.h"
#include "updates/updater.h"
#include "util/mutex.h"

namespace q7::updates {

/// A wake-up with one stored permit: a signal given while nobody waits ends the next wait at once.
class IdleSignal {
 public:
  void give();
  /// Waits until `deadline` or a signal; true when a signal ended the wait.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool permit_ Q7_GUARDED_BY(mutex_) = false;
};

/// What the update area needs of the rest of the application.
struct UpdatesHooks {
  std::shared_ptr<EventSink> events;
  /// The settings document (an object), or null when it cannot be read.
  std::function<Json()> read_settings;
  /// The program of every terminal that runs one (empty text where it has no name); empty without terminals.
  std::function<std::vector<std::string>()> busy_terminal_programs;
  /// Stores the memo under "updates"; failures are written to standard error by the hook.
  std::function<void(const Memo&)> save_memo;
  /// Asks every window to save and waits for their answers (a few seconds at most): the documents they could
  /// not save, or none when a flush round (a quit) was already running. Blocks: never on the main thread.
  std::function<std::optional<std::vector<std::string>>()> flush_windows;
  /// Restarts the application (execv of our own program, or the headless form).
  std::function<void()> relaunch;
};

/// The clock of the schedule, replaceable for tests.
class ScheduleClock {
 public:
  virtual ~ScheduleClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  /// Waits until `deadline` or `signal`; true when the signal came first.
  virtual bool wait_until(std::chrono::steady_clock::time_point deadline, IdleSignal& signal) = 0;
};

struct UpdatesState {
  UpdatesState(std::unique_ptr<Updater> updater, UpdatesHooks hooks);
  ~UpdatesState();  // stops the schedule thread
  UpdatesState(const UpdatesState&) = delete;
  UpdatesState& operator=(const UpdatesState&) = delete;

  Mutex mutex;
  UpdatesStatus status Q7_GUARDED_BY(mutex);
  std::optional<UpdateOffer> pending Q7_GUARDED_BY(mutex);
  Memo memo Q7_GUARDED_BY(mutex);
  std::shared_ptr<const UpdatePackage> package Q7_GUARDED_BY(mutex);
  bool downloading Q7_GUARDED_BY(mutex) = false;

  IdleSignal idle_signal;
  Mutex check_lock;
  const std::unique_ptr<Updater> updater;
  const UpdatesHooks hooks;
  std::jthread schedule;  // last: stopped first
};

struct PolicyInputs {
  std::string running_version;
  PackageKind package_kind = PackageKind::kNone;
  /// The stored "updates" value (null when absent or unreadable).
  Json stored_memo;
};

/// The start-up policy: reads the memo, makes the install id, carries notes over, builds the state.
/// Starts the schedule thread when updating is active and `clock` is given.
std::shared_ptr<UpdatesState> apply_update_policy(const PolicyInputs& inputs, std::unique_ptr<Updater> updater,
                                                  UpdatesHooks hooks, std::unique_ptr<ScheduleClock> clock);

struct UpdateSettings {
  bool auto_download = true;
  bool beta = false;
};
/// `updates.autoDownload` and `updates.channel` == "beta", as the settings schema reads them.
UpdateSettings read_update_settings(const Json& settings);

void check_for_update(UpdatesState& state);
void download_pending_update(UpdatesState& state);

/// Who asked for an install: someone now (the interface, an agent), or the schedule once terminals are idle.
enum class InstallTrigger { kAsked, kIdle };

/// Installs the kept package; "no update is ready" when there is none. With `relaunch`, the windows are flushed
/// first (blocking up to a few seconds: not on the main thread), then the package is installed, then the
/// application restarts. Unsaved work in a window stops the restart; on the idle path it stops the install too
/// (the update stays ready, "windows have unsaved work"). An installer failure answers the installer's text and
/// leaves the status "ready" with "install failed: <text>".
std::expected<void, std::string> install_ready_update(UpdatesState& state, bool relaunch,
                                                      InstallTrigger trigger = InstallTrigger::kAsked);
void emit_updates_state(UpdatesState& state);

/// The schedule loop: first check after 10 s, then every 4 h; an install that waits for idle terminals is
/// carried out after 15 s without a busy terminal, looking every 5 s. Returns when `stop` is requested.
void run_update_schedule(UpdatesState& state, ScheduleClock& clock, std::stop_token stop);

/// The real clock.
std::unique_ptr<ScheduleClock> make_steady_clock();

/// The install an agent asks for: waits 300 ms, installs with relaunch, reports a failure on standard error.
void delayed_update_install(std::shared_ptr<UpdatesState> state);

/// The interface commands whose names begin with "updates_".
CommandTable updates_commands(std::shared_ptr<UpdatesState> state);

/// The update area's place in the application: empty until the start-up policy has run. The application hands
/// the policy over at start and runs it once the window is up; whoever needs the state sooner runs it then.
class UpdatesArea {
 public:
  /// `start` builds the state; it runs once, in the first `get` (on that caller's thread).
  void start_later(std::function<std::shared_ptr<UpdatesState>()> start);
  void set(std::shared_ptr<UpdatesState> state);
  /// The state, after running the start handed over when it has not run yet; empty when none was.
  std::shared_ptr<UpdatesState> get() const;
  /// The state when it has started, without starting it.
  std::shared_ptr<UpdatesState> started() const;

 private:
  mutable Mutex mutex_;
  mutable std::function<std::shared_ptr<UpdatesState>()> start_ Q7_GUARDED_BY(mutex_);
  mutable std::shared_ptr<UpdatesState> state_ Q7_GUARDED_BY(mutex_);
};

/// The same commands, answering "updates are not initialized" until the area's state exists.
CommandTable updates_commands(std::shared_ptr<UpdatesArea> area);

/// The reason updating is inactive for a package kind; none when it is active.
std::optional<std::string> inactive_reason(PackageKind kind);

}  // namespace q7::updates

namespace q7::updates {

/// The update endpoint of the built-in configuration; the setting `updates.endpoint` replaces it.
inline constexpr std::string_view kDefaultUpdateEndpoint =
    "https://updates.vellumcore.com/q7/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";

/// The updater as this build is configured: built-in endpoint and key (fixed when q7 is built), replaced by the
/// settings `updates.endpoint` and `updates.pubkey` when they are texts.
UpdaterConfig configured_updater(const Json& settings);

/// Hooks that need nothing of the window: the memo in the key-value store, settings.json, the headless
/// relaunch. The caller adds the events, terminals and flush hooks.
UpdatesHooks default_update_hooks();

/// The update area as the application starts it: the stored memo, the built-in updater, the real clock.
/// `events` carries "updates:state". The application's hooks (`busy_terminal_programs`, `flush_windows`,
/// `relaunch`), when set, replace the defaults.
std::shared_ptr<UpdatesState> start_update_area(std::shared_ptr<EventSink> events, UpdatesHooks app_hooks = {});

/// The headless restart: "/bin/sh -c 'sleep 1; exec "$0"' <our program>", then exit 0.
[[noreturn]] void relaunch_headless();

}  // namespace q7::updates
