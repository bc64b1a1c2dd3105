/*
 * Checks how spreadsheet values become the text and the window of rows that a preview shows. A
 * number's format code decides whether it is a plain number, a date or a duration, styled_number
 * turns it into a cell value, and cell_text writes that value out. CellCollector takes cells by
 * zero-based row and column, keeps those inside a clamped window and tracks the extent of the
 * sheet. Its finish call consumes the collector, so it comes last, after the collect calls.
 */
#include "sheet/cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace q7::sheet {
namespace {

TEST(SheetCells, NumbersReadBackInPlainNotation) {
  // Texts carry no exponent, negative zero loses its sign, and the digits are as many as needed to
  // tell the double apart: 0.30000000000000004 keeps all 17, while 0.1 stays short.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},
      {2.5, "2.5"},
      {-0.0, "0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1e16, "10000000000000000"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-1234.5678, "-1234.5678"},
      {1e15 + 0.5, "1000000000000000.5"},
      {123456789012345.0, "123456789012345"},
      {-7.0, "-7"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text) << value;
  // The smallest positive double, still written without an exponent: 323 zeros after the point,
  // then the 5.
  EXPECT_EQ(number_text(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(SheetCells, DateSerialsInBothSystems) {
  // The 1904 system starts 1462 days later, so 43538 there is the same day as 45000 in the 1900
  // system. Time is rounded to milliseconds and then cut to whole seconds: .999999 of a day is
  // 86399.91 s and shows 23:59:59, while a quarter of a millisecond vanishes and leaves the date
  // alone.
  const struct {
    double serial;
    bool date1904;
    const char* text;
  } cases[] = {
      {45000.0, false, "2023-03-15"},
      {45000.5, false, "2023-03-15 12:00:00"},
      {45000.0 - 1462, true, "2023-03-15"},
      {45000.5 - 1462, true, "2023-03-15 12:00:00"},
      {61.0, false, "1900-03-01"},
      {59.0, false, "1900-02-28"},  // before the missing leap day: one day later
      {1.0, false, "1900-01-01"},
      {0.0, false, "1899-12-31"},
      {45000.999999, false, "2023-03-15 23:59:59"},
      {45000.0 + 1.0 / 86400000 / 4, false, "2023-03-15"},  // rounds to midnight
      {-1.0, false, "1899-12-30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serial_date_text(c.serial, c.date1904).value_or("none"), c.text) << c.serial;
  }
  EXPECT_FALSE(serial_date_text(1e12, false));
  // A serial too large for the calendar falls back to its number instead of failing.
  EXPECT_EQ(cell_text(DateSerial{1e12, false}, false), "1000000000000");
  // The second member marks a duration, which shows as a count of days.
  EXPECT_EQ(cell_text(DateSerial{1.5, true}, false), "1.5");
}

TEST(SheetCells, TextsClipAndValueKinds) {
  std::string long_text(40000, 'x');
  EXPECT_EQ(clip_cell_text(long_text), std::string(32768, 'x') + "\u2026");
  // Two-byte characters tell a limit in characters from one in bytes. One more character replaces
  // the excess with an ellipsis.
  std::string wide;
  for (int i = 0; i < 32768; ++i) wide += "\u00e9";
  EXPECT_EQ(clip_cell_text(wide), wide);  // 65,536 bytes but 32,768 characters
  EXPECT_EQ(clip_cell_text(wide + "z"), wide + "\u2026");
  EXPECT_EQ(cell_text(true, false), "TRUE");
  EXPECT_EQ(cell_text(false, false), "FALSE");
  EXPECT_EQ(cell_text(int64_t{-42}, false), "-42");
  EXPECT_EQ(cell_text(CellErrorKind::kDiv0, false), "#DIV/0!");
  EXPECT_EQ(cell_text(CellErrorKind::kGettingData, false), "#DATA!");
  // The T becomes a space, a midnight time is dropped, and an ISO duration passes through
  // unchanged.
  EXPECT_EQ(iso_date_text("2023-03-15T12:00:00"), "2023-03-15 12:00:00");
  EXPECT_EQ(iso_date_text("2023-03-15T00:00:00"), "2023-03-15");
  EXPECT_EQ(iso_date_text("PT36H00M00S"), "PT36H00M00S");
}

// The section that formats the value decides, read after its colour, condition, locale and quoted parts.
TEST(SheetCells, FormatCodesTellDatesFromDurations) {
  constexpr auto kNumber = FormatKind::kNumber, kDate = FormatKind::kDate, kDuration = FormatKind::kDuration;
  // Without conditions the sections serve positive, negative and zero values in that order. With
  // "[>=1][h]:mm;0.00", 1.5 meets the condition and is a duration, while 0.5 falls through to 0.00
  // and is a number. Letters that are quoted, escaped, or follow "_" or "*" do not count as date
  // parts, so "0\d" and "0_h*s" are numbers.
  const struct {
    const char* code;
    double value;
    FormatKind kind;
  } cases[] = {
      {"yyyy-mm-dd", 1, kDate},
      {"hh:mm", 1, kDate},
      {"[$-409]d-mmm", 1, kDate},
      {"h:mm AM/PM", 1, kDate},
      {"[$-409]m/d/yy\\ h:mm\\ AM/PM;@", -1, kDate},  // the text section is not the negatives' one
      {"[h]:mm:ss", 1.5, kDuration},
      {"[mm]:ss", 1.5, kDuration},
      {"[ss].0", 1.5, kDuration},
      {"[Red][h]:mm", 1.5, kDuration},
      {"-[h]:mm", 1.5, kDuration},
      {"\"Total \"[h]:mm", 1.5, kDuration},
      {"[$-409][h]:mm:ss", 1.5, kDuration},
      {"[h]:mm;@", -1, kDuration},
      {"0.00;[h]:mm", 1.5, kNumber},
      {"0.00;[h]:mm", -1.5, kDuration},
      {"0;-0;[h]:mm", 0, kDuration},
      {"0;-0;[h]:mm", 2, kNumber},
      {"[=0]\"-\";[h]:mm", 0, kNumber},
      {"[=0]\"-\";[h]:mm", 1.5, kDuration},
      {"[>=1][h]:mm;0.00", 1.5, kDuration},
      {"[>=1][h]:mm;0.00", 0.5, kNumber},
      {"[<0]\"late\";[>1]yyyy;0.00", 0.5, kNumber},
      {"[<0]\"late\";[>1]yyyy;0.00", 2, kDate},
      {"0.00", 1, kNumber},
      {"General", 1, kNumber},
      {"#,##0 \"days\"", 1, kNumber},
      {"[Red]0.00", 1, kNumber},
      {"0\\d", 1, kNumber},
      {"0_h*s", 1, kNumber},
      {"0.00E+00", 1, kNumber},
      {"[$\u20ac-407] #,##0.00", 1, kNumber},
      {"[Blue]0;[Red]-0;\"zero\";@yyyy", 0, kNumber},
      {"@", 1, kNumber},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberFormat::of_code(c.code).kind_for(c.value), c.kind) << c.code << " with " << c.value;
  }
  // The ids sit at the edges of the ranges: 14 and 22 are dates while 13 and 23 are numbers, and
  // 46 is a duration between the dates 45 and 47.
  for (uint32_t id : {14u, 18u, 22u, 45u, 47u}) EXPECT_EQ(NumberFormat::builtin(id).kind_for(1), kDate) << id;
  EXPECT_EQ(NumberFormat::builtin(46).kind_for(1.5), kDuration);
  for (uint32_t id : {0u, 13u, 23u, 44u, 48u}) EXPECT_EQ(NumberFormat::builtin(id).kind_for(1), kNumber) << id;
  // A duration shows as its count of days, a date by the calendar.
  EXPECT_EQ(cell_text(styled_number(1.5, {NumberFormat::builtin(46)}, 0), false), "1.5");
  EXPECT_EQ(cell_text(styled_number(1.5, {NumberFormat::builtin(14)}, 0), false), "1900-01-01 12:00:00");
  // Style index 3 lies past the single format in the list, so the value stays a plain number.
  EXPECT_EQ(cell_text(styled_number(1.5, {NumberFormat::builtin(14)}, 3), false), "1.5");
}

TEST(SheetCells, WindowClamps) {
  // Zero becomes one, rows stop at 50,000 and columns at 500, and the product stops at 2,000,000
  // cells by cutting rows: 10000 by 1000 becomes 500 columns and 2,000,000 / 500 = 4000 rows.
  const struct {
    uint32_t rows, cols, want_rows, want_cols;
  } cases[] = {
      {0, 0, 1, 1}, {10000, 1000, 4000, 500}, {10000, 200, 10000, 200}, {60000, 10, 50000, 10}, {50000, 500, 4000, 500},
  };
  for (const auto& c : cases) {
    Window w = clamp_window(7, c.rows, c.cols);
    EXPECT_EQ(w.rows, c.want_rows);
    EXPECT_EQ(w.cols, c.want_cols);
    EXPECT_EQ(w.start_row, 7u);
  }
}

TEST(SheetCells, CollectorBuildsTheWindow) {
  // First used row 5, read from row 0: five empty rows first; a cell beyond the columns counts for the extent.
  CellCollector cells(clamp_window(0, 10, 3), false);
  EXPECT_TRUE(cells.collect(5, 1, std::string("b")));
  EXPECT_TRUE(cells.collect(6, 600, 1.0));
  EXPECT_TRUE(cells.collect(7, 0, std::monostate{}));
  auto view = std::move(cells).finish({"S"}, "S");
  // Row 6 is present but empty because its cell is in column 600, outside the window. The empty
  // value in row 7 adds nothing to the extent, so the total is 7 rows.
  EXPECT_EQ(view.rows, (std::vector<std::vector<std::string>>{{}, {}, {}, {}, {}, {"", "b"}, {}}));
  EXPECT_EQ(view.total_rows, 7u);
  EXPECT_EQ(view.total_cols, 601u);
  EXPECT_FALSE(view.has_more);

  // A start beyond the sheet: no rows, true totals.
  CellCollector beyond(clamp_window(100, 10, 3), false);
  beyond.collect(2, 2, 1.0);
  view = std::move(beyond).finish({"S"}, "S");
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.total_rows, 3u);
  EXPECT_FALSE(view.has_more);

  // A declared extent without cells gives zero totals.
  CellCollector empty(clamp_window(0, 10, 3), false);
  empty.declare_extent(99, 9);
  view = std::move(empty).finish({"S"}, "S");
  EXPECT_EQ(view.total_rows, 0u);
  EXPECT_EQ(view.total_cols, 0u);

  // With a declared extent, the first cell below the window stops the visit and leaves hasMore.
  CellCollector full(clamp_window(0, 2, 3), false);
  // The arguments are the last row and column, so 9 means ten rows. That total is still reported
  // although the visit ends at row 2.
  full.declare_extent(9, 0);
  EXPECT_TRUE(full.collect(0, 0, 1.0));
  EXPECT_TRUE(full.collect(1, 0, 2.0));
  EXPECT_FALSE(full.collect(2, 0, 3.0));
  view = std::move(full).finish({"S"}, "S");
  EXPECT_EQ(view.rows.size(), 2u);
  EXPECT_EQ(view.total_rows, 10u);
  EXPECT_TRUE(view.has_more);
}

TEST(SheetCells, TextBudgetEndsTheWindow) {
  CellCollector cells(clamp_window(0, 50000, 1), false);
  // Exactly at the clip limit, so each text is stored whole. The bound of 2000 in the loop is
  // above the 1,024 that fit, so a budget that never ended the window would show up in the count.
  std::string text(32768, 'a');
  uint32_t row = 0;
  while (cells.collect(row, 0, text) && row < 2000) ++row;
  auto view = std::move(cells).finish({"S"}, "S");
  EXPECT_TRUE(view.has_more);
  size_t stored = 0;
  for (const auto& r : view.rows) stored += r.empty() ? 0 : 1;
  EXPECT_EQ(stored, 1024u);  // 32 MiB of 32 KiB texts
}

TEST(SheetCells, CellReferences) {
  // Results are zero-based: AA is column 26, and XFD, the 16,384th column, is 16383. Row 0 and a
  // row number too large to hold are refused.
  EXPECT_EQ(parse_cell_ref("A1")->row, 0u);
  EXPECT_EQ(parse_cell_ref("AA10")->col, 26u);
  EXPECT_EQ(parse_cell_ref("XFD1048576")->col, 16383u);
  EXPECT_FALSE(parse_cell_ref("A0"));
  EXPECT_FALSE(parse_cell_ref("11"));
  EXPECT_FALSE(parse_cell_ref("A"));
  EXPECT_FALSE(parse_cell_ref("A99999999999"));
}

}  // namespace
}  // namespace q7::sheet
