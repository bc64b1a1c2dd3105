// The activity log's costs against what a user would compare them with: recording one entry (memory, owner-only
// folder check, one appended line, the event) against a bare O_APPEND write of the same line; the redaction of a
// command line against copying it; and an activity query over a full log of 2000 entries.
// Run: build/bench/activity_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "control/control_state.h"
#include "control/redact.h"

namespace {

using namespace q7::control;
namespace fs = std::filesystem;

fs::path bench_folder() {
  fs::path dir = fs::temp_directory_path() / ("q7-activity-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

AuditEntry sample_entry(uint64_t id) {
  AuditEntry e;
  e.id = id;
  e.at = 1700000000000 + id;
  e.caller = "claude (terminal pty-3)";
  e.caller_kind = CallerKind::kTerminal;
  e.pty = "pty-3";
  e.action = id % 3 == 0 ? "files.read" : "files.write";
  e.args = R"x({"path":"src/main.cc","content":"(1200 characters)"})x";
  e.window = "main";
  e.summary = "wrote src/main.cc";
  e.effect = id % 3 == 0 ? "read" : "change";
  return e;
}

std::shared_ptr<ControlState> bench_state(const fs::path& folder) {
  ControlOptions options;
  options.control_folder = folder;
  return load_control_settings(options);
}

void BM_RecordChangeEntry(benchmark::State& s) {
  fs::path folder = bench_folder();
  auto state = bench_state(folder);
  uint64_t id = 1;
  for (auto _ : s) {
    AuditEntry e = sample_entry(id++);
    e.effect = "change";
    log_activity_entry(*state, std::move(e));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_RecordChangeEntry);

void BM_BareAppendOfTheSameLine(benchmark::State& s) {
  fs::path folder = bench_folder();
  fs::create_directories(folder);
  std::string line = q7::to_compact(audit_entry_json(sample_entry(1))) + "\n";
  for (auto _ : s) {
    int fd = ::open((folder / "activity.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_BareAppendOfTheSameLine);

const std::string kCommand =
    "cd /work/app && MYSQL_HOST=db mysql -u root -psecret app < dump.sql && curl -H \"Authorization: Bearer "
    "abc\" https://bob:pw@example.com/api?token=t1&x=2 | jq .items";

void BM_CleanDisplayText(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(clean_display_text(kCommand));
}
BENCHMARK(BM_CleanDisplayText);

void BM_CopyText(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(std::string(kCommand));
}
BENCHMARK(BM_CopyText);

void BM_QueryFullLog(benchmark::State& s) {
  fs::path folder = bench_folder();
  auto state = bench_state(folder);
  {
    std::lock_guard lock(state->activity_mutex);
    for (uint64_t id = 1; id <= kActivityCap; ++id) state->activity.push_back(sample_entry(id));
  }
  ActivityQuery rare;  // walks the whole log: only failed entries, and none failed
  rare.failed = true;
  ActivityQuery newest;  // the default: the 50 newest that are not reads
  for (auto _ : s) {
    benchmark::DoNotOptimize(collect_activity_entries(*state, s.range(0) == 0 ? newest : rare));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_QueryFullLog)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
