// Browser tabs on WebKitGTK beside the floor of a bare web view on the same loopback page: a page call's round
// trip (helper world, nonce, channel answer) against a bare evaluate_javascript, and a tab's open-to-loaded time
// against a bare web view's, and against a bare web view in the sandbox q7's tabs run in (the sandbox's own share of
// an open, which q7 does not leave out). Beside Epiphany, the same engine's own browser (Debian's epiphany-browser),
// the three open a tab in turn, each once the cores are quiet, and are timed alike: from the request until the page's
// load event reaches the loopback server. Needs a display: run under `xvfb-run -a`. The ratios are printed at the end.
// Q7_BENCH_EPIPHANY=0 leaves Epiphany out; Q7_TAB_BENCH_OPENS sets the opens of each kind.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "browser/browser.h"
#include "browser_rig.h"
#include "epiphany_browser.h"
#include "shell/gtk/bare_webview.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

// A bare web view's opens: their time (seconds) and the page's own (ms), summed.
struct BareSums {
  double open = 0, document = 0;
  int opens = 0;
};

struct Bench {
  Shell* shell = nullptr;
  std::shared_ptr<browser::BrowserEngine> engine;
  std::shared_ptr<LoadEvents> events;
  std::string url;
  std::string tab;
  // Sums for the ratios, in seconds.
  double call = 0, bare_call = 0, open = 0;
  int calls = 0, bare_calls = 0, opens = 0;
  double tab_document = 0;   // ms, summed over the opens
  BareSums bare, sandboxed;  // on WebKit's default context, and on a sandboxed one of its own
  // Beside Epiphany: the beacon page's address (a query follows), and each side's sum.
  std::unique_ptr<EpiphanyBrowser> epiphany;
  std::string beacon_url;
  double beacon_tab = 0, beacon_bare = 0, beacon_epiphany = 0;
  int beacon_rounds = 0;
};
Bench bench;

// The idle share of the cores this process may run on, over a tenth of a second.
double idle_share() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  auto sample = [&] {
    std::pair<double, double> idle_total{0, 0};
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
      int cpu = -1;
      unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
      if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                      &iowait, &irq, &softirq, &steal) != 9 ||
          cpu < 0 || !CPU_ISSET(cpu, &mask))
        continue;
      idle_total.first += double(idle + iowait);
      idle_total.second += double(user + nice + system + idle + iowait + irq + softirq + steal);
    }
    return idle_total;
  };
  auto before = sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto after = sample();
  double total = after.second - before.second;
  return total > 0 ? (after.first - before.first) / total : 1;
}

// Waits, five seconds at most, until those cores are nine-tenths idle: what an open left running (a closed tab's
// process ending, an Epiphany tab that goes on working after its load) is not timed with the next one.
void wait_until_quiet() {
  for (int look = 0; look < 50 && idle_share() < 0.9; ++look) {
  }
}

// The load events of the beacon page, by the number each open put in its address.
class Beacons {
 public:
  void heard(int number) {
    std::lock_guard lock(mutex_);
    heard_.insert(number);
    changed_.notify_all();
  }
  bool wait(int number) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return heard_.contains(number); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> heard_;
};
Beacons beacons;
int next_beacon = 0;

// Seconds from `open` (which opens the beacon page with the number it is given) until that page's load event.
std::optional<double> beacon_seconds(const std::function<bool(const std::string&)>& open) {
  wait_until_quiet();
  int number = ++next_beacon;
  auto start = std::chrono::steady_clock::now();
  if (!open(bench.beacon_url + "?" + std::to_string(number)) || !beacons.wait(number)) return std::nullopt;
  return seconds_since(start);
}

void BM_page_call_round_trip(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = bench.engine->calls().page_call(bench.tab, "ping", "{}", 5s);
    if (!answer) return state.SkipWithError(answer.error().c_str());
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.call += s;
    ++bench.calls;
  }
}

void BM_bare_evaluate_javascript(benchmark::State& state) {
  auto view = on_main(*bench.shell, [] {
    auto v = std::make_shared<BareWebView>();
    return v;
  });
  std::promise<void> loaded;
  on_main(*bench.shell, [&] {
    view->load(bench.url, [&] { loaded.set_value(); });
    return 0;
  });
  loaded.get_future().wait();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::promise<std::string> value;
    bench.shell->run_on_main(
        [&] { view->eval("({pong: true, url: String(location.href)})", [&](std::string v) { value.set_value(v); }); });
    value.get_future().wait();
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.bare_call += s;
    ++bench.bare_calls;
  }
  on_main(*bench.shell, [&] {
    view.reset();
    return 0;
  });
}

// The page's own time from its response to its load event (the document-start scripts run in it), in ms: the
// engine coarsens the clock to a millisecond, the means over the opens are finer.
constexpr char kDocumentTime[] =
    "(() => { const n = performance.getEntriesByType('navigation')[0]; return n.loadEventStart - n.responseStart; "
    "})()";

void BM_tab_open_to_loaded(benchmark::State& state) {
  for (auto _ : state) {
    wait_until_quiet();
    auto start = std::chrono::steady_clock::now();
    auto tab = bench.engine->create_tab({.url = bench.url, .window = "main"});
    if (!tab || !bench.events->wait(tab->id)) return state.SkipWithError("the tab did not load");
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.open += s;
    ++bench.opens;
    auto document = bench.engine->calls().page_call(tab->id, "eval", Json{{"expression", kDocumentTime}}.dump(), 5s);
    if (document && (*document)["result"].is_number()) bench.tab_document += (*document)["result"].get<double>();
    (void)bench.engine->close_tab(tab->id, {});
  }
}

// A bare web view's opens, on WebKit's default context or on a sandboxed one of its own.
void open_bare_views(benchmark::State& state, BareWebView::Sandbox sandbox, BareSums& sums) {
  for (auto _ : state) {
    wait_until_quiet();
    auto start = std::chrono::steady_clock::now();
    std::promise<void> loaded;
    std::shared_ptr<BareWebView> view;
    on_main(*bench.shell, [&] {
      view = std::make_shared<BareWebView>(sandbox);
      view->load(bench.url, [&] { loaded.set_value(); });
      return 0;
    });
    loaded.get_future().wait();
    double s = seconds_since(start);
    state.SetIterationTime(s);
    sums.open += s;
    ++sums.opens;
    std::promise<std::string> document;
    bench.shell->run_on_main([&] { view->eval(kDocumentTime, [&](std::string v) { document.set_value(v); }); });
    sums.document += std::atof(document.get_future().get().c_str());
    on_main(*bench.shell, [&] {
      view.reset();
      return 0;
    });
  }
}

void BM_bare_webview_open_to_loaded(benchmark::State& state) {
  open_bare_views(state, BareWebView::Sandbox::off, bench.bare);
}

// The same with the sandbox q7's tabs run in: what of a tab's open is the sandbox's, not q7's.
void BM_sandboxed_bare_webview_open_to_loaded(benchmark::State& state) {
  if (!BareWebView::sandbox_can_start()) return state.SkipWithError("the web process sandbox cannot start here");
  open_bare_views(state, BareWebView::Sandbox::on, bench.sandboxed);
}

// Each round opens the beacon page in a q7 tab, a bare web view and an Epiphany tab, in turn.
void BM_tab_load_beside_epiphany(benchmark::State& state) {
  if (!bench.epiphany) return state.SkipWithError("Epiphany is not running");
  std::shared_ptr<BareWebView> view;
  for (auto _ : state) {
    std::string tab;
    auto q7_tab = beacon_seconds([&](const std::string& url) {
      auto made = bench.engine->create_tab({.url = url, .window = "main"});
      if (made) tab = made->id;
      return made.has_value();
    });
    if (!tab.empty()) (void)bench.engine->close_tab(tab, {});
    auto bare = beacon_seconds([&](const std::string& url) {
      on_main(*bench.shell, [&] {
        view = std::make_shared<BareWebView>();
        view->load(url, [] {});
        return 0;
      });
      return true;
    });
    on_main(*bench.shell, [&] {
      view.reset();
      return 0;
    });
    auto epiphany = beacon_seconds([](const std::string& url) { return bench.epiphany->open_tab(url).has_value(); });
    if (!q7_tab || !bare || !epiphany) return state.SkipWithError("a beacon page did not load");
    state.SetIterationTime(*q7_tab);
    bench.beacon_tab += *q7_tab;
    bench.beacon_bare += *bare;
    bench.beacon_epiphany += *epiphany;
    ++bench.beacon_rounds;
  }
}

BENCHMARK(BM_bare_evaluate_javascript)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_page_call_round_trip)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
// Q7_TAB_BENCH_OPENS sets the opens of each kind (default 10): a web process's start varies by tens of
// milliseconds, more opens give a steadier mean.
int opens() {
  const char* value = std::getenv("Q7_TAB_BENCH_OPENS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 10;
}

BENCHMARK(BM_bare_webview_open_to_loaded)->UseManualTime()->Iterations(opens())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sandboxed_bare_webview_open_to_loaded)
    ->UseManualTime()
    ->Iterations(opens())
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tab_open_to_loaded)->UseManualTime()->Iterations(opens())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tab_load_beside_epiphany)->UseManualTime()->Iterations(opens())->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  server.Get("/a.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>A</title><p>a</p>", "text/html");
  });
  // The beacon page tells the server of its load event, with the number in its address.
  server.Get("/b.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>B</title><p>b</p><script>addEventListener('load', () => "
        "fetch('/loaded?' + location.search.slice(1)))</script>",
        "text/html");
  });
  server.Get("/loaded", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.params.empty()) beacons.heard(std::atoi(req.params.begin()->first.c_str()));
    res.set_content("", "text/plain");
  });
  // A connection closes after its answer: the Epiphany tabs stay open, and their idle kept connections would
  // hold the server's threads while a later open waits for one.
  server.set_keep_alive_max_count(1);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  bench.url = "http://127.0.0.1:" + std::to_string(port) + "/a.html";
  bench.beacon_url = "http://127.0.0.1:" + std::to_string(port) + "/b.html";

  char pattern[] = "/tmp/q7-browser-bench-XXXXXX";
  std::filesystem::path base = ::mkdtemp(pattern);
  bench.events = std::make_shared<LoadEvents>();
  auto rig = start_browser_rig(base, bench.events);
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error().c_str());
    server.stop();
    serving.join();
    return 1;
  }
  bench.shell = rig->shell.get();
  bench.engine = rig->area.engine;
  if (const char* wanted = std::getenv("Q7_BENCH_EPIPHANY"); wanted == nullptr || std::string_view(wanted) != "0") {
    auto epiphany = EpiphanyBrowser::start(base);
    if (epiphany) {
      bench.epiphany = std::move(*epiphany);
      // Its first tab pays for the profile's first use; the rounds start after it.
      (void)beacon_seconds([](const std::string& url) { return bench.epiphany->open_tab(url).has_value(); });
    } else {
      std::fprintf(stderr, "Epiphany left out: %s\n", epiphany.error().c_str());
    }
  }

  benchmark::Initialize(&argc, argv);
  run_beside_loop(*bench.shell, [] {
    auto tab = bench.engine->create_tab({.url = bench.url, .window = "main"});
    if (tab && bench.events->wait(tab->id)) {
      bench.tab = tab->id;
      benchmark::RunSpecifiedBenchmarks();
    }
  });
  benchmark::Shutdown();
  if (bench.calls > 0 && bench.bare_calls > 0) {
    std::printf("page call / bare evaluate_javascript: %.2f\n",
                (bench.call / bench.calls) / (bench.bare_call / bench.bare_calls));
  }
  if (bench.opens > 0 && bench.bare.opens > 0) {
    std::printf("tab open to loaded / bare web view: %.2f\n",
                (bench.open / bench.opens) / (bench.bare.open / bench.bare.opens));
    std::printf("in the page, response to load event: tab %.2f ms, bare web view %.2f ms\n",
                bench.tab_document / bench.opens, bench.bare.document / bench.bare.opens);
  }
  if (bench.opens > 0 && bench.bare.opens > 0 && bench.sandboxed.opens > 0) {
    std::printf(
        "tab open to loaded / sandboxed bare web view: %.2f; sandboxed / bare web view: %.2f (in the page %.2f ms)\n",
        (bench.open / bench.opens) / (bench.sandboxed.open / bench.sandboxed.opens),
        (bench.sandboxed.open / bench.sandboxed.opens) / (bench.bare.open / bench.bare.opens),
        bench.sandboxed.document / bench.sandboxed.opens);
  }
  if (bench.beacon_rounds > 0) {
    std::printf(
        "to the page's load event: q7 tab / Epiphany tab: %.2f, bare web view / Epiphany tab: %.2f, "
        "q7 tab / bare web view: %.2f (%.1f, %.1f, %.1f ms)\n",
        bench.beacon_tab / bench.beacon_epiphany, bench.beacon_bare / bench.beacon_epiphany,
        bench.beacon_tab / bench.beacon_bare, bench.beacon_tab / bench.beacon_rounds * 1e3,
        bench.beacon_bare / bench.beacon_rounds * 1e3, bench.beacon_epiphany / bench.beacon_rounds * 1e3);
  }
  bench.epiphany.reset();
  server.stop();
  serving.join();
  // A web process that is still ending may write into the folder as it goes: what it leaves is only reported.
  std::error_code removed;
  std::filesystem::remove_all(base, removed);
  if (removed) std::fprintf(stderr, "%s: %s\n", base.c_str(), removed.message().c_str());
  return 0;
}
