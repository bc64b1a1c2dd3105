// Opening a 5 MB, 100,000-line file in the editor of the real q7-desktop (a click on it in the file tree until
// its text is drawn), against the floor: the same CodeMirror bundle with the editor's extensions in a bare
// WebKitGTK window that reads the file from a custom scheme (editor_floor_page), in alternating rounds. Both are
// timed inside their pages, both after a small file and another large one were shown first (the first large text
// through CodeMirror costs up to twice as much, as its code is compiled). Needs a display:
// `xvfb-run -a build/bench/editor_open_bench`. Q7_EDITOR_BENCH_ROUNDS sets the rounds (default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_process.h"
#include "floor_runs.h"

namespace {

using q7::Json;

constexpr int kLines = 100000;
constexpr char kFirstLine[] = "// the large file's first line";

int rounds() {
  const char* value = std::getenv("Q7_EDITOR_BENCH_ROUNDS");
  return value != nullptr && *value != '\0' ? std::max(1, std::atoi(value)) : 5;
}

/// A project folder with big.js and warm.js (5 MB of ordinary source lines each, their first lines apart) and
/// small.js.
void write_project(const q7::bench::fs::path& root) {
  q7::bench::fs::create_directories(root);
  for (const char* name : {"big.js", "warm.js"}) {
    std::ofstream big(root / name, std::ios::binary);
    big << kFirstLine << " (" << name << ")\n";
    char line[96];
    for (int i = 1; i < kLines; ++i) {
      std::snprintf(line, sizeof line, "const value_%06d = compute(%06d, \"ordinary\");\n", i, i);
      big << line;
    }
  }
  std::ofstream(root / "small.js") << "let small = 1;\n";
}

/// Milliseconds of the floor's open (the median of three in one window, as a busy machine moves each), or a
/// negative value.
double floor_ms(const q7::bench::fs::path& file) {
  const auto program = q7::bench::self_path().parent_path() / "editor_floor_page";
  return q7::bench::median_of_three_floor_opens(program.string() + " '" + file.string() + "' 3 2>/dev/null");
}

// Opens the project through the Projects form, shows small.js and warm.js, then times a click on big.js until its
// first line is in the editor's text and the two frames after it have run.
constexpr char kOpen[] = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(r));
const until = async (test) => { for (let i = 0; i < 6000 && !test(); ++i) await new Promise((r) => setTimeout(r, 10)); return test(); };
const file = (name) => document.querySelector(`#tree button.file[title="${name}"]`);
const content = () => document.querySelector(".q7-editor .cm-content")?.textContent ?? "";
document.getElementById("project-path").value = ROOT;
document.getElementById("open-project").requestSubmit();
if (!await until(() => file("small.js") && file("big.js") && file("warm.js"))) throw new Error("the project's files never showed");
file("small.js").click();
if (!await until(() => content().includes("let small"))) throw new Error("small.js never showed");
file("warm.js").click();
if (!await until(() => content().includes("(warm.js)"))) throw new Error("warm.js never showed");
await frame();
await frame();
const start = performance.now();
const shown = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    if (content().includes(FIRST)) { observer.disconnect(); resolve(); }
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
});
file("big.js").click();
await shown;
await frame();
await frame();
return performance.now() - start;
)JS";

/// Milliseconds of q7's open in a fresh desktop, or a negative value.
double desktop_ms(const q7::bench::fs::path& root) {
  auto base = q7::bench::temp_base("q7-editor-open-bench");
  double ms = -1;
  {
    q7::bench::Desktop desktop(base, false);
    if (desktop.wait_ready() >= 0) {
      std::string js = kOpen;
      js.replace(js.find("ROOT"), 4, q7::to_compact(Json(root.string())));
      js.replace(js.find("FIRST"), 5, q7::to_compact(Json(std::string(kFirstLine) + " (big.js)")));
      if (auto answer = desktop.eval(js); answer && answer->is_number()) {
        ms = answer->get<double>();
      } else {
        std::fprintf(stderr, "q7-desktop: %s\n", desktop.why().c_str());
      }
    }
  }
  q7::bench::fs::remove_all(base);
  return ms;
}

void BM_EditorOpenAgainstBareCodeMirror(benchmark::State& state) {
  const auto project = q7::bench::temp_base("q7-editor-open-project");
  write_project(project / "p");
  std::vector<double> q7_ms, floor;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      const double f = floor_ms(project / "p" / "big.js");
      const double d = desktop_ms(project / "p");
      if (f < 0 || d < 0) {
        q7::bench::fs::remove_all(project);
        return state.SkipWithError("a window did not open the file (no display?)");
      }
      std::printf("round %d: q7 %.1f ms, bare CodeMirror %.1f ms, %.2f\n", round + 1, d, f, d / f);
      q7_ms.push_back(d);
      floor.push_back(f);
    }
  }
  q7::bench::fs::remove_all(project);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["q7_ms"] = median(q7_ms);
  state.counters["bare_ms"] = median(floor);
  state.counters["q7_over_bare"] = median(q7_ms) / median(floor);
}
BENCHMARK(BM_EditorOpenAgainstBareCodeMirror)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
