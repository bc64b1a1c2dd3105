// Cell values as the workbook readers report them, their texts in a preview, and the collection of one window
// of rows into a `SheetView`.
//
// Pure functions and plain records: no I/O, no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sheet/sheet_view.h"

namespace q7::sheet {

enum class CellErrorKind { kDiv0, kNA, kName, kNull, kNum, kRef, kValue, kGettingData };

/// A date-time serial (days since the workbook's epoch) and whether its number format makes it a duration.
struct DateSerial {
  double days = 0;
  bool duration = false;
};

/// A date, date-time or duration the reader already has as text (OpenDocument).
struct IsoText {
  std::string text;
};

using CellValue = std::variant<std::monostate, int64_t, double, std::string, bool, DateSerial, IsoText, CellErrorKind>;

inline bool is_empty(const CellValue& value) { return std::holds_alternative<std::monostate>(value); }

/// Shortest text that reads back as `value`, in positional notation without exponent; whole values below 1e15
/// as integers ("-0" reads "0"); "NaN", "inf", "-inf".
std::string number_text(double value);

/// A date serial as "%Y-%m-%d" (midnight) or "%Y-%m-%d %H:%M:%S"; none when out of range. `date1904` adds the
/// 1904 system's 1,462 days first.
std::optional<std::string> serial_date_text(double serial, bool date1904);

/// The first 32,768 characters and "…" for a longer text; else the text unchanged.
std::string clip_cell_text(std::string_view text);

/// An ISO 8601 date or date-time ("2023-03-15", "2023-03-15T12:00:00.5") written like a date serial's text;
/// anything else (durations "PT1H", odd forms) unchanged.
std::string iso_date_text(std::string_view text);

/// "A1" → row 0, column 0. None for anything that is not letters then digits within the 32-bit range.
struct CellRef {
  uint32_t row = 0, col = 0;
};
std::optional<CellRef> parse_cell_ref(std::string_view text);

std::string_view error_text(CellErrorKind kind);

/// The text of a non-empty cell in a preview.
std::string cell_text(const CellValue& value, bool date1904);

/// Whether a number shows as a date or time of day (`kDate`), an elapsed time (`kDuration`) or neither.
enum class FormatKind { kNumber, kDate, kDuration };

/// What a cell's number format makes of a number. A format code has up to four sections separated by ";"
/// (positive; negative; zero; text), and a section may name a condition ("[>100]", "[=0]") in place of its
/// sign; the section that formats a value decides its kind. A section is classified after its colour, condition,
/// locale, quoted, escaped and spacing parts are left out: "[h]", "[mm]" or "[ss]" make it an elapsed time,
/// another y, m, d, h, s or an AM/PM marker a date.
class NumberFormat {
 public:
  NumberFormat() = default;  // General
  static NumberFormat of_code(std::string_view code);
  /// One of the built-in formats by id: 14 to 22, 45 and 47 dates and times, 46 ("[h]:mm:ss") elapsed.
  static NumberFormat builtin(uint32_t id);

  /// The kind of the section that formats `value`.
  FormatKind kind_for(double value) const;

 private:
  enum class Compare : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };
  struct Section {
    FormatKind kind = FormatKind::kNumber;
    bool conditional = false;
    Compare compare = Compare::kEq;
    double operand = 0;
    bool holds(double value) const;
  };
  static Section section_of(std::string_view text);
  static void parse_condition(std::string_view inside, Section& section);

  Section sections_[3];  // the number sections; a text section is left out
  uint8_t count_ = 1;
  bool conditional_ = false;
};

/// A cell's number as its style's format shows it: a date serial when the section for it is a date or an
/// elapsed time, else the number. A style past `styles` is General.
CellValue styled_number(double value, const std::vector<NumberFormat>& styles, size_t style);

/// The window of one read after the clamps: at least one and at most 500 columns, at least one and at most
/// 50,000 rows and 2,000,000 cells.
struct Window {
  uint32_t start_row = 0;
  uint32_t rows = 1;
  uint32_t cols = 1;
};
Window clamp_window(uint32_t start_row, uint32_t max_rows, uint32_t max_cols);

inline constexpr uint64_t kTextBudget = 33554432;  // cell text bytes held in one reply

/// The state of one read while cells are visited.
class CellCollector {
 public:
  CellCollector(Window window, bool date1904) : window_(window), date1904_(date1904) {}

  /// The sheet's declared extent (last row and column, 0-based); without it the totals are the cells seen.
  void declare_extent(uint32_t last_row, uint32_t last_col);

  /// Takes one cell; false once the window is full and the declared extent makes the rest unnecessary.
  bool collect(uint32_t row, uint32_t col, const CellValue& value);

  SheetView finish(std::vector<std::string> sheets, std::string sheet) &&;

  const Window& window() const { return window_; }

 private:
  Window window_;
  bool date1904_ = false;
  std::vector<std::vector<std::string>> rows_;
  uint64_t text_bytes_ = 0;
  uint32_t seen_rows_ = 0, seen_cols_ = 0;
  uint32_t declared_rows_ = 0, declared_cols_ = 0;
  bool stop_when_full_ = false;
  bool overflow_ = false;
};

}  // namespace q7::sheet
