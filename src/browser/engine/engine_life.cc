// Tab sleep, wake and restart, the stay-awake facts, the memory report and the memory saver's rounds.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "browser/data/settings.h"
#include "browser/engine/engine_internal.h"
#include "browser/engine/proc_memory.h"
#include "browser/engine/tab_files.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
using WakeAnswer = std::expected<void, std::string>;

constexpr std::string_view kWakingText = "the tab is waking up — try again in a moment";
constexpr std::string_view kSleptCallText = "the tab went to sleep (memory) — the next action wakes it";
constexpr size_t kWakeTimesKept = 16;
constexpr uint64_t kRecentWakeMs = 7'200'000;
constexpr uint64_t kNoticeGapMs = 3'599'999;

std::string no_tab_listed(const std::string& id) { return "no tab " + id + " — list them with browser.tabs"; }

std::string pressure_text(int level) { return level == 2 ? "critical" : level == 1 ? "warn" : "normal"; }

}  // namespace

// The facts of one tab; the caller holds the state's lock.
static KeepAwakeFacts facts_of(const BrowserEngine::TabRecord& tab, uint64_t now, const KeepAwakeSettings& settings,
                               const DownloadTable& downloads, const Popups& popups, const Devtools& devtools) {
  const auto& info = tab.info;
  KeepAwakeFacts f;
  f.now = now;
  f.shown_at = tab.visibility_changed_at;
  f.opened_at = tab.opened_at;
  f.audible_at = tab.audible_at;
  f.agent_used_at = tab.last_agent_action;
  f.recent_wakes =
      std::ranges::count_if(tab.wake_times, [&](uint64_t at) { return at > now || now - at < kRecentWakeMs; });
  f.on_screen = tab.shown;
  f.audible = tab.media.audible;
  f.full_screen = tab.media.full_screen;
  f.capturing = tab.media.camera.has_value() || tab.media.microphone.has_value();
  f.unsent_text = tab.has_edits || !tab.frames_with_edits.empty();
  f.form_result = tab.form_result;
  f.downloading = tab_is_downloading(downloads, info.id);
  f.inspector_open = devtools.inspector_open(info.id);
  f.awaiting_answer = info.dialog.has_value();
  f.sign_in_window = popups.tab_has_popup(info.id);
  f.kept_awake = info.keep_awake;
  f.keep_awake_site = is_keep_awake_site(info.url, settings.sites);
  f.web_app = info.session.kind == SessionSpec::Kind::kApp;
  f.asks_before_leaving = tab.asks_before_leaving;
  f.dev_server = is_dev_server_address(info.url);
  f.dev_servers_awake = settings.dev_servers_awake;
  f.clean_session = info.session.kind == SessionSpec::Kind::kClean;
  f.pinned = info.pinned;
  return f;
}

// ---- Sleep ----

std::expected<uint64_t, std::string> BrowserEngine::put_tab_to_sleep(const std::string& id) {
  auto clear_mark = [this, &id] {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) it->second.going_to_sleep = false;
  };
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    auto& tab = it->second;
    if (tab.info.asleep && !tab.wake_running) return 0;
    if (tab.going_to_sleep || tab.wake_running || tab.info.waking) return std::unexpected(std::string(kWakingText));
    tab.going_to_sleep = true;
  }
  // The view's own state (its back and forward list) and where it is now.
  auto live = std::make_shared<std::pair<std::optional<std::string>, std::string>>();
  (void)on_main([this, id, live]() -> std::expected<void, std::string> {
    if (capabilities_.state_bytes) live->first = host_.view_state(id);
    live->second = host_.current_address(id);
    return {};
  });
  auto captured = now_ms();
  SavedTab record;
  std::optional<std::string> bytes;
  std::filesystem::path folder;
  bool clean = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    auto& tab = it->second;
    if (!live->second.empty()) tab.info.url = shown_url(live->second);
    if (live->first && !live->first->empty() && live->first->size() <= kMaxStateBytes) tab.state_bytes = live->first;
    tab.restore_url = tab.info.url;
    const auto& info = tab.info;
    record = SavedTab{.id = info.id,
                      .url = info.url,
                      .title = info.title,
                      .session = info.session,
                      .saved_at = captured,
                      .agent = info.opened_by == "agent",
                      .pinned = info.pinned};
    if (info.favicon && info.favicon->size() <= 4096) record.favicon = info.favicon;
    bytes = tab.state_bytes;
    clean = info.session.kind == SessionSpec::Kind::kClean;
    folder = state_.stores().data_dir / "tabstate";
  }
  if (!clean) {
    if (auto saved = write_tab_state(folder, record, bytes, std::nullopt); !saved) {
      clear_mark();
      return std::unexpected("the tab's state could not be saved, so it stays awake (" + saved.error().message + ")");
    }
  }
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it != tables_->tabs.end() && it->second.shown) {
      it->second.going_to_sleep = false;
      return std::unexpected(std::string("this tab stays awake: on screen"));
    }
  }
  auto dropped = on_main([this, id]() -> std::expected<void, std::string> {
    host_.drop_view(id);
    return {};
  });
  if (!dropped) {
    clear_mark();
    return std::unexpected(dropped.error());
  }
  TabInfo copy;
  uint64_t freed = 0;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    auto& tab = it->second;
    tab.going_to_sleep = false;
    tab.info.asleep = true;
    tab.info.waking = false;
    tab.info.loading = false;
    tab.info.crashed = false;
    tab.info.dialog.reset();
    tab.hold.dialogs_under.clear();
    tab.info.audible = false;
    tab.shown = false;
    tab.asleep_since = captured;
    tab.freed_at_sleep = tab.footprint;
    tab.footprint = 0;
    tab.cpu_sample = {};
    tab.saved_at = captured;
    tab.saved_url = tab.info.url;
    if (!tab.hidden_since) tab.hidden_since = captured;
    tab.view_request.reset();
    freed = tab.freed_at_sleep;
    copy = tab.info;
  }
  end_pending_calls(id, std::string(kSleptCallText));
  release_load_waiters(id);
  emit_tab(copy);
  return freed;
}

std::expected<std::optional<std::string>, std::string> BrowserEngine::tab_stay_awake_text(const std::string& id) {
  auto keep = read_keep_awake_settings(read_browser_settings(options_.settings()));
  auto now = now_ms();
  auto guard = state_.lock();
  auto it = tables_->tabs.find(id);
  if (it == tables_->tabs.end()) return std::unexpected(no_tab_listed(id));
  if (it->second.info.asleep) return std::optional<std::string>();
  auto text = manual_sleep_refusal(facts_of(it->second, now, keep, state_.stores().downloads, *popups_, *devtools_));
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

std::expected<Json, std::string> BrowserEngine::sleep_tab(const std::string& id) {
  auto reason = tab_stay_awake_text(id);
  if (!reason) return std::unexpected("this tab stays awake: " + reason.error());
  if (*reason) return std::unexpected("this tab stays awake: " + **reason);
  uint64_t wait_ms = 0;
  {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) {
      auto limit = uint64_t(options_.sleep_settle_limit.count());
      auto deadline = std::max(it->second.visibility_changed_at, it->second.last_page_call_at) + limit;
      auto now = now_ms();
      wait_ms = deadline > now ? std::min(deadline - now, limit) : 0;
    }
  }
  if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  auto freed = put_tab_to_sleep(id);
  if (!freed) return std::unexpected(freed.error());
  (void)collect_memory_report();
  return Json{{"asleep", id}, {"freed", *freed}};
}

std::expected<uint64_t, std::string> BrowserEngine::restart_tab(const std::string& id) {
  auto freed = put_tab_to_sleep(id);
  if (!freed) return freed;
  if (auto woke = wake_tab(id); !woke) return std::unexpected(woke.error());
  return freed;
}

// ---- Wake ----

std::expected<void, std::string> BrowserEngine::wake_tab(const std::string& id) {
  TabViewSpec spec;
  std::shared_ptr<std::promise<WakeAnswer>> joined;
  bool read_disk = false;
  std::filesystem::path folder;
  std::string wanted_window;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected(no_tab_listed(id));
    auto& tab = it->second;
    if (!tab.info.asleep) return {};
    if (tab.wake_running) {
      joined = std::make_shared<std::promise<WakeAnswer>>();
      tab.wake_waiters.push_back(joined);
    } else if (tab.store.key.empty()) {
      return std::unexpected("tab " + id + " cannot wake (no store)");
    } else {
      tab.wake_running = true;
      tab.info.waking = true;
      auto& stores = state_.stores();
      auto context = state_.store_context_copy();
      folder = stores.data_dir / "tabstate";
      read_disk = !tab.state_bytes && tab.info.session.kind != SessionSpec::Kind::kClean && capabilities_.state_bytes;
      wanted_window = tab.info.window;
      spec = TabViewSpec{.tab_id = id,
                         .window = tab.info.window,
                         .url = tab.restore_url.empty() ? tab.info.url : tab.restore_url,
                         .store = tab.store,
                         .data_folder = store_data_folder(context, tab.store.key),
                         .cache_folder = options_.cache_dir / "webkit" / tab.store.container_name,
                         .nonce = tab.nonce,
                         .internal_origins = stores.internal_origins,
                         .scope = tab.info.scope,
                         .restore_state = capabilities_.state_bytes ? tab.state_bytes : std::nullopt,
                         .page_config = devtools_->page_config_script(id, tab.info.emulation),
                         .user_agent = emulated_user_agent(tab.info.emulation)};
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
  std::expected<void, std::string> built = std::unexpected(std::string("no q7 window"));
  auto window = options_.pick_window ? options_.pick_window(wanted_window) : std::optional<std::string>(wanted_window);
  if (window) {
    spec.window = *window;
    built = on_main([this, spec] { return host_.create_view(spec); });
  }
  std::vector<std::shared_ptr<std::promise<WakeAnswer>>> waiters;
  std::optional<std::pair<ShowArgs, std::string>> view_request;
  TabInfo copy;
  bool gone = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) {
      gone = true;
    } else {
      auto& tab = it->second;
      waiters = std::move(tab.wake_waiters);
      tab.wake_waiters.clear();
      tab.wake_running = false;
      if (built) {
        auto now = now_ms();
        tab.info.asleep = false;
        tab.info.loading = true;
        tab.info.window = spec.window;
        tab.woke_at = now;
        tab.wake_times.push_back(now);
        if (tab.wake_times.size() > kWakeTimesKept) tab.wake_times.erase(tab.wake_times.begin());
        tab.freed_at_sleep = 0;
        view_request = std::exchange(tab.view_request, std::nullopt);
      } else {
        tab.info.waking = false;
      }
      copy = tab.info;
    }
  }
  if (gone) {
    if (built) {
      (void)on_main([this, id]() -> std::expected<void, std::string> {
        host_.drop_view(id);
        return {};
      });
    }
    return std::unexpected("no tab " + id);
  }
  for (auto& w : waiters) w->set_value(built);
  emit_tab(copy);
  if (!built) return built;
  if (copy.muted) {
    (void)on_main([this, id]() -> std::expected<void, std::string> {
      host_.set_muted(id, true, std::nullopt, std::nullopt);
      return {};
    });
  }
  if (copy.zoom != 1.0) (void)on_main([this, id, zoom = copy.zoom] { return host_.set_zoom(id, zoom); });
  if (view_request) {
    auto [args, in_window] = *view_request;
    TabPlacement placement{args.rect, args.rect ? args.clip : std::nullopt, in_window, args.visible, args.focus};
    (void)on_main([this, id, placement]() -> std::expected<void, std::string> { return host_.place(id, placement); });
  }
  auto self = weak_from_this();
  if (!self.expired()) {
    spawn_after(options_.wake_settle_delay, [self, id, url = spec.url] {
      if (auto engine = self.lock()) engine->finish_wake(id, url);
    });
  }
  return {};
}

void BrowserEngine::finish_wake(const std::string& id, const std::string& url) {
  auto address = std::make_shared<std::string>();
  auto read = on_main([this, id, address]() -> std::expected<void, std::string> {
    if (!host_.has_view(id)) return std::unexpected("no tab " + id);
    *address = host_.current_address(id);
    return {};
  });
  // A view that shows nothing yet loads its address again, unless its load turned into a download: a wake is no
  // action of the user's, so it neither fetches the file twice nor lets it past the user's decision.
  bool downloaded = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    downloaded = it != tables_->tabs.end() && it->second.last_download_id;
  }
  if (read && address->empty() && !downloaded && !url.empty() && url != "about:blank")
    (void)load_in_tab(id, url, false);
  change_tab(id, [](TabInfo& info, TabAgentHold&) {
    info.waking = false;
    return true;
  });
}

std::expected<void, std::string> BrowserEngine::ensure_tab_awake(const std::string& id) {
  auto info = tab_info(id);
  if (!info || (!info->asleep && !info->waking)) return {};
  auto seq = load_seq(id);
  // The tab's load can end between the first look and the sequence read (a wake another caller started, or
  // the load of a settling tab); judged on the first look, the wait below would then be for a load that never
  // comes and last its whole 30 s. Judged on a look after the read, every load it waits for ends past `seq`.
  info = tab_info(id);
  if (!info) return {};
  if (auto woke = wake_tab(id); !woke) return woke;
  if (!info->asleep && !info->loading) return {};
  wait_for_load(id, seq, 30s);
  return {};
}

bool BrowserEngine::show_sleeping_tab(const ShowArgs& args, const std::string& window) {
  bool wake = false;
  std::optional<TabInfo> moved;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(args.id);
    if (it == tables_->tabs.end() || !it->second.info.asleep) return false;
    auto& tab = it->second;
    auto now = now_ms();
    tab.view_request = std::make_pair(args, window);
    if (args.visible) {
      tab.shown = true;
      tab.hidden_since.reset();
      tab.visibility_changed_at = now;
      if (args.focus) tables_->focused = args.id;
      if (tab.info.window != window) {
        tab.info.window = window;
        moved = tab.info;
      }
      wake = !tab.wake_running;
    } else if (tab.shown && args.reason != "covered") {
      tab.shown = false;
      tab.hidden_since = now;
      tab.visibility_changed_at = now;
    }
  }
  if (moved) emit_tab(*moved);
  if (wake) {
    auto self = weak_from_this();
    if (!self.expired()) {
      spawn_blocking([self, id = args.id] {
        if (auto engine = self.lock()) (void)engine->wake_tab(id);
      });
    }
  }
  return true;
}

// ---- Media and view state ----

std::optional<MemoryReport> BrowserEngine::last_memory_report() {
  auto guard = state_.lock();
  return tables_->last_report;
}

std::expected<TabInfo, std::string> BrowserEngine::set_tab_muted(const std::string& id, std::optional<bool> audio,
                                                                 std::optional<bool> camera,
                                                                 std::optional<bool> microphone) {
  auto info = tab_info(id);
  if (!info) return std::unexpected(no_tab_listed(id));
  if (!audio && !camera && !microphone) {
    return std::unexpected(std::string("pass audio, camera or microphone (true: mute, false: unmute)"));
  }
  if (camera && (info->asleep || !info->camera)) {
    return std::unexpected(std::string("the page does not use the camera now — nothing to mute"));
  }
  if (microphone && (info->asleep || !info->microphone)) {
    return std::unexpected(std::string("the page does not use the microphone now — nothing to mute"));
  }
  (void)on_main([this, id, audio, camera, microphone]() -> std::expected<void, std::string> {
    if (host_.has_view(id)) host_.set_muted(id, audio, camera, microphone);
    return {};
  });
  change_tab(id, [&](TabInfo& info, TabAgentHold&) {
    if (audio) info.muted = *audio;
    if (camera && info.camera) info.camera = *camera ? "muted" : "on";
    if (microphone && info.microphone) info.microphone = *microphone ? "muted" : "on";
    return true;
  });
  auto now = tab_info(id);
  if (!now) return std::unexpected("no tab " + id);
  return *now;
}

void BrowserEngine::keep_view_state(const std::string& id) {
  if (!capabilities_.state_bytes) return;
  auto bytes = std::make_shared<std::optional<std::string>>();
  auto read = on_main([this, id, bytes]() -> std::expected<void, std::string> {
    *bytes = host_.view_state(id);
    return {};
  });
  if (!read || !*bytes || (*bytes)->empty() || (*bytes)->size() > kMaxStateBytes) return;
  auto guard = state_.lock();
  if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) it->second.state_bytes = *bytes;
}

// ---- The memory report ----

std::expected<MemoryReport, std::string> BrowserEngine::collect_memory_report() {
  auto now = now_ms();
  auto samples = std::make_shared<std::vector<TabMediaSample>>();
  auto sampled = on_main([this, samples]() -> std::expected<void, std::string> {
    *samples = host_.sample_views();
    return {};
  });
  if (!sampled) return std::unexpected(sampled.error());
  std::map<uint32_t, ProcessFigures> figures;
  std::vector<std::pair<std::string, std::optional<uint32_t>>> pids;
  for (const auto& s : *samples) {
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
  auto browser_settings = read_browser_settings(options_.settings());
  auto keep = read_keep_awake_settings(browser_settings);
  auto policy = read_memory_policy(browser_settings, system.ram);

  MemoryReport report{
      .q7 = system.q7, .pressure = system.pressure, .budget = policy.budget_bytes, .ram = system.ram, .at = now};
  std::vector<TabInfo> changed;
  {
    auto guard = state_.lock();
    for (const auto& id : tables_->order) {
      auto it = tables_->tabs.find(id);
      if (it == tables_->tabs.end()) continue;
      auto& tab = it->second;
      auto& info = tab.info;
      auto sample = std::ranges::find(*samples, id, &TabMediaSample::tab);
      if (sample != samples->end()) {
        tab.media = *sample;
        if (sample->audible) tab.audible_at = now;
      } else if (info.asleep) {
        tab.media = {};
      }
      if (info.camera != tab.media.camera || info.microphone != tab.media.microphone ||
          info.audible != tab.media.audible) {
        info.camera = tab.media.camera;
        info.microphone = tab.media.microphone;
        info.audible = tab.media.audible;
        changed.push_back(info);
      }
      TabMemory entry{.id = id,
                      .window = info.window,
                      .state = info.asleep ? TabMemoryState::kAsleep
                               : tab.shown ? TabMemoryState::kActive
                                           : TabMemoryState::kBackground};
      if (info.session.kind == SessionSpec::Kind::kApp) entry.app = info.session.text;
      if (auto share = shares.find(id); share != shares.end()) {
        auto [percent, next] = cpu_percent(tab.cpu_sample, share->second.cpu_ns, now);
        entry.cpu = percent;
        tab.cpu_sample = next;
        tab.footprint = share->second.footprint;
        entry.footprint = share->second.footprint;
        entry.shared = share->second.shared;
        (entry.app ? report.apps : report.browser) += share->second.footprint;
      } else {
        tab.cpu_sample = {};
      }
      if (info.asleep) {
        ++report.asleep;
        report.freed += tab.freed_at_sleep;
        if (tab.freed_at_sleep != 0) entry.freed = tab.freed_at_sleep;
      } else if (auto verdict =
                     classify_keep_awake(facts_of(tab, now, keep, state_.stores().downloads, *popups_, *devtools_))) {
        entry.why = std::string(awake_reason_text(verdict->reason));
        entry.tier = std::string(awake_tier_text(verdict->tier));
      }
      report.tabs.push_back(std::move(entry));
    }
  }
  for (const auto& tab : changed) emit_tab(tab);
  bool announce = false;
  {
    auto guard = state_.lock();
    announce = memory_report_changed(tables_->last_report, report);
    tables_->last_report = report;
  }
  if (announce) options_.events->emit("browser:memory", memory_report_to_value(report));
  return report;
}

// ---- The memory saver ----

void BrowserEngine::run_lifecycle_round(const MemoryReport& report) {
  auto now = now_ms();
  int level = pressure_level(report.pressure);
  auto browser_settings = read_browser_settings(options_.settings());
  auto keep = read_keep_awake_settings(browser_settings);
  auto policy = read_memory_policy(browser_settings, report.ram);
  std::vector<SleepCandidate> candidates;
  SleepPlan plan;
  // Each web app's memory limit is asked before the lock: the web apps keep their own.
  std::map<std::string, std::optional<uint64_t>> limits;
  if (app_hooks_.memory_limit) {
    for (const auto& tab : tabs()) {
      if (tab.session.kind == SessionSpec::Kind::kApp && !tab.asleep) {
        limits[tab.id] = app_hooks_.memory_limit(tab.session.text, report.ram);
      }
    }
  }
  std::optional<std::string> restart;
  {
    auto guard = state_.lock();
    for (const auto& id : tables_->order) {
      auto it = tables_->tabs.find(id);
      if (it == tables_->tabs.end()) continue;
      const auto& tab = it->second;
      SleepCandidate c{.id = id,
                       .hidden_since = tab.shown ? std::nullopt : tab.hidden_since,
                       .footprint = tab.footprint,
                       .shown_at = tab.visibility_changed_at,
                       .woke_at = tab.woke_at};
      // A tab never shown since it opened counts as in the background from its opening.
      if (!tab.shown && !c.hidden_since) c.hidden_since = tab.last_active;
      c.unavailable = tab.info.asleep || tab.info.waking || tab.wake_running || tab.going_to_sleep;
      if (!c.unavailable)
        c.verdict = classify_keep_awake(facts_of(tab, now, keep, state_.stores().downloads, *popups_, *devtools_));
      candidates.push_back(std::move(c));
    }
    std::vector<WebAppRestartCandidate> apps;
    for (const auto& c : candidates) {
      auto limit = limits.find(c.id);
      if (limit == limits.end() || c.unavailable) continue;
      apps.push_back({.id = c.id,
                      .limit = limit->second,
                      .footprint = c.footprint,
                      .hidden_since = c.hidden_since,
                      .hard_reason = c.verdict && c.verdict->tier == AwakeTier::kHard});
    }
    restart = pick_webapp_to_restart(apps, level, now, tables_->last_restarts);
    if (restart) tables_->last_restarts[*restart] = now;
    plan = plan_sleeps(candidates, level, policy, now, tables_->last_action);
  }
  if (restart) (void)restart_tab(*restart);
  uint64_t slept = 0, freed = 0;
  for (const auto& action : plan.actions) {
    auto done = put_tab_to_sleep(action.id);
    // The timer's sleeps are routine; those that free memory for the budget or under pressure are told.
    if (done && action.cause != 4) {
      ++slept;
      freed += *done;
    }
  }
  if (!plan.actions.empty()) (void)collect_memory_report();
  auto notice_window = options_.pick_window ? options_.pick_window(std::nullopt) : std::nullopt;
  auto due = [&](uint64_t& last) {
    if (last != 0 && now - last <= kNoticeGapMs) return false;
    last = now;
    return true;
  };
  if (slept > 0) {
    bool send = false;
    {
      auto guard = state_.lock();
      send = due(tables_->last_acted_event);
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
      if (c.verdict) reasons.insert(std::string(awake_reason_text(c.verdict->reason)));
    }
    bool send = false;
    {
      auto guard = state_.lock();
      send = due(tables_->last_stuck_event);
    }
    if (send && notice_window) {
      OrderedJson list = OrderedJson::array();
      for (const auto& r : reasons) list.push_back(r);
      options_.events->emit_to(*notice_window, "browser:memory-stuck", OrderedJson{{"kept", kept}, {"reasons", list}});
    }
  }
}

void BrowserEngine::memory_watch_round() {
  auto report = collect_memory_report();
  if (report) run_lifecycle_round(*report);
  // A minute apart: save the state of awake tabs that changed and were not saved for five minutes.
  auto now = now_ms();
  std::vector<std::string> due;
  {
    auto guard = state_.lock();
    if (now - tables_->last_save_scan < 60'000) return;
    tables_->last_save_scan = now;
    for (auto& [id, tab] : tables_->tabs) {
      bool dirty = tab.info.url != tab.saved_url || tab.shown;
      if (!tab.info.asleep && dirty && now - tab.saved_at > 299'999 &&
          tab.info.session.kind != SessionSpec::Kind::kClean) {
        tab.saved_at = now;
        tab.saved_url = tab.info.url;
        due.push_back(id);
      }
    }
  }
  for (const auto& id : due) capture_tab_state(id);
}

void BrowserEngine::start_memory_watcher(std::weak_ptr<BrowserState> owner) {
  {
    auto guard = state_.lock();
    if (tables_->watcher_started) return;
    tables_->watcher_started = true;
  }
  auto self = weak_from_this();
  if (self.expired()) return;
  // Each round schedules the next, so a slow round never overlaps another.
  auto loop = std::make_shared<std::function<void()>>();
  *loop = [self, owner, weak_loop = std::weak_ptr<std::function<void()>>(loop)] {
    // The round holds the state's owner too: the engine only refers to the state.
    auto state = owner.lock();
    auto engine = self.lock();
    auto next = weak_loop.lock();
    if (!state || !engine || !next) return;
    if (engine->state_.ensure_loaded()) engine->memory_watch_round();
    std::chrono::milliseconds wait{5000};
    auto guard = engine->state_.lock();
    auto& last = engine->tables_->last_report;
    if (last && pressure_level(last->pressure) == 2)
      wait = 3000ms;
    else if (engine->tables_->memory_watchers > 0)
      wait = 2000ms;
    if (engine->tables_->watcher_loop != next) return;  // stopped meanwhile
    engine->tables_->watcher_timer = spawn_after(wait, [weak_loop] {
      if (auto loop = weak_loop.lock()) (*loop)();
    });
  };
  auto guard = state_.lock();
  tables_->watcher_loop = loop;
  tables_->watcher_timer = spawn_after(5000ms, [weak_loop = std::weak_ptr(loop)] {
    if (auto loop = weak_loop.lock()) (*loop)();
  });
}

void BrowserEngine::stop_memory_watcher() {
  std::shared_ptr<std::function<void()>> loop;
  auto guard = state_.lock();
  tables_->watcher_timer.cancel();
  loop = std::move(tables_->watcher_loop);
}

}  // namespace q7::browser
