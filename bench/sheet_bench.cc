// Spreadsheet previews: the worker's wall time for the first page and for a window at the last 10,000 rows of
// 5 MB and 50 MB workbooks (xlsx, xls, ods), side by side with the programs a user would reach for instead
// (gnumeric's ssconvert and LibreOffice's headless csv export, whole sheet); two reads at once; the parent's
// parse of a 40 MB reply. Peak memory of each program is reported as the counter peak_rss_kib.
// A 10,000-row sheet written both as .xlsb (short cell records) and as .xlsx is previewed in both forms, in
// this process and through the worker, so that the record form is measured beside the XML form.
//
// The workbooks come from bench/make_sheet_files.py into the folder Q7_SHEET_BENCH_DIR (default
// build/bench/sheet-files). Run a Release build: build/bench/sheet_bench.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../tests/sheet/workbook_writer.h"
#include "sheet/parent.h"
#include "sheet/sheet_view.h"
#include "sheet/worker.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace q7;

fs::path bin_dir() { return fs::canonical("/proc/self/exe").parent_path(); }
fs::path files_dir() {
  if (const char* dir = std::getenv("Q7_SHEET_BENCH_DIR")) return dir;
  return bin_dir() / "sheet-files";
}
fs::path worker() { return bin_dir().parent_path() / "bin" / "q7-desktop"; }

// The total rows of a file, read once through the worker.
uint32_t total_rows(const fs::path& file) {
  std::atomic<bool> cancel{false};
  auto view = sheet::sheet_worker_run({file.string(), "f", std::nullopt, 0, 1, 1}, cancel, {worker()});
  return view ? view->total_rows : 0;
}

// Peak resident memory (KiB) of one run of `argv`, measured by the probe process.
long peak_kib(std::vector<std::string> argv, const std::string& input = {}) {
  ProcessSpec spec;
  spec.argv = {(bin_dir() / "peak_rss").string()};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.stdin_data = input;
  spec.timeout = std::chrono::seconds(600);
  auto out = run_process(spec);
  return out ? std::atol(out->out.c_str()) : -1;
}

void worker_read(benchmark::State& state, const std::string& name, bool last_window) {
  fs::path file = files_dir() / name;
  if (!fs::exists(file)) return state.SkipWithError(("missing " + file.string()).c_str());
  uint32_t start = 0;
  if (last_window) {
    uint32_t total = total_rows(file);
    start = total > 10000 ? total - 10000 : 0;
  }
  sheet::WorkerRequest request{file.string(), name, std::nullopt, start, 10000, 200};
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto view = sheet::sheet_worker_run(request, cancel, {worker()});
    // A refusal is timed too: the unpacking limits turn some workbooks away.
    if (!view) state.SetLabel(view.error());
    benchmark::DoNotOptimize(view);
  }
  state.counters["peak_rss_kib"] =
      static_cast<double>(peak_kib({worker().string(), "--q7-sheet-worker", "1"}, *sheet::request_to_json(request)));
}

void baseline(benchmark::State& state, const std::string& name, bool libreoffice) {
  fs::path file = files_dir() / name;
  if (!fs::exists(file)) return state.SkipWithError(("missing " + file.string()).c_str());
  fs::path out = fs::temp_directory_path() / "q7-sheet-bench";
  fs::create_directories(out);
  std::vector<std::string> argv;
  fs::path csv = out / (file.stem().string() + ".csv");
  if (libreoffice) {
    argv = {"/usr/bin/soffice",
            "-env:UserInstallation=file://" + (out / "profile").string(),
            "--headless",
            "--convert-to",
            "csv",
            "--outdir",
            out.string(),
            file.string()};
    // The first start of a profile sets it up and restarts: not part of the measure.
    if (!fs::exists(out / "profile")) peak_kib(argv);
  } else {
    argv = {"/usr/bin/ssconvert", file.string(), csv.string()};
  }
  // Timed through the memory probe: one run gives both figures.
  long peak = 0;
  for (auto _ : state) {
    fs::remove(csv);
    peak = peak_kib(argv);
    if (peak < 0 || !fs::exists(csv) || fs::file_size(csv) == 0) return state.SkipWithError("baseline wrote no csv");
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void two_reads(benchmark::State& state) {
  fs::path file = files_dir() / "5mb.xlsx";
  if (!fs::exists(file)) return state.SkipWithError("missing 5mb.xlsx");
  sheet::WorkerRequest request{file.string(), "f", std::nullopt, 0, 10000, 200};
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    std::thread other([&] { benchmark::DoNotOptimize(sheet::sheet_worker_run(request, cancel, {worker()})); });
    benchmark::DoNotOptimize(sheet::sheet_worker_run(request, cancel, {worker()}));
    other.join();
  }
}

void parse_reply(benchmark::State& state) {
  sheet::SheetView view;
  view.sheets = {"Data"};
  view.sheet = "Data";
  std::string cell(190, 'x');
  for (int r = 0; r < 1000; ++r) view.rows.push_back(std::vector<std::string>(200, cell));
  std::string output = sheet::reply_line(view);  // about 40 MB
  state.counters["reply_mb"] = static_cast<double>(output.size()) / 1e6;
  for (auto _ : state) {
    auto parsed = sheet::parse_worker_output(output);
    benchmark::DoNotOptimize(parsed);
  }
}

// 10,000 rows of eleven cells of every common kind: numbers (RK, RK / 100, double), shared and inline texts,
// booleans, dates, an error now and then.
std::vector<sheet::test::WrittenSheet> ten_thousand_rows() {
  using sheet::test::CellKind;
  sheet::test::WrittenSheet sheet{"Data", {}};
  for (uint32_t r = 0; r < 10000; ++r) {
    sheet.rows.push_back({r,
                          {{0, CellKind::kNumber, double(r)},
                           {1, CellKind::kNumber, r * 1.25 + 0.001},
                           {2, CellKind::kText, 0, "group " + std::to_string(r % 100)},
                           {3, CellKind::kInlineText, 0, "note " + std::to_string(r)},
                           {4, CellKind::kBool, double(r % 2)},
                           {5, CellKind::kNumber, 44197.0 + r % 365, "", 1},
                           {6, CellKind::kNumber, (r % 1000) / 100.0},
                           {7, CellKind::kNumber, -double(r)},
                           {8, CellKind::kText, 0, "row " + std::to_string(r)},
                           r % 50 == 0 ? sheet::test::WrittenCell{9, CellKind::kError, 0x2A}
                                       : sheet::test::WrittenCell{9, CellKind::kNumber, r * 3.5},
                           {10, CellKind::kNumber, 1e6 + r}}});
  }
  return {sheet};
}

const std::string& ten_thousand_rows_as(const std::string& ext) {
  static const std::string xlsb = sheet::test::xlsb_of(ten_thousand_rows());
  static const std::string xlsx = sheet::test::xlsx_of(ten_thousand_rows());
  return ext == "xlsb" ? xlsb : xlsx;
}

// The worker's reading of the whole 10,000-row window, in this process (no process start).
void preview_in_process(benchmark::State& state, const std::string& ext) {
  const std::string& bytes = ten_thousand_rows_as(ext);
  sheet::WorkerRequest request{"/unused", "f." + ext, std::nullopt, 0, 10000, 200};
  size_t cells = 0;
  for (auto _ : state) {
    auto view = sheet::read_window(bytes, request);
    if (!view) return state.SkipWithError(view.error().c_str());
    cells = 0;
    for (const auto& row : view->rows) {
      for (const auto& text : row) cells += !text.empty();
    }
    benchmark::DoNotOptimize(view);
  }
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["file_kib"] = static_cast<double>(bytes.size()) / 1024;
}

// The same preview as the application reads it: a worker process for the file.
void preview_through_worker(benchmark::State& state, const std::string& ext) {
  fs::path file = fs::temp_directory_path() / ("q7-sheet-bench-10000." + ext);
  {
    std::ofstream out(file, std::ios::binary);
    out << ten_thousand_rows_as(ext);
  }
  sheet::WorkerRequest request{file.string(), file.filename().string(), std::nullopt, 0, 10000, 200};
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto view = sheet::sheet_worker_run(request, cancel, {worker()});
    if (!view) return state.SkipWithError(view.error().c_str());
    benchmark::DoNotOptimize(view);
  }
  fs::remove(file);
}

void register_all() {
  for (std::string ext : {"xlsb", "xlsx"}) {
    benchmark::RegisterBenchmark(("preview_10000_rows_in_process/" + ext).c_str(), preview_in_process, ext)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("preview_10000_rows_worker/" + ext).c_str(), preview_through_worker, ext)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->UseRealTime();
  }
  // Read by the worker, and so compared with the other programs.
  for (std::string name : {"5mb.xlsx", "50mb-unique.xlsx", "5mb.xls", "50mb.xls", "2mb.ods"}) {
    benchmark::RegisterBenchmark(("worker_first_page/" + name).c_str(), worker_read, name, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("worker_last_window/" + name).c_str(), worker_read, name, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ssconvert_csv/" + name).c_str(), baseline, name, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("soffice_csv/" + name).c_str(), baseline, name, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  // Past the unpacking limits: the time of the refusal.
  for (std::string name : {"50mb.xlsx", "5mb.ods", "50mb.ods"}) {
    benchmark::RegisterBenchmark(("worker_refusal/" + name).c_str(), worker_read, name, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("two_reads_at_once/5mb.xlsx", two_reads)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("parent_parse_40mb_reply", parse_reply)->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
