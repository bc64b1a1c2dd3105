// The memory saver's rules: why a tab stays awake, the memory policy read from the settings, the memory report
// and its change test, and which background tabs to put to sleep under memory pressure.
//
// Everything here is pure: the engine gathers the facts under its lock and the figures from procfs
// (proc_memory.h), and carries the plans out. Threads: any.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/store_records.h"
#include "util/json.h"

namespace q7::browser {

// ---- Stay-awake reasons ----

/// What is known about one tab at one moment. Times are Unix milliseconds, 0 for never.
struct KeepAwakeFacts {
  uint64_t now = 0;
  uint64_t shown_at = 0;    // the last show or hide
  uint64_t opened_at = 0;   // the last navigation the user started with a gesture
  uint64_t audible_at = 0;  // the last time the page played sound
  uint64_t agent_used_at = 0;
  uint64_t recent_wakes = 0;  // wakes less than 2 hours ago
  bool on_screen = false;
  bool audible = false;
  bool capturing = false;
  bool full_screen = false;
  bool unsent_text = false;
  bool form_result = false;
  bool inspector_open = false;
  bool downloading = false;
  bool awaiting_answer = false;
  bool sign_in_window = false;
  bool kept_awake = false;
  bool keep_awake_site = false;
  bool web_app = false;
  bool asks_before_leaving = false;
  bool dev_server = false;
  bool dev_servers_awake = false;
  bool clean_session = false;
  bool pinned = false;
};

enum class AwakeTier { kHard, kSoft };

/// The reason codes 0 to 21, in the order their texts are listed.
enum class AwakeReason : uint8_t {
  kOnScreen,
  kShownRecently,
  kLoadingOpened,
  kAudio,
  kCapture,
  kFullScreen,
  kAgent,
  kUnsentText,
  kFormResult,
  kInspector,
  kDownloading,
  kDialog,
  kSignInWindow,
  kKeptAwake,
  kKeptAwakeSite,
  kWebApp,
  kAsksBeforeLeaving,
  kDevServer,
  kUsedRecently,
  kCleanTab,
  kComesBack,
  kPinned
};

struct AwakeVerdict {
  AwakeTier tier = AwakeTier::kHard;
  AwakeReason reason = AwakeReason::kOnScreen;
  bool operator==(const AwakeVerdict&) const = default;
};

/// The first rule that holds (hard rules first), or none.
std::optional<AwakeVerdict> classify_keep_awake(const KeepAwakeFacts& facts);
/// "on screen", "playing audio", … as the interface and agents read them.
std::string_view awake_reason_text(AwakeReason reason);
std::string_view awake_tier_text(AwakeTier tier);
/// The text of a verdict that refuses a sleep asked for by hand, or none.
std::optional<std::string_view> refusal_of_manual_sleep(const std::optional<AwakeVerdict>& verdict);
/// The first reason of the facts that refuses a sleep asked for by hand. The reasons that allow one (shown a
/// moment ago, loading a page, an agent, a dev server) are passed over rather than deciding, so that they
/// never hide unsent text, sound or a camera behind them.
std::optional<std::string_view> manual_sleep_refusal(KeepAwakeFacts facts);

/// The settings `browser.keepAwakeSites` and `browser.devServersAwake`.
struct KeepAwakeSettings {
  std::vector<std::string> sites;
  bool dev_servers_awake = false;
};
KeepAwakeSettings read_keep_awake_settings(const Json& settings);
/// The address's host matches an entry of `sites` (the host itself or a name under it).
bool is_keep_awake_site(std::string_view url, const std::vector<std::string>& sites);
/// An http(s) address on localhost, a name under .localhost or .test, 127.0.0.0/8 or ::1.
bool is_dev_server_address(std::string_view url);

// ---- Policy and accounting ----

struct MemoryPolicy {
  bool timer_on = true;
  uint64_t sleep_after_ms = 14'400'000;
  uint64_t budget_bytes = 0;
  uint8_t saver = 1;  // 0 off, 1 normal, 2 maximum
};
/// From the settings document (`browser.memorySaver`, `sleepAfterMin`, `tabBudgetMb`); `ram_bytes` 0 when unknown.
MemoryPolicy read_memory_policy(const Json& settings, uint64_t ram_bytes);

struct TabShare {
  uint64_t footprint = 0;
  uint64_t cpu_ns = 0;
  bool shared = false;
};
/// The system's side of the memory report.
struct SystemFigures {
  uint64_t ram = 0;  // physical memory, bytes
  uint64_t q7 = 0;   // q7's own footprint, bytes
  std::string pressure = "normal";
};
/// A web process's footprint and processor time.
struct ProcessFigures {
  uint64_t footprint = 0;
  uint64_t cpu_ns = 0;
};
/// Each tab's share of its process: the process figures divided among the tabs that name it.
std::map<std::string, TabShare> share_process_samples(
    const std::vector<std::pair<std::string, std::optional<uint32_t>>>& tabs,
    const std::map<uint32_t, ProcessFigures>& samples);

struct CpuSample {
  bool present = false;
  uint64_t cpu_ns = 0;
  uint64_t at_ms = 0;
};
/// The percentage of one core used since `sample` (capped at 6400), and the sample to keep.
std::pair<float, CpuSample> cpu_percent(const CpuSample& sample, uint64_t cpu_ns_now, uint64_t now_ms);

// ---- The report ----

/// The report's records (`TabMemory`, `MemoryReport`) are those of store_records.h.
/// "active", "background" or "asleep".
std::string_view tab_memory_state_value(TabMemoryState state);
OrderedJson memory_report_to_value(const MemoryReport& report);
/// Whether the change from `previous` is worth telling the interface about.
bool memory_report_changed(const std::optional<MemoryReport>& previous, const MemoryReport& next);
/// 0 normal, 1 "warn" (or "warning"), 2 "critical".
int pressure_level(std::string_view pressure);

// ---- Sleeping under pressure ----

struct SleepCandidate {
  std::string id;
  std::optional<uint64_t> hidden_since;
  uint64_t footprint = 0;
  uint64_t shown_at = 0;
  uint64_t woke_at = 0;
  std::optional<AwakeVerdict> verdict;
  bool unavailable = false;  // asleep, waking or going to sleep
};

/// A web app's tab that may be started again because its page outgrew the app's memory limit.
struct WebAppRestartCandidate {
  std::string id;
  std::optional<uint64_t> limit;  // none: the app is never restarted
  uint64_t footprint = 0;
  std::optional<uint64_t> hidden_since;
  bool hard_reason = false;  // a hard stay-awake reason protects it
};
/// The tab to restart: over its limit, in the background (for more than 15 minutes unless pressure is
/// critical, level 2), without a hard reason and not restarted in the last two hours; the largest footprint,
/// the later tab on a tie. None when no tab qualifies.
std::optional<std::string> pick_webapp_to_restart(const std::vector<WebAppRestartCandidate>& candidates, int level,
                                                  uint64_t now, const std::map<std::string, uint64_t>& last_restarts);

/// Why a tab was chosen: pressure "warn" (0), "critical" (1), over budget (2), a large tab (3), the timer (4).
struct SleepAction {
  std::string id;
  uint8_t cause = 0;
};
struct SleepPlan {
  std::vector<SleepAction> actions;
  bool stuck = false;
};
/// The eligible background candidates in sleep order: no reason before a soft one, least recently shown
/// first, larger first.
std::vector<const SleepCandidate*> order_candidates(const std::vector<SleepCandidate>& candidates, bool allow_soft,
                                                    bool ignore_recent_wake, const std::vector<std::string>& chosen,
                                                    uint64_t now);
/// The sleeps of one round; `last_action` (cause → time) keeps each cause's cool-down and is updated.
SleepPlan plan_sleeps(const std::vector<SleepCandidate>& candidates, int level, const MemoryPolicy& policy,
                      uint64_t now, std::map<uint8_t, uint64_t>& last_action);

}  // namespace q7::browser
