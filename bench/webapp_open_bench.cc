// Opening a web app's page (lookup, session check, app tab with its page script, the open-page table) beside
// opening the same loopback address in a plain browser tab, each until the page has loaded, on WebKitGTK. The
// two alternate iteration by iteration so both see the same machine. Needs a display: run under `xvfb-run -a`.
// The ratio is printed at the end (target: at most 1.1).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "browser/browser.h"
#include "browser_rig.h"
#include "util/files.h"
#include "webapps/pages.h"
#include "webapps/webapps.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

struct Bench {
  Shell* shell = nullptr;
  std::shared_ptr<browser::BrowserEngine> engine;
  std::shared_ptr<webapps::WebAppsState> apps;
  std::shared_ptr<LoadEvents> events;
  std::string url;
  double app = 0, plain = 0;
  int app_runs = 0, plain_runs = 0;
};
Bench bench;

// One app open and one plain open per iteration, in turns.
void BM_webapp_open_beside_plain_tab(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto page = webapps::open_webapp_page(*bench.apps, std::string("main"), "Bench", false);
    if (!page || !bench.events->wait(page->id)) return state.SkipWithError("the app's page did not load");
    double s = seconds_since(start);
    bench.app += s;
    ++bench.app_runs;
    (void)bench.engine->close_tab(page->id, {});

    auto plain_start = std::chrono::steady_clock::now();
    auto tab = bench.engine->create_tab({.url = bench.url, .window = "main"});
    if (!tab || !bench.events->wait(tab->id)) return state.SkipWithError("the tab did not load");
    double p = seconds_since(plain_start);
    bench.plain += p;
    ++bench.plain_runs;
    (void)bench.engine->close_tab(tab->id, {});
    state.SetIterationTime(s);
  }
}

BENCHMARK(BM_webapp_open_beside_plain_tab)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  server.Get("/app.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>App</title><meta name=theme-color content=#336699><p>app</p>", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  bench.url = "http://127.0.0.1:" + std::to_string(port) + "/app.html";

  char pattern[] = "/tmp/q7-webapp-bench-XXXXXX";
  std::filesystem::path base = ::mkdtemp(pattern);
  (void)atomic_write_file(
      base / "webapps.json",
      R"({"version": 2, "apps": [{"id": "wbench", "name": "Bench", "startUrl": ")" + bench.url + R"("}]})");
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
  bench.apps = std::make_shared<webapps::WebAppsState>();
  bench.apps->data_dir = [base]() -> std::expected<std::filesystem::path, std::string> { return base; };
  bench.apps->browser = bench.engine;
  bench.apps->events = bench.events;
  bench.apps->post_main = [](std::function<void()> task) { bench.shell->run_on_main(std::move(task)); };
  bench.engine->set_app_hooks(webapps::web_app_tab_hooks(bench.apps));

  benchmark::Initialize(&argc, argv);
  run_beside_loop(*bench.shell, [] {
    // One of each first (closed again, so both then start from no open tab: each open builds its store's web
    // context, as a first tab of a session does).
    auto warm = bench.engine->create_tab({.url = bench.url, .window = "main"});
    auto page = webapps::open_webapp_page(*bench.apps, std::string("main"), "Bench", false);
    bool ready = warm && page && bench.events->wait(warm->id) && bench.events->wait(page->id);
    if (warm) (void)bench.engine->close_tab(warm->id, {});
    if (page) (void)bench.engine->close_tab(page->id, {});
    if (ready) benchmark::RunSpecifiedBenchmarks();
  });
  benchmark::Shutdown();
  if (bench.app_runs > 0 && bench.plain_runs > 0) {
    std::printf("web app open to loaded: %.1f ms, plain tab: %.1f ms, ratio %.2f\n", 1000 * bench.app / bench.app_runs,
                1000 * bench.plain / bench.plain_runs, (bench.app / bench.app_runs) / (bench.plain / bench.plain_runs));
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
