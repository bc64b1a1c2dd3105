// The spreadsheet worker process: the program started with "--q7-sheet-worker 1". It serves one request: reads
// a `WorkerRequest` on standard input, reads one window of rows of the workbook, writes one reply line and
// ends. A heap cap of 1 GiB, a lifetime of 20 s and a watch on its parent bound what a hostile file can cost.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sheet/sheet_view.h"

namespace q7 {

/// The worker's entry; answers the exit code: 0 after a reply, 1 when the reply could not be written, 2 when
/// standard input could not be read. The watchdog ends the process with 3.
int sheet_worker_main();

namespace sheet {

/// `Q7_PARENT_PID` as an unsigned 32-bit decimal ("+" allowed before the digits), else 0.
uint32_t parent_pid_from_env();
uint32_t parse_parent_pid(std::string_view text);

/// Everything the worker does for one request once it is read: the reply's result.
std::expected<SheetView, std::string> serve_request(const WorkerRequest& request);

/// The window of `bytes` (a workbook in memory) for `request`, from the unpacking pre-check on.
std::expected<SheetView, std::string> read_window(std::string_view bytes, const WorkerRequest& request);

}  // namespace sheet
}  // namespace q7
