// The spreadsheet readers on any bytes: one target per reader part, picked by SHEET_PART at compile time. Each
// must end in a view or an error: no crash, no read past a buffer, no leak, no hang. The window is wide so that
// every cell is turned into text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sheet/cfb.h"
#include "sheet/readers.h"
#include "sheet/workbook.h"
#include "sheet/worker.h"
#include "sheet/zip.h"

namespace {

using namespace q7::sheet;

CellCollector wide_window() { return CellCollector(clamp_window(0, 2000, 200), false); }

// Used by the parts that open a whole workbook.
[[maybe_unused]] void visit_all(Workbook& book) {
  for (size_t i = 0; i < book.sheets().size(); ++i) {
    auto cells = wide_window();
    (void)book.read_cells(i, cells);
    (void)std::move(cells).finish({}, "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
#if SHEET_PART == 1  // compound file
  (void)cfb_stream_names(bytes);
  (void)cfb_read_stream(bytes, "Workbook");
#elif SHEET_PART == 2  // BIFF8 records
  if (auto book = open_xls_stream(std::string(bytes))) visit_all(**book);
#elif SHEET_PART == 3  // BIFF12 records: one input read as each part
  auto strings = xlsb_shared_strings(bytes);
  auto styles = xlsb_styles(bytes);
  auto cells = wide_window();
  (void)xlsb_visit_sheet(bytes, strings ? *strings : std::vector<std::string>{"s"},
                         styles ? *styles : std::vector<NumberFormat>{NumberFormat::builtin(14)}, cells);
#elif SHEET_PART == 4  // OOXML SAX handlers
  auto strings = xlsx_shared_strings(bytes);
  auto styles = xlsx_styles(bytes);
  auto cells = wide_window();
  (void)xlsx_visit_sheet(bytes, strings ? *strings : std::vector<std::string>{"s"},
                         styles ? *styles : std::vector<NumberFormat>{NumberFormat::builtin(14)}, cells);
#elif SHEET_PART == 5  // ODS SAX handler
  if (auto book = open_ods_content(std::string(bytes))) visit_all(**book);
#elif SHEET_PART == 6  // ZIP pre-check and the whole worker path after it
  q7::sheet::WorkerRequest request{"/unused", "f", std::nullopt, 0, 2000, 200};
  (void)read_window(bytes, request);
#endif
  return 0;
}
