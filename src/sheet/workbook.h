// Workbooks read from bytes in memory: Office Open XML (xlsx, xlsm, and the record form xlsb), the BIFF8 and
// BIFF5 workbooks inside a compound file (xls), and the OpenDocument spreadsheet (ods). The format is recognised
// from the content.
//
// A damaged or hostile file is an error, never a hang or a read past a buffer: every length is checked
// against what holds it, every chain is bounded. Memory goes through the process allocator (counted in the
// worker), XML parsers included.
//
// Threads: a workbook is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/cells.h"

namespace q7::sheet {

enum class SheetKind { kWorksheet, kChart, kDialog, kMacro, kModule };

struct SheetInfo {
  std::string name;
  SheetKind kind = SheetKind::kWorksheet;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  /// Every sheet in workbook order, of every kind.
  virtual const std::vector<SheetInfo>& sheets() const = 0;
  /// Whether date serials count from 1904.
  virtual bool date1904() const = 0;
  /// Visits the cells of sheet `index` into `cells` until it answers stop. OOXML forms go in file order
  /// after declaring the sheet's dimension; the others declare their used range and go in row order.
  virtual std::expected<void, std::string> read_cells(size_t index, CellCollector& cells) = 0;
};

/// Opens a workbook; "Cannot detect file format" when the bytes are none of the formats above.
std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(std::string_view bytes);

/// The readers behind `open_workbook`, for tests and fuzzing. The OOXML forms take the workbook part's member.
std::expected<std::unique_ptr<Workbook>, std::string> open_xlsx(std::string_view bytes,
                                                                std::string_view part = "xl/workbook.xml");
std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::string_view bytes,
                                                                std::string_view part = "xl/workbook.bin");
std::expected<std::unique_ptr<Workbook>, std::string> open_ods(std::string_view bytes);
std::expected<std::unique_ptr<Workbook>, std::string> open_xls(std::string_view bytes);

}  // namespace q7::sheet
