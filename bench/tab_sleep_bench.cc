// Tab sleep and the memory saver beside their floors: a tab's sleep plus wake-to-loaded on WebKitGTK against
// destroying and recreating a bare web view on the same loopback page, and one memory-saver round over 50 tabs
// (each on a process of its own) against reading the same 50 smaps_rollup files. Needs a display: run under
// `xvfb-run -a`. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "browser/browser.h"
#include "browser/engine/proc_memory.h"
#include "browser_rig.h"
#include "shell/fake_tab_host.h"
#include "shell/gtk/bare_webview.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

struct Bench {
  Shell* shell = nullptr;
  std::shared_ptr<browser::BrowserEngine> engine;
  std::shared_ptr<browser::BrowserEngine> fake_engine;
  std::vector<pid_t> children;
  std::string url;
  std::string tab;
  double sleep_wake = 0, bare = 0, round = 0, reads = 0;
  int sleep_wakes = 0, bares = 0, rounds = 0, read_runs = 0;
};
Bench bench;

void BM_sleep_and_wake_to_loaded(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto seq = bench.engine->load_seq(bench.tab);
    if (auto slept = bench.engine->sleep().put_tab_to_sleep(bench.tab); !slept)
      return state.SkipWithError(slept.error().c_str());
    if (auto woke = bench.engine->sleep().wake_tab(bench.tab); !woke) return state.SkipWithError(woke.error().c_str());
    if (!bench.engine->wait_for_load(bench.tab, seq, 30s)) return state.SkipWithError("the tab did not load");
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.sleep_wake += s;
    ++bench.sleep_wakes;
    // A woken tab settles (2.5 s) before it may sleep again; that wait is not part of the measure.
    for (int i = 0; i < 200; ++i) {
      auto info = bench.engine->tab_info(bench.tab);
      if (!info || !info->waking) break;
      std::this_thread::sleep_for(50ms);
    }
  }
}

void BM_bare_webview_recreate(benchmark::State& state) {
  std::shared_ptr<BareWebView> view;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::promise<void> loaded;
    on_main(*bench.shell, [&] {
      view.reset();
      view = std::make_shared<BareWebView>();
      view->load(bench.url, [&] { loaded.set_value(); });
      return 0;
    });
    loaded.get_future().wait();
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.bare += s;
    ++bench.bares;
  }
  on_main(*bench.shell, [&] {
    view.reset();
    return 0;
  });
}

void BM_memory_round_50_tabs(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto report = bench.fake_engine->sleep().collect_memory_report();
    if (!report) return state.SkipWithError(report.error().c_str());
    bench.fake_engine->sleep().run_lifecycle_round(*report);
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.round += s;
    ++bench.rounds;
  }
}

void BM_read_50_smaps_rollup(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (pid_t pid : bench.children) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
      std::stringstream text;
      text << in.rdbuf();
      sum += text.str().size();
    }
    benchmark::DoNotOptimize(sum);
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.reads += s;
    ++bench.read_runs;
  }
}

BENCHMARK(BM_bare_webview_recreate)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sleep_and_wake_to_loaded)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_50_smaps_rollup)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memory_round_50_tabs)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// Fifty tabs of a recording host, each on a process of its own, for the memory saver's round.
std::unique_ptr<FakeTabHost> make_fake_tabs(const std::filesystem::path& base, browser::BrowserArea& area) {
  for (int i = 0; i < 50; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      _exit(0);
    }
    bench.children.push_back(child);
  }
  auto host = std::make_unique<FakeTabHost>([](std::function<void()> task) { task(); },
                                            [](std::string_view w) { return w == "main"; });
  browser::BrowserAreaOptions options;
  options.state.app_data_dir = [base]() -> std::expected<std::filesystem::path, std::string> { return base / "fake"; };
  options.engine.post_main = [](std::function<void()> task) { task(); };
  options.engine.events = std::make_shared<NoEvents>();
  options.engine.pick_window = [](const std::optional<std::string>&) { return std::optional<std::string>("main"); };
  options.engine.cache_dir = base / "cache";
  area = browser::make_browser_area(*host, std::move(options));
  host->set_sink(area.engine.get());
  for (int i = 0; i < 50; ++i) {
    auto tab = area.engine->create_tab({.url = "http://127.0.0.1:9/" + std::to_string(i) + ".html", .window = "main"});
    if (tab) host->TEST_set_sample({.tab = tab->id, .pid = uint32_t(bench.children[size_t(i)])});
  }
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  server.Get("/a.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>A</title><p>a</p>", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  bench.url = "http://127.0.0.1:" + std::to_string(port) + "/a.html";

  char pattern[] = "/tmp/q7-sleep-bench-XXXXXX";
  std::filesystem::path base = ::mkdtemp(pattern);
  browser::BrowserArea fake_area;
  auto fake_host = make_fake_tabs(base, fake_area);
  bench.fake_engine = fake_area.engine;
  auto rig = start_browser_rig(base, std::make_shared<NoEvents>());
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
    if (tab && bench.engine->wait_for_load(tab->id, 0, 30s)) {
      bench.tab = tab->id;
      benchmark::RunSpecifiedBenchmarks();
    }
  });
  benchmark::Shutdown();
  fake_host->set_sink(nullptr);
  if (bench.sleep_wakes > 0 && bench.bares > 0) {
    std::printf("sleep + wake to loaded / bare web view recreated: %.2f\n",
                (bench.sleep_wake / bench.sleep_wakes) / (bench.bare / bench.bares));
  }
  if (bench.rounds > 0 && bench.read_runs > 0) {
    std::printf("memory round over 50 tabs / reading 50 smaps_rollup: %.2f\n",
                (bench.round / bench.rounds) / (bench.reads / bench.read_runs));
  }
  for (pid_t child : bench.children) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
