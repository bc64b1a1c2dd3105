// git_status against plain `git status --porcelain=v2 -z` on a generated repository of 100,000 files with
// 10,000 changed (q7's side: the status read and its answer as JSON text); a commit's diff against
// `git diff -M <sha>^ <sha>` and its files against `git show --format= --raw --numstat -M` (what q7 must
// answer: statuses, renames and counts) on a commit of 928 files (and the status of that clean repository); the
// change-list join of 50,000 files. Run: build/bench/git_status_bench;
// Q7_BENCH_STATUS_FILES makes the status repository smaller (a tenth of it changed), Q7_BENCH_STATUS_CHANGED sets
// how many of its files are changed. The repositories are
// generated once under $TMPDIR and reused by later runs (delete them to start over). The "ratio" counter is
// q7's time over plain git's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/tool_path.h"
#include "git/history.h"
#include "git/status.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
// atoi gives 0 for text that is not a number, so an unset, unreadable or smaller-than-1000 value
// falls back to 100,000. "500", for example, yields 100,000 and not 500.
int status_files() {
  const char* text = ::getenv("Q7_BENCH_STATUS_FILES");
  return text != nullptr && std::atoi(text) >= 1000 ? std::atoi(text) : 100000;
}
// Must stay above kChanged: both are initialised at program start in the order they are written,
// and status_changed() reads this value.
const int kFiles = status_files();
// Any count outside 1 to kFiles, including unreadable text, becomes a tenth of the files: with
// 20,000 files, "30000" gives 2,000. The lower bound also keeps the division by kChanged in
// bench_repo() away from zero.
int status_changed() {
  const char* text = ::getenv("Q7_BENCH_STATUS_CHANGED");
  const int changed = text != nullptr ? std::atoi(text) : -1;
  return changed >= 1 && changed <= kFiles ? changed : kFiles / 10;
}
const int kChanged = status_changed();
// 900 edited files plus 28 renamed ones. commit_repo() builds its last commit from this number and
// BM_f_commit_files checks the answer against it, each rename counting as one file.
constexpr int kCommitFiles = 928;

// Ends the whole process on failure, so no benchmark measures a half-built repository. The message
// is git's stderr when git ran and failed, or the launch error when it gave no result.
void run_or_die(const fs::path& dir, std::vector<std::string> argv) {
  q7::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = dir;
  auto out = q7::run_process(spec);
  if (!out || !out->success()) {
    fprintf(stderr, "setup failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
    std::exit(1);
  }
}

// The static initialiser runs once per process; later calls only return the path. The environment
// is set before the early return, so it also holds when an existing repository is reused, and
// commit_repo() depends on it for its commits.
const fs::path& bench_repo() {
  static const fs::path repo = [] {
    const char* tmp = ::getenv("TMPDIR");
    // The sizes are part of the directory name, so runs with other settings don't reuse each
    // other's files: 20,000 files with 500 changed become q7-bench-git-status-20000-500-changed.
    std::string name =
        kFiles == 100000 ? std::string("q7-bench-git-status-10k") : fmt::format("q7-bench-git-status-{}", kFiles);
    if (kChanged != kFiles / 10) name += fmt::format("-{}-changed", kChanged);
    fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / name;
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.test", 1);
    // The marker is written last, so a directory left by an interrupted setup lacks it and is
    // built again from nothing. It sits inside .git, where git status does not report it as an
    // untracked file.
    if (fs::exists(dir / ".git" / "q7-bench-ready")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) {
      fs::path folder = dir / fmt::format("d{}", i / 1000);
      // Folders hold 1,000 files each and are created on reaching their first one: i = 2000
      // creates d2, which then takes f2000 to f2999.
      if (i % 1000 == 0) fs::create_directories(folder);
      std::ofstream(folder / fmt::format("f{}.txt", i)) << "line " << i << "\n";
    }
    run_or_die(dir, {"git", "init", "-q", "."});
    run_or_die(dir, {"git", "add", "-A"});
    // Automatic gc is switched off for the commit so that it cannot start packing by itself; the
    // explicit repack below leaves the objects packed before anything is timed.
    run_or_die(dir, {"git", "-c", "gc.auto=0", "commit", "-qm", "generated"});
    run_or_die(dir, {"git", "repack", "-adq"});
    for (int i = 0; i < kChanged; ++i) {
      // Spreads the changes evenly over the tree. With the defaults the step is 10, giving files
      // 0, 10, up to 99,990. As kChanged never exceeds kFiles, the step is at least 1 and no file
      // is picked twice, so status must list exactly kChanged entries.
      int n = i * (kFiles / kChanged);
      std::ofstream(dir / fmt::format("d{}", n / 1000) / fmt::format("f{}.txt", n), std::ios::app) << "changed\n";
    }
    std::ofstream(dir / ".git" / "q7-bench-ready") << "";
    return dir;
  }();
  return repo;
}

// The repository is fetched before the clock starts, so generating it never counts. The time
// covers starting git and collecting its output.
double plain_git_status_seconds() {
  q7::ProcessSpec spec;
  spec.argv = {"git", "status", "--porcelain=v2", "--branch", "--show-stash", "-z", "--untracked-files=normal"};
  spec.cwd = bench_repo();
  auto start = std::chrono::steady_clock::now();
  auto out = q7::run_process(spec);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_a_plain_git_status(benchmark::State& state) {
  // Called for its side effect: the generation happens here and not inside the first timed
  // iteration.
  bench_repo();
  for (auto _ : state) plain_git_status_seconds();
}

void BM_b_q7_git_status(benchmark::State& state) {
  bench_repo();
  q7::warm_tool_search_path();       // built once per process; not part of a status
  q7::git::FilterProbeCache probes;  // the git area's kept answers: the first status asks git
  double q7_seconds = 0;
  double git_seconds = 0;
  for (auto _ : state) {
    // The loop keeps its own clock beside the library's because the ratio needs both sides'
    // totals.
    auto start = std::chrono::steady_clock::now();
    auto status = q7::git::read_repo_status(bench_repo(), &probes);
    std::string answer = status ? q7::git::status_text(*status) : std::string();
    benchmark::DoNotOptimize(answer);
    q7_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status || status->files.size() != static_cast<size_t>(kChanged)) state.SkipWithError("unexpected status");
    // The baseline runs in every iteration, next to the read it is compared with, so a change in
    // machine load touches both; the pause keeps it out of the reported time.
    state.PauseTiming();
    git_seconds += plain_git_status_seconds();
    state.ResumeTiming();
  }
  state.counters["ratio"] = git_seconds > 0 ? q7_seconds / git_seconds : 0;
}

// A clean repository of 4,000 files whose last commit changes 900 and renames 28 of them.
const fs::path& commit_repo() {
  static const fs::path repo = [] {
    bench_repo();  // the identity variables
    const char* tmp = ::getenv("TMPDIR");
    fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-git-commit-928";
    if (fs::exists(dir / ".git" / "q7-bench-ready")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Every line names its file's number, so no two files have equal content and each moved file
    // has just one exact match for rename detection.
    for (int i = 0; i < 4000; ++i) {
      fs::path folder = dir / fmt::format("d{}", i / 100);
      if (i % 100 == 0) fs::create_directories(folder);
      std::ofstream out(folder / fmt::format("f{}.txt", i));
      for (int line = 0; line < 20; ++line) out << "line " << line << " of file " << i << "\n";
    }
    run_or_die(dir, {"git", "init", "-q", "."});
    run_or_die(dir, {"git", "add", "-A"});
    run_or_die(dir, {"git", "-c", "gc.auto=0", "commit", "-qm", "generated"});
    for (int i = 0; i < kCommitFiles - 28; ++i) {
      // Edits take the multiples of 4, from 0 to 3,596, all below 4,000.
      int n = i * 4;
      std::ofstream(dir / fmt::format("d{}", n / 100) / fmt::format("f{}.txt", n), std::ios::app) << "changed\n";
    }
    for (int i = 0; i < 28; ++i) {
      // Renames take 1, 5, up to 109, never a multiple of 4, so no file is both edited and moved
      // and the commit comes to 900 + 28 = 928.
      int n = i * 4 + 1;
      fs::path folder = dir / fmt::format("d{}", n / 100);
      fs::rename(folder / fmt::format("f{}.txt", n), folder / fmt::format("moved{}.txt", n));
    }
    // Stages both halves of each rename, the missing old path and the new one. Committing
    // everything leaves the work tree clean, which BM_g_clean_status requires.
    run_or_die(dir, {"git", "add", "-A"});
    run_or_die(dir, {"git", "-c", "gc.auto=0", "commit", "-qm", "changes"});
    run_or_die(dir, {"git", "repack", "-adq"});
    std::ofstream(dir / ".git" / "q7-bench-ready") << "";
    return dir;
  }();
  return repo;
}

double plain_git_seconds(const fs::path& dir, std::vector<std::string> argv) {
  q7::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = dir;
  auto start = std::chrono::steady_clock::now();
  auto out = q7::run_process(spec);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs q7's side and the baseline alternately; "ratio" is q7's time over the baseline's.
template <typename Q7Side>
void alternate(benchmark::State& state, Q7Side q7_side, const std::vector<std::string>& baseline) {
  q7::warm_tool_search_path();
  // Shared by all iterations, so answers kept from the first one can serve the rest.
  q7::git::FilterProbeCache probes;
  // Resolved before the loop, so building the repository is not timed.
  const fs::path& dir = commit_repo();
  double q7_seconds = 0;
  double git_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // q7_side does the read, builds the text and returns whether the answer is as expected; all of
    // that is inside the timed part.
    if (!q7_side(dir, probes)) state.SkipWithError("unexpected answer");
    q7_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    git_seconds += plain_git_seconds(dir, baseline);
    state.ResumeTiming();
  }
  state.counters["ratio"] = git_seconds > 0 ? q7_seconds / git_seconds : 0;
}

void BM_e_commit_diff(benchmark::State& state) {
  alternate(state,
            [](const fs::path& dir, q7::git::FilterProbeCache& probes) {
              auto diff = q7::git::read_diff(dir, q7::git::DiffCommit{"HEAD", std::nullopt}, &probes);
              std::string answer = diff ? q7::git::diff_text(*diff) : std::string();
              benchmark::DoNotOptimize(answer);
              return diff && !diff->text.empty();
            },
            {"git", "diff", "-M", "HEAD^", "HEAD"});
}

void BM_f_commit_files(benchmark::State& state) {
  alternate(state,
            [](const fs::path& dir, q7::git::FilterProbeCache& probes) {
              auto detail = q7::git::read_commit_detail(dir, "HEAD", &probes);
              std::string answer = detail ? q7::git::commit_detail_text(*detail) : std::string();
              benchmark::DoNotOptimize(answer);
              // Holds only if each rename is reported as one file and not as a deletion plus an
              // addition.
              return detail && detail->files.size() == kCommitFiles;
            },
            {"git", "show", "--format=", "--raw", "--numstat", "-M", "HEAD"});
}

void BM_g_clean_status(benchmark::State& state) {
  alternate(state,
            [](const fs::path& dir, q7::git::FilterProbeCache& probes) {
              auto status = q7::git::read_repo_status(dir, &probes);
              std::string answer = status ? q7::git::status_text(*status) : std::string();
              benchmark::DoNotOptimize(answer);
              return status && status->files.empty();
            },
            {"git", "status", "--porcelain=v2", "--branch", "--show-stash", "-z", "--untracked-files=normal"});
}

// The change list of a commit touching 50,000 files: parsing and joining git's two outputs.
void BM_c_change_list_join(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  std::string names, numbers;
  for (int i = 0; i < files; ++i) {
    std::string path = "src/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cc";
    // The NUL is added as a char because a string literal would be cut off at it. Both texts list
    // the paths in the same order: i = 100 gives M and src/dir3/file100.cc here, and 9, 2 and the
    // same path in numbers.
    names += std::string("M") + '\0' + path + '\0';
    numbers += std::to_string(i % 13) + "\t" + std::to_string(i % 7) + "\t" + path + '\0';
  }
  for (auto _ : state) {
    auto changes = q7::git::join_changes(names, numbers);
    benchmark::DoNotOptimize(changes);
  }
  // Gives the library the input size, from which Complexity() fits the growth between the
  // registered sizes.
  state.SetComplexityN(files);
}

void BM_d_parse_status(benchmark::State& state) {
  // Synthetic porcelain v2 output: two branch headers, then one unstaged modification per file,
  // each record ended by NUL. No git process runs, so only the parsing is timed.
  std::string out = std::string("# branch.oid abc") + '\0' + "# branch.head main" + '\0';
  for (int i = 0; i < state.range(0); ++i) {
    out += "1 .M N... 100644 100644 100644 0123456789abcdef 0123456789abcdef d/f" + std::to_string(i) + ".txt";
    out += '\0';
  }
  for (auto _ : state) {
    auto status = q7::git::parse_porcelain_status(out);
    benchmark::DoNotOptimize(status);
  }
  state.SetComplexityN(state.range(0));
}

// Fixed iteration counts keep the slow repository benchmarks bounded and set how many pairs of
// runs each ratio sums over.
BENCHMARK(BM_a_plain_git_status)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_b_q7_git_status)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_e_commit_diff)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_f_commit_files)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_g_clean_status)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_c_change_list_join)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_d_parse_status)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

// Defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
