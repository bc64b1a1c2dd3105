/*
 * Turns facts gathered elsewhere into decisions about which tabs stay awake, sleep or restart,
 * with no state of its own. The facts of a tab go through classify_keep_awake, and the resulting
 * verdict travels in each SleepCandidate to order_candidates, which filters and sorts for
 * plan_sleeps. The budget and timer that plan_sleeps applies come from read_memory_policy, while
 * cool-downs live in the caller's last_action map, which must be passed back on the next round.
 * Process figures are split among tabs and successive reports compared, so that small fluctuations
 * do not count as changes.
 */
#include "browser/engine/memory.h"

#include <algorithm>
#include <cmath>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "core/settings_schema.h"
#include "util/text.h"

namespace q7::browser {
namespace {

constexpr uint64_t kWakeWindowMs = 7'200'000;
constexpr uint64_t kFourMiB = 4'194'304;

// A time of 0 means never and is outside every span. A time later than now counts as age 0, so a
// clock set back makes an event look recent instead of wrapping the subtraction. The end is
// exclusive: an age equal to the span is outside.
bool within(uint64_t now, uint64_t at, uint64_t span) {
  if (at == 0) return false;
  return (now > at ? now - at : 0) < span;
}

std::string trim_end(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

// Lower case and no trailing dots, so that "Example.COM." and "example.com" compare equal. Text
// that does not parse, or has no host, gives none.
std::optional<std::string> host_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return ascii_lower(trim_end(*parsed->host, '.'));
}

// Differences worth an event: more than 4 MiB and more than 5 % of the larger value.
bool sizeable(uint64_t a, uint64_t b) {
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping. Both limits
  // must be passed: from 200 to 209 MiB is 9 MiB, but 5 % of 209 is 10.45, so it does not count.
  uint64_t diff = a > b ? a - b : b - a;
  return diff > kFourMiB && double(diff) > 0.05 * double(std::max(a, b));
}

}  // namespace

std::optional<std::string> pick_webapp_to_restart(const std::vector<WebAppRestartCandidate>& candidates, int level,
                                                  uint64_t now, const std::map<std::string, uint64_t>& last_restarts) {
  // Used with <=, so a restart exactly 7,200,000 ms ago no longer blocks the next; the background
  // limit below works the same way at 900,000 ms.
  constexpr uint64_t kRestartGapMs = 7'199'999;
  constexpr uint64_t kBackgroundMs = 899'999;
  const WebAppRestartCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (!c.limit || c.footprint <= *c.limit || !c.hidden_since || c.hard_reason) continue;
    // Capping the stored time at now turns a future time into an elapsed time of 0, which blocks
    // the restart rather than wrapping to a huge gap.
    if (auto last = last_restarts.find(c.id);
        last != last_restarts.end() && now - std::min(now, last->second) <= kRestartGapMs) {
      continue;
    }
    if (level < 2 && now - std::min(now, *c.hidden_since) <= kBackgroundMs) continue;
    // With >= a later equal footprint replaces the earlier one. The pointer refers into the
    // caller's vector and is used only until the id is copied out.
    if (best == nullptr || c.footprint >= best->footprint) best = &c;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

// The order of the tests is part of the result: the first match returns and hides those after it.
// A soft reason is therefore given only when no hard one holds, which order_candidates relies on
// when it lets soft tabs sleep.
std::optional<AwakeVerdict> classify_keep_awake(const KeepAwakeFacts& f) {
  using R = AwakeReason;
  auto hard = [](R r) { return AwakeVerdict{AwakeTier::kHard, r}; };
  auto soft = [](R r) { return AwakeVerdict{AwakeTier::kSoft, r}; };
  if (f.on_screen) return hard(R::kOnScreen);
  if (within(f.now, f.shown_at, 60'000)) return hard(R::kShownRecently);
  if (within(f.now, f.opened_at, 30'000)) return hard(R::kLoadingOpened);
  if (f.audible || within(f.now, f.audible_at, 60'000)) return hard(R::kAudio);
  if (f.capturing) return hard(R::kCapture);
  if (f.full_screen) return hard(R::kFullScreen);
  if (within(f.now, f.agent_used_at, 900'000)) return hard(R::kAgent);
  if (f.unsent_text) return hard(R::kUnsentText);
  if (f.form_result) return hard(R::kFormResult);
  if (f.inspector_open) return hard(R::kInspector);
  if (f.downloading) return hard(R::kDownloading);
  if (f.awaiting_answer) return hard(R::kDialog);
  if (f.sign_in_window) return hard(R::kSignInWindow);
  if (f.kept_awake) return hard(R::kKeptAwake);
  if (f.keep_awake_site) return hard(R::kKeptAwakeSite);
  if (f.web_app) return hard(R::kWebApp);
  // A dev server is hard only while the setting asks for it; otherwise it falls through to the
  // soft rule below with the same reason. Code that needs the strength must look at the tier, not
  // the reason alone.
  if (f.dev_server && f.dev_servers_awake) return hard(R::kDevServer);
  if (f.asks_before_leaving) return soft(R::kAsksBeforeLeaving);
  if (f.pinned) return soft(R::kPinned);
  if (f.dev_server) return soft(R::kDevServer);
  // Second use of shown_at, reached once the 60-second hard rule has passed. A tab shown 300,000
  // ms ago fails that rule and, with no earlier match, becomes soft here.
  if (within(f.now, f.shown_at, 600'000)) return soft(R::kUsedRecently);
  if (f.clean_session) return soft(R::kCleanTab);
  if (f.recent_wakes >= 3) return soft(R::kComesBack);
  return std::nullopt;
}

std::string_view awake_reason_text(AwakeReason reason) {
  // Indexed by the enum's numeric value, so the texts must stay in the order of AwakeReason with
  // one for each enumerator. That order is not the order of the tests: pinned is last here but is
  // tested before the dev server's soft rule.
  static constexpr std::string_view kTexts[] = {"on screen",
                                                "shown a moment ago",
                                                "loading a page you opened",
                                                "playing audio",
                                                "using the camera, microphone or screen",
                                                "full screen",
                                                "an agent is using it",
                                                "unsent text",
                                                "the result of a form",
                                                "Web Inspector open",
                                                "downloading",
                                                "waiting for your answer",
                                                "a sign-in window is open",
                                                "you keep it awake",
                                                "a site you keep awake",
                                                "a web app (Quit it to free its memory)",
                                                "the page asks before it is left",
                                                "a dev server",
                                                "used in the last 10 minutes",
                                                "a clean tab",
                                                "you keep coming back to it",
                                                "pinned"};
  return kTexts[static_cast<size_t>(reason)];
}

std::string_view awake_tier_text(AwakeTier tier) { return tier == AwakeTier::kHard ? "hard" : "soft"; }

std::optional<std::string_view> refusal_of_manual_sleep(const std::optional<AwakeVerdict>& verdict) {
  using R = AwakeReason;
  // Soft verdicts never refuse a request made by hand; of the hard ones, the four listed below let
  // it through.
  if (!verdict || verdict->tier != AwakeTier::kHard) return std::nullopt;
  switch (verdict->reason) {
    case R::kShownRecently:
    case R::kLoadingOpened:
    case R::kAgent:
    case R::kDevServer:
      return std::nullopt;
    default:
      return awake_reason_text(verdict->reason);
  }
}

// Works on its own copy of the facts and blanks the permissive ones before classifying. With
// unsent text in a tab shown 10 seconds ago, the plain verdict would be kShownRecently, which
// permits sleep; with shown_at at 0 the classifier reaches kUnsentText and the request is refused.
std::optional<std::string_view> manual_sleep_refusal(KeepAwakeFacts facts) {
  facts.shown_at = 0;
  facts.opened_at = 0;
  facts.agent_used_at = 0;
  // Lowers a dev server to the soft tier, so any hard reason still decides first.
  facts.dev_servers_awake = false;
  return refusal_of_manual_sleep(classify_keep_awake(facts));
}

KeepAwakeSettings read_keep_awake_settings(const Json& settings) {
  KeepAwakeSettings out;
  // A value that is not an array leaves the list empty, and entries that are not strings are
  // skipped without dropping the rest.
  if (Json sites = setting_json(settings, "browser.keepAwakeSites"); sites.is_array()) {
    for (const auto& s : sites) {
      if (s.is_string()) out.sites.push_back(s.get<std::string>());
    }
  }
  out.dev_servers_awake = setting_bool(settings, "browser.devServersAwake");
  return out;
}

bool is_keep_awake_site(std::string_view url, const std::vector<std::string>& sites) {
  auto host = host_of(url);
  if (!host) return false;
  for (const auto& raw : sites) {
    auto entry = ascii_lower(trim_unicode_space(raw));
    // An entry may be a whole address or a bare host. If a host can be parsed from it, scheme,
    // path and port no longer matter; otherwise the trimmed text itself is compared.
    if (auto entry_host = host_of(entry)) entry = *entry_host;
    entry = trim_end(trim_end(entry, '/'), '.');
    if (entry.empty()) continue;
    if (entry.starts_with("*.")) {
      // A "*." entry matches only names below the domain: "*.example.com" covers "a.example.com"
      // but not "example.com". The joined dot keeps "notexample.com" from matching.
      if (host->ends_with("." + entry.substr(2))) return true;
    } else if (*host == entry || host->ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

bool is_dev_server_address(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) return false;
  auto host = ascii_lower(trim_end(*parsed->host, '.'));
  if (host == "[::1]") return true;
  // Addresses are settled here, so the 127. prefix is never tried on a name that merely begins
  // that way.
  if (is_ip_address(host)) return host.starts_with("127.");
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".test");
}

MemoryPolicy read_memory_policy(const Json& settings, uint64_t ram_bytes) {
  MemoryPolicy p;
  std::optional<uint64_t> budget;
  auto saver = setting_string(settings, "browser.memorySaver");
  if (saver == "maximum") {
    p.saver = 2;
    // One hour in place of the default four; a positive browser.sleepAfterMin, read later,
    // overrides it.
    p.sleep_after_ms = 3'600'000;
  } else if (saver == "off") {
    p.saver = 0;
  }
  // A count of minutes sets the timer (0 keeps the default); anything else stored there (null, a negative or a
  // text a hand-edited file holds) switches it off.
  if (auto n = setting_integer(settings, "browser.sleepAfterMin")) {
    if (*n > 0) p.sleep_after_ms = static_cast<uint64_t>(*n) * 60'000;
  } else if (setting_present(settings, "browser.sleepAfterMin")) {
    p.timer_on = false;
  }
  // The schema keeps the budget at 256 MB or more; a hand-edited value outside that reads as no budget.
  if (auto n = setting_integer(settings, "browser.tabBudgetMb")) budget = static_cast<uint64_t>(*n) * 1'048'576;
  if (!budget) {
    // Without a setting the budget is 15 % of memory, held between 1.5 and 6 GiB: 8 GiB would give
    // 1.2 and is raised to 1.5, 64 GiB would give 9.6 and is cut to 6. Unknown memory gets the
    // figure that 16 GiB yields, about 2.4 GiB.
    budget = ram_bytes == 0
                 ? 0x99999999ull
                 : std::min<uint64_t>(std::max<uint64_t>(ram_bytes * 15 / 100, 0x60000000ull), 0x180000000ull);
  }
  // Maximum saving takes 60 % of the budget, including one the user set. Multiplying first keeps
  // the integer division from losing precision.
  p.budget_bytes = p.saver == 2 ? *budget * 6 / 10 : *budget;
  return p;
}

std::map<std::string, TabShare> share_process_samples(
    const std::vector<std::pair<std::string, std::optional<uint32_t>>>& tabs,
    const std::map<uint32_t, ProcessFigures>& samples) {
  // Counted in a pass of its own, because the divisor must be complete before the first share is
  // computed.
  std::map<uint32_t, uint64_t> count;
  for (const auto& [id, pid] : tabs) {
    if (pid) ++count[*pid];
  }
  std::map<std::string, TabShare> out;
  for (const auto& [id, pid] : tabs) {
    if (!pid) continue;
    auto it = samples.find(*pid);
    // A tab without a process or without a sample is left out of the result, not reported as zero.
    if (it == samples.end()) continue;
    auto n = std::max<uint64_t>(count[*pid], 1);
    // Three tabs in a 300 MiB process get 100 MiB each and are marked shared, so adding up the
    // tabs does not count the process three times.
    out[id] = TabShare{it->second.footprint / n, it->second.cpu_ns / n, n > 1};
  }
  return out;
}

std::pair<float, CpuSample> cpu_percent(const CpuSample& sample, uint64_t cpu_ns_now, uint64_t now_ms) {
  double percent = 0;
  // A first sample, a counter that went down or a clock that did not advance gives 0 %; the last
  // test also prevents a division by zero. The new sample is returned regardless, as the base for
  // the next call.
  if (sample.present && cpu_ns_now >= sample.cpu_ns && sample.at_ms < now_ms) {
    // Milliseconds become nanoseconds before dividing: 500,000,000 ns of processor time over 1,000
    // ms is 50 %. Work on several cores can exceed 100.
    percent = double(cpu_ns_now - sample.cpu_ns) / (double(now_ms - sample.at_ms) * 1'000'000.0) * 100.0;
    percent = std::min(percent, 6400.0);
  }
  return {float(percent), CpuSample{true, cpu_ns_now, now_ms}};
}

std::string_view tab_memory_state_value(TabMemoryState state) {
  static constexpr std::string_view kStates[] = {"active", "background", "asleep"};
  return kStates[static_cast<size_t>(state)];
}

OrderedJson memory_report_to_value(const MemoryReport& r) {
  std::string text;
  write_memory_report_json(r, text);
  return parse_ordered_json(text).value();
}

// Changes are measured against `previous` alone, so a slow drift is noticed only if the caller
// keeps the last report it passed on rather than the last one it made.
bool memory_report_changed(const std::optional<MemoryReport>& previous, const MemoryReport& next) {
  if (!previous) return true;
  const auto& p = *previous;
  if (p.pressure != next.pressure || p.budget != next.budget || p.tabs.size() != next.tabs.size() ||
      p.asleep != next.asleep) {
    return true;
  }
  if (sizeable(p.browser, next.browser) || sizeable(p.apps, next.apps) || sizeable(p.q7, next.q7)) return true;
  for (const auto& tab : next.tabs) {
    // Matched by id, so a different order is no change. Since the counts are equal, looking up the
    // new tabs also reveals a closed tab replaced by another.
    auto old = std::ranges::find(p.tabs, tab.id, &TabMemory::id);
    if (old == p.tabs.end()) return true;
    // Comparing has_value here is what permits reading the old footprint below once the new one is
    // known to exist.
    if (old->state != tab.state || old->why != tab.why || old->window != tab.window ||
        old->footprint.has_value() != tab.footprint.has_value()) {
      return true;
    }
    if (tab.footprint && sizeable(*old->footprint, *tab.footprint)) return true;
    if (std::fabs(double(old->cpu) - double(tab.cpu)) > 5.0) return true;
  }
  return false;
}

int pressure_level(std::string_view pressure) {
  if (pressure == "warn" || pressure == "warning") return 1;
  if (pressure == "critical") return 2;
  return 0;
}

// The pointers refer into `candidates`, which must outlive the result and stay unmodified. Every
// tab returned has hidden_since set, and plan_sleeps reads it without checking.
std::vector<const SleepCandidate*> order_candidates(const std::vector<SleepCandidate>& candidates, bool allow_soft,
                                                    bool ignore_recent_wake, const std::vector<std::string>& chosen,
                                                    uint64_t now) {
  std::vector<const SleepCandidate*> out;
  for (const auto& c : candidates) {
    if (c.unavailable || !c.hidden_since) continue;
    bool none = !c.verdict;
    bool soft = c.verdict && c.verdict->tier == AwakeTier::kSoft;
    if (!none && !(allow_soft && soft)) continue;
    if (std::ranges::find(chosen, c.id) != chosen.end()) continue;
    // A tab woken less than 600,000 ms ago is passed over, so it is not put back to sleep at once.
    // A wake time in the future also excludes it.
    if (!ignore_recent_wake && !(now > c.woke_at && now - c.woke_at > 599'999)) continue;
    out.push_back(&c);
  }
  // The sort is stable, so tabs equal in all three keys keep their input order and the plan is
  // repeatable.
  std::ranges::stable_sort(out, [](const SleepCandidate* a, const SleepCandidate* b) {
    bool a_soft = a->verdict.has_value(), b_soft = b->verdict.has_value();
    if (a_soft != b_soft) return !a_soft;
    if (a->shown_at != b->shown_at) return a->shown_at < b->shown_at;
    return a->footprint > b->footprint;
  });
  return out;
}

// The stages run from most to least urgent and share `chosen`, so a tab sleeps for one cause at
// most per round. A cool-down starts only when its stage picks a tab; a stage that finds nothing
// tries again next round.
SleepPlan plan_sleeps(const std::vector<SleepCandidate>& candidates, int level, const MemoryPolicy& policy,
                      uint64_t now, std::map<uint8_t, uint64_t>& last_action) {
  SleepPlan plan;
  std::vector<std::string> chosen;
  auto cooled = [&](uint8_t cause, uint64_t span) {
    auto it = last_action.find(cause);
    // A last action later than now counts as cooled, so a clock set back cannot block a cause for
    // long.
    return it == last_action.end() || !(now >= it->second && now - it->second < span);
  };
  auto add = [&](const SleepCandidate& c, uint8_t cause) {
    plan.actions.push_back({c.id, cause});
    chosen.push_back(c.id);
  };
  if (level == 1 && policy.saver != 0 && cooled(0, 10'000)) {
    if (auto list = order_candidates(candidates, false, false, {}, now); !list.empty()) {
      add(*list.front(), 0);
      last_action[0] = now;
    }
  }
  // Runs even with the saver off, and accepts soft reasons and recently woken tabs, because
  // critical pressure outweighs both.
  if (level == 2 && cooled(1, 3'000)) {
    if (auto list = order_candidates(candidates, true, true, {}, now); !list.empty()) {
      add(*list.front(), 1);
      last_action[1] = now;
    } else if (std::ranges::any_of(candidates, [](const SleepCandidate& c) { return !c.unavailable; })) {
      plan.stuck = true;
    }
  }
  if (policy.saver == 0) return plan;
  auto background_for = [&](const SleepCandidate& c) { return now > *c.hidden_since ? now - *c.hidden_since : 0; };

  uint64_t used = 0;
  for (const auto& c : candidates) {
    if (!c.hidden_since || c.unavailable || std::ranges::find(chosen, c.id) != chosen.end()) continue;
    using R = AwakeReason;
    // Only tabs with no reason or a passing one count towards the budget. Those held by a lasting
    // reason, such as pinned or audio, would otherwise keep the total high and put other tabs to
    // sleep for memory that cannot be regained.
    bool brief = !c.verdict || c.verdict->reason == R::kShownRecently || c.verdict->reason == R::kLoadingOpened ||
                 c.verdict->reason == R::kAgent || c.verdict->reason == R::kUsedRecently;
    if (brief) used += c.footprint;
  }
  if (used > policy.budget_bytes && cooled(2, 30'000)) {
    bool any = false;
    // Going down to 80 % leaves room before the budget is exceeded again. With a budget of 2,000
    // MB, 2,100 in use and tabs of 300 each, two sleep: 1,800 is still above 1,600, 1,500 is not.
    uint64_t target = policy.budget_bytes * 80 / 100;
    for (const auto* c : order_candidates(candidates, false, false, chosen, now)) {
      if (used <= target) break;
      add(*c, 2);
      used = used > c->footprint ? used - c->footprint : 0;
      any = true;
    }
    if (any) last_action[2] = now;
  }
  if (cooled(3, 60'000)) {
    // A quarter of the budget but at least 1 GiB: 6 GiB gives 1.5 GiB, 2.4 GiB gives 1 GiB. The
    // first tab in sleep order above it is taken, not necessarily the largest.
    uint64_t threshold = std::max<uint64_t>(policy.budget_bytes / 4, 1'073'741'824ull);
    for (const auto* c : order_candidates(candidates, false, false, chosen, now)) {
      if (c->footprint > threshold && background_for(*c) > 599'999) {
        add(*c, 3);
        last_action[3] = now;
        break;
      }
    }
  }
  // One tab per minute at most, so a group of tabs that expire together goes to sleep gradually.
  if (policy.timer_on && cooled(4, 60'000)) {
    for (const auto* c : order_candidates(candidates, false, false, chosen, now)) {
      if (background_for(*c) >= policy.sleep_after_ms) {
        add(*c, 4);
        last_action[4] = now;
        break;
      }
    }
  }
  return plan;
}

}  // namespace q7::browser
