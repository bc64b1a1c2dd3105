// Browser tabs on WebKitGTK beside the floor of a bare web view on the same loopback page: a page call's round
// trip (helper world, nonce, channel answer) against a bare evaluate_javascript, and a tab's open-to-loaded time
// against a bare web view's. Needs a display: run under `xvfb-run -a`. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "browser/browser.h"
#include "browser_rig.h"
#include "shell/gtk/bare_webview.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

struct Bench {
  Shell* shell = nullptr;
  std::shared_ptr<browser::BrowserEngine> engine;
  std::shared_ptr<LoadEvents> events;
  std::string url;
  std::string tab;
  // Sums for the ratios, in seconds.
  double call = 0, bare_call = 0, open = 0, bare_open = 0;
  int calls = 0, bare_calls = 0, opens = 0, bare_opens = 0;
};
Bench bench;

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

void BM_tab_open_to_loaded(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto tab = bench.engine->create_tab({.url = bench.url, .window = "main"});
    if (!tab || !bench.events->wait(tab->id)) return state.SkipWithError("the tab did not load");
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.open += s;
    ++bench.opens;
    (void)bench.engine->close_tab(tab->id, {});
  }
}

void BM_bare_webview_open_to_loaded(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::promise<void> loaded;
    std::shared_ptr<BareWebView> view;
    on_main(*bench.shell, [&] {
      view = std::make_shared<BareWebView>();
      view->load(bench.url, [&] { loaded.set_value(); });
      return 0;
    });
    loaded.get_future().wait();
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.bare_open += s;
    ++bench.bare_opens;
    on_main(*bench.shell, [&] {
      view.reset();
      return 0;
    });
  }
}

BENCHMARK(BM_bare_evaluate_javascript)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_page_call_round_trip)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_webview_open_to_loaded)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tab_open_to_loaded)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  server.Get("/a.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>A</title><p>a</p>", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  bench.url = "http://127.0.0.1:" + std::to_string(port) + "/a.html";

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
  if (bench.opens > 0 && bench.bare_opens > 0) {
    std::printf("tab open to loaded / bare web view: %.2f\n",
                (bench.open / bench.opens) / (bench.bare_open / bench.bare_opens));
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
