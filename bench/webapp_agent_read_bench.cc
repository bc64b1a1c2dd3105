// The web-app agent's page reads beside the browser agent's own on the same page in a plain tab, on WebKitGTK:
// `readText` (handed to the browser's `read`) beside `read` of the plain tab, and the app's `read` (the
// browser's page model) beside `snapshot` of the plain tab. The calls alternate iteration by iteration so both
// see the same machine. Needs a display: run under `xvfb-run -a`. The ratios are printed at the end (target: at
// most 1.1).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "browser_rig.h"
#include "util/files.h"
#include "webapps/agent/agent.h"
#include "webapps/pages.h"
#include "webapps/webapps.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

// Sums in seconds over pairs where both calls succeeded, so one run count serves both sides.
struct Totals {
  double app = 0, plain = 0;
  int runs = 0;
};

// Kept at namespace scope because the registered benchmark functions receive only their State.
// main fills it before any benchmark runs, and `shell` is borrowed from the rig, which lives until
// main returns.
struct Bench {
  Shell* shell = nullptr;
  browser::BrowserArea area;
  std::shared_ptr<webapps::WebAppsState> apps;
  std::shared_ptr<LoadEvents> events;
  webapps::agent::AgentContext agent;
  std::string url;
  std::string plain_tab;
  Totals text, model;
};
Bench bench;

// Times one app call, then one plain call, per iteration. A failure on either side ends the
// benchmark before anything is added, so no half pair enters the totals.
void alternate(benchmark::State& state, const char* app_action, const char* browser_action, Totals& totals) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto app = webapps::agent::run_webapps_action(bench.agent, Json{{"action", app_action}, {"app", "Bench"}}, "Bench");
    if (!app) return state.SkipWithError(app.error().c_str());
    double a = seconds_since(start);
    auto plain_start = std::chrono::steady_clock::now();
    auto plain =
        browser::run_agent_action(bench.area, Json{{"action", browser_action}, {"tab", bench.plain_tab}}, "Bench");
    if (!plain) return state.SkipWithError(plain.error().c_str());
    double p = seconds_since(plain_start);
    totals.app += a;
    totals.plain += p;
    ++totals.runs;
    // Only the app's time reaches the benchmark's own table; the plain time shows up solely in the
    // ratio main prints.
    state.SetIterationTime(a);
  }
}

void BM_webapp_readText_beside_browser_read(benchmark::State& state) {
  alternate(state, "readText", "read", bench.text);
}
void BM_webapp_read_beside_browser_snapshot(benchmark::State& state) {
  alternate(state, "read", "snapshot", bench.model);
}

// Manual time makes the library use the value from SetIterationTime, leaving the plain call out of
// the reported figure. The fixed count avoids calibration runs, which would also add to the
// totals.
BENCHMARK(BM_webapp_readText_beside_browser_read)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_webapp_read_beside_browser_snapshot)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// Both sums cover the same runs, so their quotient is the ratio of the means: 0.088 s and 0.080 s
// over 40 runs print 2.20 ms, 2.00 ms and 1.10.
void print_ratio(const char* what, const Totals& t) {
  // Zero runs happen when a filter leaves the benchmark out or its first pair fails; the divisions
  // below need at least one.
  if (t.runs == 0) return;
  std::printf("%s: web app %.2f ms, plain tab %.2f ms, ratio %.2f\n", what, 1000 * t.app / t.runs,
              1000 * t.plain / t.runs, t.app / t.plain);
}

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  server.Get("/app.html", [](const httplib::Request&, httplib::Response& res) {
    std::string body = "<!doctype html><title>App</title><h1>Inbox</h1><ul>";
    for (int i = 0; i < 200; ++i)
      body += "<li><a href=\"#m" + std::to_string(i) + "\">Message " + std::to_string(i) + "</a></li>";
    res.set_content(body + "</ul><button>Compose</button>", "text/html");
  });
  // Bound before the thread starts, because the URL needs the port the system picked.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  bench.url = "http://127.0.0.1:" + std::to_string(port) + "/app.html";

  char pattern[] = "/tmp/q7-webapp-agent-bench-XXXXXX";
  std::filesystem::path base = ::mkdtemp(pattern);
  (void)atomic_write_file(
      base / "webapps.json",
      R"({"version": 2, "apps": [{"id": "wbench", "name": "Bench", "startUrl": ")" + bench.url + R"("}]})");
  bench.events = std::make_shared<LoadEvents>();
  auto rig = start_browser_rig(base, bench.events);
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error().c_str());
    // The thread must be joined before returning, since destroying a joinable std::thread
    // terminates the process; stopping the server lets its listen call return.
    server.stop();
    serving.join();
    return 1;
  }
  bench.shell = rig->shell.get();
  bench.area = rig->area;
  bench.apps = std::make_shared<webapps::WebAppsState>();
  bench.apps->data_dir = [base]() -> std::expected<std::filesystem::path, std::string> { return base; };
  bench.apps->browser = bench.area.engine;
  // The same event object went to the rig, so one place answers the load waits for both tabs.
  bench.apps->events = bench.events;
  bench.apps->post_main = [](std::function<void()> task) { bench.shell->run_on_main(std::move(task)); };
  bench.area.engine->set_app_hooks(webapps::web_app_tab_hooks(bench.apps));
  bench.agent.apps = bench.apps;
  // The app's browser actions go through the function `alternate` calls for the plain tab, so the
  // ratio shows what the web-app layer adds.
  bench.agent.run_browser_action = [](const Json& request, const std::string& by) {
    return browser::run_agent_action(bench.area, request, by);
  };

  benchmark::Initialize(&argc, argv);
  run_beside_loop(*bench.shell, [] {
    auto plain = bench.area.engine->create_tab({.url = bench.url, .window = "main"});
    auto page = webapps::open_webapp_page(*bench.apps, std::string("main"), "Bench", false);
    // Short-circuiting keeps the ids from being read unless both pages were created.
    bool ready = plain && page && bench.events->wait(plain->id) && bench.events->wait(page->id);
    if (plain) bench.plain_tab = plain->id;
    if (ready) benchmark::RunSpecifiedBenchmarks();
  });
  benchmark::Shutdown();
  print_ratio("readText beside browser read", bench.text);
  print_ratio("read beside browser snapshot", bench.model);
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
