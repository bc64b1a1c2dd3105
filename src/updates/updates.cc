/*
 * Drives an update from check to download to install on one shared state record, on behalf of a
 * schedule thread or the interface commands. A check stores the updater's answer as the pending
 * offer, a download turns that offer into the kept package, and an install takes the package out
 * and puts it in place. Download and install copy the offer under the mutex, work unlocked, and
 * compare versions again before they store a package, because a check may have replaced the offer.
 * The start-up policy fills the record before the schedule thread starts; UpdatesArea can put that
 * policy off until the state is first asked for.
 */
#include "updates/updates.h"

#include <pthread.h>

#include <chrono>

#include "core/headless.h"
#include "core/settings_schema.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"

namespace q7::updates {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstCheckDelay = 10s;
constexpr auto kCheckInterval = 14400s;
constexpr auto kIdlePoll = 5s;
constexpr auto kIdlePeriod = 15s;
constexpr auto kProgressSpacing = 250ms;

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives 0; the cast to unsigned would otherwise turn the negative
  // count into a huge time.
  return since.count() < 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Reads the settings afresh on each call, so a changed channel or download setting counts from the
// next check without a restart. Call it without state.mutex: the hook is outside code.
UpdateSettings settings_of(UpdatesState& state) {
  return read_update_settings(state.hooks.read_settings ? state.hooks.read_settings() : Json());
}

std::vector<std::string> busy_programs(UpdatesState& state) {
  return state.hooks.busy_terminal_programs ? state.hooks.busy_terminal_programs() : std::vector<std::string>{};
}

void save_memo(UpdatesState& state, const Memo& memo) {
  if (state.hooks.save_memo) state.hooks.save_memo(memo);
}

class SteadyClock final : public ScheduleClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  bool wait_until(Clock::time_point deadline, IdleSignal& signal) override { return signal.wait_until(deadline); }
};

// One pass of the download; answers whether the offer changed meanwhile and must be downloaded again.
bool download_once(UpdatesState& state) {
  UpdateOffer offer;
  {
    MutexLock lock(state.mutex);
    // The test and the flag set below share one lock, so of two callers only one starts a
    // download. The offer is copied because a check may replace state.pending while the request
    // runs unlocked.
    if (state.downloading || state.package || !state.pending) return false;
    state.downloading = true;
    offer = *state.pending;
    state.status.phase = UpdatePhase::kDownloading;
    state.status.progress = DownloadProgress{};
  }
  emit_updates_state(state);

  uint64_t received = 0;
  auto last_event = Clock::now();
  auto on_chunk = [&](uint64_t chunk, std::optional<uint64_t> total) {
    received += chunk;
    auto now = Clock::now();
    // Chunks inside the spacing are counted but not announced. With chunks at 100, 200 and 300 ms
    // after the start, only the third sends an event, carrying the sum of all three; the next can
    // follow from 550 ms on.
    if (now - last_event < kProgressSpacing) return;
    last_event = now;
    {
      MutexLock lock(state.mutex);
      state.status.progress = DownloadProgress{received, total};
    }
    emit_updates_state(state);
  };
  auto result = state.updater->download(offer, on_chunk);

  bool again = false;
  {
    MutexLock lock(state.mutex);
    state.downloading = false;
    state.status.progress.reset();
    // The offer may have changed during the request. Withdrawn: the result is dropped. Same
    // version: the package is kept or the error shown. Another version: the result is dropped and
    // the caller goes round again, for example when 1.2.0 was being fetched and a check has since
    // stored 1.3.0.
    if (!state.pending) {
      state.status.phase = UpdatePhase::kUpToDate;
    } else if (state.pending->version == offer.version) {
      if (result) {
        state.status.phase = UpdatePhase::kReady;
        state.package = std::move(*result);
      } else {
        state.status.phase = UpdatePhase::kError;
        state.status.error = "download failed: " + result.error();
      }
    } else {
      state.status.phase = result ? UpdatePhase::kAvailable : UpdatePhase::kError;
      if (!result) state.status.error = "download failed: " + result.error();
      again = true;
    }
  }
  emit_updates_state(state);
  return again;
}

// Puts a package taken out for an install back, unless a check replaced its offer meanwhile: then the bytes
// belong to no offer and are dropped.
void give_back_package(UpdatesState& state, const UpdateOffer& offer, std::shared_ptr<const UpdatePackage> package) {
  // Takes state.mutex itself, so callers must not hold it. When the offer was replaced, the phase
  // is worked out from the present facts, since a download of the new offer may already be
  // running.
  MutexLock lock(state.mutex);
  if (state.pending && state.pending->version == offer.version) {
    state.package = std::move(package);
    state.status.phase = UpdatePhase::kReady;
  } else {
    state.status.phase = state.downloading ? UpdatePhase::kDownloading
                         : state.pending   ? UpdatePhase::kAvailable
                                           : UpdatePhase::kUpToDate;
  }
}

}  // namespace

void IdleSignal::give() {
  {
    // Set under the lock, so a waiter that has just found no permit cannot miss the notification
    // before it sleeps. The permit is a flag, not a count: several signals before one wait end
    // only that wait.
    MutexLock lock(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool IdleSignal::wait_until(Clock::time_point deadline) {
  MutexLock lock(mutex_);
  lock.wait_until(cv_, deadline, [this]() Q7_REQUIRES(mutex_) { return permit_; });
  // Takes the permit as it reports it, so one signal does not end two waits. A signal that lands
  // just as the deadline passes still counts as a signal.
  return std::exchange(permit_, false);
}

UpdatesState::UpdatesState(std::unique_ptr<Updater> updater_in, UpdatesHooks hooks_in)
    : updater(std::move(updater_in)), hooks(std::move(hooks_in)) {}

UpdatesState::~UpdatesState() {
  // The stop is requested before the signal, so the woken thread finds it; the other way round it
  // could use up the permit, see no stop and sleep until its next check. The jthread's own
  // destructor would request the stop and join but not wake this wait. The join lasts until a
  // check, download or install under way on that thread returns.
  if (schedule.joinable()) {
    schedule.request_stop();
    idle_signal.give();
    schedule.join();
  }
}

std::optional<std::string> inactive_reason(PackageKind kind) {
  switch (kind) {
    case PackageKind::kAppImage:
      return std::nullopt;
    case PackageKind::kDeb:
      return "updates are installed by the package manager";
    case PackageKind::kNone:
      break;
  }
  return "not running from an installed app";
}

UpdateSettings read_update_settings(const Json& settings) {
  return {.auto_download = setting_bool(settings, "updates.autoDownload"),
          .beta = setting_string(settings, "updates.channel") == "beta"};
}

std::shared_ptr<UpdatesState> apply_update_policy(const PolicyInputs& inputs, std::unique_ptr<Updater> updater,
                                                  UpdatesHooks hooks, std::unique_ptr<ScheduleClock> clock) {
  auto state = std::make_shared<UpdatesState>(std::move(updater), std::move(hooks));
  PolicyOutcome outcome = apply_memo_policy(read_memo(inputs.stored_memo), inputs.running_version);
  if (outcome.store_after_id) {
    Memo first = outcome.memo;
    // The id is stored on its own first, before the version change, as a first start does.
    Memo id_only = read_memo(inputs.stored_memo).value_or(Memo{});
    // Only the id changes here; the other fields stay as they were stored, or empty when nothing
    // was stored. The memo with the version change follows in a save of its own.
    id_only.install_id = first.install_id;
    save_memo(*state, id_only);
  }
  if (outcome.store_after_version) save_memo(*state, outcome.memo);

  auto reason = inactive_reason(inputs.package_kind);
  UpdateSettings settings = settings_of(*state);
  {
    // Filled before the thread below starts: a check returns at once while status.active is false,
    // and it sends the install id found in the memo.
    MutexLock lock(state->mutex);
    state->memo = outcome.memo;
    UpdatesStatus& s = state->status;
    s.version = inputs.running_version;
    s.active = !reason.has_value();
    s.inactive_reason = reason;
    s.channel = settings.beta ? "beta" : "stable";
    s.auto_download = settings.auto_download;
    s.whats_new = outcome.memo.whats_new;
    s.installed_notes = outcome.memo.installed_notes;
  }
  if (!reason && clock) {
    // A shared_ptr captured by the thread would keep the state alive for as long as the thread
    // runs, and the destructor that stops the thread would never come.
    UpdatesState* raw = state.get();  // the thread lives inside the state and ends before it
    state->schedule = std::jthread([raw, clock = std::move(clock)](std::stop_token stop) {
      // Linux refuses thread names longer than 15 characters; this one has 10.
      pthread_setname_np(pthread_self(), "q7-updates");
      run_update_schedule(*raw, *clock, stop);
    });
  }
  return state;
}

// Sends a copy made under the lock and emits after releasing it, so a receiver may read the state
// itself. Callers must have released state.mutex.
void emit_updates_state(UpdatesState& state) {
  UpdatesStatus copy;
  {
    MutexLock lock(state.mutex);
    copy = state.status;
  }
  if (!state.hooks.events) return;
  auto payload = parse_ordered_json(write_updates_status_json(copy));
  if (payload) state.hooks.events->emit("updates:state", *payload);
}

void check_for_update(UpdatesState& state) {
  {
    MutexLock lock(state.mutex);
    if (!state.status.active) return;
  }
  // Held until the function returns, including the download it may start at the end, so a second
  // check waits for both and then asks for itself. It is taken before state.mutex, never while
  // that is held.
  MutexLock one_at_a_time(state.check_lock);
  UpdateSettings settings = settings_of(state);
  UpdateRequest request;
  {
    MutexLock lock(state.mutex);
    request.install_id = state.memo.install_id.value_or("");
    request.channel = settings.beta ? "beta" : "stable";
    UpdatesStatus& s = state.status;
    s.channel = request.channel;
    s.auto_download = settings.auto_download;
    // A running download or a package ready to install stays visible while the check runs.
    if (s.phase != UpdatePhase::kDownloading && s.phase != UpdatePhase::kReady) s.phase = UpdatePhase::kChecking;
    s.error.reset();
  }
  emit_updates_state(state);

  auto answer = state.updater->check(request);

  bool download = false;
  {
    MutexLock lock(state.mutex);
    UpdatesStatus& s = state.status;
    s.last_check = now_ms();
    // Three answers are possible: an offer, a successful answer without one, and a failure.
    if (answer && *answer) {
      UpdateOffer& offer = **answer;
      bool wanted = settings.auto_download || offer.required;
      s.available = AvailableUpdate{offer.version, offer.notes, offer.date, offer.required};
      // The same version again keeps the stored offer and its package together, so the signature
      // used at install is the one the package was downloaded with. The phase is set anew because
      // the check may have changed it to checking.
      if (state.pending && state.pending->version == offer.version) {
        s.phase = state.downloading ? UpdatePhase::kDownloading
                  : state.package   ? UpdatePhase::kReady
                                    : UpdatePhase::kAvailable;
        download = wanted && !state.downloading && !state.package;
      } else {
        // A package must belong to the pending offer, so another version drops it. If a download
        // is running, none is started here: that download finds the changed version when it ends
        // and fetches the new offer itself.
        state.package.reset();
        s.progress.reset();
        state.pending = std::move(offer);
        s.phase = state.downloading ? UpdatePhase::kDownloading : UpdatePhase::kAvailable;
        download = wanted && !state.downloading;
      }
    } else if (answer) {
      state.package.reset();
      state.pending.reset();
      s.available.reset();
      s.progress.reset();
      s.phase = UpdatePhase::kUpToDate;
    } else {
      s.error = answer.error();
      // A failed check withdraws nothing: a package already kept can still be installed, and the
      // error is shown beside the ready phase.
      s.phase = state.downloading ? UpdatePhase::kDownloading
                : state.package   ? UpdatePhase::kReady
                                  : UpdatePhase::kError;
    }
  }
  emit_updates_state(state);
  if (download) download_pending_update(state);
}

// Repeats while the offer changed during a pass. It ends at once when nothing is pending, a
// package is already kept or another thread is downloading.
void download_pending_update(UpdatesState& state) {
  while (download_once(state)) {
  }
}

std::expected<void, std::string> install_ready_update(UpdatesState& state, bool relaunch, InstallTrigger trigger) {
  UpdateOffer offer;
  std::shared_ptr<const UpdatePackage> package;
  {
    // Taking the package out reserves it: a second install meanwhile finds nothing ready.
    MutexLock lock(state.mutex);
    if (!state.pending || !state.package) return std::unexpected("no update is ready");
    offer = *state.pending;
    package = std::exchange(state.package, nullptr);
  }

  // The windows save before anything on disk changes, and tell what they could not save.
  bool restart = relaunch;
  if (relaunch) {
    auto flushed = state.hooks.flush_windows ? state.hooks.flush_windows() : std::vector<std::string>{};
    // No value means a quit already runs, an empty list means everything was saved, and names are
    // documents still unsaved. Only the empty list leaves the restart on; in the other cases an
    // install someone asked for still goes ahead.
    if (!flushed) {
      // A quit round under way may still be asking the user about unsaved work: no restart over it.
      log_line("updates: a quit is under way; not restarting now");
      restart = false;
    } else if (!flushed->empty()) {
      std::string documents = join_texts(*flushed, ", ");
      if (trigger == InstallTrigger::kIdle) {
        // Without this the reserved package would be lost. when_idle stays set, so the schedule
        // tries again: with terminals still idle it starts counting at its next look 5 s later and
        // asks again 15 s after that, about 20 s in all.
        give_back_package(state, offer, package);
        log("updates: not installing the update now: unsaved changes in {}", documents);
        return std::unexpected("windows have unsaved work");
      }
      log("updates: not restarting now: unsaved changes in {}; the new version starts with the next launch", documents);
      restart = false;
    }
  }

  Memo memo;
  {
    MutexLock lock(state.mutex);
    state.status.phase = UpdatePhase::kInstalling;
    // Cleared before the install, so the schedule does not carry out the same request again. The
    // notes are saved now because a successful relaunch does not come back here.
    state.status.when_idle = false;
    state.memo.installed_notes = Notes{offer.version, offer.notes.value_or("")};
    memo = state.memo;
  }
  save_memo(state, memo);
  emit_updates_state(state);

  auto installed = state.updater->install(*package, offer);
  if (!installed) {
    give_back_package(state, offer, package);
    {
      MutexLock lock(state.mutex);
      state.status.error = "install failed: " + installed.error();
    }
    emit_updates_state(state);
    return std::unexpected(installed.error());
  }
  if (restart && state.hooks.relaunch) state.hooks.relaunch();
  return {};
}

void run_update_schedule(UpdatesState& state, ScheduleClock& clock, std::stop_token stop) {
  const auto start = clock.now();
  clock.wait_until(start + kFirstCheckDelay, state.idle_signal);  // a signal does not shorten the first delay
  if (stop.stop_requested()) return;
  auto next_check = clock.now();
  std::optional<Clock::time_point> idle_since;
  while (!stop.stop_requested()) {
    if (clock.now() >= next_check) {
      check_for_update(state);
      // Counted from the end of the check, so a long download within it pushes the next one back.
      next_check = clock.now() + kCheckInterval;
    }
    bool when_idle;
    {
      MutexLock lock(state.mutex);
      when_idle = state.status.when_idle;
    }
    Clock::time_point wake;
    if (when_idle) {
      if (!busy_programs(state).empty()) {
        idle_since.reset();
      } else {
        auto now = clock.now();
        if (!idle_since) idle_since = now;
        // Idle time is seen only at the looks: with looks at 0, 5, 10 and 15 s the install comes
        // at the fourth. The cast drops fractions, so 14.9 s counts as 14 and waits for another
        // look. One busy look in between starts the count over.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - *idle_since) >= kIdlePeriod) {
          idle_since.reset();
          (void)install_ready_update(state, true, InstallTrigger::kIdle);
        }
      }
      wake = clock.now() + kIdlePoll;
    } else {
      idle_since.reset();
      wake = std::max(clock.now(), next_check);
    }
    if (stop.stop_requested()) return;
    // A signal also makes a check due at once. With the next check due at 14400 s and a signal at
    // 100 s, the check runs at 100 s and the following one 14400 s after it ends.
    if (clock.wait_until(wake, state.idle_signal)) next_check = clock.now();
  }
}

std::unique_ptr<ScheduleClock> make_steady_clock() { return std::make_unique<SteadyClock>(); }

void delayed_update_install(std::shared_ptr<UpdatesState> state) {
  // Both closures hold the shared_ptr, so the state outlives the delay and the install. The
  // install goes to a blocking thread because it waits for the windows.
  spawn_after(300ms, [state] {
    spawn_blocking([state] {
      if (auto installed = install_ready_update(*state, true); !installed) log("updates: {}", installed.error());
    });
  });
}

CommandTable updates_commands(std::shared_ptr<UpdatesState> state) {
  auto status_copy = [state] {
    UpdatesStatus copy;
    {
      MutexLock lock(state->mutex);
      copy = state->status;
    }
    return parse_ordered_json(write_updates_status_json(copy)).value_or(OrderedJson());
  };
  // Applies the change with the lock held, then saves and announces a copy after releasing it, as
  // the save hook may write a file.
  auto change_memo = [state](auto&& change) {
    Memo memo;
    {
      MutexLock lock(state->mutex);
      change(*state);
      memo = state->memo;
    }
    save_memo(*state, memo);
    emit_updates_state(*state);
    return CommandResult(nullptr);
  };
  return {
      {"updates_status", CommandMode::kInline,
       [status_copy](const CallContext&, const Json&) -> CommandResult { return status_copy(); }},
      {"updates_check", CommandMode::kSpawned,
       [state, status_copy](const CallContext&, const Json&) -> CommandResult {
         auto checked = run_blocking([state] { check_for_update(*state); });
         // An error here means the blocking call itself failed. A failed check is told by the
         // error in the returned status.
         if (!checked) return std::unexpected(checked.error());
         return status_copy();
       }},
      {"updates_download", CommandMode::kSpawned,
       [state](const CallContext&, const Json&) -> CommandResult {
         auto done = run_blocking([state] { download_pending_update(*state); });
         if (!done) return std::unexpected(done.error());
         return nullptr;
       }},
      // Spawned: an install first waits for the windows' flush, which needs the main thread free.
      {"updates_install", CommandMode::kSpawned,
       [state](const CallContext&, const Json& args) -> CommandResult {
         ArgReader reader("updates_install", args);
         bool force = reader.required<bool>("force");
         bool when_idle = reader.required<bool>("whenIdle");
         if (!reader.ok()) return std::unexpected(reader.error());
         std::vector<std::string> programs = busy_programs(*state);
         // With force the install runs despite busy terminals; with none busy it runs now even if
         // whenIdle was asked. Otherwise two busy terminals and whenIdle answer busy 2, their
         // programs and scheduled true, and nothing is installed yet.
         if (!force && !programs.empty()) {
           if (when_idle) {
             {
               MutexLock lock(state->mutex);
               state->status.when_idle = true;
             }
             emit_updates_state(*state);
             // Without the signal the schedule could sleep until its next check, hours away,
             // before it saw the flag.
             state->idle_signal.give();
           }
           OrderedJson answer;
           answer["busy"] = programs.size();
           answer["programs"] = programs;
           answer["scheduled"] = when_idle;
           return answer;
         }
         auto installed = run_blocking([state] { return install_ready_update(*state, true); });
         // Two layers of failure: the outer one is the blocking call's, the inner one the
         // install's own text.
         if (!installed) return std::unexpected(installed.error());
         if (!*installed) return std::unexpected(installed->error());
         return Json{{"busy", 0}, {"programs", Json::array()}, {"scheduled", false}};
       }},
      {"updates_cancel_idle", CommandMode::kInline,
       [state](const CallContext&, const Json&) -> CommandResult {
         {
           MutexLock lock(state->mutex);
           // No signal is needed: a schedule waiting for idle terminals looks again within 5 s,
           // finds the flag off and forgets the idle time counted so far.
           state->status.when_idle = false;
         }
         emit_updates_state(*state);
         return nullptr;
       }},
      {"updates_move_declined", CommandMode::kInline,
       [change_memo](const CallContext&, const Json&) {
         // change_memo runs it with the state's lock held, which the analysis cannot follow through the template.
         return change_memo([](UpdatesState& s) Q7_NO_THREAD_SAFETY_ANALYSIS {
           s.memo.move_declined = true;
           s.status.needs_move = false;
         });
       }},
      {"updates_whats_new_seen", CommandMode::kInline,
       [change_memo](const CallContext&, const Json&) {
         // change_memo runs it with the state's lock held, which the analysis cannot follow through the template.
         return change_memo([](UpdatesState& s) Q7_NO_THREAD_SAFETY_ANALYSIS {
           s.memo.whats_new.reset();
           s.status.whats_new.reset();
         });
       }},
      {"updates_move_to_applications", CommandMode::kSpawned,
       [](const CallContext&, const Json&) -> CommandResult {
         if (is_headless()) {
           log_headless_skip("Move to Applications");
           return std::unexpected("not in background mode");
         }
         return std::unexpected("not available in this version of q7");
       }},
  };
}

void UpdatesArea::start_later(std::function<std::shared_ptr<UpdatesState>()> start) {
  MutexLock lock(mutex_);
  start_ = std::move(start);
}

void UpdatesArea::set(std::shared_ptr<UpdatesState> state) {
  MutexLock lock(mutex_);
  // Drops a start not yet run, or a later get would run it and replace the state set here.
  start_ = nullptr;
  state_ = std::move(state);
}

// The start runs with mutex_ held, so it must not call back into this area. It is taken out before
// it is called and so runs once, even when it returns no state; get then answers empty from there
// on.
std::shared_ptr<UpdatesState> UpdatesArea::get() const {
  MutexLock lock(mutex_);
  // Callers that come while it runs wait for it: none of them can do without the state.
  if (start_) state_ = std::exchange(start_, nullptr)();
  return state_;
}

std::shared_ptr<UpdatesState> UpdatesArea::started() const {
  // This does not start anything, but it does wait while another thread's get is running the
  // start.
  MutexLock lock(mutex_);
  return state_;
}

CommandTable updates_commands(std::shared_ptr<UpdatesArea> area) {
  // Built on an empty state only for its names and modes: the bodies capture the pointer without
  // using it, and each is replaced below before it can be called.
  CommandTable table = updates_commands(std::shared_ptr<UpdatesState>());
  for (auto& command : table) {
    command.body = [area, name = command.name](const CallContext& call, const Json& args) -> CommandResult {
      auto state = area->get();
      if (!state) return std::unexpected("updates are not initialized");
      // The real table is built for each call and searched by name. Both tables come from the same
      // function, so their names agree.
      for (auto& real : updates_commands(state)) {
        if (real.name == name) return real.body(call, args);
      }
      return std::unexpected(command_not_found(name));
    };
  }
  return table;
}

}  // namespace q7::updates
