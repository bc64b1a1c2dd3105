// Terminal output delivered to the interface page of the real q7-desktop against `script` on the same command, in
// alternating rounds, with min/median/max of the ratios at the end. The page side is a channel that counts what
// arrives and acknowledges it at once, as the interface does for a terminal that no view shows; the time is taken
// inside the page, from the command's write until the terminal's exit message. Needs a display:
// `xvfb-run -a build/bench/terminal_page_bench`.
//
// Q7_PTY_BENCH_BYTES sets the amount of output (default 500M, as `head -c` reads it). Q7_PTY_BENCH_COMMAND runs
// another command in its place, such as `seq 50000000` for a flood of short lines.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop_process.h"
#include "script_baseline.h"

namespace {

using Clock = std::chrono::steady_clock;
using q7::Json;
using q7::to_compact;

std::string bench_bytes() {
  const char* value = std::getenv("Q7_PTY_BENCH_BYTES");
  return value != nullptr && *value != '\0' ? value : "500M";
}

// One terminal in the page: spawned, quieted, then the command; answers {seconds, units}.
constexpr char kRound[] = R"JS(
const q7 = window.__q7;
let units = 0, unacked = 0, id = null, finish;
const done = new Promise((resolve) => { finish = resolve; });
const ack = () => {
  if (id && unacked > 0) { q7.invoke("pty_ack", { id, bytes: unacked }).catch(() => {}); unacked = 0; }
};
const channel = new q7.Channel((m) => {
  if (m && m.type === "data") { units += m.data.length; unacked += m.data.length; ack(); }
  else if (m && m.type === "exit") finish();
});
const info = await q7.invoke("pty_spawn", { root: ROOT, cols: 120, rows: 40, onData: channel });
id = info.id;
ack();
await q7.invoke("pty_write", { id, data: "stty -echo\n" });
await new Promise((resolve) => setTimeout(resolve, 300));
const before = units;
const start = performance.now();
await q7.invoke("pty_write", { id, data: COMMAND + "; exit\n" });
await done;
const seconds = (performance.now() - start) / 1000;
channel.close();
return { seconds, units: units - before };
)JS";

// The command both sides run: `head -c` of zeros turned into one long line, or Q7_PTY_BENCH_COMMAND.
std::string bench_command() {
  const char* value = std::getenv("Q7_PTY_BENCH_COMMAND");
  return value != nullptr && *value != '\0' ? value : "head -c " + bench_bytes() + " /dev/zero | tr '\\0' a";
}

std::string replaced(std::string text, const std::string& name, const std::string& value) {
  return text.replace(text.find(name), name.size(), value);
}

void BM_TerminalToPageAgainstScript(benchmark::State& state) {
  auto base = q7::bench::temp_base("q7-terminal-page-bench");
  auto root = base / "work";
  std::filesystem::create_directories(root);
  double q7_total = 0, script_total = 0, units = 0;
  std::vector<double> ratios;
  {
    q7::bench::Desktop desktop(base, false);
    if (desktop.wait_ready() < 0) {
      std::filesystem::remove_all(base);
      return state.SkipWithError(("q7-desktop did not start (no display?): " + desktop.why()).c_str());
    }
    const std::string root_text = to_compact(Json(root.string()));
    if (!desktop.eval("await window.__q7.invoke('project_open', { path: " + root_text + " }); return true;")) {
      state.SkipWithError(("cannot open the project: " + desktop.why()).c_str());  // the rounds do not run
    }
    const std::string command = bench_command();
    const std::string round = replaced(replaced(kRound, "ROOT", root_text), "COMMAND", to_compact(Json(command)));
    int turn = 0;
    for (auto _ : state) {
      // The two take turns going first, so that neither always runs on a machine just warmed by the other.
      double script = turn % 2 == 1 ? q7::bench::script_seconds(command) : 0;
      auto answer = desktop.eval(round);
      if (!answer || !answer->contains("seconds") || !(*answer)["seconds"].is_number()) {
        state.SkipWithError(
            ("the page's terminal did not finish: " + (answer ? to_compact(*answer) : desktop.why())).c_str());
        break;
      }
      if (turn++ % 2 == 0) script = q7::bench::script_seconds(command);
      const double q7 = (*answer)["seconds"].get<double>();
      std::printf("round: page %.3f s, script %.3f s, %.3f, %.1f MB to the page\n", q7, script, q7 / script,
                  (*answer)["units"].get<double>() / 1e6);
      ratios.push_back(q7 / script);
      q7_total += q7;
      units = (*answer)["units"].get<double>();
      script_total += script;
    }
  }
  std::filesystem::remove_all(base);
  if (state.iterations() == 0 || script_total <= 0) return;
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    std::printf("q7 over script min/median/max %.2f/%.2f/%.2f\n", ratios.front(), ratios[ratios.size() / 2],
                ratios.back());
  }
  state.counters["q7_page_s"] = q7_total / state.iterations();
  state.counters["script_s"] = script_total / state.iterations();
  state.counters["script_over_q7"] = q7_total > 0 ? script_total / q7_total : 0;
  state.counters["q7_over_script"] = q7_total / script_total;
  state.counters["units_per_round"] = units;
}
BENCHMARK(BM_TerminalToPageAgainstScript)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return q7::bench::run_terminal_benchmarks(argc, argv); }
