// A page making 2,000 fetches (sequential, to a loopback endpoint) in a browser tab, where the page-world capture
// records each into the tab's network log, against the same page in a bare web view without any capture. The
// time is the page's own (performance.now around the loop). Needs a display: run under `xvfb-run -a`. The ratio
// capture on / capture off is printed at the end.
#include <httplib.h>

#include <cstdio>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "browser_rig.h"
#include "browser/browser.h"
#include "shell/gtk/bare_webview.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

constexpr const char* kStart =
    "window.__q7bench = null;"
    "(async () => { const t = performance.now();"
    "  for (let i = 0; i < 2000; i++) await (await fetch('/x?i=' + i, {method: 'POST', body: '{\"n\":' + i + '}'})).text();"
    "  window.__q7bench = performance.now() - t; })();"
    "0";

struct Bench {
  Shell* shell = nullptr;
  std::shared_ptr<browser::BrowserEngine> engine;
  std::shared_ptr<LoadEvents> events;
  std::string url;
  std::string tab;
  double on = 0, off = 0;  // page milliseconds, summed
  int ons = 0, offs = 0;
};
Bench bench;

// Polls `read` (the page's __q7bench as JSON text) until the loop has finished; its milliseconds, or -1.
template <class Read>
double wait_for_loop(Read read) {
  for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
    auto text = read();
    if (!text.empty() && text != "null" && text != "undefined") return std::stod(text);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

void BM_fetches_capture_on(benchmark::State& state) {
  auto eval = [](const std::string& expression) -> std::string {
    auto answer = bench.engine->page_world_call(bench.tab, "eval", Json{{"expression", expression}, {"guard", false}}, 20s);
    return answer && answer->is_object() && (*answer)["result"].is_string() ? (*answer)["result"].get<std::string>() : "";
  };
  for (auto _ : state) {
    if (eval(kStart) != "0") return state.SkipWithError("the page did not start the loop");
    double ms = wait_for_loop([&] { return eval("window.__q7bench"); });
    if (ms < 0) return state.SkipWithError("the loop did not end");
    state.SetIterationTime(ms / 1000);
    bench.on += ms;
    ++bench.ons;
  }
}

void BM_fetches_capture_off(benchmark::State& state) {
  auto view = on_main(*bench.shell, [] { return std::make_shared<BareWebView>(); });
  std::promise<void> loaded;
  on_main(*bench.shell, [&] {
    view->load(bench.url, [&] { loaded.set_value(); });
    return 0;
  });
  loaded.get_future().wait();
  auto eval = [&](const std::string& script) {
    std::promise<std::string> value;
    bench.shell->run_on_main([&] { view->eval(script, [&](std::string v) { value.set_value(std::move(v)); }); });
    return value.get_future().get();
  };
  for (auto _ : state) {
    eval(kStart);
    double ms = wait_for_loop([&] { return eval("window.__q7bench"); });
    if (ms < 0) return state.SkipWithError("the loop did not end");
    state.SetIterationTime(ms / 1000);
    bench.off += ms;
    ++bench.offs;
  }
  on_main(*bench.shell, [&] {
    view.reset();
    return 0;
  });
}

BENCHMARK(BM_fetches_capture_off)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fetches_capture_on)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  server.Get("/p.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>P</title><p>fetches</p>", "text/html");
  });
  server.Post("/x", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"j({"ok":1,"echo":)j" + req.body + "}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  bench.url = "http://127.0.0.1:" + std::to_string(port) + "/p.html";

  char pattern[] = "/tmp/q7-capture-bench-XXXXXX";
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
  if (bench.ons > 0 && bench.offs > 0) {
    std::printf("2,000 fetches, capture on / capture off: %.2f\n", (bench.on / bench.ons) / (bench.off / bench.offs));
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
