// The records of one spreadsheet read and how they travel between the parent and the worker process.
//
// The parent writes a `WorkerRequest` as compact JSON to the worker's standard input and closes it. The worker
// writes anything, then a line feed, the marker "@@Q7-SHEET-v1@@", the envelope ({"Ok":<SheetView>} or
// {"Err":"<text>"}) as compact JSON and a line feed. The parent takes the first line that begins with the
// marker.
//
// Pure functions: no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sheet {

inline constexpr std::string_view kReplyMarker = "@@Q7-SHEET-v1@@";

struct WorkerRequest {
  std::string path;                  // absolute path the worker opens
  std::string label;                 // names the file in every message: the path as the interface gave it
  std::optional<std::string> sheet;  // none: the first worksheet
  uint32_t start_row = 0;
  uint32_t max_rows = 0;
  uint32_t max_cols = 0;
  friend bool operator==(const WorkerRequest&, const WorkerRequest&) = default;
};

struct SheetView {
  std::vector<std::string> sheets;
  std::string sheet;
  uint32_t start_row = 0;
  std::vector<std::vector<std::string>> rows;
  uint32_t total_rows = 0;
  uint32_t total_cols = 0;
  bool has_more = false;
  friend bool operator==(const SheetView&, const SheetView&) = default;
};

/// Compact JSON, keys in the order path, label, sheet (null when none), start_row, max_rows, max_cols. None when
/// a text is not valid UTF-8.
std::optional<std::string> request_to_json(const WorkerRequest& request);
/// Every key but `sheet` required, unknown keys skipped; `path` must be absolute.
std::optional<WorkerRequest> request_from_json(std::string_view text);

/// Compact JSON, keys in the order sheets, sheet, startRow, rows, totalRows, totalCols, hasMore.
std::string view_to_json(const SheetView& view);

/// The reply the worker writes: "\n" marker envelope "\n".
std::string reply_line(const std::expected<SheetView, std::string>& result);

/// What the parent makes of the worker's whole output: the reply's result, or none when no line begins with
/// the marker, the output is not UTF-8, or the envelope is not exactly one `Ok` with a complete view or one
/// `Err` with a text.
std::optional<std::expected<SheetView, std::string>> parse_worker_output(std::string_view output);

}  // namespace q7::sheet
