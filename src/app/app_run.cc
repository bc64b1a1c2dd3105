#include "app/app_run.h"

#include <signal.h>

#include <chrono>

#include "app/allocator.h"
#include "cli/entry.h"
#include "core/headless.h"
#include "util/log.h"

namespace q7 {
namespace {

constexpr int kStartupFailure = 101;

}  // namespace

int sheet_worker_main() {
  enable_alloc_cap(kSheetWorkerAllocCap);
  log_line("q7: the spreadsheet worker is not available yet in this build");
  return 1;
}

int app_run(std::span<const std::string> args) {
  [[maybe_unused]] static const auto process_start_instant = std::chrono::steady_clock::now();
  if (is_headless()) {
    if (auto home = prepare_headless_home(); !home) {
      log("q7 headless: cannot use the headless home {}", home.error().text());
      return kStartupFailure;
    }
  }
  if (args.size() >= 2 && args[1] == "--q7-sheet-worker") {
    if (args.size() >= 3 && args[2] == "1") return sheet_worker_main();
    return 2;
  }
  log_line("q7: the desktop application is not available yet in this build");
  return kStartupFailure;
}

int q7_main(std::span<const std::string> args) {
  // A peer that goes away must show up as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto code = cli::cli_entry(args)) return *code;
  return app_run(args);
}

}  // namespace q7
