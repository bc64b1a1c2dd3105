// The XML form of Office Open XML: how a package names its workbook, and the escapes of its strings.
#include <gtest/gtest.h>

#include "sheet/ooxml.h"
#include "sheet/readers.h"
#include "sheet/worker.h"
#include "sheet/zip.h"
#include "workbook_writer.h"

namespace q7::sheet {
namespace {

WorkerRequest package_request(const std::string& label) {
  return WorkerRequest{"/unused", label, std::nullopt, 0, 10, 10};
}

std::string sheet_with(const std::string& cells) {
  return fmt::format(R"(<worksheet xmlns="{}"><sheetData><row r="1">{}</row></sheetData></worksheet>)", test::kMainNs,
                     cells);
}

std::string workbook_xml(const std::string& name) {
  return fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}"><sheets><sheet name="{}" sheetId="1" r:id="rId1"/>)"
                     "</sheets></workbook>",
                     test::kMainNs, test::kRelNs, name);
}

// The workbook part is the one the package's root relationship names, wherever it is; members may be named
// with "\" for "/".
TEST(SheetXlsx, TheRootRelationshipNamesTheWorkbook) {
  std::string sheet = sheet_with(R"(<c r="A1" t="inlineStr"><is><t>found</t></is></c>)");
  std::string rels = test::relationships({{"worksheet", "sheets/one.xml"}});
  const std::pair<std::string, test::Members> packages[] = {
      {"a workbook part of another name",
       {{"_rels/.rels", test::relationships({{"officeDocument", "/book/main.xml"}})},
        {"book/main.xml", workbook_xml("Elsewhere")},
        {"book/_rels/main.xml.rels", rels},
        {"book/sheets/one.xml", sheet}}},
      {"members named with backslashes",
       {{"_rels\\.rels", test::relationships({{"officeDocument", "xl/workbook.xml"}})},
        {"xl\\workbook.xml", workbook_xml("Elsewhere")},
        {"xl\\_rels\\workbook.xml.rels", test::relationships({{"worksheet", "sheets\\one.xml"}})},
        {"xl\\sheets\\one.xml", sheet}}},
  };
  for (const auto& [what, members] : packages) {
    auto view = read_window(test::zip_of(members), package_request("p.xlsx"));
    ASSERT_TRUE(view) << what << ": " << view.error();
    EXPECT_EQ(view->sheets, std::vector<std::string>{"Elsewhere"}) << what;
    EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"found"}})) << what;
  }
  // The record form is found the same way.
  std::vector<test::WrittenSheet> sheets = {{"Bin", {{0, {{0, test::CellKind::kInlineText, 0, "binary"}}}}}};
  test::Members moved;
  std::string written = test::xlsb_of(sheets);
  auto zip = ZipArchive::open(written);
  ASSERT_TRUE(zip);
  for (std::string name : {"xl/workbook.bin", "xl/_rels/workbook.bin.rels", "xl/worksheets/sheet1.bin",
                           "xl/sharedStrings.bin", "xl/styles.bin"}) {
    std::string renamed = name == "xl/workbook.bin"              ? "xl/wb.bin"
                          : name == "xl/_rels/workbook.bin.rels" ? "xl/_rels/wb.bin.rels"
                                                                 : name;
    moved.emplace_back(renamed, *zip->read_all(name));
  }
  moved.emplace_back("_rels/.rels", test::relationships({{"officeDocument", "xl/wb.bin"}}));
  auto binary = read_window(test::zip_of(moved), package_request("p.xlsb"));
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(binary->rows, (std::vector<std::vector<std::string>>{{"binary"}}));
}

TEST(SheetXlsx, StringEscapesAreDecoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC_x000D_", "ABC\r"},           {"_x005F_x000D_", "_x000D_"},
      {"a_x0041_b_x00e9_", "aAb\u00e9"}, {"_xD83D__xDE00_", "\U0001F600"},
      {"_xD83D_ alone", "\uFFFD alone"}, {"_x12_ _xZZZZ_ _X0041_ x0041_", "_x12_ _xZZZZ_ _X0041_ x0041_"},
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(decode_xstring(stored), shown) << stored;
    auto strings = xlsx_shared_strings(
        fmt::format(R"(<sst xmlns="{}"><si><r><t>{}</t></r><r><t>_x0021_</t></r></si></sst>)", test::kMainNs, stored));
    ASSERT_TRUE(strings) << strings.error();
    EXPECT_EQ(*strings, std::vector<std::string>{shown + "!"}) << stored;
    CellCollector cells(clamp_window(0, 10, 10), false);
    auto visited = xlsx_visit_sheet(
        sheet_with(
            fmt::format(R"(<c r="A1" t="inlineStr"><is><t>{0}</t></is></c><c r="B1" t="str"><v>{0}</v></c>)", stored)),
        {}, {}, cells);
    ASSERT_TRUE(visited) << visited.error();
    auto view = std::move(cells).finish({"S"}, "S");
    EXPECT_EQ(view.rows, (std::vector<std::vector<std::string>>{{shown, shown}})) << stored;
  }
}

}  // namespace
}  // namespace q7::sheet
