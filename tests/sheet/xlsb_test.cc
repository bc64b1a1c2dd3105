// The record form of Office Open XML against the XML form: the same sheets written both ways read alike.
#include <gtest/gtest.h>

#include "sheet/readers.h"
#include "sheet/worker.h"
#include "workbook_writer.h"

namespace q7::sheet {
namespace {

using test::CellKind;
using test::WrittenCell;
using test::WrittenRow;
using test::WrittenSheet;

WorkerRequest xlsb_request(const std::string& label) {
  return WorkerRequest{"/unused", label, std::nullopt, 0, 100, 50};
}

// Every kind of cell, in runs (written short in xlsb) and after gaps (written with their column), a blank
// that a short cell follows, rows with gaps between them and a second sheet.
std::vector<WrittenSheet> mixed_sheets() {
  WrittenRow first{0,
                   {{0, CellKind::kNumber, 1},
                    {1, CellKind::kNumber, -7},
                    {2, CellKind::kNumber, 2.5},
                    {3, CellKind::kNumber, 0.1 + 0.2},
                    {4, CellKind::kNumber, 1e20},
                    {5, CellKind::kText, 0, "alpha"},
                    {6, CellKind::kInlineText, 0, "inline caf\u00e9"},
                    {7, CellKind::kBool, 1},
                    {8, CellKind::kBool, 0},
                    {9, CellKind::kError, 0x07},
                    {10, CellKind::kError, 0x2A},
                    {11, CellKind::kNumber, 44197, "", 1}}};
  WrittenRow gaps{3,
                  {{1, CellKind::kText, 0, "beta"},
                   {2, CellKind::kBlank, 0, "", 1},
                   {3, CellKind::kText, 0, "after a blank"},
                   {4, CellKind::kFormulaNumber, 2},
                   {5, CellKind::kNumber, 44197.5, "", 1},
                   {9, CellKind::kText, 0, "alpha"},
                   {10, CellKind::kNumber, 12.34}}};
  WrittenRow later{40, {{0, CellKind::kInlineText, 0, "last"}, {1, CellKind::kNumber, -0.0}}};
  return {{"Mixed", {first, gaps, later}}, {"Second", {{2, {{0, CellKind::kText, 0, "other"}}}}}};
}

TEST(SheetXlsb, ShortCellRecordsReadLikeTheSameSheetAsXlsx) {
  auto sheets = mixed_sheets();
  auto xlsx = read_window(test::xlsx_of(sheets), xlsb_request("m.xlsx"));
  ASSERT_TRUE(xlsx) << xlsx.error();
  // What both must show: the cells written short (from B1 on) are there.
  ASSERT_EQ(xlsx->rows.size(), 41u);
  EXPECT_EQ(xlsx->rows[0],
            (std::vector<std::string>{"1", "-7", "2.5", "0.30000000000000004", "100000000000000000000", "alpha",
                                      "inline caf\u00e9", "TRUE", "FALSE", "#DIV/0!", "#N/A", "2021-01-01"}));
  EXPECT_EQ(xlsx->rows[3], (std::vector<std::string>{"", "beta", "", "after a blank", "2", "2021-01-01 12:00:00", "",
                                                     "", "", "alpha", "12.34"}));
  for (bool short_records : {true, false}) {
    SCOPED_TRACE(short_records ? "short records" : "full records");
    auto xlsb = read_window(test::xlsb_of(sheets, short_records), xlsb_request("m.xlsb"));
    ASSERT_TRUE(xlsb) << xlsb.error();
    EXPECT_EQ(xlsb->rows, xlsx->rows);
    EXPECT_EQ(xlsb->sheets, xlsx->sheets);
    EXPECT_EQ(xlsb->total_rows, xlsx->total_rows);
    EXPECT_EQ(xlsb->total_cols, xlsx->total_cols);
    WorkerRequest second = xlsb_request("m.xlsb");
    second.sheet = "Second";
    auto other = read_window(test::xlsb_of(sheets, short_records), second);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->rows, (std::vector<std::vector<std::string>>{{}, {}, {"other"}}));
  }
}

// The begin and end of the cell format list are records 617 and 618: a serial in a date format is a date.
TEST(SheetXlsb, DateFormatsMakeDates) {
  std::vector<WrittenSheet> sheets = {
      {"Dates", {{0, {{0, CellKind::kNumber, 44197, "", 1}, {1, CellKind::kNumber, 44197, "", 0}}}}}};
  auto view = read_window(test::xlsb_of(sheets), xlsb_request("date.xlsb"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"2021-01-01", "44197"}}));
}

// A cell record whose value no cell can hold fails the read with its reason; it is never left out unsaid.
TEST(SheetXlsb, CellsThatCannotBeReadAreErrors) {
  const std::vector<std::string> strings = {"only"};
  const std::pair<std::string, std::string> cases[] = {
      {test::xlsb_record(0x12, test::le(0, 4) + test::le(5, 4)), "a cell names shared string 5 of 1"},
      {test::xlsb_record(0x07, test::le(2, 4) + test::le(0, 4) + test::le(1, 4)), "a cell names shared string 1 of 1"},
      {test::xlsb_record(0x0E, test::le(0, 4) + test::le(0x55, 1)), "a cell holds the unknown error code 0x55"},
      {test::xlsb_record(0x10, test::le(0, 4) + test::le(0, 4)), "a cell record is truncated"},
  };
  for (const auto& [cell, why] : cases) {
    std::string part = test::xlsb_record(0x00, test::le(0, 4) + std::string(13, '\0')) + cell;
    CellCollector cells(clamp_window(0, 10, 10), false);
    auto visited = xlsb_visit_sheet(part, strings, {}, cells);
    ASSERT_FALSE(visited) << why;
    EXPECT_EQ(visited.error(), why);
  }
}

}  // namespace
}  // namespace q7::sheet
