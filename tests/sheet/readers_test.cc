#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ranges>
#include <sstream>

#include "sheet/workbook.h"
#include "sheet/worker.h"
#include "sheet/xml.h"
#include "sheet/zip.h"
#include "workbook_writer.h"

namespace q7::sheet {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(Q7_SHEET_DATA) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

WorkerRequest request_for(const std::string& label, std::optional<std::string> sheet = std::nullopt, uint32_t start = 0,
                          uint32_t rows = 10000, uint32_t cols = 200) {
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
  const std::vector<std::string> row5 = {
      "alpha",      "alpha", "2",     "2.5",     "0",          "10000000000000000",
      "0.00000015", "TRUE",  "FALSE", "#DIV/0!", "2023-03-15", "2023-03-15 12:00:00"};
  for (std::string suffix : {"", "1904"}) {
    for (std::string ext : {"xlsx", "xlsm", "xls", "ods", "xlsb"}) {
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

// One workbook written as xlsx, xlsb and xls.
struct Written {
  std::string ext;
  std::string bytes;
};
std::vector<Written> in_every_form(const std::vector<test::WrittenSheet>& sheets, const test::WrittenBook& book) {
  return {{"xlsx", test::xlsx_of(sheets, book)},
          {"xlsb", test::xlsb_of(sheets, true, book)},
          {"xls", test::xls_of(sheets, book)}};
}

// The date system each form keeps (the workbook properties with the extension element after them, BrtWbProp, the
// 1904 record) moves every date by 1,462 days.
TEST(SheetReaders, DateSystemInEveryFormat) {
  std::vector<test::WrittenSheet> sheets = {
      {"Dates", {{0, {{0, test::CellKind::kNumber, 45000, "", 1}, {1, test::CellKind::kNumber, 45000.5, "", 1}}}}}};
  for (bool date1904 : {false, true}) {
    test::WrittenBook book;
    book.date1904 = date1904;
    book.extension_element = true;
    std::vector<std::string> shown = date1904 ? std::vector<std::string>{"2027-03-16", "2027-03-16 12:00:00"}
                                              : std::vector<std::string>{"2023-03-15", "2023-03-15 12:00:00"};
    for (const auto& [ext, bytes] : in_every_form(sheets, book)) {
      auto view = read_window(bytes, request_for("d." + ext));
      ASSERT_TRUE(view) << ext << ": " << view.error();
      EXPECT_EQ(view->rows, std::vector<std::vector<std::string>>{shown}) << ext << (date1904 ? " 1904" : " 1900");
    }
  }
}

// Elapsed times are durations (their count of days), not dates, whatever else their format code holds; the
// section for the value's sign or condition decides.
TEST(SheetReaders, ElapsedTimesAreNotDatesInEveryFormat) {
  const struct {
    std::string code;  // "" for the style's built-in format
    uint32_t style;
    double value;
    std::string shown;
  } cases[] = {
      {"", 1, 1.5, "1900-01-01 12:00:00"},  // built-in 14, a date
      {"", 2, 1.5, "1.5"},                  // built-in 46, "[h]:mm:ss"
      {"[h]:mm:ss", 0, 1.5, "1.5"},
      {"[Red][h]:mm", 0, 1.5, "1.5"},
      {"-[h]:mm", 0, 1.5, "1.5"},
      {"\"Total \"[h]:mm", 0, 1.5, "1.5"},
      {"[$-409][h]:mm:ss", 0, 1.5, "1.5"},
      {"0.00;[h]:mm", 0, -1.5, "-1.5"},
      {"[=0]\"-\";[h]:mm", 0, 1.5, "1.5"},
      {"[=0]\"-\";[h]:mm", 0, 0, "0"},
      {"yyyy-mm-dd;[h]:mm", 0, 1.5, "1900-01-01 12:00:00"},
      {"yyyy-mm-dd;[h]:mm", 0, -1.5, "-1.5"},
      {"[>=1]yyyy-mm-dd;0.00", 0, 0.5, "0.5"},
      {"[>=1]yyyy-mm-dd;0.00", 0, 2, "1900-01-02"},
  };
  test::WrittenBook book;
  test::WrittenSheet sheet{"Times", {}};
  std::vector<std::vector<std::string>> shown;
  for (const auto& c : cases) {
    uint32_t style = c.style;
    if (!c.code.empty()) {
      auto known = std::ranges::find(book.formats, c.code);
      if (known == book.formats.end()) known = book.formats.insert(known, c.code);
      style = 3 + static_cast<uint32_t>(known - book.formats.begin());
    }
    sheet.rows.push_back(
        {static_cast<uint32_t>(sheet.rows.size()), {{0, test::CellKind::kNumber, c.value, "", style}}});
    shown.push_back({c.shown});
  }
  for (const auto& [ext, bytes] : in_every_form({sheet}, book)) {
    auto view = read_window(bytes, request_for("t." + ext));
    ASSERT_TRUE(view) << ext << ": " << view.error();
    ASSERT_EQ(view->rows.size(), shown.size()) << ext;
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(view->rows[i], shown[i]) << ext << ": " << cases[i].code << " (style " << cases[i].style << ") with "
                                         << cases[i].value;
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
  for (std::string name : {"golden.xlsx", "golden.ods", "golden.xls", "golden.xlsb"}) {
    auto whole = fixture(name);
    for (size_t cut = 0; cut < whole.size(); cut += 97) (void)read_window(whole.substr(0, cut), request_for(name));
  }
}

}  // namespace
}  // namespace q7::sheet

namespace q7::sheet {
namespace {

using test::CompoundFile;

std::string biff(uint16_t type, std::string data) { return test::biff_record(type, data); }
std::string le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string le64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Globals with one sheet and a shared-strings table claiming `unique` strings, then the sheet with `cells` (one
// cell, shared string 0 at row 2, column 1, unless given).
std::string small_workbook(uint32_t unique, std::string cells = biff(0x00FD, le16(2) + le16(1) + le16(0) + le32(0))) {
  std::string bof = biff(0x0809, le16(0x0600) + le16(0x0005) + std::string(12, '\0'));
  std::string sst = biff(0x00FC, le32(1) + le32(unique) + le16(2) + '\0' + "hi");
  std::string name = std::string(1, '\x05') + '\0' + "Sheet";
  // A chart sheet after it: listed by the workbook, never by the reader.
  std::string chart = biff(0x0085, le32(0) + '\0' + '\x02' + std::string(1, '\x06') + '\0' + "Chart1");
  std::string globals_tail = chart + sst + biff(0x000A, "");
  size_t sheet_offset = bof.size() + 4 + 6 + name.size() + globals_tail.size();
  std::string bound = biff(0x0085, le32(static_cast<uint32_t>(sheet_offset)) + '\0' + '\0' + name);
  std::string sheet = biff(0x0809, le16(0x0600) + le16(0x0010) + std::string(12, '\0')) + cells + biff(0x000A, "");
  return bof + bound + globals_tail + sheet;
}

WorkerRequest xls_request() { return WorkerRequest{"/unused", "b.xls", std::nullopt, 0, 10, 10}; }

TEST(SheetReaders, CompoundFileAndBiffBounds) {
  CompoundFile good{small_workbook(1)};
  auto view = read_window(good.build(), xls_request());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{}, {}, {"", "hi"}}));
  EXPECT_EQ(view->sheets, std::vector<std::string>{"Sheet"});
  auto chart = read_window(good.build(), WorkerRequest{"/unused", "b.xls", "Chart1", 0, 10, 10});
  ASSERT_FALSE(chart);
  EXPECT_EQ(chart.error(), "b.xls has no sheet named \"Chart1\"");

  const auto refused = [](std::string bytes, std::string_view why) {
    auto result = read_window(bytes, xls_request());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("b.xls is not a readable spreadsheet: ")) << result.error();
    EXPECT_NE(result.error().find(why), std::string::npos) << result.error();
  };
  // A FAT chain that loops back on itself.
  CompoundFile loop{small_workbook(1)};
  loop.fat = {0xFFFFFFFD, 0xFFFFFFFE, 3, 4, 5, 6, 7, 8, 2};
  refused(loop.build(), "loops");
  // A stream that claims more than its chain holds, and one larger than the file.
  CompoundFile long_stream{small_workbook(1)};
  long_stream.declared_size = 5000;
  refused(long_stream.build(), "longer than its sectors");
  long_stream.declared_size = 0xFFFFFFF0;
  refused(long_stream.build(), "larger than the file");
  // A record whose length runs past the stream: the stream is cut right after the globals' first record.
  std::string cut = small_workbook(1);
  CompoundFile short_record{cut.substr(0, 20) + le16(0x00FC) + le16(0xFFFF)};
  short_record.stream.resize(4096, '\0');
  refused(short_record.build(), "");
  refused(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'), "truncated");
}

// A shared-strings table that declares more strings than it holds reads the ones it has.
TEST(SheetReaders, SharedStringsShortOfTheirCountReadAsFarAsTheyGo) {
  for (uint32_t declared : {2u, 1000000u}) {
    CompoundFile book{small_workbook(declared)};
    auto view = read_window(book.build(), xls_request());
    ASSERT_TRUE(view) << declared << ": " << view.error();
    EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{}, {}, {"", "hi"}}));
  }
  // A cell naming a string past the ones present is still refused.
  CompoundFile missing{small_workbook(2, biff(0x00FD, le16(0) + le16(0) + le16(0) + le32(1)))};
  auto refused = read_window(missing.build(), xls_request());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("LABELSST names a missing shared string"), std::string::npos) << refused.error();
}

// A chart embedded in a sheet is a substream of its own, BOF to EOF, between the sheet's cells: its cached
// numbers are not cells of the sheet.
TEST(SheetReaders, AnEmbeddedChartIsSkipped) {
  std::string chart = biff(0x0809, le16(0x0600) + le16(0x0020) + std::string(12, '\0')) +
                      biff(0x0203, le16(5) + le16(5) + le16(0) + le64(99)) + biff(0x000A, "");
  std::string cells =
      biff(0x00FD, le16(0) + le16(0) + le16(0) + le32(0)) + chart + biff(0x0203, le16(1) + le16(0) + le16(0) + le64(7));
  CompoundFile book{small_workbook(1, cells)};
  auto view = read_window(book.build(), xls_request());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"hi"}, {"7"}}));
  EXPECT_EQ(view->total_rows, 2u);
  EXPECT_EQ(view->total_cols, 1u);
  // A chart that never ends takes the sheet's end for its own: an error, not a read past the stream.
  CompoundFile open_chart{small_workbook(1, chart.substr(0, chart.size() - 4))};
  auto refused = read_window(open_chart.build(), xls_request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("b.xls: ")) << refused.error();
}

// An Excel 5/95 workbook ("Book" stream, BIFF5): two sheets whose names and texts are 8-bit in the code page
// the workbook names, cells as BIFF8 has them, texts in LABEL, RSTRING and a formula's STRING.
// With `empty_name_count` false, an empty sheet name is written without its count; `version` is what the BOF
// records say.
std::string biff5_workbook(uint16_t code_page, const std::string& first, const std::string& second,
                           const std::string& text, bool empty_name_count = true, uint16_t version = 0x0500) {
  auto bof = [version](uint16_t kind) {
    return biff(0x0809, le16(version) + le16(kind) + le16(0x0DBB) + le16(0x07CC));
  };
  auto bytes16 = [](const std::string& t) { return le16(static_cast<uint16_t>(t.size())) + t; };
  std::string sheet1 = bof(0x0010) + biff(0x0204, le16(0) + le16(0) + le16(0) + bytes16(text)) +
                       biff(0x0203, le16(0) + le16(1) + le16(0) + le64(2.5)) +
                       biff(0x00D6, le16(1) + le16(0) + le16(0) + bytes16(text) + '' + le16(0)) + biff(0x000A, "");
  std::string formula_string = std::string(6, '\0') + "\xFF\xFF";  // the result is a text, in a STRING
  std::string sheet2 = bof(0x0010) + biff(0x0006, le16(2) + le16(1) + le16(0) + formula_string + le16(0) + le32(0)) +
                       biff(0x0207, bytes16(text)) + biff(0x000A, "");
  auto bound = [empty_name_count](uint32_t offset, const std::string& name) {
    std::string counted = name.empty() && !empty_name_count ? "" : static_cast<char>(name.size()) + name;
    return biff(0x0085, le32(offset) + '\0' + '\0' + counted);
  };
  std::string head = bof(0x0005) + biff(0x0042, le16(code_page));
  size_t globals = head.size() + bound(0, first).size() + bound(0, second).size() + 4;
  return head + bound(static_cast<uint32_t>(globals), first) +
         bound(static_cast<uint32_t>(globals + sheet1.size()), second) + biff(0x000A, "") + sheet1 + sheet2;
}

TEST(SheetReaders, Biff5WorkbooksReadInTheirCodePage) {
  struct Case {
    uint16_t code_page;
    std::string first, second, text;  // as stored
    std::string first_utf8, second_utf8, text_utf8;
  };
  const Case cases[] = {
      {1252,
       "Donn\xE9"
       "es",
       "R\xE9sum\xE9", "caf\xE9 \x80", "Donn\u00e9es", "R\u00e9sum\u00e9", "caf\u00e9 \u20ac"},
      {1251, "\xCB\xE8\xF1\xF2", "Sheet2", "\xEF\xF0\xE8\xE2\xE5\xF2", "\u041b\u0438\u0441\u0442", "Sheet2",
       "\u043f\u0440\u0438\u0432\u0435\u0442"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    CompoundFile book{biff5_workbook(c.code_page, c.first, c.second, c.text)};
    book.stream_name = u"Book";
    std::string bytes = book.build();
    auto view = read_window(bytes, xls_request());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->sheets, (std::vector<std::string>{c.first_utf8, c.second_utf8}));
    EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{c.text_utf8, "2.5"}, {c.text_utf8}}));
    auto second = read_window(bytes, WorkerRequest{"/unused", "b.xls", c.second_utf8, 0, 10, 10});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->rows, (std::vector<std::vector<std::string>>{{}, {}, {"", c.text_utf8}}));
  }
}

// An xls whose globals are encrypted after their FILEPASS record: the record headers stay readable, the data
// does not.
std::string encrypted_workbook() {
  std::string plain = small_workbook(1);
  std::string bof = plain.substr(0, 20);
  std::string rest = plain.substr(20);
  for (size_t at = 0; at + 4 <= rest.size();) {
    uint16_t len;
    std::memcpy(&len, rest.data() + at + 2, 2);
    for (size_t i = at + 4; i < at + 4 + len && i < rest.size(); ++i) rest[i] = static_cast<char>(rest[i] ^ 0xA5);
    at += 4 + len;
  }
  // FILEPASS with RC4 encryption: its type, version, salt and verifier.
  return bof + biff(0x002F, le16(1) + le16(1) + le16(1) + std::string(48, '\x42')) + rest;
}

// A formula in the older record form (0x0406) inside a BIFF8 file is a cell like any other.
TEST(SheetReaders, OlderFormulaRecordsAreCells) {
  std::vector<test::WrittenSheet> sheets = {{"F",
                                             {{0, {{0, test::CellKind::kNumber, 1}}},
                                              {1, {{0, test::CellKind::kText, 0, "a"}}},
                                              {2, {{0, test::CellKind::kFormulaNumber, 3}}},
                                              {3, {{1, test::CellKind::kFormulaNumber, 45000, "", 1}}}}}};
  for (uint16_t record : {0x0006, 0x0406}) {
    test::WrittenBook book;
    book.xls_formula_record = record;
    auto view = read_window(test::xls_of(sheets, book), xls_request());
    ASSERT_TRUE(view) << record << ": " << view.error();
    EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"1"}, {"a"}, {"3"}, {"", "2023-03-15"}})) << record;
    EXPECT_EQ(view->total_rows, 4u) << record;
    EXPECT_EQ(view->total_cols, 2u) << record;
  }
}

// What cannot be read says why: encryption, or the damage of the stream that was there.
TEST(SheetReaders, RefusalsNameTheirCause) {
  const std::string protected_text =
      "b.xls is not a readable spreadsheet: the workbook is password-protected and "
      "cannot be previewed";
  CompoundFile biff8{encrypted_workbook()};
  CompoundFile ooxml{std::string(200, '\x01')};
  ooxml.stream_name = u"EncryptionInfo";
  ooxml.more_streams = {{u"EncryptedPackage", std::string(5000, '\x7F')}};
  CompoundFile damaged_biff5{biff5_workbook(1252, "One", "Two", "text")};
  damaged_biff5.stream_name = u"Book";
  damaged_biff5.declared_size = 5000;  // more than its sectors hold
  const std::pair<CompoundFile*, std::string> cases[] = {
      {&biff8, protected_text},
      {&ooxml, protected_text},
      {&damaged_biff5, "b.xls is not a readable spreadsheet: stream is longer than its sectors"},
  };
  for (const auto& [file, why] : cases) {
    auto result = read_window(file->build(), xls_request());
    ASSERT_FALSE(result) << why;
    EXPECT_EQ(result.error(), why);
  }
}

// Writers of Excel 5/95 files put other versions than 0x0500 in the BOF (0x0580 among them): the records tell
// BIFF5, and the workbook reads as one.
TEST(SheetReaders, Biff5IsToldByItsRecordsWhateverVersionItsBofSays) {
  for (uint16_t version : {0x0500, 0x0580}) {
    SCOPED_TRACE(version);
    CompoundFile book{biff5_workbook(1252, "One", "Caf\xE9", "text", true, version)};
    book.stream_name = u"Book";
    auto view = read_window(book.build(), xls_request());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->sheets, (std::vector<std::string>{"One", "Caf\u00e9"}));
    EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"text", "2.5"}, {"text"}}));
  }
}

// A BIFF5 sheet with an empty name is listed, whether its name's count is written or left out.
TEST(SheetReaders, Biff5SheetsWithEmptyNamesRead) {
  for (bool count : {true, false}) {
    CompoundFile book{biff5_workbook(1252, "", "Two", "text", count)};
    book.stream_name = u"Book";
    auto view = read_window(book.build(), xls_request());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->sheets, (std::vector<std::string>{"", "Two"}));
    EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"text", "2.5"}, {"text"}}));
  }
}

}  // namespace
}  // namespace q7::sheet

#include <zip.h>

namespace q7::sheet {
namespace {

// golden.xlsx with `depth` empty elements nested in its first sheet, every member stored.
std::string golden_with_nesting(size_t depth) {
  std::string path = testing::TempDir() + "/nested.xlsx";
  std::string golden_path = std::string(Q7_SHEET_DATA) + "/golden.xlsx";
  int error = 0;
  zip_t* golden = zip_open(golden_path.c_str(), ZIP_RDONLY, &error);
  zip_t* out = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_TRUE(golden && out);
  std::vector<std::string> contents;
  contents.reserve(static_cast<size_t>(zip_get_num_entries(golden, 0)));
  for (zip_int64_t i = 0; i < zip_get_num_entries(golden, 0); ++i) {
    std::string name = zip_get_name(golden, static_cast<zip_uint64_t>(i), 0);
    zip_stat_t stat;
    zip_stat_index(golden, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string bytes(stat.size, '\0');
    zip_file_t* member = zip_fopen_index(golden, static_cast<zip_uint64_t>(i), 0);
    zip_fread(member, bytes.data(), stat.size);
    zip_fclose(member);
    if (name == "xl/worksheets/sheet1.xml") {
      std::string nest;
      nest.reserve(depth * 7);
      for (size_t d = 0; d < depth; ++d) nest += "<x>";
      for (size_t d = 0; d < depth; ++d) nest += "</x>";
      bytes.insert(bytes.find("<sheetData>"), nest);
    }
    contents.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(out, contents.back().data(), contents.back().size(), 0);
    zip_int64_t added = zip_file_add(out, name.c_str(), source, ZIP_FL_OVERWRITE);
    zip_set_file_compression(out, static_cast<zip_uint64_t>(added), ZIP_CM_STORE, 0);
  }
  zip_close(out);
  zip_discard(golden);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Nesting no workbook has is refused as malformed at the depth limit, whatever follows; nesting a workbook
// might have still reads.
TEST(SheetReaders, DeepNestingIsRefusedAsMalformed) {
  auto shallow = read_window(golden_with_nesting(kMaxXmlDepth - 3), request_for("n.xlsx"));
  ASSERT_TRUE(shallow) << shallow.error();
  EXPECT_EQ(shallow->rows[5][0], "alpha");
  auto deep = read_window(golden_with_nesting(1000000), request_for("n.xlsx"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "n.xlsx: too large or malformed to preview — open it in its app");
}

}  // namespace
}  // namespace q7::sheet
