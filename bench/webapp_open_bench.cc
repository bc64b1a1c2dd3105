// Opening a web app's page (lookup, session check, app tab with its page script, the open-page table) beside
// opening the same loopback address in a plain browser tab, each until the page has loaded, on WebKitGTK. The
// two alternate iteration by iteration so both see the same machine. Needs a display: run under `xvfb-run -a`.
// The ratio is printed at the end (target: at most 1.1).
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>

#include "browser/browser.h"
#include "shell/gtk/gtk_shell.h"
#include "util/files.h"
#include "webapps/pages.h"
#include "webapps/webapps.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;

class LoadEvents final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    if (event != "browser:tab") return;
    auto tab = parse_json(answer_to_text(payload));
    if (!tab || (*tab)["loading"] != false || (*tab)["url"] == "") return;
    std::lock_guard lock(mutex_);
    loaded_.insert((*tab)["id"].get<std::string>());
    changed_.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  bool wait(const std::string& id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return loaded_.contains(id); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> loaded_;
};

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
  (void)atomic_write_file(base / "webapps.json",
                          R"({"version": 2, "apps": [{"id": "wbench", "name": "Bench", "startUrl": ")" + bench.url +
                              R"("}]})");
  auto shell = make_gtk_shell(GtkShellOptions{.headless = true});
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().text().c_str());
    server.stop();
    serving.join();
    return 1;
  }
  bench.shell = shell->get();
  (void)bench.shell->open_window({.label = "main", .page = "about:blank", .visible = false});
  bench.events = std::make_shared<LoadEvents>();
  browser::BrowserAreaOptions options;
  options.state.app_data_dir = [base]() -> std::expected<std::filesystem::path, std::string> { return base; };
  options.engine.post_main = [](std::function<void()> task) { bench.shell->run_on_main(std::move(task)); };
  options.engine.events = bench.events;
  options.engine.pick_window = [](const std::optional<std::string>&) { return std::optional<std::string>("main"); };
  options.engine.cache_dir = base / "cache";
  auto area = browser::make_browser_area(*bench.shell->tab_host(), std::move(options));
  bench.engine = area.engine;
  bench.apps = std::make_shared<webapps::WebAppsState>();
  bench.apps->data_dir = [base]() -> std::expected<std::filesystem::path, std::string> { return base; };
  bench.apps->browser = area.engine;
  bench.apps->events = bench.events;
  bench.apps->post_main = options.engine.post_main;
  area.engine->set_app_hooks(webapps::web_app_tab_hooks(bench.apps));
  bench.shell->tab_host()->set_sink(area.engine.get());

  benchmark::Initialize(&argc, argv);
  std::thread runner([] {
    // One of each first (closed again, so both then start from no open tab: each open builds its store's web
    // context, as a first tab of a session does).
    auto warm = bench.engine->create_tab({.url = bench.url, .window = "main"});
    auto page = webapps::open_webapp_page(*bench.apps, std::string("main"), "Bench", false);
    bool ready = warm && page && bench.events->wait(warm->id) && bench.events->wait(page->id);
    if (warm) (void)bench.engine->close_tab(warm->id, {});
    if (page) (void)bench.engine->close_tab(page->id, {});
    if (ready) benchmark::RunSpecifiedBenchmarks();
    bench.shell->run_on_main([] { bench.shell->quit(0); });
  });
  bench.shell->run();
  runner.join();
  benchmark::Shutdown();
  bench.shell->tab_host()->set_sink(nullptr);
  if (bench.app_runs > 0 && bench.plain_runs > 0) {
    std::printf("web app open to loaded: %.1f ms, plain tab: %.1f ms, ratio %.2f\n", 1000 * bench.app / bench.app_runs,
                1000 * bench.plain / bench.plain_runs, (bench.app / bench.app_runs) / (bench.plain / bench.plain_runs));
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
