// A page making 2,000 fetches (sequential, to a loopback endpoint) in a browser tab, where the page-world capture
// records each into the tab's network log, against the same page in a bare web view without any capture. The
// time is the page's own (performance.now around the loop). Needs a display: run under `xvfb-run -a`. The ratio
// capture on / capture off is printed at the end: the median of alternating rounds and the ratio of the sums.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "browser_rig.h"
#include "shell/gtk/bare_webview.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

constexpr const char* kStart =
    "window.__q7bench = null;"
    "(async () => { const t = performance.now();"
    "  for (let i = 0; i < 2000; i++) await (await fetch('/x?i=' + i, {method: 'POST', body: '{\"n\":' + i + "
    "'}'})).text();"
    "  window.__q7bench = performance.now() - t; })();"
    "0";

struct Bench {
  Shell* shell = nullptr;
  std::shared_ptr<browser::BrowserEngine> engine;
  std::shared_ptr<LoadEvents> events;
  std::string url;
  std::string tab;
  std::vector<double> on, off;  // page milliseconds of each round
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

// The loop in the tab, whose page-world capture records every fetch into the tab's network log.
double loop_with_capture() {
  auto eval = [](const std::string& expression) -> std::string {
    auto answer = bench.engine->devtools().page_world_call(bench.tab, "eval",
                                                           Json{{"expression", expression}, {"guard", false}}, 20s);
    return answer && answer->is_object() && (*answer)["result"].is_string() ? (*answer)["result"].get<std::string>()
                                                                            : "";
  };
  if (eval(kStart) != "0") return -1;
  return wait_for_loop([&] { return eval("window.__q7bench"); });
}

// The loop in a bare web view on the same page, with nothing watching.
double loop_without_capture(BareWebView& view) {
  auto eval = [&](const std::string& script) {
    std::promise<std::string> value;
    bench.shell->run_on_main([&] { view.eval(script, [&](std::string v) { value.set_value(std::move(v)); }); });
    return value.get_future().get();
  };
  eval(kStart);
  return wait_for_loop([&] { return eval("window.__q7bench"); });
}

// Each round runs the loop with and without capture back to back, in turns as to which goes first, so both see
// the same machine. Whichever loop runs second in a round takes up to twice as long here (the page's process and
// the loopback server share the machine with the first view's), so a round's ratio says more about the order than
// about the capture: the figures are taken over pairs of rounds, one of each order.
void BM_fetches_capture_on_beside_off(benchmark::State& state) {
  auto view = on_main(*bench.shell, [] { return std::make_shared<BareWebView>(); });
  std::promise<void> loaded;
  on_main(*bench.shell, [&] {
    view->load(bench.url, [&] { loaded.set_value(); });
    return 0;
  });
  loaded.get_future().wait();
  bool capture_first = false;
  for (auto _ : state) {
    double on = -1, off = -1;
    if (capture_first) on = loop_with_capture();
    off = loop_without_capture(*view);
    if (!capture_first) on = loop_with_capture();
    capture_first = !capture_first;
    if (on < 0 || off < 0) return state.SkipWithError("a loop did not end");
    state.SetIterationTime(on / 1000);
    bench.on.push_back(on);
    bench.off.push_back(off);
    std::fprintf(stderr, "round %zu: capture %s, on %.0f ms, off %.0f ms\n", bench.on.size(),
                 capture_first ? "second" : "first", on, off);
  }
  on_main(*bench.shell, [&] {
    view.reset();
    return 0;
  });
}

BENCHMARK(BM_fetches_capture_on_beside_off)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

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
  if (bench.on.size() >= 2) {
    std::vector<double> pairs;  // capture on / off over two rounds of opposite order
    for (size_t i = 0; i + 1 < bench.on.size(); i += 2) {
      pairs.push_back((bench.on[i] + bench.on[i + 1]) / (bench.off[i] + bench.off[i + 1]));
    }
    std::ranges::sort(pairs);
    double on = 0, off = 0;
    for (size_t i = 0; i < pairs.size() * 2; ++i) on += bench.on[i], off += bench.off[i];
    std::printf(
        "2,000 fetches, capture on / capture off: %.2f over %zu rounds (pairs of rounds %.2f-%.2f, median %.2f)\n",
        on / off, pairs.size() * 2, pairs.front(), pairs.back(), pairs[pairs.size() / 2]);
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
