// A terminal through the interface page of the real q7-desktop, drawn by xterm.js, against `script` on the same
// work, in alternating rounds. The floods run in the window's own Terminals view; the keystroke rounds run the
// interface's own terminal list and an xterm.js terminal joined as the terminal view joins them (output written
// with its shown-callback as acknowledgement, typed data written to the terminal), which lets them hide the box.
//
// - Bulk: `head -c N /dev/zero | tr '\0' a` in a terminal of the window's own Terminals view, opened as a person
//   opens it, timed in the page from the command's write until the view's xterm.js has parsed the last output
//   after the terminal ended; the time its tab shows the end (the core's side) is kept apart. Beside it, the same
//   amount written straight into a bare xterm.js terminal in the page. Each round checks that the view's buffer
//   (scrollback and screen) shows the output's last lines as written.
// - Keystrokes: one key at a time handed to xterm.js as typed, timed until its echo has been parsed by xterm.js;
//   `script` is timed from a byte written to it until the echo is read back. The floors beside them are a bare
//   WebKitGTK page's script message round trip (message_floor_page), which every key's echo crosses at least, and
//   the same page showing each answer as text, as a terminal draws its echo. Each round is run twice: drawn, and
//   with the xterm.js terminal's box not displayed (xterm.js still parses every echo but draws nothing), which parts
//   q7's own path from the engine's drawing of xterm.js's rows.
//
// - Lines: `seq N`, a flood of short lines, as Bulk (the bare page is written as many bytes of numbered lines).
// - Coloured lines: `seq N` made into a compiler's coloured diagnostics by `sed`, as Lines.
//
// Needs a display: `xvfb-run -a build/bench/terminal_xterm_bench`. Q7_PTY_BENCH_BYTES sets the bulk amount
// (default 500M, as `head -c` reads it), Q7_PTY_BENCH_LINES the lines' N (default 20000000, 2000000 coloured),
// Q7_KEY_BENCH_KEYS the keys per round (default 300). Q7_XTERM_BENCH_BARE=0 leaves the floods' bare xterm.js page
// out (its rounds take several times the view's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

/// Mean seconds per key through `script -c cat`: a byte written to its input until its echo is read back.
double script_key_seconds(int keys) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execlp("script", "script", "-q", "/dev/null", "-c", "cat", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto echo_of = [&](char key) {
    if (::write(in[1], &key, 1) != 1) return false;
    char seen = 0;
    for (;;) {
      pollfd wait{out[0], POLLIN, 0};
      if (::poll(&wait, 1, 5000) <= 0 || ::read(out[0], &seen, 1) != 1) return false;
      if (seen == key) return true;
    }
  };
  double seconds = -1;
  if (echo_of('x')) {  // started
    const auto start = Clock::now();
    int done = 0;
    while (done < keys && echo_of(done % 2 == 0 ? 'a' : 'b')) ++done;
    if (done == keys) seconds = std::chrono::duration<double>(Clock::now() - start).count() / keys;
  }
  ::close(in[1]);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return seconds;
}

/// Mean seconds per script message round trip of a bare WebKitGTK page (`draw`: that shows each answer); negative
/// when it did not run. `env` is put before the command.
double floor_key_seconds(int keys, bool draw, const std::string& env = "") {
  const auto program = q7::bench::self_path().parent_path() / "message_floor_page";
  const std::string line = env + program.string() + " " + std::to_string(keys) + (draw ? " draw" : "") + " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  double ms = -1;
  if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
  ::pclose(pipe);
  return ms < 0 ? -1 : ms / 1e3;
}

// A terminal of the interface's list joined to an xterm.js terminal in the page, as its view joins them; sets
// `rig` (the list's terminal, the xterm.js terminal, and `echo`, called with each chunk xterm.js has parsed).
constexpr char kRig[] = R"JS(
const q7 = window.__q7;
const { Terminals } = await import("q7app://app/lib/terminals.js");
const { PtyService } = await import("q7app://app/lib/services/pty.js");
const { Terminal } = await import("q7app://app/vendor/xterm.mjs");
const terminals = new Terminals({ pty: new PtyService(q7) });
const node = document.createElement("div");
node.style.cssText = "position:fixed;left:0;top:0;width:1000px;height:640px;z-index:2147483647;background:#000;" + STYLE;
document.body.append(node);
const xterm = new Terminal({ cols: 120, rows: 40, scrollback: 5000, convertEol: false });
xterm.open(node);
const t = await terminals.create({ root: ROOT, cols: 120, rows: 40, hidden: true });
const rig = { terminals, t, xterm, node, echo: null, parsed: 0 };
xterm.onData((data) => terminals.write(t.id, data).catch(() => {}));
terminals.attach(t.id, (data, shown) => xterm.write(data, () => { rig.parsed += data.length; shown(); rig.echo?.(data); }));
const quiet = async () => {
  for (let last = -1; last !== rig.parsed;) { last = rig.parsed; await new Promise((r) => setTimeout(r, 150)); }
};
rig.quiet = quiet;
rig.end = async () => {
  await terminals.kill({ id: t.id }).catch(() => {});
  xterm.dispose();
  node.remove();
};
window.__q7BenchRig = rig;
await quiet();
return true;
)JS";

// The same flood in a terminal of the window's own Terminals view, as a person opens it with "+ Terminal": the
// page, the view and its xterm.js terminal as they are (size, scrollback, addons, the view's own timers), timed
// from the command's write until the view's xterm.js has parsed the last output after the terminal ended; its
// tab showing the end is the core's side. The terminal is closed again at the end of the round.
constexpr char kViewFlood[] = R"JS(
const q7 = window.__q7;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The project opened as a person opens it (its path typed into the side bar), so that the view starts terminals in it.
if (document.body.innerText.includes("Open a project to see its files.")) {
  document.querySelector("#project-path").value = ROOT;
  document.querySelector("#open-project").requestSubmit();
  for (let i = 0; i < 400 && document.body.innerText.includes("Open a project to see its files."); ++i) await sleep(25);
}
const known = new Set([...document.querySelectorAll(".terminal")].map((n) => n.dataset.id));
// The pane's "+ Terminal" opens the view; the view's own makes the terminal.
if (!document.querySelector("button.new-terminal")) document.querySelector('button[data-open="terminal"]')?.click();
for (let i = 0; i < 400 && !document.querySelector("button.new-terminal"); ++i) await sleep(25);
document.querySelector("button.new-terminal")?.click();
let node = null;
for (let i = 0; i < 400 && !node; ++i) {
  await sleep(25);
  node = [...document.querySelectorAll(".terminal")].find((n) => !known.has(n.dataset.id) && n.q7Term && !n.hidden);
}
if (!node) {
  return { error: "the Terminals view showed no new terminal",
    toasts: [...document.querySelectorAll(".toast")].map((t) => t.textContent) };
}
const id = node.dataset.id, term = node.q7Term, rig = { xterm: term };
let writes = 0;
const counting = term.onWriteParsed(() => ++writes);
// What the view hands xterm.js in the round: a flood's frames and catch-ups, or every byte.
let handed = 0, handedWrites = 0;
const ownWrite = term.write.bind(term);
term.write = (data, done) => { handed += data.length; ++handedWrites; return ownWrite(data, done); };
const quiet = async () => {
  for (let last = -1; last !== writes;) { last = writes; await sleep(150); }
};
const ended = () => [...document.querySelectorAll(".term-tabs li")].some((li) =>
  li.querySelector(`[aria-label="Close ${id}"]`) && li.textContent.includes("(ended)"));
await quiet();
await q7.invoke("pty_write", { id, data: "stty -echo\n" });
await quiet();
const promptColumn = term.buffer.active.cursorX;  // the output starts after the prompt, on its line
const start = performance.now();
await q7.invoke("pty_write", { id, data: COMMAND + "; exit\n" });
while (!ended()) await sleep(20);
const exitAt = performance.now();
await new Promise((resolve) => term.write("", resolve));
const seconds = (performance.now() - start) / 1000;
const buffer = term.buffer.active;
const lines = [];
for (let i = 0; i < buffer.length; ++i) lines.push(buffer.getLine(i).translateToString(true));
const { tailOk, last, bad } = (TAIL)(lines);
const tailBad = tailOk ? "" : JSON.stringify({ last, count: lines.length, bad, line: lines[bad]?.slice(0, 60),
  lineLength: lines[bad]?.length, end: lines.slice(Math.max(0, last - 1), last + 3).map((l) => l.slice(0, 30) + "…" + l.length) });
counting.dispose();
delete term.write;
document.querySelector(`[aria-label="Close ${id}"]`)?.click();
return { seconds, core_seconds: (exitAt - start) / 1000, cols: term.cols, rows: term.rows, tail_ok: tailOk,
  tail_lines: last + 1, tail_bad: tailBad, handed, handed_writes: handedWrites };
)JS";

// What the view shows of one long line wrapped: every line of the buffer up to the flood's last must be a whole row
// of it, and the last one what is left of it.
constexpr char kWrappedTail[] = R"JS((lines) => {
  let last = lines.length - 1;
  while (last >= 0 && !lines[last].startsWith("a")) --last;
  const row = "a".repeat(rig.xterm.cols);
  const rest = (BYTES + promptColumn) % rig.xterm.cols;
  const tailOk = last > 0 && lines[last] === (rest === 0 ? row : "a".repeat(rest)) && lines.slice(0, last).every((l) => l === row);
  return { tailOk, last, bad: tailOk ? -1 : lines.findIndex((l, i) => i < last && l !== row) };
})JS";

// What the view shows of numbered lines (SHAPE, its number the first group): the numbers up to the last, one a
// line, as many as the view keeps.
constexpr char kCountedTail[] = R"JS((lines) => {
  const shape = SHAPE;
  const number = (l) => { const found = shape.exec(l); return found ? Number(found[1]) : NaN; };
  let last = lines.length - 1;
  while (last >= 0 && !shape.test(lines[last])) --last;
  let first = last;
  while (first > 0 && shape.test(lines[first - 1])) --first;
  const kept = Math.min(LINES, lines.length - rig.xterm.rows);
  const counted = (l, i) => number(l) === LINES - (last - first) + i;
  const tailOk = last > 0 && number(lines[last]) === LINES && last - first + 1 >= kept &&
    lines.slice(first, last + 1).every(counted);
  return { tailOk, last, bad: tailOk ? -1 : first + lines.slice(first, last + 1).findIndex((l, i) => !counted(l, i)) };
})JS";

// The same amount written straight into an xterm.js terminal of the same size in the same page, as fast as it
// parses: the floor of drawing with xterm.js.
constexpr char kBareXterm[] = R"JS(
const { Terminal } = await import("q7app://app/vendor/xterm.mjs");
const node = document.createElement("div");
node.style.cssText = "position:fixed;left:0;top:0;width:1000px;height:640px;z-index:2147483647;background:#000;";
document.body.append(node);
const xterm = new Terminal({ cols: 120, rows: 40, scrollback: 5000, convertEol: false });
xterm.open(node);
await new Promise((resolve) => xterm.write("", resolve));
const chunk = CHUNK;
let sent = 0, inFlight = 0;
const start = performance.now();
await new Promise((resolve) => {
  const pump = () => {
    while (inFlight < 16 && sent < BYTES) {
      const n = Math.min(chunk.length, BYTES - sent);
      sent += n;
      ++inFlight;
      xterm.write(n === chunk.length ? chunk : chunk.slice(0, n), () => {
        --inFlight;
        if (sent >= BYTES && inFlight === 0) resolve(); else pump();
      });
    }
  };
  pump();
});
const seconds = (performance.now() - start) / 1000;
xterm.dispose();
node.remove();
return { seconds };
)JS";

/// `head -c`'s reading of an amount: a number with an optional K, M or G (powers of 1024).
double head_bytes(const std::string& text) {
  double value = std::atof(text.c_str());
  switch (text.empty() ? ' ' : text.back()) {
    case 'K':
      return value * 1024;
    case 'M':
      return value * 1024 * 1024;
    case 'G':
      return value * 1024 * 1024 * 1024;
    default:
      return value;
  }
}

/// "min/median/max" of `values`.
std::string spread(std::vector<double> values) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", values.front(), values[values.size() / 2], values.back());
  return text;
}

// Keys typed into the rig; with HIDE true its terminal is parsed but not drawn.
constexpr char kKeys[] = R"JS(
const rig = window.__q7BenchRig;
if (HIDE) {
  rig.node.style.display = "none";
  await new Promise((resolve) => setTimeout(resolve, 300));
}
let arrived = 0, written = 0, arrivedAt = 0, called = 0, parsed = 0;
const received = rig.terminals.received;
rig.terminals.received = function (term, message) {
  if (message?.type === "data" && !arrivedAt) arrivedAt = performance.now();
  return received.call(this, term, message);
};
const key = (k) => new Promise((resolve) => {
  const start = performance.now();
  arrivedAt = 0;
  rig.echo = (data) => {
    if (!data.includes(k)) return;
    rig.echo = null;
    arrived += arrivedAt - start;
    parsed += performance.now() - arrivedAt;
    resolve();
  };
  const write = rig.terminals.write;
  rig.terminals.write = (id, data) => {
    called += performance.now() - start;
    return write.call(rig.terminals, id, data).then(() => { written += performance.now() - start; });
  };
  rig.xterm.input(k, true);
  rig.terminals.write = write;
});
await key("x");
arrived = written = called = parsed = 0;
const callStart = performance.now();
for (let i = 0; i < 50; ++i) await window.__q7.invoke("pty_list", {});
const callSeconds = (performance.now() - callStart) / 1000 / 50;
const plainStart = performance.now();
for (let i = 0; i < 50; ++i) await window.__q7.invoke("plugin:app|version", {});
const plainSeconds = (performance.now() - plainStart) / 1000 / 50;
const start = performance.now();
for (let i = 0; i < KEYS; ++i) await key(i % 2 === 0 ? "a" : "b");
const seconds = (performance.now() - start) / 1000 / KEYS;
rig.terminals.received = received;
await rig.end();
return { seconds, arrived_seconds: arrived / 1000 / KEYS, written_seconds: written / 1000 / KEYS,
  called_seconds: called / 1000 / KEYS, parsed_seconds: parsed / 1000 / KEYS, call_seconds: callSeconds,
  plain_call_seconds: plainSeconds };
)JS";

/// `text` with every `name` replaced by `value`.
std::string replaced(std::string text, const std::string& name, const std::string& value) {
  for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value.size()) {
    text.replace(at, name.size(), value);
  }
  return text;
}

/// A desktop with a project open at `root`; none (and the benchmark skipped) when it does not start.
bool start_desktop(q7::bench::Desktop& desktop, const std::filesystem::path& root, benchmark::State& state) {
  if (desktop.wait_ready() < 0) {
    state.SkipWithError(("q7-desktop did not start (no display?): " + desktop.why()).c_str());
    return false;
  }
  const std::string root_text = to_compact(Json(root.string()));
  if (!desktop.eval("await window.__q7.invoke('project_open', { path: " + root_text + " }); return true;")) {
    state.SkipWithError(("cannot open the project: " + desktop.why()).c_str());
    return false;
  }
  return true;
}

/// Runs `round` on a fresh rig; its answer, or none (the benchmark skipped).
std::optional<Json> rig_round(q7::bench::Desktop& desktop, const std::string& root_text, const std::string& round,
                              benchmark::State& state, const std::string& style = "") {
  if (!desktop.eval(replaced(replaced(kRig, "ROOT", root_text), "STYLE", to_compact(Json(style))))) {
    state.SkipWithError(("the page's terminal did not start: " + desktop.why()).c_str());
    return std::nullopt;
  }
  auto answer = desktop.eval(round);
  if (!answer || !answer->contains("seconds") || !(*answer)["seconds"].is_number()) {
    state.SkipWithError(
        ("the page's terminal did not finish: " + (answer ? to_compact(*answer) : desktop.why())).c_str());
    return std::nullopt;
  }
  return answer;
}

/// Runs a flood `round` in the window's Terminals view; its answer, or none (the benchmark skipped).
std::optional<Json> view_round(q7::bench::Desktop& desktop, const std::string& round, benchmark::State& state) {
  auto answer = desktop.eval(round);
  if (!answer || !answer->contains("seconds") || !(*answer)["seconds"].is_number()) {
    state.SkipWithError(
        ("the Terminals view's terminal did not finish: " + (answer ? to_compact(*answer) : desktop.why())).c_str());
    return std::nullopt;
  }
  return answer;
}

/// A flood's command, what it writes, and how the view's end is checked.
struct Flood {
  std::string command;
  double bytes;
  std::string tail;   // a JS function of the view's lines: { tailOk, last, bad }
  std::string chunk;  // a JS expression: what the bare xterm.js page is written, again and again
};

void run_flood_rounds(benchmark::State& state, const Flood& flood) {
  auto base = q7::bench::temp_base("q7-terminal-xterm-bench");
  auto root = base / "work";
  std::filesystem::create_directories(root);
  double q7_total = 0, core_total = 0, script_total = 0, bare_total = 0;
  const bool with_bare = env_or("Q7_XTERM_BENCH_BARE", "1") != "0";
  std::vector<double> over_script, over_bare;
  {
    q7::bench::Desktop desktop(base, false);
    if (start_desktop(desktop, root, state)) {
      const std::string amount = std::to_string(static_cast<int64_t>(flood.bytes));
      const std::string round = replaced(
          replaced(replaced(replaced(kViewFlood, "TAIL", flood.tail), "COMMAND", to_compact(Json(flood.command))),
                   "BYTES", amount),
          "ROOT", to_compact(Json(root.string())));
      const std::string bare_round = replaced(replaced(kBareXterm, "CHUNK", flood.chunk), "BYTES", amount);
      int turn = 0;
      for (auto _ : state) {
        // The three take turns going first, so that none always runs on a machine just warmed by another.
        double script = 0, bare = 0;
        std::optional<Json> answer;
        for (int step = 0; step < 3; ++step) {
          switch ((turn + step) % 3) {
            case 0:
              script = q7::bench::script_seconds(flood.command);
              break;
            case 1:
              answer = view_round(desktop, round, state);
              break;
            case 2: {
              if (!with_bare) break;
              auto bare_answer = desktop.eval(bare_round);
              bare = bare_answer && bare_answer->contains("seconds") ? (*bare_answer)["seconds"].get<double>() : -1;
              break;
            }
          }
        }
        ++turn;
        if (!answer) break;
        if (!(*answer)["tail_ok"].get<bool>()) {
          state.SkipWithError(
              ("the terminal view does not show the output's last lines: " + (*answer)["tail_bad"].get<std::string>())
                  .c_str());
          break;
        }
        const double seconds = (*answer)["seconds"].get<double>();
        std::printf(
            "round: Terminals view %.3f s (ended at %.3f s, %d lines shown as written, %dx%d, %.1f M characters in %d "
            "writes to xterm.js), script %.3f s, %.3f; bare xterm.js page %.3f s, %.3f\n",
            seconds, (*answer)["core_seconds"].get<double>(), (*answer)["tail_lines"].get<int>(),
            (*answer)["cols"].get<int>(), (*answer)["rows"].get<int>(), (*answer)["handed"].get<double>() / 1e6,
            (*answer)["handed_writes"].get<int>(), script, seconds / script, bare, with_bare ? seconds / bare : 0.0);
        q7_total += seconds;
        core_total += (*answer)["core_seconds"].get<double>();
        script_total += script;
        bare_total += bare;
        over_script.push_back(seconds / script);
        if (with_bare) over_bare.push_back(seconds / bare);
      }
    }
  }
  std::filesystem::remove_all(base);
  if (state.iterations() == 0 || script_total <= 0 || q7_total <= 0) return;
  std::printf("q7 over script min/median/max %s; over the bare xterm.js page %s\n", spread(over_script).c_str(),
              spread(over_bare).c_str());
  state.counters["q7_xterm_s"] = q7_total / state.iterations();
  state.counters["q7_exit_msg_s"] = core_total / state.iterations();
  state.counters["script_s"] = script_total / state.iterations();
  state.counters["bare_xterm_s"] = bare_total / state.iterations();
  state.counters["q7_over_script"] = q7_total / script_total;
  if (with_bare) state.counters["q7_over_bare_xterm"] = q7_total / bare_total;
}
void BM_BulkToXtermAgainstScript(benchmark::State& state) {
  const std::string bytes = env_or("Q7_PTY_BENCH_BYTES", "500M");
  run_flood_rounds(
      state, {"head -c " + bytes + " /dev/zero | tr '\\0' a", head_bytes(bytes), kWrappedTail, "\"a\".repeat(65536)"});
}
BENCHMARK(BM_BulkToXtermAgainstScript)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

/// What `seq` writes through a terminal: each number, then CR LF.
double counted_bytes(int64_t lines) {
  double bytes = 0;
  for (int64_t digits = 1, from = 1; from <= lines; ++digits, from *= 10) {
    bytes += static_cast<double>(std::min(lines, from * 10 - 1) - from + 1) * static_cast<double>(digits + 2);
  }
  return bytes;
}

// Numbered lines for the bare xterm.js page, as long as `seq`'s last ones.
constexpr char kCountedChunk[] =
    R"JS(Array.from({ length: 6000 }, (_, i) => String(10000000 + i)).join("\r\n") + "\r\n")JS";

std::string counted_tail(const std::string& shape, const std::string& lines) {
  return replaced(replaced(kCountedTail, "SHAPE", shape), "LINES", lines);
}

void BM_LinesToXtermAgainstScript(benchmark::State& state) {
  const std::string lines = env_or("Q7_PTY_BENCH_LINES", "20000000");
  run_flood_rounds(
      state, {"seq " + lines, counted_bytes(std::stoll(lines)), counted_tail("/^([0-9]+)$/", lines), kCountedChunk});
}
BENCHMARK(BM_LinesToXtermAgainstScript)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// A compiler's diagnostics: each of `seq`'s numbers in a line with colours and an erase to the end of the row.
constexpr char kDiagnosticStart[] = "\\x1b[1mfile.cc:",
               kDiagnosticEnd[] = ":5: \\x1b[31merror:\\x1b[0m expected ;\\x1b[K";
constexpr char kDiagnosticChunk[] = R"JS(Array.from({ length: 6000 },
  (_, i) => "\x1b[1mfile.cc:" + (10000000 + i) + ":5: \x1b[31merror:\x1b[0m expected ;\x1b[K").join("\r\n") + "\r\n")JS";

void BM_ColouredLinesToXtermAgainstScript(benchmark::State& state) {
  const std::string lines = env_or("Q7_PTY_BENCH_LINES", "2000000");
  // Each `\x1b` that sed reads is one byte on the terminal.
  const double escapes = 4 * 3;
  const double bytes =
      counted_bytes(std::stoll(lines)) +
      static_cast<double>(std::stoll(lines)) *
          (static_cast<double>(std::string_view(kDiagnosticStart).size() + std::string_view(kDiagnosticEnd).size()) -
           escapes);
  const std::string command = "seq " + lines + " | sed 's/.*/" + kDiagnosticStart + "&" + kDiagnosticEnd + "/'";
  run_flood_rounds(
      state, {command, bytes, counted_tail("/^file\\.cc:([0-9]+):5: error: expected ;$/", lines), kDiagnosticChunk});
}
BENCHMARK(BM_ColouredLinesToXtermAgainstScript)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

void BM_KeystrokeEchoAgainstScript(benchmark::State& state) {
  auto base = q7::bench::temp_base("q7-terminal-keys-bench");
  auto root = base / "work";
  std::filesystem::create_directories(root);
  double q7_total = 0, undrawn_total = 0, script_total = 0, floor_total = 0, drawn_total = 0;
  {
    q7::bench::Desktop desktop(base, false);
    if (start_desktop(desktop, root, state)) {
      const std::string keys = env_or("Q7_KEY_BENCH_KEYS", "300");
      const std::string round = replaced(replaced(kKeys, "KEYS", keys), "HIDE", "false");
      const std::string undrawn_round = replaced(replaced(kKeys, "KEYS", keys), "HIDE", "true");
      const std::string root_text = to_compact(Json(root.string()));
      for (auto _ : state) {
        const double script = script_key_seconds(std::stoi(keys));
        const double floor = floor_key_seconds(std::stoi(keys), false);
        const double drawn = floor_key_seconds(std::stoi(keys), true);
        auto answer = rig_round(desktop, root_text, round, state);
        if (!answer || script < 0) {
          if (script < 0) state.SkipWithError("script did not echo");
          break;
        }
        auto undrawn_answer = rig_round(desktop, root_text, undrawn_round, state);
        if (!undrawn_answer) break;
        const double q7 = (*answer)["seconds"].get<double>();
        const double undrawn = (*undrawn_answer)["seconds"].get<double>();
        auto ms = [&](const char* name) { return (*answer)[name].get<double>() * 1e3; };
        std::printf(
            "round: page+xterm.js %.3f ms per key (a bridge call %.3f, one that does nothing %.3f; "
            "pty_write called at %.3f, answered at %.3f, echo in the page at %.3f, parsed %.3f after), "
            "script %.3f ms, %.2f; bare page round trip %.3f ms, %.2f script; drawn %.3f ms, %.2f script\n",
            q7 * 1e3, ms("call_seconds"), ms("plain_call_seconds"), ms("called_seconds"), ms("written_seconds"),
            ms("arrived_seconds"), ms("parsed_seconds"), script * 1e3, q7 / script, floor * 1e3, floor / script,
            drawn * 1e3, drawn / script);
        std::printf("round: not drawn %.3f ms per key (echo in the page at %.3f), %.2f script, %.2f drawn page\n",
                    undrawn * 1e3, (*undrawn_answer)["arrived_seconds"].get<double>() * 1e3, undrawn / script,
                    drawn > 0 ? undrawn / drawn : 0.0);
        q7_total += q7;
        undrawn_total += undrawn;
        script_total += script;
        floor_total += floor;
        drawn_total += drawn;
      }
    }
  }
  std::filesystem::remove_all(base);
  if (state.iterations() == 0 || script_total <= 0 || q7_total <= 0) return;
  state.counters["q7_ms_per_key"] = q7_total / state.iterations() * 1e3;
  state.counters["script_ms_per_key"] = script_total / state.iterations() * 1e3;
  state.counters["q7_over_script"] = q7_total / script_total;
  state.counters["q7_undrawn_ms_per_key"] = undrawn_total / state.iterations() * 1e3;
  state.counters["q7_undrawn_over_script"] = undrawn_total / script_total;
  if (floor_total > 0) {
    state.counters["bare_page_ms_per_trip"] = floor_total / state.iterations() * 1e3;
    state.counters["bare_page_over_script"] = floor_total / script_total;
    state.counters["q7_over_bare_page"] = q7_total / floor_total;
  }
  if (drawn_total > 0) {
    state.counters["drawn_page_ms_per_trip"] = drawn_total / state.iterations() * 1e3;
    state.counters["q7_over_drawn_page"] = q7_total / drawn_total;
    state.counters["q7_undrawn_over_drawn_page"] = undrawn_total / drawn_total;
  }
}
BENCHMARK(BM_KeystrokeEchoAgainstScript)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The drawn keystroke against ways of repainting less per key, each round alternating them with the drawn floor:
// the desktop as it starts (on a machine without a GPU it paints the page without compositing), and, composited
// as the engine would by default (WEBKIT_FORCE_COMPOSITING_MODE), as is, with the terminal's box contained, and
// with a compositing layer of its own.
void BM_KeystrokeRepaintVariants(benchmark::State& state) {
  auto base = q7::bench::temp_base("q7-terminal-repaint-bench");
  auto plain_base = base / "plain", composited_base = base / "composited", root = base / "work";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(plain_base);
  std::filesystem::create_directories(composited_base);
  const struct {
    const char* name;
    const char* style;
    bool composited;
  } variants[] = {{"q7", "", false},
                  {"composited", "", true},
                  {"composited_contain", "contain:strict;", true},
                  {"composited_own_layer", "will-change:transform;", true}};
  double totals[std::size(variants)] = {}, drawn_total = 0, flat_total = 0;
  {
    q7::bench::Desktop desktop(plain_base, false);
    ::setenv("WEBKIT_FORCE_COMPOSITING_MODE", "1", 1);
    q7::bench::Desktop composited(composited_base, false);
    ::unsetenv("WEBKIT_FORCE_COMPOSITING_MODE");
    if (start_desktop(desktop, root, state) && start_desktop(composited, root, state)) {
      const std::string keys = env_or("Q7_KEY_BENCH_KEYS", "300");
      const std::string round = replaced(replaced(kKeys, "KEYS", keys), "HIDE", "false");
      const std::string root_text = to_compact(Json(root.string()));
      for (auto _ : state) {
        const double drawn = floor_key_seconds(std::stoi(keys), true);
        const double flat = floor_key_seconds(std::stoi(keys), true, "WEBKIT_DISABLE_COMPOSITING_MODE=1 ");
        drawn_total += drawn;
        flat_total += flat;
        std::printf("round: drawn floor %.3f ms (not composited %.3f ms)", drawn * 1e3, flat * 1e3);
        for (size_t i = 0; i < std::size(variants); ++i) {
          auto answer =
              rig_round(variants[i].composited ? composited : desktop, root_text, round, state, variants[i].style);
          if (!answer) return;
          const double seconds = (*answer)["seconds"].get<double>();
          totals[i] += seconds;
          std::printf("; %s %.3f ms, %.2f", variants[i].name, seconds * 1e3, seconds / drawn);
        }
        std::printf("\n");
      }
    }
  }
  std::filesystem::remove_all(base);
  if (state.iterations() == 0 || drawn_total <= 0) return;
  state.counters["drawn_page_ms_per_trip"] = drawn_total / state.iterations() * 1e3;
  if (flat_total > 0) state.counters["q7_over_drawn_page_not_composited"] = totals[0] / flat_total;
  for (size_t i = 0; i < std::size(variants); ++i) {
    state.counters[std::string(variants[i].name) + "_over_drawn_page"] = totals[i] / drawn_total;
  }
}
BENCHMARK(BM_KeystrokeRepaintVariants)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return q7::bench::run_terminal_benchmarks(argc, argv); }
