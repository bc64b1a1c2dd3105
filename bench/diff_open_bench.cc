// Opening a large diff in the git view of the real q7-desktop (a click on an unstaged change of a 100,005-line
// file until its first change is drawn side by side; the time until its hunks' bars are in is printed too),
// against the floor: the same diff view (view/diff_view.js) in a bare WebKitGTK window that reads both whole
// sides from a custom scheme (diff_floor_page), in alternating rounds. Both are timed inside their pages, both
// after a diff of the same size was shown first (its code is compiled then). Needs a display:
// `xvfb-run -a build/bench/diff_open_bench`. Q7_DIFF_BENCH_ROUNDS sets the rounds (default 5).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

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
constexpr int kInserted = 5;
constexpr char kMark[] = "inserted by the diff benchmark";

int rounds() {
  const char* value = std::getenv("Q7_DIFF_BENCH_ROUNDS");
  return value != nullptr && *value != '\0' ? std::max(1, std::atoi(value)) : 5;
}

// 100,000 ordinary source lines; `changed` inserts five marked lines and edits one line in five places.
void write_source(const q7::bench::fs::path& file, const std::string& name, bool changed) {
  std::ofstream out(file, std::ios::binary);
  char line[96];
  for (int i = 0; i < kLines; ++i) {
    if (changed && i % (kLines / kInserted) == 40) {
      out << "// " << kMark << " (" << name << ") at " << i << "\n";
      std::snprintf(line, sizeof line, "const value_%06d = compute(%06d, \"edited\");\n", i, i);
    } else {
      std::snprintf(line, sizeof line, "const value_%06d = compute(%06d, \"ordinary\");\n", i, i);
    }
    out << line;
  }
}

bool git(const q7::bench::fs::path& repo, const std::string& args) {
  const std::string command =
      "git -C '" + repo.string() + "' -c user.name=Bench -c user.email=b@example.com " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

/// A repository with big.js and warm.js committed and both changed in the working tree; the old and new text of
/// big.js beside it for the floor. False when git failed.
bool write_project(const q7::bench::fs::path& base) {
  const auto repo = base / "repo";
  q7::bench::fs::create_directories(repo);
  for (const char* name : {"big.js", "warm.js"}) write_source(repo / name, name, false);
  if (!git(repo, "init -q -b main") || !git(repo, "add big.js warm.js") || !git(repo, "commit -q -m Start")) {
    return false;
  }
  q7::bench::fs::copy_file(repo / "big.js", base / "old.js");
  for (const char* name : {"big.js", "warm.js"}) write_source(repo / name, name, true);
  q7::bench::fs::copy_file(repo / "big.js", base / "new.js");
  return true;
}

std::string mark_of(const char* name) { return fmt::format("{} ({})", kMark, name); }

/// Milliseconds of the floor's open (the median of three in one window), or a negative value.
double floor_ms(const q7::bench::fs::path& base) {
  const auto program = q7::bench::self_path().parent_path() / "diff_floor_page";
  const std::string command = program.string() + " '" + (base / "old.js").string() + "' '" +
                              (base / "new.js").string() + "' '" + mark_of("big.js") + "' 3 2>/dev/null";
  return q7::bench::median_of_three_floor_opens(command);
}

// Opens the repository through the Projects form and its git view, shows warm.js's diff, then times a click on
// big.js's change until its first change is drawn and the two frames after it have run, and until the first
// hunk's bar is in.
constexpr char kOpen[] = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(r));
const until = async (test) => { for (let i = 0; i < 6000 && !test(); ++i) await new Promise((r) => setTimeout(r, 10)); return test(); };
const change = (name) => document.querySelector(`.q7-git [data-change='unstaged:${name}']`);
const drawn = (mark) => [...document.querySelectorAll(".q7-git .git-diff .cm-merge-b .cm-changedLine")].some((n) => n.textContent.includes(mark));
document.getElementById("project-path").value = ROOT;
document.getElementById("open-project").requestSubmit();
if (!await until(() => document.querySelector("#git .branch button"))) throw new Error("the project never opened");
document.querySelector("#git .branch button").click();
if (!await until(() => change("warm.js") && change("big.js"))) throw new Error("the changes never showed");
change("warm.js").click();
if (!await until(() => drawn(WARM))) throw new Error("warm.js's diff never showed");
await frame();
await frame();
const start = performance.now();
const shown = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    if (drawn(BIG)) { observer.disconnect(); resolve(); }
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
});
change("big.js").click();
await shown;
await frame();
await frame();
const drawnMs = performance.now() - start;
const bars = () => document.querySelector(".q7-git .git-diff .git-hunk");
if (!await until(bars)) throw new Error("the hunks' bars never showed");
return [drawnMs, performance.now() - start];
)JS";

void replace(std::string& text, const std::string& name, const std::string& value) {
  text.replace(text.find(name), name.size(), q7::to_compact(Json(value)));
}

struct Opened {
  double drawn_ms = -1;  // until the first change is drawn
  double bars_ms = -1;   // until the hunks' bars are in too
};

/// q7's open in a fresh desktop; negative times when it failed.
Opened desktop_ms(const q7::bench::fs::path& repo) {
  auto base = q7::bench::temp_base("q7-diff-open-bench");
  Opened ms;
  {
    q7::bench::Desktop desktop(base, false);
    if (desktop.wait_ready() >= 0) {
      std::string js = kOpen;
      replace(js, "ROOT", repo.string());
      replace(js, "WARM", mark_of("warm.js"));
      replace(js, "BIG", mark_of("big.js"));
      if (auto answer = desktop.eval(js); answer && answer->is_array() && answer->size() == 2) {
        ms = {(*answer)[0].get<double>(), (*answer)[1].get<double>()};
      } else {
        std::fprintf(stderr, "q7-desktop: %s\n", desktop.why().c_str());
      }
    }
  }
  q7::bench::fs::remove_all(base);
  return ms;
}

void BM_DiffOpenAgainstBareMergeView(benchmark::State& state) {
  const auto project = q7::bench::temp_base("q7-diff-open-project");
  if (!write_project(project)) {
    q7::bench::fs::remove_all(project);
    return state.SkipWithError("git could not make the repository");
  }
  std::vector<double> q7_ms, floor, ratios;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      const double f = floor_ms(project);
      const Opened opened = desktop_ms(project / "repo");
      const double d = opened.drawn_ms;
      if (f < 0 || d < 0) {
        q7::bench::fs::remove_all(project);
        return state.SkipWithError("a window did not open the diff (no display?)");
      }
      std::printf("round %d: q7 %.1f ms (its hunks' bars at %.1f ms), bare diff view %.1f ms, %.2f\n", round + 1, d,
                  opened.bars_ms, f, d / f);
      q7_ms.push_back(d);
      floor.push_back(f);
      ratios.push_back(d / f);
    }
  }
  q7::bench::fs::remove_all(project);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::sort(ratios.begin(), ratios.end());
  std::printf("q7 / bare diff view: min %.2f, median %.2f, max %.2f\n", ratios.front(), median(ratios), ratios.back());
  state.counters["q7_ms"] = median(q7_ms);
  state.counters["bare_ms"] = median(floor);
  state.counters["q7_over_bare"] = median(ratios);
}
BENCHMARK(BM_DiffOpenAgainstBareMergeView)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
