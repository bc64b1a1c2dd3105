// The agent page model on WebKitGTK: a snapshot of pages of 1k, 10k and 100k elements (the whole call, page
// channel included) beside the in-page time of the same page's `document.documentElement.outerHTML`; and the
// page model's own outline diff, run in the page on two 400,000-character outlines, beside GNU diff on the same
// two texts. Needs a display: run under `xvfb-run -a`. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "browser/browser.h"
#include "browser/page/page_helper.h"
#include "browser_rig.h"
#include "util/files.h"
#include "util/process.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

struct Bench {
  Shell* shell = nullptr;
  std::shared_ptr<browser::BrowserEngine> engine;
  std::shared_ptr<LoadEvents> events;
  int port = 0;
  std::map<int, std::string> tabs;                     // elements -> tab
  std::map<std::string, std::pair<double, int>> sums;  // name -> seconds, runs
  std::string outline_a, outline_b;
};
Bench bench;

// A page of about `n` elements: sections of a heading, a paragraph with a link, a list, a labelled field.
std::string page_of(int n) {
  std::string html = "<!doctype html><title>Big</title><main>";
  for (int i = 0, made = 0; made < n; ++i, made += 10) {
    std::string k = std::to_string(i);
    html += "<section aria-label=\"Part " + k + "\"><h2>Part " + k + "</h2><p>Some text of part " + k +
            " with <a href=\"/p/" + k + "\">a link " + k + "</a>.</p><ul><li>one " + k +
            "</li><li>two</li></ul><label>Field " + k + " <input value=\"v" + k + "\"></label><button>Save " + k +
            "</button></section>";
  }
  return html + "</main>";
}

std::expected<Json, std::string> snapshot(const std::string& tab, bool diff) {
  browser::PageCallRequest request{.tab = tab, .timeout = 120s};
  request.kind.op = "snapshot";
  request.kind.args = {{"maxChars", 400000}, {"diff", diff}};
  return bench.engine->calls().page_call_in_frame(request);
}

void measure(benchmark::State& state, const std::string& name,
             const std::function<std::expected<Json, std::string>()>& run) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = run();
    if (!answer) return state.SkipWithError(answer.error().c_str());
    double s = seconds_since(start);
    state.SetIterationTime(s);
    bench.sums[name].first += s;
    ++bench.sums[name].second;
  }
}

void BM_snapshot(benchmark::State& state) {
  auto tab = bench.tabs[state.range(0)];
  measure(state, "snapshot" + std::to_string(state.range(0)), [&] { return snapshot(tab, false); });
}

// A page script that answers how many milliseconds its measured part took.
void in_page(benchmark::State& state, const std::string& name, const std::string& tab, const std::string& timed) {
  for (auto _ : state) {
    auto answer = bench.engine->calls().page_eval_thunk(tab, timed, false, 120s);
    if (!answer) return state.SkipWithError(answer.error().c_str());
    if (!(*answer)["result"].is_number()) return state.SkipWithError(answer->dump().c_str());
    double s = (*answer)["result"].get<double>() / 1000;
    state.SetIterationTime(s);
    bench.sums[name].first += s;
    ++bench.sums[name].second;
  }
}

void BM_outer_html(benchmark::State& state) {
  in_page(state, "outer" + std::to_string(state.range(0)), bench.tabs[state.range(0)],
          "(() => { const t = performance.now(); const n = document.documentElement.outerHTML.length; "
          "return n > 0 ? performance.now() - t : -1; })()");
}

// The outline diff of the page model itself, taken from its script, on the two outlines.
void BM_outline_diff(benchmark::State& state) {
  auto script = std::string(browser::agent_model_script());
  auto start = script.find("var diffLines = function");
  auto end = script.find("\n  };\n", start);
  if (start == std::string::npos || end == std::string::npos)
    return state.SkipWithError("no diffLines in the page model");
  auto source = script.substr(start, end + 5 - start);
  auto lines = [](const std::string& text) {
    Json out = Json::array();
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
      out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out.dump();
  };
  std::string timed = "(() => { var MapC = Map, mathMin = Math.min, mathMax = Math.max; " + source +
                      " const a = " + lines(bench.outline_a) + ", b = " + lines(bench.outline_b) +
                      "; const t = performance.now(); const d = diffLines(a, b); "
                      "return d.length > 0 ? performance.now() - t : -1; })()";
  in_page(state, "diff", bench.tabs[-1], timed);
}

// Every 50th heading gains or loses " (new)": the change between the two outlines.
constexpr const char* kToggle =
    "document.querySelectorAll('h2').forEach((h, i) => { if (i % 50 === 0) h.textContent = h.textContent.endsWith(' "
    "(new)') "
    "? h.textContent.slice(0, -6) : h.textContent + ' (new)'; })";

void BM_gnu_diff(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path();
  (void)atomic_write_file(dir / "q7-outline-a.txt", bench.outline_a);
  (void)atomic_write_file(dir / "q7-outline-b.txt", bench.outline_b);
  measure(state, "gnu", [&]() -> std::expected<Json, std::string> {
    ProcessSpec spec;
    spec.argv = {"diff", (dir / "q7-outline-a.txt").string(), (dir / "q7-outline-b.txt").string()};
    auto ran = run_process(spec);
    if (!ran) return std::unexpected(ran.error().message);
    return Json(ran->out.size());
  });
}

BENCHMARK(BM_outer_html)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snapshot)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_outline_diff)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gnu_diff)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

double mean(const std::string& name) {
  auto [sum, runs] = bench.sums[name];
  return runs ? sum / runs : 0;
}

std::string open_loaded(const std::string& path) {
  auto url = "http://127.0.0.1:" + std::to_string(bench.port) + path;
  auto tab = bench.engine->create_tab({.url = url, .window = "main"});
  if (!tab || !bench.events->wait(tab->id, 60s)) return "";
  return tab->id;
}

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  server.Get(R"(/n(\d+)\.html)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(page_of(std::stoi(req.matches[1])), "text/html");
  });
  // The diff pair: one page, and the same page with a few headings changed, each outlining to about 400,000
  // characters (the page's own elements are read the same way).
  server.Get("/diff.html",
             [](const httplib::Request&, httplib::Response& res) { res.set_content(page_of(32000), "text/html"); });
  bench.port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  char pattern[] = "/tmp/q7-agent-bench-XXXXXX";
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
    bool ready = true;
    for (int n : {1000, 10000, 100000}) {
      bench.tabs[n] = open_loaded("/n" + std::to_string(n) + ".html");
      ready = ready && !bench.tabs[n].empty();
    }
    bench.tabs[-1] = open_loaded("/diff.html");
    ready = ready && !bench.tabs[-1].empty();
    if (ready) {
      // The two outlines GNU diff compares: the page before and after the same change.
      auto a = snapshot(bench.tabs[-1], false);
      (void)bench.engine->calls().page_eval_thunk(bench.tabs[-1], kToggle, false, 60s);
      auto b = snapshot(bench.tabs[-1], false);
      (void)bench.engine->calls().page_eval_thunk(bench.tabs[-1], kToggle, false, 60s);
      if (a && b) {
        bench.outline_a = (*a)["snapshot"].get<std::string>();
        bench.outline_b = (*b)["snapshot"].get<std::string>();
        std::printf("outline sizes: %zu and %zu characters\n", bench.outline_a.size(), bench.outline_b.size());
      }
      benchmark::RunSpecifiedBenchmarks();
    }
  });
  benchmark::Shutdown();
  for (int n : {1000, 10000, 100000}) {
    auto name = std::to_string(n);
    if (mean("outer" + name) > 0) {
      std::printf("snapshot / outerHTML at %d elements: %.2f\n", n, mean("snapshot" + name) / mean("outer" + name));
    }
  }
  if (mean("gnu") > 0) {
    std::printf("outline diff of two 400,000-character outlines / GNU diff: %.2f\n", mean("diff") / mean("gnu"));
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
