// Colour-setting sequences against the same bytes of text, in a terminal of the real q7-desktop's Terminals view:
// 25,000 `ESC ] 4 ; i ; rgb:…` (palette colours) or `ESC ] 11 ; rgb:…` (the background) written by `cat`, beside
// a file of plain lines of the same size, in alternating rounds. Each round reports the web processes' peak
// memory over what they held before it (anonymous memory, which no neighbour changes, sampled while the output
// comes), the page's longest stall (the longest gap between its timer ticks: how long a click or a key would
// wait) and the time until xterm.js has parsed it all.
//
// Needs a display: `xvfb-run -a build/bench/terminal_colour_bench`. Q7_COLOUR_BENCH_COUNT sets the sequences
// (default 25000).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "desktop_process.h"
#include "process_memory.h"
#include "script_baseline.h"

namespace {

using q7::Json;
using q7::to_compact;

int sequence_count() {
  const char* value = std::getenv("Q7_COLOUR_BENCH_COUNT");
  return value != nullptr && *value != '\0' ? std::atoi(value) : 25'000;
}

// The three inputs, each written once: the sequences and a text file of as many bytes.
struct Inputs {
  std::string palette, background, text;
};

Inputs write_inputs(const std::filesystem::path& dir) {
  const int count = sequence_count();
  std::string palette, background;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    const std::string colour =
        std::string("rgb:") + hex[i % 16] + hex[(i / 16) % 16] + "/00/" + hex[(i / 7) % 16] + "0";
    palette += "\x1b]4;" + std::to_string(i % 256) + ";" + colour + "\x07";
    background += "\x1b]11;" + colour + "\x07";
  }
  std::string text;
  for (int line = 0; text.size() < palette.size(); ++line) text += "line " + std::to_string(line) + " of plain text\n";
  text.resize(palette.size());
  Inputs inputs{(dir / "palette.txt").string(), (dir / "background.txt").string(), (dir / "text.txt").string()};
  std::ofstream(inputs.palette, std::ios::binary) << palette;
  std::ofstream(inputs.background, std::ios::binary) << background;
  std::ofstream(inputs.text, std::ios::binary) << text;
  return inputs;
}

// One round in the page: a new terminal of the Terminals view runs COMMAND; answers the longest gap between the
// page's timer ticks while it runs and the seconds until xterm.js parsed its last output.
constexpr char kRound[] = R"JS(
const q7 = window.__q7;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
if (!document.querySelector("#projects li")) {
  document.querySelector("#project-path").value = ROOT;
  document.querySelector("#open-project").requestSubmit();
  for (let i = 0; i < 400 && !document.querySelector("#projects li"); ++i) await sleep(25);
}
const known = new Set([...document.querySelectorAll(".terminal")].map((n) => n.dataset.id));
if (!document.querySelector("button.new-terminal")) document.querySelector('button[data-open="terminal"]')?.click();
for (let i = 0; i < 400 && !document.querySelector("button.new-terminal"); ++i) await sleep(25);
document.querySelector("button.new-terminal")?.click();
let node = null;
for (let i = 0; i < 400 && !node; ++i) {
  await sleep(25);
  node = [...document.querySelectorAll(".terminal")].find((n) => !known.has(n.dataset.id) && n.q7Term && !n.hidden);
}
if (!node) return { error: "the Terminals view showed no new terminal" };
const id = node.dataset.id, term = node.q7Term;
let writes = 0;
const counting = term.onWriteParsed(() => ++writes);
const quiet = async () => { for (let last = -1; last !== writes;) { last = writes; await sleep(150); } };
const ended = () => [...document.querySelectorAll(".term-tabs li")].some((li) =>
  li.querySelector(`[aria-label="Close ${id}"]`) && li.textContent.includes("(ended)"));
await quiet();
await q7.invoke("pty_write", { id, data: "stty -echo\n" });
await quiet();
let longest = 0, running = true;
const ticks = (async () => {
  for (let at = performance.now(); running;) {
    await sleep(10);
    const now = performance.now();
    longest = Math.max(longest, now - at - 10);
    at = now;
  }
})();
const start = performance.now();
await q7.invoke("pty_write", { id, data: COMMAND + "; exit\n" });
while (!ended()) await sleep(20);
await new Promise((resolve) => term.write("", resolve));
const seconds = (performance.now() - start) / 1000;
running = false;
await ticks;
counting.dispose();
document.querySelector(`[aria-label="Close ${id}"]`)?.click();
return { seconds, longest_ms: longest };
)JS";

std::string replaced(std::string text, const std::string& name, const std::string& value) {
  return text.replace(text.find(name), name.size(), value);
}

void BM_ColourSequencesAgainstText(benchmark::State& state) {
  auto base = q7::bench::temp_base("q7-terminal-colour-bench");
  auto root = base / "work";
  std::filesystem::create_directories(root);
  const Inputs inputs = write_inputs(root);
  struct Sums {
    double grown_mb = 0, longest_ms = 0, seconds = 0;
    int rounds = 0;
  };
  std::map<std::string, Sums> sums;
  {
    q7::bench::Desktop desktop(base, false);
    if (desktop.wait_ready() < 0) {
      std::filesystem::remove_all(base);
      return state.SkipWithError(("q7-desktop did not start (no display?): " + desktop.why()).c_str());
    }
    const std::string with_root = replaced(kRound, "ROOT", to_compact(Json(root.string())));
    for (auto _ : state) {
      for (const auto& [name, file] :
           {std::pair{"palette", inputs.palette}, {"background", inputs.background}, {"text", inputs.text}}) {
        const double before = q7::bench::measure_tree(desktop.pid()).web_anon_kib;
        std::atomic<bool> running = true;
        double peak = before;
        std::thread sampler([&] {
          while (running) {
            peak = std::max(peak, q7::bench::measure_tree(desktop.pid()).web_anon_kib);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
        auto answer = desktop.eval(replaced(with_root, "COMMAND", to_compact(Json("cat " + file))));
        running = false;
        sampler.join();
        if (!answer || !answer->contains("seconds")) {
          state.SkipWithError(("the round did not finish: " + (answer ? to_compact(*answer) : desktop.why())).c_str());
          break;
        }
        const double grown = (std::max(peak, q7::bench::measure_tree(desktop.pid()).web_anon_kib) - before) / 1024;
        auto& sum = sums[name];
        sum.grown_mb += grown;
        sum.longest_ms += (*answer)["longest_ms"].get<double>();
        sum.seconds += (*answer)["seconds"].get<double>();
        ++sum.rounds;
        std::printf("round: %-10s web process peak %+7.1f MB, longest stall %6.0f ms, parsed in %.3f s\n", name, grown,
                    (*answer)["longest_ms"].get<double>(), (*answer)["seconds"].get<double>());
      }
    }
  }
  std::filesystem::remove_all(base);
  for (const auto& [name, sum] : sums) {
    if (sum.rounds == 0) continue;
    state.counters[name + "_peak_mb"] = sum.grown_mb / sum.rounds;
    state.counters[name + "_longest_ms"] = sum.longest_ms / sum.rounds;
    state.counters[name + "_s"] = sum.seconds / sum.rounds;
  }
}
BENCHMARK(BM_ColourSequencesAgainstText)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return q7::bench::run_terminal_benchmarks(argc, argv); }
