#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "sheet/workbook.h"
#include "sheet/worker.h"
#include "sheet/zip.h"

namespace q7::sheet {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(Q7_SHEET_DATA) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

WorkerRequest request_for(const std::string& label, std::optional<std::string> sheet = std::nullopt,
                          uint32_t start = 0, uint32_t rows = 10000, uint32_t cols = 200) {
  return WorkerRequest{"/unused", label, std::move(sheet), start, rows, cols};
}

std::string long_text(size_t chars) {
  std::string text;
  while (text.size() < chars) text += "0123456789";
  text.resize(chars);
  return text;
}

// The same workbook in every format: one table of texts.
TEST(SheetReaders, GoldenViewInEveryFormat) {
  const std::vector<std::string> row5 = {"alpha", "alpha", "2",      "2.5",    "0",
                                         "10000000000000000", "0.00000015", "TRUE", "FALSE", "#DIV/0!",
                                         "2023-03-15", "2023-03-15 12:00:00"};
  for (std::string suffix : {"", "1904"}) {
    for (std::string ext : {"xlsx", "xlsm", "ods"}) {
      std::string name = "golden" + suffix + "." + ext;
      auto view = read_window(fixture(name), request_for(name));
      ASSERT_TRUE(view) << name << ": " << view.error();
      EXPECT_EQ(view->sheets, (std::vector<std::string>{"Values", "Hidden"})) << name;
      EXPECT_EQ(view->sheet, "Values");
      ASSERT_EQ(view->rows.size(), 8u) << name;
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(view->rows[i].empty()) << name;
      ASSERT_EQ(view->rows[5].size(), row5.size() + 1) << name;
      EXPECT_TRUE(std::equal(row5.begin(), row5.end(), view->rows[5].begin())) << name;
      // The 40,000-character cell arrives clipped; LibreOffice cuts it to 32,767 when it writes xls and xlsm.
      bool cut = ext == "xls" || ext == "xlsm";
      EXPECT_TRUE(view->rows[5].back() == (cut ? long_text(32767) : long_text(32768) + "\u2026")) << name;
      EXPECT_TRUE(view->rows[6].empty());
      // The elapsed duration stays a number; OpenDocument gives it as ISO text.
      std::string duration = ext == "ods" ? "PT36H00M00S" : "1.5";
      EXPECT_EQ(view->rows[7], (std::vector<std::string>{"beta", "", "-7", duration})) << name;
      EXPECT_EQ(view->total_rows, 8u) << name;
      EXPECT_EQ(view->total_cols, 13u) << name;
      EXPECT_FALSE(view->has_more);
    }
  }
}

TEST(SheetReaders, SheetChoiceAndWindow) {
  auto bytes = fixture("golden.xlsx");
  // The hidden sheet is listed and can be read; the chart sheet is neither listed nor chosen.
  auto hidden = read_window(bytes, request_for("g.xlsx", "Hidden"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->rows.back(), std::vector<std::string>{"beta"});
  for (std::string name : {"Data", "values", "Chart1"}) {
    auto refused = read_window(bytes, request_for("g.xlsx", name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "g.xlsx has no sheet named \"" + name + "\"");
  }
  // A window of two rows from row 5 and three columns.
  auto window = read_window(bytes, request_for("g.xlsx", std::nullopt, 5, 2, 3));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->rows, (std::vector<std::vector<std::string>>{{"alpha", "alpha", "2"}, {}}));
  EXPECT_TRUE(window->has_more);
  EXPECT_EQ(window->total_rows, 8u);
}

TEST(SheetReaders, HostileInputIsRefusedQuickly) {
  auto ratio = read_window(fixture("ratio5000.xlsx"), request_for("r.xlsx"));
  ASSERT_FALSE(ratio);
  EXPECT_EQ(ratio.error(), "r.xlsx: too large to preview once unpacked");
  auto fine = read_window(fixture("ratio20000.xlsx"), request_for("r.xlsx"));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->rows[5][0], "alpha");

  auto bomb = read_window(fixture("entity_bomb.xlsx"), request_for("b.xlsx"));
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().starts_with("b.xlsx is not a readable spreadsheet: ")) << bomb.error();
  EXPECT_NE(bomb.error().find("DOCTYPE"), std::string::npos);

  auto text = read_window("just text", request_for("t.csv"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "t.csv is not a readable spreadsheet: Cannot detect file format");
  auto broken_zip = read_window(std::string("PK\x03\x04", 4) + std::string(100, 'x'), request_for("z.xlsx"));
  ASSERT_FALSE(broken_zip);
  EXPECT_TRUE(broken_zip.error().starts_with("z.xlsx: not a valid zip container: ")) << broken_zip.error();
  // Every cut of a real workbook is an error or a view, never a crash or a hang.
  for (std::string name : {"golden.xlsx", "golden.ods"}) {
    auto whole = fixture(name);
    for (size_t cut = 0; cut < whole.size(); cut += 97) (void)read_window(whole.substr(0, cut), request_for(name));
  }
}

}  // namespace
}  // namespace q7::sheet
