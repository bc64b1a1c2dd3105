// Sleep, wake and the memory saver: a tab put to sleep saves its state and drops its view, a wake builds the view
// again from that state; the memory report measures the tabs' views, and the saver's rounds sleep the tabs its
// plan picks (the rules are in memory.h). Built by the engine and reached as `engine.sleep()`; it keeps the sleep
// and media state of each tab of the engine's table, added and dropped with it, reaches the views through the tab
// host on the main thread and the tabs' records through `SleepHost`.
//
// Threads: the state is guarded by the browser state's mutex; the steps marked REQUIRES run inside the engine's
// own table steps, the rest take the lock themselves and block on the main thread, so they must run off it (async
// commands). The mutex is never held across a main-thread request or a file write.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/data/records.h"
#include "browser/data/state.h"
#include "browser/engine/engine_options.h"
#include "browser/engine/memory.h"
#include "browser/engine/tab_host.h"
#include "util/runtime.h"

namespace q7::browser {

/// What sleep reads of a tab's record. `info` is the record's own: valid while the state's lock is held.
struct SleepLook {
  const TabInfo* info = nullptr;
  bool shown = false;
  std::optional<uint64_t> hidden_since;
  uint64_t shown_at = 0;  // the last show or hide (ms since 1970)
  uint64_t last_active = 0;
  uint64_t last_page_call_at = 0;
  bool load_became_download = false;  // the tab's latest load ended in a download
};

/// A tab's saved state as a sleep writes it; `clean`: a clean session's, which is never written.
struct SleepCapture {
  SavedTab record;
  std::optional<std::string> bytes;
  bool clean = false;
};

/// The view a wake builds, and whether the view's own state must be read from the saved files first.
struct WakeStart {
  TabViewSpec spec;
  bool read_disk = false;
};

/// What sleep asks of the engine; the engine implements it.
class SleepHost {
 public:
  virtual ~SleepHost() = default;
  // ---- The tab records. REQUIRES: the state's lock. ----
  /// The tab's record; none for an unknown tab.
  virtual std::optional<SleepLook> sleep_look(const std::string& tab) = 0;
  /// The open tabs in their order.
  virtual std::vector<std::string> tab_order() = 0;
  /// The stay-awake facts of the record, all but the media and the wakes.
  virtual KeepAwakeFacts awake_facts(const std::string& tab, uint64_t now, const KeepAwakeSettings& settings) = 0;
  /// Takes the live view's own state and address into the record; answers what the sleep saves.
  virtual std::optional<SleepCapture> keep_live_state(const std::string& tab, const std::optional<std::string>& bytes,
                                                      const std::string& address, uint64_t at) = 0;
  /// Marks the record asleep since `at`: no view, load, dialog or sound, hidden, saved; answers the tab.
  virtual std::optional<TabInfo> mark_asleep(const std::string& tab, uint64_t at) = 0;
  /// Marks the record waking; the view to build. Error "tab <id> cannot wake (no store)".
  virtual std::expected<WakeStart, std::string> start_wake(const std::string& tab) = 0;
  /// The wake's view was built in `window` (the record is awake and loading) or not; answers the tab.
  virtual TabInfo end_wake(const std::string& tab, bool built, const std::string& window) = 0;
  /// A sleeping tab is shown or hidden; answers the tab when it moved into `window`.
  virtual std::optional<TabInfo> show_asleep(const ShowArgs& args, const std::string& window, uint64_t now) = 0;
  /// The view's camera, microphone and sound into the record; answers the tab when they changed.
  virtual std::optional<TabInfo> note_media(const std::string& tab, const TabMediaSample& media) = 0;
  /// Keeps the view's own state (back and forward list) with the record.
  virtual void keep_view_bytes(const std::string& tab, std::string bytes) = 0;
  /// The awake tabs that changed and were not saved for five minutes, marked saved at `now`.
  virtual std::vector<std::string> take_unsaved_tabs(uint64_t now) = 0;

  // ---- Without the lock. ----
  /// Runs `task` on the main thread and waits for its answer. Error: the main thread's.
  virtual std::expected<void, std::string> run_on_main(std::function<std::expected<void, std::string>()> task) = 0;
  /// The engine's life: delayed work holds it while it runs, and is skipped once it is gone.
  virtual std::weak_ptr<void> engine_life() = 0;
  virtual std::optional<TabInfo> tab_info(const std::string& tab) = 0;
  virtual std::vector<TabInfo> tabs() = 0;
  /// Runs `change` on the record under the lock and announces the tab when it answers true.
  virtual bool change_tab_info(const std::string& tab, const std::function<bool(TabInfo&)>& change) = 0;
  virtual void announce_tab(const TabInfo& tab) = 0;
  /// The tab went to sleep: its page calls end with `call_error`, its load waits end, the tab is announced.
  virtual void tab_slept(const TabInfo& tab, const std::string& call_error) = 0;
  /// Loads `url` in the tab's view, as no action of the user's.
  virtual void load_again(const std::string& tab, const std::string& url) = 0;
  virtual uint64_t load_seq(const std::string& tab) = 0;
  virtual bool wait_for_load(const std::string& tab, uint64_t seq, std::chrono::milliseconds timeout) = 0;
  /// Saves the awake tab's state and picture for the next start.
  virtual void save_tab_state(const std::string& tab) = 0;
};

class TabSleep {
 public:
  /// `keeps_view_state`: the host's `state_bytes` capability. The options and hooks are the engine's.
  TabSleep(BrowserState& state, TabHost& views, SleepHost& host, const EngineOptions& options, const AppTabHooks& hooks,
           bool keeps_view_state)
      : state_(state),
        views_(views),
        host_(host),
        options_(options),
        hooks_(hooks),
        keeps_view_state_(keeps_view_state) {}

  /// Wakes that joined one under way, waiting for its answer.
  using WakeWaiters = std::vector<std::shared_ptr<std::promise<std::expected<void, std::string>>>>;

  // ---- The tab table's steps. REQUIRES: the state's lock, which the engine holds under its own name. ----
  void add_tab(const std::string& tab) {
    state_.assert_held();
    tabs_[tab] = {};
  }
  /// The tab leaves the table; answers the wakes that waited for it, to be told "the wake was cancelled".
  WakeWaiters drop_tab(const std::string& tab);
  /// A wake of the tab is under way.
  bool waking(const std::string& tab) const;

  /// Saves the tab's state, drops its view and marks it asleep; answers the bytes that freed (0 when it
  /// already slept). Errors: "no tab <id>", "the tab is waking up — try again in a moment", "this tab stays
  /// awake: on screen", "the tab's state could not be saved, so it stays awake (<why>)", the main thread's.
  std::expected<uint64_t, std::string> put_tab_to_sleep(const std::string& id);
  /// Builds a sleeping tab's view again from its saved state; joins a wake under way; an awake tab is left be.
  std::expected<void, std::string> wake_tab(const std::string& id);
  /// A sleep asked for by hand: refused while a stay-awake reason holds, after the tab settled.
  /// Answers {asleep: id, freed}.
  std::expected<Json, std::string> sleep_tab(const std::string& id);
  /// Sleep and wake in one step, without the stay-awake check; the bytes freed.
  std::expected<uint64_t, std::string> restart_tab(const std::string& id);
  /// Wakes a sleeping (or settling) tab and waits for its page, up to 30 s; unknown ids pass.
  std::expected<void, std::string> ensure_tab_awake(const std::string& id);
  /// The stay-awake reason that refuses a sleep by hand, none when the tab may sleep. Error for an unknown
  /// tab: "no tab <id> — list them with browser.tabs".
  std::expected<std::optional<std::string>, std::string> tab_stay_awake_text(const std::string& id);
  /// A show or hide of a sleeping tab: kept for its wake, which a show starts. False when the tab is not asleep.
  bool show_sleeping_tab(const ShowArgs& args, const std::string& window);
  /// Mutes or unmutes the tab's sound (kept across loads and sleep), camera or microphone.
  /// Answers the tab after the change. Errors: "no tab <id> — list them with browser.tabs", "pass audio,
  /// camera or microphone (true: mute, false: unmute)", "the page does not use the <device> now — nothing to mute".
  std::expected<TabInfo, std::string> set_tab_muted(const std::string& id, std::optional<bool> audio,
                                                    std::optional<bool> camera, std::optional<bool> microphone);
  /// Keeps the live view's own state (back and forward list) with the tab, for a duplicate or a wake.
  void keep_view_state(const std::string& id);

  /// Measures every tab, refreshes their media state and announces a changed report ("browser:memory").
  std::expected<MemoryReport, std::string> collect_memory_report();
  /// The last report built, if any.
  std::optional<MemoryReport> last_memory_report();
  /// One round of the memory saver with a report: sleeps the tabs the plan picks and tells the user.
  void run_lifecycle_round(const MemoryReport& report);
  /// Starts the memory watcher (once): a report and a round every 2 to 5 seconds, a save scan a minute. It
  /// stops once `state` (the owner of the browser state the engine works on) is gone.
  void start_memory_watcher(std::weak_ptr<BrowserState> state);
  /// Ends the watcher: its pending round is cancelled, and one under way schedules no other.
  void stop_memory_watcher();
  /// An interface watches the memory report: the watcher measures every 2 seconds while one does.
  void memory_watch(bool on);

 private:
  struct TabState {
    bool going_to_sleep = false;
    bool wake_running = false;
    uint64_t asleep_since = 0;
    uint64_t woke_at = 0;
    std::vector<uint64_t> wake_times;                              // the last 16 wakes, oldest first
    std::optional<std::pair<ShowArgs, std::string>> view_request;  // a show asked for while asleep, with its window
    WakeWaiters wake_waiters;
    uint64_t footprint = 0;
    uint64_t freed_at_sleep = 0;
    CpuSample cpu_sample;
    TabMediaSample media;
    uint64_t audible_at = 0;
  };
  TabState* find(const std::string& tab) Q7_REQUIRES(state_.mutex());
  KeepAwakeFacts facts_of(const std::string& tab, const TabState& own, uint64_t now, const KeepAwakeSettings& keep)
      Q7_REQUIRES(state_.mutex());
  void finish_wake(const std::string& id, const std::string& url);
  void memory_watch_round();

  BrowserState& state_;
  TabHost& views_;
  SleepHost& host_;
  const EngineOptions& options_;
  const AppTabHooks& hooks_;
  bool keeps_view_state_;
  // Guarded by the state's mutex: each tab's state, and the memory saver's memory across rounds.
  std::map<std::string, TabState, std::less<>> tabs_ Q7_GUARDED_BY(state_.mutex());
  uint64_t memory_watchers_ Q7_GUARDED_BY(state_.mutex()) = 0;
  std::optional<MemoryReport> last_report_ Q7_GUARDED_BY(state_.mutex());
  std::map<uint8_t, uint64_t> last_action_ Q7_GUARDED_BY(state_.mutex());
  // Web-app tabs started again for their memory, by tab.
  std::map<std::string, uint64_t> last_restarts_ Q7_GUARDED_BY(state_.mutex());
  uint64_t last_acted_event_ Q7_GUARDED_BY(state_.mutex()) = 0;
  uint64_t last_stuck_event_ Q7_GUARDED_BY(state_.mutex()) = 0;
  uint64_t last_save_scan_ = 0;
  bool watcher_started_ = false;
  std::shared_ptr<std::function<void()>> watcher_loop_;  // the only owner: the timers hold it weakly
  TimerHandle watcher_timer_;
};

}  // namespace q7::browser
