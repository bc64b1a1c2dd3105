// Memory after a session in the real q7-desktop: the private memory (Private_Clean + Private_Dirty) and the
// anonymous memory of its whole process tree (the interface process, its web and network processes, everything
// they started) once a project is open and the window has settled, against the same tree after a session: 10 files
// opened in the editor, 5 terminals, 10 browser tabs on a loopback site, all done through the page's own buttons,
// then every one of them closed and its view too. Each round is a fresh desktop; the interface process and its web
// processes are printed apart, and with several sessions each one's growth over the one before.
// Both figures are measured again a while later, after each session: the engine's compiler and collector threads
// keep what they allocated (stacks, caches, mark stacks) until they end, about 10 s after their last compile or
// collection, and the release after the closes runs both again (a file opened and closed with concurrent compiling
// off leaves a third of the growth at the first measure). So the first figure holds some 5 MiB that the web
// process gives back on its own within seconds, and the second one what stays.
// Not PSS: it splits shared library pages among every process mapping them, so it reads lower the busier the
// machine is with other programs using the same libraries, and a ratio of two PSS figures measures the neighbours.
// Needs a display: `xvfb-run -a build/bench/session_memory_bench`. Q7_SESSION_BENCH_ROUNDS sets the rounds
// (default 3), Q7_SESSION_BENCH_CYCLES the sessions run before the last measure (default 1), Q7_IDLE_SETTLE_MS the
// wait before each measure (default 5000), Q7_SESSION_BENCH_LATE_MS the wait before a second measure of each, the
// next session starting after it (default 15000; 0 for none), Q7_SESSION_BENCH_PARTS which parts of the session run (to
// tell what stays of which: editor, terminals, browser, comma-separated; all by default). Q7_SESSION_BENCH_GROWTH=1
// prints, for each process there before and after, which of its mappings grew most by private memory (the heap,
// anonymous mappings by size class, files).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.h"
#include "process_memory.h"

namespace {

using q7::Json;
using q7::bench::Tree;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// The session, through the page's buttons as a person clicks them. ROOT and SITE are put in.
constexpr char kSession[] = R"JS(
const until = async (test, what) => {
  for (let i = 0; i < 6000; ++i) { if (test()) return; await new Promise((r) => setTimeout(r, 10)); }
  throw new Error(`${what} never happened`);
};
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const paneButton = (app) => $(`#stage button[data-open="${app}"]`);
// Ten files in the editor.
for (let i = 0; i < (PARTS.includes("editor") ? 10 : 0); ++i) {
  await until(() => $(`#tree button.file[title="f${i}.js"]`), `f${i}.js in the tree`);
  $(`#tree button.file[title="f${i}.js"]`).click();
  await until(() => $$(".ed-tabs .ed-tab").length === i + 1 && ($(".q7-editor .cm-content")?.textContent ?? "").includes(`file ${i} `), `f${i}.js in the editor`);
}
// Five terminals.
// The pane's "+ Terminal" opens the view (with a first terminal when the window has none yet), the view's own
// button the others.
const terminals = () => $$(".term-host > .terminal").length;
if (PARTS.includes("terminals")) {
paneButton("terminal").click();
await until(() => $(".tabbar button.new-terminal") && terminals() > 0 || $(".term-tabs .hint"), "the terminal view");
while (terminals() < 5) {
  const n = terminals();
  $(".tabbar button.new-terminal").click();
  await until(() => terminals() > n, `terminal ${n + 1}`);
}
// The shown terminal draws its prompt (xterm.js draws nothing in a hidden one).
await until(() => ($(".term-host > .terminal:not([hidden]) .xterm-rows")?.textContent ?? "").trim() !== "", "a prompt");
}
// Ten browser tabs, each loaded.
if (PARTS.includes("browser")) {
paneButton("browser").click();
await until(() => $(".browser-strip"), "the browser view");
}
for (let i = 0; i < (PARTS.includes("browser") ? 10 : 0); ++i) {
  $(`.browser-strip button[title="New tab"]`).click();
  await until(() => $$(".browser-tabs li[data-tab]").length === i + 1, `tab ${i + 1}`);
  await until(() => document.activeElement === $(".browser input.address"), "the address field");
  $(".browser input.address").value = `${SITE}/page${i}.html`;
  $(".browser form.address-form").requestSubmit();
  await until(() => $$(".browser-tabs li button.tab").some((b) => b.textContent.includes(`Page ${i}`)), `page ${i} loaded`);
}
// Everything closed again: tabs, terminals, files, then their views.
while ($$(".browser-tabs li[data-tab]").length) {
  const n = $$(".browser-tabs li[data-tab]").length;
  $(".browser-tabs li[data-tab] button.close").click();
  await until(() => $$(".browser-tabs li[data-tab]").length < n, "a tab closed");
}
while ($$(".term-tabs button.close").length) {
  const n = $$(".term-tabs button.close").length;
  $(".term-tabs button.close").click();
  await until(() => $$(".term-tabs button.close").length < n, "a terminal closed");
}
while ($$(".ed-tabs .ed-tab").length) {
  const n = $$(".ed-tabs .ed-tab").length;
  $(".ed-tabs .ed-tab button.close").click();
  await until(() => $$(".ed-tabs .ed-tab").length < n, "a file closed");
}
while ($$("#stage .view-tabs button.close").length) {
  const n = $$("#stage .view-tabs button.close").length;
  $("#stage .view-tabs button.close").click();
  await until(() => $$("#stage .view-tabs button.close").length < n, "a view closed");
}
return true;
)JS";

constexpr char kOpenProject[] = R"JS(
document.getElementById("project-path").value = ROOT;
document.getElementById("open-project").requestSubmit();
for (let i = 0; i < 6000 && !document.querySelector('#tree button.file[title="f0.js"]'); ++i) await new Promise((r) => setTimeout(r, 10));
return Boolean(document.querySelector('#tree button.file[title="f0.js"]'));
)JS";

std::string with(std::string js, const std::string& name, const std::string& value) {
  for (size_t at; (at = js.find(name)) != std::string::npos;) js.replace(at, name.size(), value);
  return js;
}

/// Ten source files of 40-200 KiB.
void write_project(const q7::bench::fs::path& root) {
  q7::bench::fs::create_directories(root);
  for (int i = 0; i < 10; ++i) {
    std::ofstream file(root / ("f" + std::to_string(i) + ".js"));
    file << "// file " << i << " of the session\n";
    for (int line = 0; line < 1000 + 500 * i; ++line) file << "const v" << line << " = compute(" << line << ");\n";
  }
}

/// The parts of the session that run (Q7_SESSION_BENCH_PARTS, a comma-separated list of editor, terminals and
/// browser; all three by default), as a script's list.
std::string parts() {
  const char* value = std::getenv("Q7_SESSION_BENCH_PARTS");
  std::string list = value != nullptr && *value != '\0' ? value : "editor,terminals,browser";
  Json names = Json::array();
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    names.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return q7::to_compact(names);
}

/// Anonymous memory after a session over the one before, and whose it is.
std::string anon_growth(const Tree& before, const Tree& after) {
  char text[160];
  std::snprintf(text, sizeof text, "anonymous %.1f MiB (%.3f; interface process %+.2f MiB, web processes %+.2f MiB)",
                after.anon_kib / 1024, after.anon_kib / before.anon_kib,
                (after.ui_anon_kib - before.ui_anon_kib) / 1024, (after.web_anon_kib - before.web_anon_kib) / 1024);
  return text;
}

/// The min, median and max of ratios.
void print_spread(const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: min %.3f, median %.3f, max %.3f (%zu)\n", what, ratios.front(), ratios[ratios.size() / 2],
              ratios.back(), ratios.size());
}

struct Round {
  Tree before, after;
  std::vector<Tree> cycles;                     // after each session, the last one being `after`
  std::vector<Tree> cycles_late;                // the same a while later (Q7_SESSION_BENCH_LATE_MS), if measured
  std::optional<Tree> before_late, after_late;  // the first measure and the last one, later
};

std::optional<Round> run_round(const q7::bench::fs::path& project, const std::string& site) {
  auto base = q7::bench::temp_base("q7-session-memory-bench");
  std::optional<Round> round;
  {
    q7::bench::Desktop desktop(base, false);
    const auto settle = std::chrono::milliseconds(env_int("Q7_IDLE_SETTLE_MS", 5000));
    auto opened = desktop.wait_ready() >= 0
                      ? desktop.eval(with(kOpenProject, "ROOT", q7::to_compact(Json(project.string()))))
                      : std::nullopt;
    if (opened && *opened == true) {
      std::this_thread::sleep_for(settle);
      Round r;
      r.before = q7::bench::measure_tree(desktop.pid(), env_int("Q7_SESSION_BENCH_GROWTH", 0) != 0);
      const auto late = std::chrono::milliseconds(env_int("Q7_SESSION_BENCH_LATE_MS", 15000));
      if (late.count() > 0) {
        std::this_thread::sleep_for(late);
        r.before_late = q7::bench::measure_tree(desktop.pid());
      }
      bool ok = true;
      for (int cycle = 0; ok && cycle < env_int("Q7_SESSION_BENCH_CYCLES", 1); ++cycle) {
        auto done = desktop.eval(with(with(kSession, "SITE", q7::to_compact(Json(site))), "PARTS", parts()));
        ok = done && *done == true;
        if (ok) {
          std::this_thread::sleep_for(settle);
          r.cycles.push_back(q7::bench::measure_tree(desktop.pid(), env_int("Q7_SESSION_BENCH_GROWTH", 0) != 0));
          if (late.count() > 0) {
            std::this_thread::sleep_for(late);
            r.cycles_late.push_back(q7::bench::measure_tree(desktop.pid()));
          }
        }
      }
      if (ok && !r.cycles.empty()) {
        r.after = r.cycles.back();
        if (!r.cycles_late.empty()) r.after_late = r.cycles_late.back();
        round = r;
      }
    }
    if (!round) std::fprintf(stderr, "q7-desktop: %s\n", desktop.why().c_str());
  }
  q7::bench::fs::remove_all(base);
  return round;
}

void BM_TreeAfterSessionAgainstBefore(benchmark::State& state) {
  httplib::Server server;
  server.Get(R"(/page(\d+)\.html)", [](const httplib::Request& request, httplib::Response& response) {
    std::string body = "<!doctype html><title>Page " + request.matches[1].str() + "</title><h1>A page</h1><ul>";
    for (int i = 0; i < 200; ++i) body += "<li>Item " + std::to_string(i) + " of an ordinary list</li>";
    response.set_content(body + "</ul>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const auto project = q7::bench::temp_base("q7-session-memory-project");
  write_project(project / "p");
  double before = 0, after = 0, anon_before = 0, anon_after = 0, dirty_before = 0, dirty_after = 0, worst_cycle = 0;
  std::vector<double> private_ratios, dirty_ratios, anon_ratios;  // each round's after over before
  std::vector<double> late_dirty_ratios, late_anon_ratios;        // the same, measured later
  std::vector<double> session_ratios, late_session_ratios;        // each later session over the one before
  int measured = 0;
  for (auto _ : state) {
    for (int i = 0; i < env_int("Q7_SESSION_BENCH_ROUNDS", 3); ++i) {
      auto round = run_round(project / "p", "http://127.0.0.1:" + std::to_string(port));
      if (!round) {
        state.SkipWithError("the session did not run (no display?)");
        break;
      }
      const auto& [b, a, cycles, cycles_late, b_late, a_late] = *round;
      std::printf(
          "round %d: tree private %.1f -> %.1f MiB (%.3f), dirty %.1f -> %.1f MiB (%.3f), anonymous %.1f -> %.1f MiB "
          "(%.3f), interface process "
          "%.1f -> %.1f MiB, web processes %.1f -> %.1f MiB (anonymous %.1f -> %.1f), processes %d -> %d\n",
          i + 1, b.private_kib / 1024, a.private_kib / 1024, a.private_kib / b.private_kib, b.dirty_kib / 1024,
          a.dirty_kib / 1024, a.dirty_kib / b.dirty_kib, b.anon_kib / 1024, a.anon_kib / 1024, a.anon_kib / b.anon_kib,
          b.ui_kib / 1024, a.ui_kib / 1024, b.web_kib / 1024, a.web_kib / 1024, b.web_anon_kib / 1024,
          a.web_anon_kib / 1024, b.processes, a.processes);
      if (b_late && a_late) {
        std::printf("  %.0f s later: dirty %.1f -> %.1f MiB (%.3f), anonymous %.1f -> %.1f MiB (%.3f)\n",
                    env_int("Q7_SESSION_BENCH_LATE_MS", 15000) / 1000.0, b_late->dirty_kib / 1024,
                    a_late->dirty_kib / 1024, a_late->dirty_kib / b_late->dirty_kib, b_late->anon_kib / 1024,
                    a_late->anon_kib / 1024, a_late->anon_kib / b_late->anon_kib);
        late_dirty_ratios.push_back(a_late->dirty_kib / b_late->dirty_kib);
        late_anon_ratios.push_back(a_late->anon_kib / b_late->anon_kib);
      }
      q7::bench::print_growth(b, a);
      for (size_t c = 1; c < cycles.size(); ++c) {
        const double growth = cycles[c].private_kib / cycles[c - 1].private_kib;
        std::printf("  session %zu: private %.1f MiB (%.3f over the one before), %s\n", c + 1,
                    cycles[c].private_kib / 1024, growth, anon_growth(cycles[c - 1], cycles[c]).c_str());
        if (c < cycles_late.size()) {
          std::printf("    %.0f s later: %s\n", env_int("Q7_SESSION_BENCH_LATE_MS", 15000) / 1000.0,
                      anon_growth(cycles_late[c - 1], cycles_late[c]).c_str());
          late_session_ratios.push_back(cycles_late[c].anon_kib / cycles_late[c - 1].anon_kib);
        }
        q7::bench::print_growth(cycles[c - 1], cycles[c]);
        worst_cycle = std::max(worst_cycle, growth);
        session_ratios.push_back(cycles[c].anon_kib / cycles[c - 1].anon_kib);
      }
      private_ratios.push_back(a.private_kib / b.private_kib);
      dirty_ratios.push_back(a.dirty_kib / b.dirty_kib);
      anon_ratios.push_back(a.anon_kib / b.anon_kib);
      before += b.private_kib;
      after += a.private_kib;
      anon_before += b.anon_kib;
      anon_after += a.anon_kib;
      dirty_before += b.dirty_kib;
      dirty_after += a.dirty_kib;
      ++measured;
    }
  }
  server.stop();
  serving.join();
  q7::bench::fs::remove_all(project);
  if (measured > 0) {
    print_spread("private after over before", private_ratios);
    print_spread("dirty private after over before", dirty_ratios);
    print_spread("anonymous after over before", anon_ratios);
    if (!late_dirty_ratios.empty()) {
      print_spread("later, dirty private after over before", late_dirty_ratios);
      print_spread("later, anonymous after over before", late_anon_ratios);
    }
    if (!session_ratios.empty()) print_spread("anonymous, each session over the one before", session_ratios);
    if (!late_session_ratios.empty()) print_spread("the same, later", late_session_ratios);
    state.counters["before_MiB"] = before / measured / 1024;
    state.counters["after_over_before"] = after / before;
    state.counters["anon_after_over_before"] = anon_after / anon_before;
    state.counters["dirty_after_over_before"] = dirty_after / dirty_before;
    if (worst_cycle > 0) state.counters["worst_session_growth"] = worst_cycle;
  }
}
BENCHMARK(BM_TreeAfterSessionAgainstBefore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
