// The memory saver's pure rules: stay-awake reasons, the policy, process shares and CPU, the report's change
// test, the sleep plan, and the procfs readers on small fixture files.
#include "browser/engine/memory.h"

#include <gtest/gtest.h>

#include "browser/engine/proc_memory.h"
#include "support/test_env.h"
#include "util/files.h"

namespace q7::browser {
namespace {

// Times are in milliseconds. The value is large enough that subtracting the ages used below cannot
// wrap the unsigned type.
constexpr uint64_t kMemoryNow = 10'000'000'000;
using R = AwakeReason;

// Fills in the clock so that a case states just the facts it is about; any now set by the caller
// is overwritten.
std::optional<AwakeVerdict> verdict(KeepAwakeFacts f) {
  f.now = kMemoryNow;
  return classify_keep_awake(f);
}
// A hard reason holds even under critical memory pressure, while a soft one gives way to it, as
// the SleepPlan test shows.
AwakeVerdict hard(R r) { return {AwakeTier::kHard, r}; }
AwakeVerdict soft(R r) { return {AwakeTier::kSoft, r}; }

// Several facts can hold at once and the earliest rule wins, so the order of the rules is part of
// what is checked.
TEST(KeepAwake, FirstRuleDecides) {
  EXPECT_EQ(verdict({.shown_at = kMemoryNow - 1, .on_screen = true, .pinned = true}), hard(R::kOnScreen));
  // A tab shown less than 60 s ago is held hard; at exactly 60 s the reason softens, and at
  // exactly ten minutes it is gone.
  EXPECT_EQ(verdict({.shown_at = kMemoryNow - 59'000}), hard(R::kShownRecently));
  EXPECT_EQ(verdict({.shown_at = kMemoryNow - 60'000}), soft(R::kUsedRecently));
  EXPECT_EQ(verdict({.shown_at = kMemoryNow - 600'000}), std::nullopt);
  // An unsigned subtraction would turn a future time into a huge age and make the tab look long
  // unused.
  EXPECT_EQ(verdict({.shown_at = kMemoryNow + 5'000}), hard(R::kShownRecently));  // the future counts as now
  EXPECT_EQ(verdict({.audible_at = kMemoryNow - 59'000}), hard(R::kAudio));
  // Being a dev server counts only when the setting is on: without it the verdict falls through to
  // pinned, with it the dev server rule comes first.
  EXPECT_EQ(verdict({.dev_server = true, .pinned = true}), soft(R::kPinned));
  EXPECT_EQ(verdict({.dev_server = true, .dev_servers_awake = true, .pinned = true}), hard(R::kDevServer));
  EXPECT_EQ(verdict({.clean_session = true}), soft(R::kCleanTab));
  EXPECT_EQ(verdict({.recent_wakes = 3}), soft(R::kComesBack));
  EXPECT_EQ(verdict({.web_app = true}), hard(R::kWebApp));

  // A text means the sleep is refused, nullopt that it may go ahead. Soft reasons such as pinned
  // do not stop a person.
  EXPECT_EQ(refusal_of_manual_sleep(verdict({.unsent_text = true})), "unsent text");
  EXPECT_EQ(refusal_of_manual_sleep(verdict({.on_screen = true})), "on screen");
  EXPECT_EQ(refusal_of_manual_sleep(verdict({.agent_used_at = kMemoryNow - 300'000})), std::nullopt);
  EXPECT_EQ(refusal_of_manual_sleep(verdict({.pinned = true})), std::nullopt);
  // Reasons that allow a sleep by hand do not hide the ones that refuse it.
  EXPECT_EQ(manual_sleep_refusal(
                {.now = kMemoryNow, .shown_at = kMemoryNow - 1000, .agent_used_at = kMemoryNow, .unsent_text = true}),
            "unsent text");
  // Both facts are hard reasons against an automatic sleep, yet neither refuses one asked for by
  // hand.
  EXPECT_EQ(manual_sleep_refusal(
                {.now = kMemoryNow, .shown_at = kMemoryNow - 1000, .dev_server = true, .dev_servers_awake = true}),
            std::nullopt);
  EXPECT_EQ(awake_reason_text(R::kWebApp), "a web app (Quit it to free its memory)");
  EXPECT_EQ(awake_reason_text(R::kPinned), "pinned");
}

TEST(KeepAwake, SitesAndDevServers) {
  // The entries cover the accepted spellings. A plain domain ignores case and a trailing slash and
  // includes subdomains; "*." covers subdomains but not the domain itself; a full URL counts by
  // its host, whatever the scheme. A path without a scheme matches nothing here.
  const std::vector<std::string> sites = {"Example.COM/", "*.wild.org", "https://byurl.net/path", "nohost.io/path"};
  struct Case {
    const char* url;
    bool site;
  };
  for (auto [url, site] :
       {Case{"https://docs.example.com/x", true}, Case{"https://badexample.com/", false},
        Case{"https://wild.org/", false}, Case{"https://a.wild.org/", true}, Case{"http://byurl.net/", true},
        Case{"https://nohost.io/", false}, Case{"not a url", false}}) {
    // The host must match at a dot, so badexample.com is not taken for a subdomain of example.com.
    EXPECT_EQ(is_keep_awake_site(url, sites), site) << url;
  }
  // Loopback addresses in IPv4 and IPv6 and names under .localhost and .test count, even with a
  // trailing dot. A .local name does not, nor does a scheme other than http or https, as the ftp
  // case shows.
  for (auto [url, dev] :
       {Case{"http://127.0.0.2:5173/", true}, Case{"http://[::1]:3000/", true}, Case{"https://app.localhost/", true},
        Case{"http://printer.local/", false}, Case{"http://site.test./", true}, Case{"ftp://localhost/", false}}) {
    EXPECT_EQ(is_dev_server_address(url), dev) << url;
  }
}

TEST(MemoryPolicy, SettingsAndBudget) {
  // The settings are read from the "browser" object, so each case is wrapped in one.
  auto in_browser = [](Json members) { return Json{{"browser", std::move(members)}}; };
  // The second argument is the machine's memory in bytes, with 0 for unknown.
  auto p = read_memory_policy(Json(), 0);
  EXPECT_TRUE(p.timer_on);
  // Four hours, the wait used when nothing is set.
  EXPECT_EQ(p.sleep_after_ms, 14'400'000u);
  // This is 0.6 of 4 GiB, rounded down to whole bytes.
  EXPECT_EQ(p.budget_bytes, 0x99999999u);
  p = read_memory_policy(in_browser({{"memorySaver", "maximum"}}), 0);
  EXPECT_EQ(p.sleep_after_ms, 3'600'000u);
  // "maximum" takes 0.6 of the default budget above and shortens the wait to one hour.
  EXPECT_EQ(p.budget_bytes, 1'546'188'226u);
  // Null, a negative number, a string and a fraction each switch the timer off instead of falling
  // back to the default.
  for (const Json& off : {Json(nullptr), Json(-1), Json("never"), Json(1.5)}) {
    EXPECT_FALSE(read_memory_policy(in_browser({{"sleepAfterMin", off}}), 0).timer_on) << off;
  }
  // Zero is different: the timer stays on with the default four hours. A positive whole number is
  // minutes, so 2 gives 120000 ms.
  EXPECT_EQ(read_memory_policy(in_browser({{"sleepAfterMin", 0}}), 0).sleep_after_ms, 14'400'000u);
  EXPECT_EQ(read_memory_policy(in_browser({{"sleepAfterMin", 2}}), 0).sleep_after_ms, 120'000u);
  // 255 is below the smallest budget accepted and is ignored, so the default applies. 256 is
  // taken, and "maximum" then cuts 268435456 bytes to 0.6 of that.
  EXPECT_EQ(read_memory_policy(in_browser({{"tabBudgetMb", 255}}), 0).budget_bytes, 0x99999999u);
  EXPECT_EQ(read_memory_policy(in_browser({{"tabBudgetMb", 256}, {"memorySaver", "maximum"}}), 0).budget_bytes,
            161'061'273u);
  // The budget does not grow in proportion to memory: 8 GiB gives 1.5 GiB, and eight times as much
  // gives 6 GiB, four times the budget.
  EXPECT_EQ(read_memory_policy(Json(), 8ull << 30).budget_bytes, 0x60000000u);
  EXPECT_EQ(read_memory_policy(Json(), 64ull << 30).budget_bytes, 0x180000000u);
  EXPECT_TRUE(read_memory_policy(Json{{"sleepAfterMin", nullptr}}, 0).timer_on) << "only under browser";

  auto keep =
      read_keep_awake_settings(in_browser({{"keepAwakeSites", {"a.org", "b.org"}}, {"devServersAwake", "true"}}));
  EXPECT_EQ(keep.sites, (std::vector<std::string>{"a.org", "b.org"}));
  // The string "true" is not the boolean, so the setting stays off.
  EXPECT_FALSE(keep.dev_servers_awake);
  // A list the schema refuses (an item that is not a site) reads as the default, as the Settings page says.
  EXPECT_TRUE(read_keep_awake_settings(in_browser({{"keepAwakeSites", {"a.org", 7}}})).sites.empty());
  EXPECT_TRUE(read_keep_awake_settings(in_browser({{"devServersAwake", true}})).dev_servers_awake);
  // A "browser" value that is not an object must read as defaults and not throw.
  EXPECT_TRUE(read_keep_awake_settings(Json{{"browser", 3}}).sites.empty());

  // Tabs a, b and c live in process 7, so its 300 is split into 100 each and marked shared. Tab d
  // has process 9 to itself, and e has no process and gets no entry.
  auto shares = share_process_samples({{"a", 7}, {"b", 7}, {"c", 7}, {"d", 9}, {"e", std::nullopt}},
                                      {{7, {300, 30}}, {9, {50, 5}}});
  EXPECT_EQ(shares["a"].footprint, 100u);
  EXPECT_TRUE(shares["a"].shared);
  EXPECT_FALSE(shares["d"].shared);
  EXPECT_FALSE(shares.contains("e"));
  // CPU time is in nanoseconds and the clock in milliseconds. Without an earlier sample there is
  // no interval to measure, so the first answer is 0; the returned sample must be passed to the
  // next call.
  auto [first, sample] = cpu_percent({}, 1'000'000'000, 1000);
  EXPECT_EQ(first, 0.f);
  auto [half, next] = cpu_percent(sample, 1'500'000'000, 2000);
  // 0.5 s of CPU time over 1 s of clock time is 50 percent.
  EXPECT_FLOAT_EQ(half, 50.f);
  EXPECT_EQ(cpu_percent(next, 1, 3000).first, 0.f);  // the counter went back: a fresh sample
}

TEST(MemoryReportChange, SmallDriftsAreNoChange) {
  auto report = [](uint64_t mb, float cpu) {
    MemoryReport r;
    r.tabs.push_back(
        {.id = "a", .window = "main", .state = TabMemoryState::kBackground, .footprint = mb << 20, .cpu = cpu});
    return r;
  };
  // With no earlier report there is nothing to compare, which counts as a change.
  EXPECT_TRUE(memory_report_changed(std::nullopt, report(100, 0)));
  // 3 MiB and 4 points of CPU are within tolerance, while 6 of either is a change.
  EXPECT_FALSE(memory_report_changed(report(100, 10), report(103, 14)));
  EXPECT_TRUE(memory_report_changed(report(100, 10), report(106, 10)));
  // The tolerance grows with the footprint: 40 MiB on 1000 is ignored although 6 MiB on 100 is
  // not.
  EXPECT_FALSE(memory_report_changed(report(1000, 10), report(1040, 10)));
  EXPECT_TRUE(memory_report_changed(report(100, 10), report(100, 16)));
  auto json = memory_report_to_value(report(1, 0));
  // The exact text pins the key names, their order and the state written as a word.
  EXPECT_EQ(to_compact(json),
            R"({"tabs":[{"id":"a","window":"main","state":"background","footprint":1048576,"cpu":0.0}],"browser":0,)"
            R"("apps":0,"q7":0,"asleep":0,"freed":0,"pressure":"normal","budget":0,"ram":0,"at":0})");
}

TEST(SleepPlan, BudgetPressureTimerAndStuck) {
  MemoryPolicy policy{.budget_bytes = 1000};
  // Remembers when each rule last acted. plan_sleeps updates it, so it is cleared wherever a case
  // must start without a cooldown.
  std::map<uint8_t, uint64_t> last;
  std::vector<SleepCandidate> tabs = {
      {.id = "old", .hidden_since = kMemoryNow - 10'000'000, .footprint = 400, .shown_at = 100},
      {.id = "new", .hidden_since = kMemoryNow - 10'000'000, .footprint = 450, .shown_at = 300},
      {.id = "mid", .hidden_since = kMemoryNow - 10'000'000, .footprint = 400, .shown_at = 200},
      {.id = "pinned",
       .hidden_since = kMemoryNow - 10'000'000,
       .footprint = 5000,
       .shown_at = 50,
       .verdict = AwakeVerdict{AwakeTier::kSoft, R::kPinned}},
      {.id = "shown", .footprint = 100, .verdict = AwakeVerdict{AwakeTier::kHard, R::kOnScreen}},
  };
  // 1250 of 1000: least recently shown first until at most 800 remain; the pinned tab neither counts nor goes.
  auto plan = plan_sleeps(tabs, 0, policy, kMemoryNow, last);
  // The three plain tabs add up to 1250. Without old 850 remain, still above 800; without mid 450
  // remain, so new stays awake.
  ASSERT_EQ(plan.actions.size(), 2u);
  EXPECT_EQ(plan.actions[0].id, "old");
  EXPECT_EQ(plan.actions[1].id, "mid");
  // Cause 2 marks a sleep planned by the budget rule.
  EXPECT_EQ(plan.actions[1].cause, 2);
  // The timer is cooling down only for itself: a round later, the budget rule waits 30 s.
  EXPECT_TRUE(plan_sleeps(tabs, 0, policy, kMemoryNow + 1000, last).actions.empty());
  // Critical pressure takes a soft-reason tab; only hard ones left is stuck.
  last.clear();
  std::vector<SleepCandidate> kept = {tabs[3], tabs[4]};
  // The budget is far above the footprints here, so critical pressure, level 2, is what picks the
  // pinned tab.
  plan = plan_sleeps(kept, 2, MemoryPolicy{.budget_bytes = 1'000'000}, kMemoryNow, last);
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(plan.actions[0].id, "pinned");
  last.clear();
  plan = plan_sleeps({tabs[4]}, 2, MemoryPolicy{.budget_bytes = 1'000'000}, kMemoryNow, last);
  // Stuck reports that memory is needed but every remaining tab has a hard reason to stay awake.
  EXPECT_TRUE(plan.stuck);
  // The timer: one tab a round, least recently shown first; recently woken tabs wait.
  last.clear();
  // A copy of the least recently shown tab, woken five minutes ago. It would be first in line, but
  // the recent wake makes the timer pass over it and take mid.
  auto woke = tabs[0];
  woke.woke_at = kMemoryNow - 300'000;
  plan = plan_sleeps({woke, tabs[2]}, 0, MemoryPolicy{.sleep_after_ms = 1000, .budget_bytes = 1'000'000}, kMemoryNow,
                     last);
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(plan.actions[0].id, "mid");
  // Cause 4 marks the timer rule.
  EXPECT_EQ(plan.actions[0].cause, 4);
  EXPECT_TRUE(plan_sleeps(tabs, 0, MemoryPolicy{.saver = 0}, kMemoryNow, last).actions.empty());
}

TEST(WebAppRestart, OverTheLimitLongInTheBackgroundAndNotTooOften) {
  // Hides the larger constant of the same name. Hidden since 0 therefore means 10000 s, well past
  // the quarter hour, and restart times stay small.
  constexpr uint64_t kMemoryNow = 10'000'000, kMiB = 1 << 20;
  // An empty hidden time means the app is on screen, and an empty limit that it is not restarted
  // for its size. The usual limit is 512 MiB.
  auto app = [](std::string id, uint64_t footprint, std::optional<uint64_t> hidden, bool hard = false,
                std::optional<uint64_t> limit = uint64_t(512) << 20) {
    return WebAppRestartCandidate{std::move(id), limit, footprint, hidden, hard};
  };
  std::map<std::string, uint64_t> none;
  // Under its limit, on screen, protected, never restarted by its app, or hidden only 15 minutes: none.
  EXPECT_EQ(pick_webapp_to_restart(
                {app("a", 500 * kMiB, 0), app("b", 900 * kMiB, std::nullopt), app("c", 900 * kMiB, 0, true),
                 app("d", 900 * kMiB, 0, false, std::nullopt), app("e", 900 * kMiB, kMemoryNow - 899'999)},
                0, kMemoryNow, none),
            std::nullopt);
  // Critical pressure does not wait for the quarter hour.
  EXPECT_EQ(pick_webapp_to_restart({app("e", 900 * kMiB, kMemoryNow - 899'999)}, 2, kMemoryNow, none), "e");
  // The largest footprint; the later tab on a tie; none restarted within two hours.
  std::vector<WebAppRestartCandidate> three = {app("x", 700 * kMiB, 0), app("y", 800 * kMiB, 0),
                                               app("z", 800 * kMiB, 0)};
  EXPECT_EQ(pick_webapp_to_restart(three, 0, kMemoryNow, none), "z");
  // One millisecond short of two hours since its restart, z is passed over and y, of equal size,
  // is chosen. At exactly two hours z is eligible again.
  EXPECT_EQ(pick_webapp_to_restart(three, 0, kMemoryNow, {{"z", kMemoryNow - 7'199'999}}), "y");
  EXPECT_EQ(pick_webapp_to_restart(three, 0, kMemoryNow, {{"z", kMemoryNow - 7'200'000}}), "z");
}

TEST(ProcMemory, ReadsFixtureFilesAndThisProcess) {
  test::TempDir dir;
  ASSERT_TRUE(atomic_write_file(dir / "smaps_rollup", "00400000-7fff [rollup]\nRss:    2048 kB\nPss:    1536 kB\n"));
  // The Pss line is the one read, not the larger Rss above it, and its kB are units of 1024 bytes.
  EXPECT_EQ(read_pss_bytes(dir / "smaps_rollup"), 1536u * 1024);
  // The process name holds spaces and parentheses, so fields can be counted only after the last
  // closing one. The state follows, then ten numbers, then user and system ticks, 100 and 50.
  ASSERT_TRUE(atomic_write_file(dir / "stat", "42 (a (b) c) S 1 2 3 4 5 6 7 8 9 10 100 50 0 0\n"));
  // The tick length comes from the system: at 100 ticks a second, 150 ticks are 1.5 s.
  EXPECT_EQ(read_cpu_ns(dir / "stat"), 150u * (1'000'000'000u / uint64_t(::sysconf(_SC_CLK_TCK))));
  ASSERT_TRUE(atomic_write_file(dir / "meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\n"));
  EXPECT_EQ(read_mem_total(dir / "meminfo"), 16384u * 1024);
  // The input has the layout of the kernel's pressure file, and in these three samples the avg10
  // figures are what rises from normal to critical.
  EXPECT_EQ(pressure_from_text("some avg10=0.00 avg60=0 avg300=0 total=0\nfull avg10=0.00 avg60=0 total=0\n"),
            "normal");
  EXPECT_EQ(pressure_from_text("some avg10=12.50 avg60=0 avg300=0 total=0\nfull avg10=1.00 avg60=0 total=0\n"), "warn");
  EXPECT_EQ(pressure_from_text("some avg10=40.00 avg60=0 avg300=0 total=0\nfull avg10=6.00 avg60=0 total=0\n"),
            "critical");
  // A failed read becomes 0 here and so fails the check.
  EXPECT_GT(process_pss_bytes(uint32_t(::getpid())).value_or(0), 0u);
  EXPECT_GT(physical_memory_bytes(), 0u);
  char link[256] = {};
  // readlink writes no terminating zero, so the zeroed buffer keeps its last byte free to end the
  // string.
  ASSERT_GT(::readlink("/proc/self/ns/pid", link, sizeof link - 1), 0);
  // Seen from its own PID namespace, a process keeps the number it already has.
  EXPECT_EQ(host_pid_of(uint32_t(::getpid()), link), uint32_t(::getpid()));
}

}  // namespace
}  // namespace q7::browser
