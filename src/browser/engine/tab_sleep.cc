// Tab sleep, wake and restart, the stay-awake facts, the memory report and the memory saver's rounds.
#include "browser/engine/tab_sleep.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "browser/data/settings.h"
#include "browser/data/tab_files.h"
#include "browser/engine/proc_memory.h"
#include "core/clock.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
using WakeAnswer = std::expected<void, std::string>;

constexpr std::string_view kWakingText = "the tab is waking up — try again in a moment";
constexpr std::string_view kSleptCallText = "the tab went to sleep (memory) — the next action wakes it";
constexpr size_t kWakeTimesKept = 16;
// Two hours. A wake counts towards a tab's recent wakes while it is younger than this.
constexpr uint64_t kRecentWakeMs = 7'200'000;
// One millisecond short of an hour, because the check that uses it refuses a gap equal to it:
// 3,599,999 ms is still too soon, 3,600,000 ms passes.
constexpr uint64_t kNoticeGapMs = 3'599'999;

uint64_t millis_now() {
  auto ms = unix_millis_now();
  // A clock before 1970 gives a negative count, which would turn into a huge unsigned time; it
  // becomes 0 instead.
  return ms < 0 ? 0 : uint64_t(ms);
}

std::string no_tab_listed(const std::string& id) { return "no tab " + id + " — list them with browser.tabs"; }

std::string pressure_text(int level) { return level == 2 ? "critical" : level == 1 ? "warn" : "normal"; }

}  // namespace

// ---- The tab table's steps ----

TabSleep::WakeWaiters TabSleep::drop_tab(const std::string& tab) {
  state_.assert_held();  // the engine's lock
  auto it = tabs_.find(tab);
  if (it == tabs_.end()) return {};
  // The waiters are moved out before the erase destroys the entry. Answering them is then the
  // caller's task: a wake still running finds no entry for the tab and answers none of them.
  auto waiters = std::move(it->second.wake_waiters);
  tabs_.erase(it);
  return waiters;
}

bool TabSleep::waking(const std::string& tab) const {
  state_.assert_held();  // the engine's lock
  auto it = tabs_.find(tab);
  return it != tabs_.end() && it->second.wake_running;
}

TabSleep::TabState* TabSleep::find(const std::string& tab) {
  // The pointer is good only while the engine's lock is held. Code that lets go of the lock looks
  // the tab up again, since the entry may be erased in between.
  auto it = tabs_.find(tab);
  return it == tabs_.end() ? nullptr : &it->second;
}

KeepAwakeFacts TabSleep::facts_of(const std::string& tab, const TabState& own, uint64_t now,
                                  const KeepAwakeSettings& keep) {
  // The host's facts come first and the ones kept here are then laid over them, so the media
  // fields are those of the last memory report, not of this moment.
  auto f = host_.awake_facts(tab, now, keep);
  f.audible_at = own.audible_at;
  // With now at 10,000,000, a wake at 2,800,001 counts and one at 2,800,000 does not. A time ahead
  // of now, left by a clock set back, counts as recent and never reaches the unsigned subtraction,
  // which would wrap.
  f.recent_wakes =
      std::ranges::count_if(own.wake_times, [&](uint64_t at) { return at > now || now - at < kRecentWakeMs; });
  f.audible = own.media.audible;
  f.full_screen = own.media.full_screen;
  f.capturing = own.media.camera.has_value() || own.media.microphone.has_value();
  return f;
}

// ---- Sleep ----

std::expected<uint64_t, std::string> TabSleep::put_tab_to_sleep(const std::string& id) {
  // Ends a sleep that failed part way. Without it the mark would stay, and every later sleep of
  // this tab would be refused as waking.
  auto clear_mark = [this, &id] {
    auto guard = state_.lock();
    if (auto* own = find(id)) own->going_to_sleep = false;
  };
  {
    // The sleep goes in steps: mark the tab, read its view, save the state, look again, drop the
    // view, record the sleep. The lock is held only for the short table steps, not during main
    // thread or disk work, so each locked step must expect that the tab has changed or gone.
    auto guard = state_.lock();
    auto look = host_.sleep_look(id);
    auto* own = find(id);
    if (!look || !own) return std::unexpected("no tab " + id);
    // A tab already asleep is a success that frees nothing. If its wake is running, a view may
    // already be under construction, so that case falls through to the refusal below.
    if (look->info->asleep && !own->wake_running) return 0;
    if (own->going_to_sleep || own->wake_running || look->info->waking) {
      return std::unexpected(std::string(kWakingText));
    }
    // Keeps a second sleep out while the lock is free and makes the memory saver's round treat the
    // tab as unavailable.
    own->going_to_sleep = true;
  }
  // The view's own state (its back and forward list) and where it is now.
  auto live = std::make_shared<std::pair<std::optional<std::string>, std::string>>();
  (void)host_.run_on_main([this, id, live]() -> std::expected<void, std::string> {
    // If the main thread fails, its error is dropped: the pair keeps no view state and an empty
    // address, and the capture below is made from those.
    if (keeps_view_state_) live->first = views_.view_state(id);
    live->second = views_.current_address(id);
    return {};
  });
  auto captured = millis_now();
  std::optional<SleepCapture> capture;
  std::filesystem::path folder;
  {
    auto guard = state_.lock();
    capture = host_.keep_live_state(id, live->first, live->second, captured);
    if (!capture) return std::unexpected("no tab " + id);
    folder = state_.stores().data_dir / "tabstate";
  }
  // The write happens while the view still exists, so a failed save costs nothing: the mark is
  // cleared and the tab stays awake as it was. A clean capture needs no write.
  if (!capture->clean) {
    if (auto saved = write_tab_state(folder, capture->record, capture->bytes, std::nullopt); !saved) {
      clear_mark();
      return std::unexpected("the tab's state could not be saved, so it stays awake (" + saved.error().message + ")");
    }
  }
  {
    // The tab may have been shown while the lock was free for the save. A tab now on screen keeps
    // its view, and the sleep ends as a refusal.
    auto guard = state_.lock();
    auto look = host_.sleep_look(id);
    if (look && look->shown) {
      if (auto* own = find(id)) own->going_to_sleep = false;
      return std::unexpected(std::string("this tab stays awake: on screen"));
    }
  }
  // From here on the page is gone, so this must come after the save. If the task fails, the tab is
  // not marked asleep.
  auto dropped = host_.run_on_main([this, id]() -> std::expected<void, std::string> {
    views_.drop_view(id);
    return {};
  });
  if (!dropped) {
    clear_mark();
    return std::unexpected(dropped.error());
  }
  std::optional<TabInfo> copy;
  uint64_t freed = 0;
  {
    auto guard = state_.lock();
    auto* own = find(id);
    if (own) copy = host_.mark_asleep(id, captured);
    if (!copy) return std::unexpected("no tab " + id);
    own->going_to_sleep = false;
    own->asleep_since = captured;
    // The last measured footprint becomes the amount freed: a tab last seen at 300 MB returns 300
    // MB here and adds it to each report until it wakes. A tab not measured yet counts as 0.
    own->freed_at_sleep = own->footprint;
    own->footprint = 0;
    // The next view's processor time must not be compared with the old view's counter.
    own->cpu_sample = {};
    // An older request must not place the next view; show_sleeping_tab stores a new one once the
    // tab is asleep.
    own->view_request.reset();
    freed = own->freed_at_sleep;
  }
  // Told from the copy after the lock is released, so the host's work here does not run under it.
  host_.tab_slept(*copy, std::string(kSleptCallText));
  return freed;
}

// There are three outcomes: an error for an unknown tab, a text when something keeps the tab
// awake, and an empty value when it may sleep or already does.
std::expected<std::optional<std::string>, std::string> TabSleep::tab_stay_awake_text(const std::string& id) {
  auto keep = read_keep_awake_settings(options_.settings());
  auto now = millis_now();
  auto guard = state_.lock();
  auto look = host_.sleep_look(id);
  auto* own = find(id);
  if (!look || !own) return std::unexpected(no_tab_listed(id));
  if (look->info->asleep) return std::optional<std::string>();
  auto text = manual_sleep_refusal(facts_of(id, *own, now, keep));
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

std::expected<Json, std::string> TabSleep::sleep_tab(const std::string& id) {
  auto reason = tab_stay_awake_text(id);
  if (!reason) return std::unexpected("this tab stays awake: " + reason.error());
  if (*reason) return std::unexpected("this tab stays awake: " + **reason);
  uint64_t wait_ms = 0;
  {
    auto guard = state_.lock();
    if (auto look = host_.sleep_look(id)) {
      // The tab gets the settle limit counted from its last showing or last page call, whichever
      // is later. With a limit of 2,000 ms, shown at 10,000, called at 11,500 and now 12,000, the
      // deadline is 13,500 and the wait 1,500 ms. The cap at the limit matters when a clock set
      // back leaves those times in the future.
      auto limit = uint64_t(options_.sleep_settle_limit.count());
      auto deadline = std::max(look->shown_at, look->last_page_call_at) + limit;
      auto now = millis_now();
      wait_ms = deadline > now ? std::min(deadline - now, limit) : 0;
    }
  }
  // Sleeps on the calling thread with the lock free, so the tab can change meanwhile;
  // put_tab_to_sleep looks at it afresh.
  if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  auto freed = put_tab_to_sleep(id);
  if (!freed) return std::unexpected(freed.error());
  (void)collect_memory_report();
  return Json{{"asleep", id}, {"freed", *freed}};
}

std::expected<uint64_t, std::string> TabSleep::restart_tab(const std::string& id) {
  // Does not ask for the stay-awake reasons as sleep_tab does; only the refusals in
  // put_tab_to_sleep apply. A tab already asleep yields 0 and is simply woken. If the wake fails,
  // its error replaces the freed amount.
  auto freed = put_tab_to_sleep(id);
  if (!freed) return freed;
  if (auto woke = wake_tab(id); !woke) return std::unexpected(woke.error());
  return freed;
}

// ---- Wake ----

std::expected<void, std::string> TabSleep::wake_tab(const std::string& id) {
  TabViewSpec spec;
  std::shared_ptr<std::promise<WakeAnswer>> joined;
  bool read_disk = false;
  std::filesystem::path folder;
  std::string wanted_window;
  {
    // One caller builds the view and the others join it. The check and the setting of wake_running
    // share one hold of the lock, so two calls cannot both start a view for the same tab.
    auto guard = state_.lock();
    auto look = host_.sleep_look(id);
    auto* own = find(id);
    if (!look || !own) return std::unexpected(no_tab_listed(id));
    if (!look->info->asleep) return {};
    if (own->wake_running) {
      // A joining caller leaves a promise with the tab and blocks on it below, outside the lock,
      // until the building call answers.
      joined = std::make_shared<std::promise<WakeAnswer>>();
      own->wake_waiters.push_back(joined);
    } else {
      auto start = host_.start_wake(id);
      // Returning here needs no cleanup, because wake_running is set only after the host has
      // agreed to the wake.
      if (!start) return std::unexpected(start.error());
      own->wake_running = true;
      folder = state_.stores().data_dir / "tabstate";
      read_disk = start->read_disk;
      spec = std::move(start->spec);
      wanted_window = spec.window;
    }
  }
  if (joined) {
    auto answer = joined->get_future();
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("the wake was cancelled"));
    }
  }
  if (read_disk) spec.restore_state = read_tab_view_state(folder, id);
  // This error stands when the picker offers no window. The failure still goes through the steps
  // below, so that wake_running is cleared and the waiters get their answer.
  std::expected<void, std::string> built = std::unexpected(std::string("no q7 window"));
  auto window = options_.pick_window ? options_.pick_window(wanted_window) : std::optional<std::string>(wanted_window);
  if (window) {
    spec.window = *window;
    built = host_.run_on_main([this, spec] { return views_.create_view(spec); });
  }
  WakeWaiters waiters;
  std::optional<std::pair<ShowArgs, std::string>> view_request;
  TabInfo copy;
  bool gone = false;
  {
    auto guard = state_.lock();
    auto* own = find(id);
    // The tab may have been closed while its view was being built. The new view then belongs to no
    // tab and is dropped below, or it would live on unowned.
    if (!own || !host_.sleep_look(id)) {
      gone = true;
    } else {
      // Taking the waiters and ending the wake under one lock leaves no gap: a later caller either
      // joined in time for this answer or sees the wake as over.
      waiters = std::move(own->wake_waiters);
      own->wake_waiters.clear();
      own->wake_running = false;
      copy = host_.end_wake(id, bool(built), spec.window);
      if (built) {
        auto now = millis_now();
        own->woke_at = now;
        own->wake_times.push_back(now);
        // The list holds at most 16 times: the seventeenth push removes the oldest. The count of
        // recent wakes therefore never passes 16.
        if (own->wake_times.size() > kWakeTimesKept) own->wake_times.erase(own->wake_times.begin());
        own->freed_at_sleep = 0;
        // Taken out so that it is applied once. After a failed build this is not reached, and the
        // request waits for the next wake.
        view_request = std::exchange(own->view_request, std::nullopt);
      }
    }
  }
  if (gone) {
    if (built) {
      (void)host_.run_on_main([this, id]() -> std::expected<void, std::string> {
        views_.drop_view(id);
        return {};
      });
    }
    return std::unexpected("no tab " + id);
  }
  // Joined callers get the same answer as this one, success or failure. They may go on before the
  // mute, zoom and placement below are applied.
  for (auto& w : waiters) w->set_value(built);
  host_.announce_tab(copy);
  if (!built) return built;
  if (copy.muted) {
    (void)host_.run_on_main([this, id]() -> std::expected<void, std::string> {
      views_.set_muted(id, true, std::nullopt, std::nullopt);
      return {};
    });
  }
  if (copy.zoom != 1.0) (void)host_.run_on_main([this, id, zoom = copy.zoom] { return views_.set_zoom(id, zoom); });
  if (view_request) {
    auto [args, in_window] = *view_request;
    // The clip is passed on only together with a rectangle; without one it is dropped even if the
    // request holds it.
    TabPlacement placement{args.rect, args.rect ? args.clip : std::nullopt, in_window, args.visible, args.focus};
    (void)host_.run_on_main(
        [this, id, placement]() -> std::expected<void, std::string> { return views_.place(id, placement); });
  }
  auto life = host_.engine_life();
  if (!life.expired()) {
    // The delayed task holds only a weak reference to the engine, so a pending wake does not keep
    // it alive. The lock inside makes it stay for the whole of finish_wake, or skips the call if
    // it is gone.
    spawn_after(options_.wake_settle_delay, [this, life, id, url = spec.url] {
      if (auto engine = life.lock()) finish_wake(id, url);
    });
  }
  return {};
}

void TabSleep::finish_wake(const std::string& id, const std::string& url) {
  auto address = std::make_shared<std::string>();
  auto read = host_.run_on_main([this, id, address]() -> std::expected<void, std::string> {
    // The error makes `read` false below, so a tab whose view has gone is not loaded again.
    if (!views_.has_view(id)) return std::unexpected("no tab " + id);
    *address = views_.current_address(id);
    return {};
  });
  // A view that shows nothing yet loads its address again, unless its load turned into a download: a wake is no
  // action of the user's, so it neither fetches the file twice nor lets it past the user's decision.
  bool downloaded = false;
  {
    auto guard = state_.lock();
    auto look = host_.sleep_look(id);
    downloaded = look && look->load_became_download;
  }
  if (read && address->empty() && !downloaded && !url.empty() && url != "about:blank") host_.load_again(id, url);
  // Runs whether or not the view could be read or loaded again. A tab left marked as waking would
  // be refused sleep and passed over by the memory saver.
  host_.change_tab_info(id, [](TabInfo& info) {
    info.waking = false;
    return true;
  });
}

std::expected<void, std::string> TabSleep::ensure_tab_awake(const std::string& id) {
  auto info = host_.tab_info(id);
  if (!info || (!info->asleep && !info->waking)) return {};
  auto seq = host_.load_seq(id);
  // The tab's load can end between the first look and the sequence read (a wake another caller started, or
  // the load of a settling tab); judged on the first look, the wait below would then be for a load that never
  // comes and last its whole 30 s. Judged on a look after the read, every load it waits for ends past `seq`.
  info = host_.tab_info(id);
  if (!info) return {};
  // For a tab that is awake and only settling, this returns success at once, and the wait below is
  // for the load already under way.
  if (auto woke = wake_tab(id); !woke) return woke;
  // `info` is still the look from before the wake: a tab that was asleep then always goes on to
  // wait for its load, and an awake one only if it was loading.
  if (!info->asleep && !info->loading) return {};
  // The outcome of the wait is not examined, so a load that takes longer than 30 s still ends in
  // success.
  host_.wait_for_load(id, seq, 30s);
  return {};
}

bool TabSleep::show_sleeping_tab(const ShowArgs& args, const std::string& window) {
  bool wake = false;
  std::optional<TabInfo> moved;
  {
    auto guard = state_.lock();
    auto look = host_.sleep_look(args.id);
    auto* own = find(args.id);
    // False means that nothing was stored, because the tab is unknown or not asleep.
    if (!look || !own || !look->info->asleep) return false;
    // A later request replaces an earlier one, and the wake that succeeds applies the last.
    own->view_request = std::make_pair(args, window);
    moved = host_.show_asleep(args, window, millis_now());
    // A hidden placement is only remembered. If a wake is already running, it picks the stored
    // request up at its end, so no second one is started.
    if (args.visible) wake = !own->wake_running;
  }
  if (moved) host_.announce_tab(*moved);
  if (wake) {
    auto life = host_.engine_life();
    if (!life.expired()) {
      // wake_tab blocks on the main thread and perhaps on disk, so it runs on a blocking thread
      // while this call returns at once.
      spawn_blocking([this, life, id = args.id] {
        if (auto engine = life.lock()) (void)wake_tab(id);
      });
    }
  }
  return true;
}

// ---- Media and view state ----

std::optional<MemoryReport> TabSleep::last_memory_report() {
  auto guard = state_.lock();
  return last_report_;
}

std::expected<TabInfo, std::string> TabSleep::set_tab_muted(const std::string& id, std::optional<bool> audio,
                                                            std::optional<bool> camera,
                                                            std::optional<bool> microphone) {
  auto info = host_.tab_info(id);
  if (!info) return std::unexpected(no_tab_listed(id));
  if (!audio && !camera && !microphone) {
    return std::unexpected(std::string("pass audio, camera or microphone (true: mute, false: unmute)"));
  }
  // Camera and microphone need a page that uses them now. Audio has no such check: on a sleeping
  // tab the choice is stored in its info, and wake_tab applies it to the new view.
  if (camera && (info->asleep || !info->camera)) {
    return std::unexpected(std::string("the page does not use the camera now — nothing to mute"));
  }
  if (microphone && (info->asleep || !info->microphone)) {
    return std::unexpected(std::string("the page does not use the microphone now — nothing to mute"));
  }
  (void)host_.run_on_main([this, id, audio, camera, microphone]() -> std::expected<void, std::string> {
    if (views_.has_view(id)) views_.set_muted(id, audio, camera, microphone);
    return {};
  });
  host_.change_tab_info(id, [&](TabInfo& info) {
    if (audio) info.muted = *audio;
    // Asked again because the page may have stopped using the device since the check above;
    // setting a value then would show a camera that is not in use.
    if (camera && info.camera) info.camera = *camera ? "muted" : "on";
    if (microphone && info.microphone) info.microphone = *microphone ? "muted" : "on";
    return true;
  });
  auto now = host_.tab_info(id);
  if (!now) return std::unexpected("no tab " + id);
  return *now;
}

void TabSleep::keep_view_state(const std::string& id) {
  if (!keeps_view_state_) return;
  auto bytes = std::make_shared<std::optional<std::string>>();
  auto read = host_.run_on_main([this, id, bytes]() -> std::expected<void, std::string> {
    *bytes = views_.view_state(id);
    return {};
  });
  // State that is missing, empty or over the size limit is not handed to the host.
  if (!read || !*bytes || (*bytes)->empty() || (*bytes)->size() > kMaxStateBytes) return;
  auto guard = state_.lock();
  host_.keep_view_bytes(id, std::move(**bytes));
}

// ---- The memory report ----

std::expected<MemoryReport, std::string> TabSleep::collect_memory_report() {
  auto now = millis_now();
  auto samples = std::make_shared<std::vector<TabMediaSample>>();
  auto sampled = host_.run_on_main([this, samples]() -> std::expected<void, std::string> {
    *samples = views_.sample_views();
    return {};
  });
  if (!sampled) return std::unexpected(sampled.error());
  std::map<uint32_t, ProcessFigures> figures;
  std::vector<std::pair<std::string, std::optional<uint32_t>>> pids;
  for (const auto& s : *samples) {
    // Each tab is listed with its process, but a process is measured once: two tabs in process 41
    // give two entries here and one figure, which share_process_samples divides. A process that
    // cannot be read has no figure.
    pids.emplace_back(s.tab, s.pid);
    if (!s.pid || figures.contains(*s.pid)) continue;
    if (options_.process_figures) {
      if (auto f = options_.process_figures(*s.pid)) figures[*s.pid] = *f;
    } else if (auto pss = process_pss_bytes(*s.pid)) {
      figures[*s.pid] = ProcessFigures{*pss, process_cpu_ns(*s.pid).value_or(0)};
    }
  }
  auto shares = share_process_samples(pids, figures);
  auto system = options_.system_figures
                    ? options_.system_figures()
                    : SystemFigures{physical_memory_bytes(), process_pss_bytes(uint32_t(::getpid())).value_or(0),
                                    system_memory_pressure()};
  auto settings = options_.settings();
  auto keep = read_keep_awake_settings(settings);
  auto policy = read_memory_policy(settings, system.ram);

  MemoryReport report{
      .q7 = system.q7, .pressure = system.pressure, .budget = policy.budget_bytes, .ram = system.ram, .at = now};
  std::vector<TabInfo> changed;
  {
    auto guard = state_.lock();
    for (const auto& id : host_.tab_order()) {
      auto look = host_.sleep_look(id);
      auto* own = find(id);
      if (!look || !own) continue;
      const auto& info = *look->info;
      auto sample = std::ranges::find(*samples, id, &TabMediaSample::tab);
      // A fresh sample replaces the tab's media facts. An awake tab without a sample keeps its
      // last ones, and a sleeping one is cleared so that it does not seem to play or record.
      if (sample != samples->end()) {
        own->media = *sample;
        if (sample->audible) own->audible_at = now;
      } else if (info.asleep) {
        own->media = {};
      }
      // Changes are gathered under the lock and announced after it.
      if (auto noted = host_.note_media(id, own->media)) changed.push_back(std::move(*noted));
      TabMemory entry{.id = id,
                      .window = info.window,
                      .state = info.asleep   ? TabMemoryState::kAsleep
                               : look->shown ? TabMemoryState::kActive
                                             : TabMemoryState::kBackground};
      if (info.session.kind == SessionSpec::Kind::kApp) entry.app = info.session.text;
      if (auto share = shares.find(id); share != shares.end()) {
        // The percentage comes from the last sample and this one, and this one is kept for the
        // next report.
        auto [percent, next] = cpu_percent(own->cpu_sample, share->second.cpu_ns, now);
        entry.cpu = percent;
        own->cpu_sample = next;
        own->footprint = share->second.footprint;
        entry.footprint = share->second.footprint;
        entry.shared = share->second.shared;
        (entry.app ? report.apps : report.browser) += share->second.footprint;
      } else {
        // With no reading this time, the old sample is dropped, so the next percentage does not
        // span the gap.
        own->cpu_sample = {};
      }
      if (info.asleep) {
        ++report.asleep;
        report.freed += own->freed_at_sleep;
        if (own->freed_at_sleep != 0) entry.freed = own->freed_at_sleep;
      } else if (auto verdict = classify_keep_awake(facts_of(id, *own, now, keep))) {
        entry.why = std::string(awake_reason_text(verdict->reason));
        entry.tier = std::string(awake_tier_text(verdict->tier));
      }
      report.tabs.push_back(std::move(entry));
    }
  }
  for (const auto& tab : changed) host_.announce_tab(tab);
  bool announce = false;
  {
    auto guard = state_.lock();
    // The new report replaces the old one even when nothing is announced, so a change is judged
    // against the previous collection, not the last one sent.
    announce = memory_report_changed(last_report_, report);
    last_report_ = report;
  }
  if (announce) options_.events->emit("browser:memory", memory_report_to_value(report));
  return report;
}

// ---- The memory saver ----

void TabSleep::run_lifecycle_round(const MemoryReport& report) {
  auto now = millis_now();
  int level = pressure_level(report.pressure);
  auto settings = options_.settings();
  auto keep = read_keep_awake_settings(settings);
  auto policy = read_memory_policy(settings, report.ram);
  std::vector<SleepCandidate> candidates;
  SleepPlan plan;
  // Each web app's memory limit is asked before the lock: the web apps keep their own.
  std::map<std::string, std::optional<uint64_t>> limits;
  if (hooks_.memory_limit) {
    for (const auto& tab : host_.tabs()) {
      if (tab.session.kind == SessionSpec::Kind::kApp && !tab.asleep) {
        limits[tab.id] = hooks_.memory_limit(tab.session.text, report.ram);
      }
    }
  }
  std::optional<std::string> restart;
  {
    // Candidates, the restart and the sleep plan are all decided under one hold of the lock, so
    // they rest on the same picture. The actions run afterwards, because they take the lock
    // themselves.
    auto guard = state_.lock();
    for (const auto& id : host_.tab_order()) {
      auto look = host_.sleep_look(id);
      auto* own = find(id);
      if (!look || !own) continue;
      SleepCandidate c{.id = id,
                       .hidden_since = look->shown ? std::nullopt : look->hidden_since,
                       .footprint = own->footprint,
                       .shown_at = look->shown_at,
                       .woke_at = own->woke_at};
      // A tab never shown since it opened counts as in the background from its opening.
      if (!look->shown && !c.hidden_since) c.hidden_since = look->last_active;
      // Unavailable tabs stay in the list without a verdict; they are left out of the restart
      // choice and of the kept count.
      c.unavailable = look->info->asleep || look->info->waking || own->wake_running || own->going_to_sleep;
      if (!c.unavailable) c.verdict = classify_keep_awake(facts_of(id, *own, now, keep));
      candidates.push_back(std::move(c));
    }
    std::vector<WebAppRestartCandidate> apps;
    for (const auto& c : candidates) {
      auto limit = limits.find(c.id);
      // Tabs with no entry in `limits` are not web apps, were asleep when asked, or came later.
      if (limit == limits.end() || c.unavailable) continue;
      apps.push_back({.id = c.id,
                      .limit = limit->second,
                      .footprint = c.footprint,
                      .hidden_since = c.hidden_since,
                      .hard_reason = c.verdict && c.verdict->tier == AwakeTier::kHard});
    }
    restart = pick_webapp_to_restart(apps, level, now, last_restarts_);
    // Noted before the restart is tried, so a failed attempt counts as well.
    if (restart) last_restarts_[*restart] = now;
    plan = plan_sleeps(candidates, level, policy, now, last_action_);
  }
  if (restart) (void)restart_tab(*restart);
  uint64_t slept = 0, freed = 0;
  for (const auto& action : plan.actions) {
    // The plan may be out of date by now, and a tab shown since is refused. Refused tabs add
    // nothing to the totals.
    auto done = put_tab_to_sleep(action.id);
    // The timer's sleeps are routine; those that free memory for the budget or under pressure are told.
    if (done && action.cause != 4) {
      ++slept;
      freed += *done;
    }
  }
  if (!plan.actions.empty()) (void)collect_memory_report();
  auto notice_window = options_.pick_window ? options_.pick_window(std::nullopt) : std::nullopt;
  // Zero means no notice yet. The check also records the new time, so it must run under the lock;
  // the two kinds of notice keep separate times.
  auto due = [&](uint64_t& last) {
    if (last != 0 && now - last <= kNoticeGapMs) return false;
    last = now;
    return true;
  };
  if (slept > 0) {
    bool send = false;
    {
      auto guard = state_.lock();
      send = due(last_acted_event_);
    }
    if (send && notice_window) {
      options_.events->emit_to(*notice_window, "browser:memory-acted",
                               OrderedJson{{"slept", slept}, {"freed", freed}, {"pressure", pressure_text(level)}});
    }
  }
  if (plan.stuck) {
    uint64_t kept = 0;
    std::set<std::string> reasons;
    for (const auto& c : candidates) {
      if (c.unavailable) continue;
      ++kept;
      // The set names each reason once, however many tabs share it: three tabs kept for one reason
      // give kept 3 and a single entry.
      if (c.verdict) reasons.insert(std::string(awake_reason_text(c.verdict->reason)));
    }
    bool send = false;
    {
      auto guard = state_.lock();
      send = due(last_stuck_event_);
    }
    if (send && notice_window) {
      OrderedJson list = OrderedJson::array();
      for (const auto& r : reasons) list.push_back(r);
      options_.events->emit_to(*notice_window, "browser:memory-stuck", OrderedJson{{"kept", kept}, {"reasons", list}});
    }
  }
}

void TabSleep::memory_watch_round() {
  auto report = collect_memory_report();
  // A failed report skips only the saver's round; the saving below still gets its turn.
  if (report) run_lifecycle_round(*report);
  // A minute apart: save the state of awake tabs that changed and were not saved for five minutes.
  auto now = millis_now();
  std::vector<std::string> due;
  {
    auto guard = state_.lock();
    if (now - last_save_scan_ < 60'000) return;
    last_save_scan_ = now;
    // The list is taken under the lock and the saves run after it, since they are the slow part.
    due = host_.take_unsaved_tabs(now);
  }
  for (const auto& id : due) host_.save_tab_state(id);
}

void TabSleep::start_memory_watcher(std::weak_ptr<BrowserState> owner) {
  {
    auto guard = state_.lock();
    // Stopping does not reset the flag, so the watcher starts at most once in the life of this
    // object.
    if (watcher_started_) return;
    watcher_started_ = true;
  }
  auto life = host_.engine_life();
  if (life.expired()) return;
  // Each round schedules the next, so a slow round never overlaps another.
  auto loop = std::make_shared<std::function<void()>>();
  *loop = [this, life, owner, weak_loop = std::weak_ptr<std::function<void()>>(loop)] {
    // The round holds the state's owner too: the engine only refers to the state.
    auto state = owner.lock();
    auto engine = life.lock();
    // The function refers to itself weakly, as a strong reference would keep it alive for ever.
    // The owner is watcher_loop_; this copy holds it for the round only.
    auto next = weak_loop.lock();
    if (!state || !engine || !next) return;
    // Until the state can be loaded the round is skipped, but the next one is still scheduled.
    if (state_.ensure_loaded()) memory_watch_round();
    std::chrono::milliseconds wait{5000};
    auto guard = state_.lock();
    // Critical pressure is tested first: it gives 3 s even while someone watches the report.
    // Otherwise watchers give 2 s, and with neither the wait is 5 s.
    if (last_report_ && pressure_level(last_report_->pressure) == 2)
      wait = 3000ms;
    else if (memory_watchers_ > 0)
      wait = 2000ms;
    // The lock is held from this check until the timer is stored, so a stop comes either before it
    // and is seen here, or after it and cancels the new timer.
    if (watcher_loop_ != next) return;  // stopped meanwhile
    watcher_timer_ = spawn_after(wait, [weak_loop] {
      if (auto loop = weak_loop.lock()) (*loop)();
    });
  };
  auto guard = state_.lock();
  watcher_loop_ = loop;
  watcher_timer_ = spawn_after(5000ms, [weak_loop = std::weak_ptr(loop)] {
    if (auto loop = weak_loop.lock()) (*loop)();
  });
}

void TabSleep::stop_memory_watcher() {
  // Declared before the guard, so the function is destroyed after the lock is released.
  std::shared_ptr<std::function<void()>> loop;
  auto guard = state_.lock();
  watcher_timer_.cancel();
  // Emptying the owner ends a round that is already running: it finishes its work, sees the
  // mismatch and schedules nothing more.
  loop = std::move(watcher_loop_);
}

void TabSleep::memory_watch(bool on) {
  auto guard = state_.lock();
  if (on) {
    // Counted, so the shorter wait lasts until the last watcher leaves; an extra "off" at zero is
    // ignored. A timer already set keeps its wait, and the change shows from the next one.
    ++memory_watchers_;
  } else if (memory_watchers_ > 0) {
    --memory_watchers_;
  }
}

}  // namespace q7::browser
