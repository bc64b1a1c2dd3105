// Find in files against `rg --hidden` and `git grep` for the same pattern and files. A few matches: over a generated
// tree of 100,000 files (about 130 MB of source-like text, nested .gitignore files, a git repository with every kept
// file committed), a plain text with letter case, the same without it, and a regular expression. Many matches: over
// a real project's tree, a word of the code on tens of thousands of lines (plain and as an expression), where what
// q7 costs is less the search than the results it writes and sends. Rounds alternate q7, ripgrep and git grep; the
// counters give the ratio q7 / ripgrep as min, median and max over the rounds, the time to the first result of
// each, and the processor time of each over its wall time (how many cores it kept busy).
//
// q7 is measured as the window has it, the `fs_search` command of a real q7-harness, its channel lines read off the
// pipe until the answer; the few-match cases also as `search_project` alone, with a sink that writes each file's
// result as the command sends it. With Q7_SEARCH_BENCH_BASELINE naming another build's q7-harness, each round times
// that one too, between the two (its ratios: `base_*`). Run pinned to a few cores to see how the search spreads
// over them: `taskset -c 0,1 build-release/bench/fs_search_bench --benchmark_filter=Command`.
//
// The real tree is the whisper.cpp and ggml source the build unpacked (<build>/_deps/whisper.cpp: about 1,800 files
// of C, C++, CUDA, shaders and scripts, 35 MB), or the folder Q7_SEARCH_BENCH_SOURCE names, copied once under
// $TMPDIR/q7-bench-search-real with what a checked-out project has beside its source: a .gitignore, a build folder
// of ignored outputs that hold the word too, and a git repository with the source committed.
//
// Quick open's first answer is timed in the real q7-desktop on the generated tree, and on one of 1,000,000 files
// (past the page list's cap: searched in the core, whose search is also timed alone, key by key, over 100,000 and
// 1,000,000 paths): the box opened with Ctrl+P and
// its list of files read, from each key pressed into it (a trusted key through the window system) until the list shows
// the answer of the whole ranking (a long ranking's first list, the best of the files ranked so far, is kept apart)
// and until the frame that draws it; each query typed into the emptied box after a pause, beside the floor of a plain
// substring filter of the same paths in the same page. Run: build/bench/fs_search_bench (Release; quick open needs a
// display: `xvfb-run -a`). The generated tree is made once under $TMPDIR/q7-bench-search-100k and reused by later
// runs, as the real one is (delete them to start over). Q7_SEARCH_BENCH_ROUNDS sets the rounds (default 7).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.h"
#include "fs/file_index.h"
#include "fs/search.h"
#include "piped_child.h"
#include "project/paths.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTops = 50, kSubs = 20, kFiles = 100;  // 100,000 files

int rounds() {
  const char* value = std::getenv("Q7_SEARCH_BENCH_ROUNDS");
  return value != nullptr && *value != '\0' ? std::max(1, std::atoi(value)) : 7;
}

fs::path temp_base() {
  const char* tmp = ::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file of ordinary code lines; one in 50 has "needle_token", one in 97 a call like "needle_fold_42(".
std::string file_text(int serial) {
  static const char* kWords[] = {"value", "count",  "index",  "buffer", "result", "parser", "widget", "handle",
                                 "state", "offset", "length", "render", "config", "record", "stream", "client"};
  std::string text;
  const int lines = 20 + serial % 30;
  unsigned seed = static_cast<unsigned>(serial) * 2654435761u;
  for (int line = 0; line < lines; ++line) {
    seed = seed * 1103515245u + 12345u;
    const char* a = kWords[(seed >> 8) % 16];
    const char* b = kWords[(seed >> 16) % 16];
    text += "  const " + std::string(a) + "_" + std::to_string(line) + " = compute_" + b + "(" + a + ", " +
            std::to_string(seed % 1000) + ");  // " + b + " of the " + a + "\n";
  }
  if (serial % 50 == 7) text += "  // needle_token marks this file\n";
  if (serial % 97 == 3) text += "  return needle_fold_" + std::to_string(serial % 100) + "(Needle_Token);\n";
  return text;
}

void write_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Every top folder ignores "*.log" and its "gen/" folder (files with the patterns in them, which no one searches).
fs::path bench_tree() {
  fs::path dir = temp_base() / "q7-bench-search-100k";
  if (fs::exists(dir / ".git" / "q7-bench-ready")) return *q7::canonical_form(dir);
  fs::remove_all(dir);
  fs::create_directories(dir);
  int serial = 0;
  for (int top = 0; top < kTops; ++top) {
    fs::path t = dir / ("pkg" + std::to_string(top));
    fs::create_directories(t / "gen");
    std::ofstream(t / ".gitignore") << "*.log\ngen/\n";
    write_file(t / "gen" / "big.js", file_text(7) + file_text(3));
    write_file(t / "trace.log", file_text(7));
    for (int sub = 0; sub < kSubs; ++sub) {
      fs::path s = t / ("mod" + std::to_string(sub));
      fs::create_directories(s);
      for (int f = 0; f < kFiles; ++f) write_file(s / ("part" + std::to_string(f) + ".ts"), file_text(serial++));
    }
  }
  const std::string quiet = " >/dev/null 2>&1";
  const std::string git = "git -C '" + dir.string() + "' -c user.name=bench -c user.email=bench@example.com ";
  if (std::system((git + "init -q" + quiet).c_str()) != 0 || std::system((git + "add -A" + quiet).c_str()) != 0 ||
      std::system((git + "commit -q -m tree" + quiet).c_str()) != 0) {
    return {};
  }
  std::ofstream(dir / ".git" / "q7-bench-ready") << "ready";
  return *q7::canonical_form(dir);
}

fs::path build_folder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

bool run_quietly(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// A real project's source as it lies checked out: its files, a .gitignore, a build folder of outputs it ignores
// (each C and C++ file as the preprocessor would leave it, the word in them as often), and a git repository.
fs::path real_tree() {
  fs::path dir = temp_base() / "q7-bench-search-real";
  if (fs::exists(dir / ".git" / "q7-bench-ready")) return *q7::canonical_form(dir);
  const char* named = std::getenv("Q7_SEARCH_BENCH_SOURCE");
  const fs::path source =
      named != nullptr && *named != '\0' ? fs::path(named) : build_folder() / "_deps" / "whisper.cpp";
  if (!fs::is_directory(source)) return {};
  fs::remove_all(dir);
  std::error_code error;
  fs::copy(source, dir, fs::copy_options::recursive, error);
  if (error) return {};
  std::ofstream(dir / ".gitignore", std::ios::app) << "\nbuild/\n*.o\n";
  fs::create_directories(dir / "build" / "obj");
  int serial = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "src")) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".c" && extension != ".cpp")) continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_file(dir / "build" / "obj" / (std::to_string(serial++) + ".i"), text + text);
  }
  const std::string git = "git -C '" + dir.string() + "' -c user.name=bench -c user.email=bench@example.com ";
  if (!run_quietly(git + "init -q") || !run_quietly(git + "add -A") || !run_quietly(git + "commit -q -m tree")) {
    return {};
  }
  std::ofstream(dir / ".git" / "q7-bench-ready") << "ready";
  return *q7::canonical_form(dir);
}

struct Timing {
  double total = 0;
  double first = 0;  // to the first result
  size_t results = 0;
  double cpu = 0;    // processor time, user and system, in seconds
  size_t lines = 0;  // matched lines sent (q7 with no context: every line it sends)
};

double cpu_seconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the children waited for have used (a command line's shell and program once pclose has waited for it).
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return cpu_seconds(usage);
}

// A command line's output read whole, with the time to its first byte.
Timing time_command(const std::string& line) {
  Timing t;
  const double cpu_before = children_cpu_seconds();
  auto start = Clock::now();
  FILE* pipe = ::popen(line.c_str(), "re");  // its descriptor closed in other children
  if (pipe == nullptr) return t;
  static char buffer[1 << 16];
  bool first = true;
  for (size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    if (first) t.first = seconds_since(start);
    first = false;
    t.results += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
  }
  ::pclose(pipe);
  t.total = seconds_since(start);
  t.cpu = children_cpu_seconds() - cpu_before;
  t.lines = t.results;
  return t;
}

// Writes each file's result as the command's message does (so that q7 pays for the text it sends, as ripgrep
// pays for its output) and notes when the first one came.
class WritingSink final : public q7::SearchSink {
 public:
  explicit WritingSink(Clock::time_point start) : start_(start) {}
  bool found(q7::FileResult&& file) override {
    q7::OrderedJson out = q7::OrderedJson::object();
    out["path"] = file.path;
    out["matches"] = file.matches;
    q7::OrderedJson lines = q7::OrderedJson::array();
    for (const auto& line : file.lines) {
      q7::OrderedJson l = q7::OrderedJson::object();
      l["n"] = line.number;
      l["text"] = line.text;
      q7::OrderedJson ranges = q7::OrderedJson::array();
      for (const auto& [a, b] : line.ranges) ranges.push_back(q7::OrderedJson::array({a, b}));
      if (!line.ranges.empty()) l["ranges"] = std::move(ranges);
      lines.push_back(std::move(l));
    }
    out["lines"] = std::move(lines);
    std::string text = out.dump();
    std::lock_guard lock(mutex_);
    if (first_ == 0) first_ = seconds_since(start_);
    bytes_ += text.size();
    return true;
  }
  double first() const { return first_; }

 private:
  Clock::time_point start_;
  std::mutex mutex_;
  double first_ = 0;
  size_t bytes_ = 0;
};

Timing time_library(const fs::path& root, const q7::SearchQuery& query) {
  q7::SearchOptions options;
  options.query = query;
  options.context = 0;             // as ripgrep and git grep print: the matched lines alone
  options.max_matches = SIZE_MAX;  // and every one of them
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  WritingSink sink(start);
  std::atomic<bool> cancel{false};
  auto summary = q7::search_project(root, options, sink, cancel);
  Timing t;
  t.total = seconds_since(start);
  ::getrusage(RUSAGE_SELF, &after);
  t.cpu = cpu_seconds(after) - cpu_seconds(before);
  t.first = sink.first();
  t.results = summary ? summary->matches : 0;
  t.lines = t.results;
  return t;
}

// q7-harness on pipes in a home of its own.
class Harness {
 public:
  /// `program`: a q7-harness; none for this build's.
  explicit Harness(std::string program = {})
      : home_(made_home()), child_({program.empty() ? this_build() : program}, environment(home_)) {}
  ~Harness() {
    child_.stop();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  bool open(const fs::path& root) {
    root_ = q7::to_compact(q7::Json(root.string()));
    return call(R"("project_open","args":{"path":)" + root_ + "}").total > 0;
  }
  // One command; its answer line ends it. Channel lines before it count as results.
  Timing call(const std::string& command_and_args) {
    const std::string id = std::to_string(next_id_++);
    Timing t;
    const double cpu_before = cpu_seconds();
    auto start = Clock::now();
    if (!child_.write_all(R"({"id":)" + id + R"(,"win":"main","cmd":)" + command_and_args + "}\n")) return t;
    for (;;) {
      auto line = child_.read_line();
      if (!line) return t;
      if (line->starts_with("{\"chan\"")) {
        if (t.first == 0) t.first = seconds_since(start);
        ++t.results;
        for (size_t at = line->find(R"({"n":)"); at != std::string::npos; at = line->find(R"({"n":)", at + 5))
          ++t.lines;
      } else if (line->starts_with("{\"id\":" + id + ",")) {
        if (line->find("\"ok\"") == std::string::npos) return t;
        t.total = seconds_since(start);
        t.cpu = cpu_seconds() - cpu_before;
        return t;
      }
    }
  }
  Timing search(const q7::SearchQuery& query) {
    q7::Json args = {
        {"query", query.pattern},        {"regex", query.regex},
        {"matchCase", query.match_case}, {"context", 0},  // as ripgrep and git grep print: the matched lines alone
        {"maxResults", 100000},                           // and every one of them (the most the command takes)
        {"onResult", {{"$chan", 1}}}};
    std::string text = args.dump();
    return call(R"("fs_search","args":{"root":)" + root_ + "," + text.substr(1));
  }

 private:
  static fs::path made_home() {
    std::string pattern = (temp_base() / "q7-bench-search-home-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  static std::string this_build() { return (build_folder() / "bin" / "q7-harness").string(); }

  // The processor time of the harness's threads so far (user and system, in the kernel's ticks).
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(child_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    for (int at = 0; at <= 12 && fields >> field; ++at) {
      if (at == 11 || at == 12) ticks += std::atol(field.c_str());
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  static std::vector<std::string> environment(const fs::path& home) {
    auto env = q7::bench::environment_without([](std::string_view entry) {
      return entry.starts_with("Q7_") || entry.starts_with("XDG_") || entry.starts_with("HOME=");
    });
    env.push_back("HOME=" + home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      fs::create_directories(home / name);
      env.push_back(std::string(name) + "=" + (home / name).string());
    }
    return env;
  }

  fs::path home_;
  q7::bench::PipedChild child_;
  std::string root_;
  int next_id_ = 1;
};

struct Case {
  q7::SearchQuery query;
  std::string rg;        // ripgrep's arguments for the same search
  std::string git_grep;  // git grep's
  bool real = false;     // over the real project's tree (else the generated one)
};

Case bench_case(int which) {
  switch (which) {
    case 0:
      return {{"needle_token", false, true, false}, "needle_token", "-F needle_token"};
    case 1:
      return {{"needle_token", false, false, false}, "-i needle_token", "-F -i needle_token"};
    case 2:
      return {
          {"needle_[a-z]+_[0-9]+\\(", true, true, false}, "'needle_[a-z]+_[0-9]+\\('", "-E 'needle_[a-z]+_[0-9]+\\('"};
    // Many matches over the real tree: a word of the code on some 25,000 lines of 940 files, and one on some
    // 28,000 lines as an expression.
    case 3:
      return {{"return", false, true, false}, "return", "-F return", true};
    default:
      return {{"\\bint\\b", true, true, false}, "'\\bint\\b'", "-E '\\bint\\b'", true};
  }
}

void put_spread(benchmark::State& state, const std::string& name, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  state.counters[name + "_min"] = values.front();
  state.counters[name + "_med"] = values[values.size() / 2];
  state.counters[name + "_max"] = values.back();
}

// The q7-harness a run compares with, when Q7_SEARCH_BENCH_BASELINE names one.
std::string baseline_program() {
  const char* value = std::getenv("Q7_SEARCH_BENCH_BASELINE");
  return value != nullptr ? value : "";
}

// The times of one kind of run over the rounds, and its processor time over its wall time.
struct Spread {
  std::vector<double> seconds, first_ms, cpu_per_wall;
  void add(const Timing& t) {
    seconds.push_back(t.total);
    first_ms.push_back(t.first * 1000);
    cpu_per_wall.push_back(t.cpu / t.total);
  }
};

void put_spread(benchmark::State& state, const std::string& name, const Spread& spread) {
  put_spread(state, name + "_s", spread.seconds);
  put_spread(state, name + "_first_ms", spread.first_ms);
  put_spread(state, name + "_cpu_per_wall", spread.cpu_per_wall);
}

// Alternating rounds of q7 (the library, or with `command` the harness's command, and the baseline's), ripgrep and
// git grep.
void run_search(benchmark::State& state, bool command) {
  const Case c = bench_case(static_cast<int>(state.range(0)));
  const fs::path root = c.real ? real_tree() : bench_tree();
  if (root.empty()) {
    state.SkipWithError(c.real ? "cannot make the real tree (no source to copy? git?)" : "cannot make the tree (git?)");
    return;
  }
  const std::string in_root = "cd '" + root.string() + "' && ";
  const std::string rg = in_root + "rg --hidden --no-config --no-require-git -g '!.git' " + c.rg + " 2>/dev/null";
  const std::string git = in_root + "git grep -I " + c.git_grep + " 2>/dev/null";
  std::unique_ptr<Harness> harness, baseline;
  if (command) {
    harness = std::make_unique<Harness>();
    if (!baseline_program().empty()) baseline = std::make_unique<Harness>(baseline_program());
    if (!harness->open(root) || (baseline && !baseline->open(root))) {
      state.SkipWithError("cannot open the project in q7-harness");
      return;
    }
  }
  auto ours = [&] { return command ? harness->search(c.query) : time_library(root, c.query); };
  (void)ours(), (void)time_command(rg);  // the page cache and the harness warmed
  if (baseline) (void)baseline->search(c.query);
  std::vector<double> ratio, base_ratio, git_ratio;
  Spread q7_spread, base_spread, rg_spread, git_spread;
  size_t lines = 0, base_lines = 0, rg_lines = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      Timing q = ours();
      Timing b = baseline ? baseline->search(c.query) : Timing{};
      Timing r = time_command(rg);
      Timing g = time_command(git);
      if (q.total <= 0 || r.total <= 0 || (baseline && b.total <= 0)) {
        state.SkipWithError("a search failed");
        return;
      }
      ratio.push_back(q.total / r.total);
      q7_spread.add(q);
      rg_spread.add(r);
      if (baseline) {
        base_ratio.push_back(b.total / r.total);
        base_spread.add(b);
      }
      if (g.total > 0) {
        git_ratio.push_back(q.total / g.total);
        git_spread.add(g);
      }
      std::printf("%s case %d round %d: q7 %.1f ms on %.2f cores, rg %.1f ms on %.2f cores: q7 / rg %.2f",
                  command ? "command" : "library", static_cast<int>(state.range(0)), round + 1, q.total * 1000,
                  q.cpu / q.total, r.total * 1000, r.cpu / r.total, ratio.back());
      if (baseline)
        std::printf("; baseline %.1f ms on %.2f cores, / rg %.2f", b.total * 1000, b.cpu / b.total, base_ratio.back());
      std::printf("\n");
      lines = q.lines;
      base_lines = b.lines;
      rg_lines = r.lines;
    }
  }
  put_spread(state, "ratio_rg", ratio);
  put_spread(state, "base_ratio_rg", base_ratio);
  put_spread(state, "ratio_git", git_ratio);
  put_spread(state, "q7", q7_spread);
  put_spread(state, "base", base_spread);
  put_spread(state, "rg", rg_spread);
  put_spread(state, "git", git_spread);
  state.counters[command ? "lines" : "matches"] = static_cast<double>(lines);
  if (baseline) state.counters["base_lines"] = static_cast<double>(base_lines);
  state.counters["rg_lines"] = static_cast<double>(rg_lines);
}

// 0: "needle_token" with letter case; 1: without; 2: a regular expression (few matches, the generated tree); 3 and
// 4: a word of the code on tens of thousands of lines of the real tree, plain and as a regular expression (the
// command only: what the many results cost is in sending them).
void BM_FindInFilesLibrary(benchmark::State& state) { run_search(state, false); }
void BM_FindInFilesCommand(benchmark::State& state) { run_search(state, true); }

// In the page: the project opened through the Projects form, then quick open shown by its key and its files read.
constexpr char kOpenProject[] = R"JS(
const until = async (test, ms = 120000) => { const end = Date.now() + ms; while (!test() && Date.now() < end) await new Promise((r) => setTimeout(r, 5)); return test(); };
const entry = () => document.querySelector("#tree button.dir, #tree button.file");
if (!entry()) {
  document.getElementById("project-path").value = ROOT;
  document.getElementById("open-project").requestSubmit();
  if (!await until(entry)) throw new Error("the project never opened");
}
return true;
)JS";
constexpr char kListRead[] = R"JS(
const until = async (test, ms = 120000) => { const end = Date.now() + ms; while (!test() && Date.now() < end) await new Promise((r) => setTimeout(r, 5)); return test(); };
const note = () => document.querySelector("#quick-open:not([hidden]) .qo-note")?.textContent ?? "";
if (!await until(() => /^[\d,]+ files$/.test(note()))) throw new Error("quick open never read the files: " + note());
await new Promise((r) => setTimeout(r, 2000));  // the ranking prepares the files meanwhile, as a person reads the box
const input = document.querySelector("#quick-open .qo-input");
input.value = "";
input.dispatchEvent(new Event("input"));
return await until(() => /^[\d,]+ files$/.test(note()));
)JS";
// Before a key: the moment of its press, of the list's next answer (a long ranking first shows the best of the
// files ranked so far), of the answer of the whole ranking and of the frame that draws it are noted.
constexpr char kArm[] = R"JS(
const box = document.querySelector("#quick-open");
window.__qoTiming = new Promise((resolve) => {
  let pressed = null, first = null;
  const press = () => { pressed = performance.now(); };
  document.addEventListener("keydown", press, { capture: true, once: true });
  const since = () => (pressed === null ? -1 : performance.now() - pressed);
  const observer = new MutationObserver(() => {
    first ??= since();
    if (/so far/.test(box.querySelector(".qo-note")?.textContent ?? "")) return;
    observer.disconnect();
    const ms = since();
    // Drawn: after the next frame's style, layout and paint.
    requestAnimationFrame(() => setTimeout(() => resolve({ ms, partial_ms: first, painted_ms: since() }), 0));
  });
  observer.observe(box, { attributes: true, attributeFilter: ["data-shown"] });
  setTimeout(() => { observer.disconnect(); resolve(null); }, 10000);
});
return true;
)JS";
// After the box was emptied: its answer to the empty text shown, and a person's pause before the next key.
constexpr char kEmptied[] = R"JS(
const until = async (test, ms = 10000) => { const end = Date.now() + ms; while (!test() && Date.now() < end) await new Promise((r) => setTimeout(r, 5)); return test(); };
const input = document.querySelector("#quick-open .qo-input");
const note = () => document.querySelector("#quick-open .qo-note")?.textContent ?? "";
if (!await until(() => input.value === "" && /^[\d,]+ files$/.test(note()))) throw new Error("the box was not emptied: " + note());
await new Promise((r) => setTimeout(r, 150));
return true;
)JS";
constexpr char kTimed[] = R"JS(
const timing = await window.__qoTiming;
await new Promise((r) => setTimeout(r, 150));  // as a person types
return { ...timing, best: document.querySelector("#quick-open .qo-item")?.dataset.path ?? "" };
)JS";
// The floor: a substring filter of the same paths for one letter, in the same page.
constexpr char kFloor[] = R"JS(
const paths = window.__qoPaths ??= await window.__q7.invoke("project_files", { root: ROOT })
  .then((a) => a.files.map((f) => (typeof f === "string" ? f : f.path)));
const start = performance.now();
const shown = paths.filter((p) => p.toLowerCase().includes(LETTER)).slice(0, 50);
const ms = performance.now() - start;
if (!shown.length) throw new Error("the floor found nothing");
return ms;
)JS";

std::string with_value(std::string js, const std::string& name, const q7::Json& value) {
  const std::string text = q7::to_compact(value);
  for (size_t at; (at = js.find(name)) != std::string::npos;) js.replace(at, name.size(), text);
  return js;
}

// A tree of 1,000,000 empty files (100 × 100 folders of 100), past the page list's cap: quick open searches it in
// the core. Made once under $TMPDIR/q7-bench-quick-open-1m.
fs::path million_tree() {
  fs::path dir = temp_base() / "q7-bench-quick-open-1m";
  if (fs::exists(dir / ".q7-bench-ready")) return *q7::canonical_form(dir);
  fs::remove_all(dir);
  for (int top = 0; top < 100; ++top) {
    for (int sub = 0; sub < 100; ++sub) {
      fs::path folder = dir / ("pkg" + std::to_string(top)) / ("mod" + std::to_string(sub));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) write_file(folder / ("part" + std::to_string(f) + ".ts"), "");
    }
  }
  std::ofstream(dir / ".q7-bench-ready") << "ready";
  return *q7::canonical_form(dir);
}

// The core's search of quick open's index (the page's part of a key on a project past the list's cap, without
// the window) over 100,000 or 1,000,000 paths: each query typed key by key, every key's search timed, asking as many
// candidates as quick open does. Per round, the slowest key and the median key; min, median and max over the rounds.
void BM_QuickOpenIndexFind(benchmark::State& state) {
  constexpr size_t kCandidates = 250;               // what quick open asks for a key (ui/view/quick_open.js)
  const int tops = state.range(0) == 0 ? 10 : 100;  // 100,000 or 1,000,000 paths
  // Of a hundred names, or (2) of 62,500: each name in 16 folders, as a real tree repeats more of its names.
  const int names = state.range(0) == 2 ? 62500 : 100;
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(tops) * 10000);
  for (int top = 0; top < tops; ++top) {
    for (int sub = 0; sub < 100; ++sub) {
      for (int f = 0; f < 100; ++f) {
        paths.push_back("pkg" + std::to_string(top) + "/mod" + std::to_string(sub) + "/part" +
                        std::to_string((top * 10000 + sub * 100 + f) % names) + ".ts");
      }
    }
  }
  const q7::FileIndex index = q7::FileIndex::of(std::move(paths));
  const char* queries[] = {"part42", "mod7part", "pkg3mod1", "renderts", "p9m1", "pkg99mod99part99", "zzz"};
  std::vector<double> slowest, median;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      std::vector<double> keys;
      std::string worst;
      for (const char* query : queries) {
        for (size_t typed = 1; query[typed - 1] != '\0'; ++typed) {
          const auto start = Clock::now();
          benchmark::DoNotOptimize(index.find(std::string_view(query, typed), kCandidates));
          keys.push_back(seconds_since(start) * 1000);
          if (keys.back() >= *std::max_element(keys.begin(), keys.end())) worst.assign(query, typed);
        }
      }
      std::sort(keys.begin(), keys.end());
      slowest.push_back(keys.back());
      median.push_back(keys[keys.size() / 2]);
      std::printf("index of %zu: round %d slowest key %.2f ms (\"%s\"), median key %.2f ms\n", index.size(), round + 1,
                  keys.back(), worst.c_str(), median.back());
    }
  }
  put_spread(state, "slowest_key_ms", slowest);
  put_spread(state, "median_key_ms", median);
}

void BM_QuickOpenFirstAnswer(benchmark::State& state) {
  const fs::path root = state.range(0) == 0 ? bench_tree() : million_tree();
  if (root.empty()) return state.SkipWithError("cannot make the tree (git?)");
  auto base = q7::bench::temp_base("q7-quick-open-bench");
  std::vector<double> first_ms, key_max_ms, partial_max_ms, painted_max_ms, floor_ms, ratio, emptied_ms,
      emptied_drawn_ms, idle_core_pct;
  {
    q7::bench::Desktop desktop(base, false);
    if (desktop.wait_ready() < 0) return state.SkipWithError("no window (no display?)");
    auto fail = [&](const char* what) {
      std::fprintf(stderr, "q7-desktop: %s\n", desktop.why().c_str());
      state.SkipWithError(what);
    };
    if (!desktop.eval(with_value(kOpenProject, "ROOT", root.string()))) return fail("the project did not open");
    if (!desktop.keys("CmdOrCtrl+P") || !desktop.eval(kListRead)) return fail("quick open did not read the files");
    const char* queries[] = {"part42", "mod7part", "pkg3mod1", "renderts", "p9m1"};
    for (auto _ : state) {
      for (int round = 0; round < rounds(); ++round) {
        const std::string query = queries[round % 5];
        // The box emptied (its own field's select-all and delete, whose answer is timed too once the box holds a
        // query), then the query's keys one by one.
        desktop.keys("CmdOrCtrl+A");
        if (round > 0) {
          auto emptying = desktop.eval(kArm);
          if (!emptying || !desktop.keys("BackSpace")) return fail("the box was not emptied");
          auto emptied = desktop.eval(kTimed);
          if (!emptied || !emptied->is_object() || !(*emptied)["ms"].is_number()) return fail("no answer for a delete");
          emptied_ms.push_back((*emptied)["ms"].get<double>());
          emptied_drawn_ms.push_back((*emptied)["painted_ms"].get<double>());
        }
        if (!desktop.eval(kEmptied)) return fail("the box was not emptied");
        std::vector<double> times, partial_times, painted_times;
        std::string best;
        for (char letter : query) {
          auto armed = desktop.eval(kArm);
          if (!armed || !desktop.keys(std::string(1, letter))) return fail("a key was not pressed");
          auto timed = desktop.eval(kTimed);
          if (!timed || !timed->is_object() || !(*timed)["ms"].is_number()) return fail("no answer for a key");
          times.push_back((*timed)["ms"].get<double>());
          partial_times.push_back((*timed)["partial_ms"].get<double>());
          painted_times.push_back((*timed)["painted_ms"].get<double>());
          best = (*timed)["best"].get<std::string>();
        }
        auto floor = desktop.eval(with_value(with_value(kFloor, "ROOT", root.string()), "LETTER", query.substr(0, 1)));
        if (!floor || !floor->is_number()) return fail("the floor failed");
        first_ms.push_back(times.front());
        key_max_ms.push_back(*std::max_element(times.begin(), times.end()));
        partial_max_ms.push_back(*std::max_element(partial_times.begin(), partial_times.end()));
        painted_max_ms.push_back(*std::max_element(painted_times.begin(), painted_times.end()));
        floor_ms.push_back(floor->get<double>());
        ratio.push_back(times.front() / std::max(0.05, floor_ms.back()));
        std::printf(
            "round %d: %s first key %.1f ms, slowest key %.1f ms (its first list %.1f ms, drawn by %.1f ms), "
            "the delete that emptied the box %.1f ms (drawn by %.1f ms), substring floor %.1f ms (best: %s)\n",
            round + 1, query.c_str(), times.front(), key_max_ms.back(), partial_max_ms.back(), painted_max_ms.back(),
            round > 0 ? emptied_ms.back() : 0.0, round > 0 ? emptied_drawn_ms.back() : 0.0, floor_ms.back(),
            best.c_str());
      }
      // What the window takes while the list, just scrolled, waits for the next key: the processor time the
      // next key's answer would share the cores with.
      for (int down = 0; down < 30; ++down) desktop.keys("Down");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double before = desktop.group_cpu_seconds();
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      idle_core_pct.push_back((desktop.group_cpu_seconds() - before) / seconds_since(start) * 100);
      std::printf("the window's processes while the scrolled list waited: %.1f %% of a core\n", idle_core_pct.back());
    }
  }
  fs::remove_all(base);
  put_spread(state, "idle_core_pct", idle_core_pct);
  put_spread(state, "first_key_ms", first_ms);
  put_spread(state, "slowest_key_ms", key_max_ms);
  put_spread(state, "slowest_key_first_list_ms", partial_max_ms);
  put_spread(state, "slowest_key_drawn_ms", painted_max_ms);
  put_spread(state, "emptied_ms", emptied_ms);
  put_spread(state, "emptied_drawn_ms", emptied_drawn_ms);
  put_spread(state, "floor_ms", floor_ms);
  put_spread(state, "ratio_floor", ratio);
}

BENCHMARK(BM_FindInFilesLibrary)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindInFilesCommand)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// 0: 100,000 paths; 1: 1,000,000; 2: 1,000,000 of 62,500 file names.
BENCHMARK(BM_QuickOpenIndexFind)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// 0: the 100,000-file tree (the page's own list); 1: 1,000,000 files (the core's index).
BENCHMARK(BM_QuickOpenFirstAnswer)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
