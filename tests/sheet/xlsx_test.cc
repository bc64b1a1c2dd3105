// The XML form of Office Open XML: how a package names its workbook, and the escapes of its strings.
#include <gtest/gtest.h>

#include "sheet/ooxml.h"
#include "sheet/readers.h"
#include "sheet/worker.h"
#include "sheet/zip.h"
#include "workbook_writer.h"

namespace q7::sheet {
namespace {

// The tests hand the package's bytes straight to read_window, so the path is a placeholder. The
// label does matter: it comes back as the start of an error text, as in "s.xlsx:
// xl/worksheets/sheet1.xml: ...". No sheet is named, and each package read with this request holds
// just one.
WorkerRequest package_request(const std::string& label) {
  return WorkerRequest{"/unused", label, std::nullopt, 0, 10, 10};
}

// The cells are pasted in as raw XML, so a caller must pass well-formed, already escaped elements.
// The row is fixed as r="1", so their references have to be A1, B1 and so on.
std::string sheet_with(const std::string& cells) {
  return fmt::format(R"(<worksheet xmlns="{}"><sheetData><row r="1">{}</row></sheetData></worksheet>)", test::kMainNs,
                     cells);
}

// The sheet points at rId1, so the relationships part stored beside this workbook must give its
// worksheet that id. The name goes into an attribute unescaped and must hold no quote, "<" or "&".
std::string workbook_xml(const std::string& name) {
  return fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}"><sheets><sheet name="{}" sheetId="1" r:id="rId1"/>)"
                     "</sheets></workbook>",
                     test::kMainNs, test::kRelNs, name);
}

// The workbook part is the one the package's root relationship names, wherever it is; members may be named
// with "\" for "/".
TEST(SheetXlsx, TheRootRelationshipNamesTheWorkbook) {
  std::string sheet = sheet_with(R"(<c r="A1" t="inlineStr"><is><t>found</t></is></c>)");
  // This target is relative and resolves against the workbook's own folder: from book/main.xml it
  // leads to book/sheets/one.xml. The root relationship of the first package starts with "/"
  // instead and counts from the package root.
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
  // The sheet name "Elsewhere" and the cell "found" together prove the whole chain: root
  // relationship to workbook, workbook relationships to worksheet.
  for (const auto& [what, members] : packages) {
    auto view = read_window(test::zip_of(members), package_request("p.xlsx"));
    ASSERT_TRUE(view) << what << ": " << view.error();
    EXPECT_EQ(view->sheets, std::vector<std::string>{"Elsewhere"}) << what;
    EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"found"}})) << what;
  }
  // The record form is found the same way.
  std::vector<test::WrittenSheet> sheets = {{"Bin", {{0, {{0, test::CellKind::kInlineText, 0, "binary"}}}}}};
  // This rebuilds a written xlsb package under another workbook name. The root relationships are
  // left out of the copied names, because a new part pointing at xl/wb.bin replaces them below.
  test::Members moved;
  std::string written = test::xlsb_of(sheets);
  auto zip = ZipArchive::open(written);
  ASSERT_TRUE(zip);
  for (std::string name : {"xl/workbook.bin", "xl/_rels/workbook.bin.rels", "xl/worksheets/sheet1.bin",
                           "xl/sharedStrings.bin", "xl/styles.bin"}) {
    // The relationships part has to move along with the workbook, since its name is built from the
    // workbook's: xl/wb.bin goes with xl/_rels/wb.bin.rels. The other parts keep their names, and
    // relative targets still resolve because the folder stays xl.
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

// Only the workbook's own properties set the date system, in either namespace and with or without a prefix;
// the extension element of the same name that later programs write after them does not reset it.
TEST(SheetXlsx, OnlyTheWorkbooksOwnPropertiesSetTheDateSystem) {
  // Style 1 is a date format, so the serial 45000 shows as a date that depends on the date system.
  // Counted from 1900 it is 2023-03-15; the 1904 system puts the same serial 1462 days later, on
  // 2027-03-16.
  std::vector<test::WrittenSheet> sheets = {{"D", {{0, {{0, test::CellKind::kNumber, 45000, "", 1}}}}}};
  const struct {
    const char* what;
    std::string ns, prefix;
  } forms[] = {
      {"transitional", test::kMainNs, ""},
      {"strict", "http://purl.oclc.org/ooxml/spreadsheetml/main", ""},
      {"prefixed", test::kMainNs, "x"},
      {"no namespace", "", ""},
  };
  for (const auto& form : forms) {
    for (bool date1904 : {false, true}) {
      // The expected date depends on date1904 alone, so a reader that let the extension element
      // change the system would fail in one of these two rounds.
      for (bool extension : {false, true}) {
        test::WrittenBook book;
        book.date1904 = date1904;
        book.extension_element = extension;
        book.workbook_ns = form.ns;
        book.workbook_prefix = form.prefix;
        auto view = read_window(test::xlsx_of(sheets, book), package_request("d.xlsx"));
        ASSERT_TRUE(view) << form.what << ": " << view.error();
        EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{date1904 ? "2027-03-16" : "2023-03-15"}}))
            << form.what << (date1904 ? ", 1904" : ", 1900") << (extension ? ", with the extension" : "");
      }
    }
  }
}

// A cell naming a shared string the table does not hold fails the read with its reason, never reads blank.
TEST(SheetXlsx, ASharedStringPastTheTableIsAnError) {
  // With one string in the table only index 0 is valid. The cases are the first index past the
  // end, a negative one and one that is no number; the message quotes the index as it was written.
  const std::pair<std::string, std::string> cases[] = {
      {"1", "a cell names shared string 1 of 1"},
      {"-1", "a cell names shared string -1 of 1"},
      {"one", "a cell names shared string one of 1"},
  };
  for (const auto& [index, why] : cases) {
    CellCollector cells(clamp_window(0, 10, 10), false);
    // A1 names the valid string 0, so the failure has to come from B1, after a cell that was read
    // well.
    auto visited =
        xlsx_visit_sheet(sheet_with(fmt::format(R"(<c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>{}</v></c>)", index)),
                         {"only"}, {}, cells);
    ASSERT_FALSE(visited) << index;
    EXPECT_EQ(visited.error(), why);
  }
  // The same error is now taken through read_window, which puts the label and the sheet part's
  // name before it. All parts but the sheet are copied from a written package, then a sheet naming
  // string 3 is added.
  std::vector<test::WrittenSheet> sheets = {{"S", {{0, {{0, test::CellKind::kText, 0, "only"}}}}}};
  std::string package = test::xlsx_of(sheets);
  auto zip = ZipArchive::open(package);
  ASSERT_TRUE(zip);
  test::Members members;
  for (std::string name :
       {"_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml", "xl/styles.xml"}) {
    members.emplace_back(name, *zip->read_all(name));
  }
  members.emplace_back("xl/worksheets/sheet1.xml", sheet_with(R"(<c r="A1" t="s"><v>3</v></c>)"));
  auto view = read_window(test::zip_of(members), package_request("s.xlsx"));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "s.xlsx: xl/worksheets/sheet1.xml: a cell names shared string 3 of 1");
}

// Every case runs through decode_xstring itself, a shared string, an inline string and a cell of
// type "str", so all four must agree on the escapes.
TEST(SheetXlsx, StringEscapesAreDecoded) {
  // An escape is "_x", four hex digits and "_", and stands for one UTF-16 unit. In "_x005F_x000D_"
  // the first escape gives "_" and uses up its closing underscore, so "x000D_" stays plain text.
  // The pair D83D, DE00 joins into U+1F600, while a lone half becomes U+FFFD. Too few digits,
  // non-hex digits, a capital X or no leading underscore leave the text as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC_x000D_", "ABC\r"},           {"_x005F_x000D_", "_x000D_"},
      {"a_x0041_b_x00e9_", "aAb\u00e9"}, {"_xD83D__xDE00_", "\U0001F600"},
      {"_xD83D_ alone", "\uFFFD alone"}, {"_x12_ _xZZZZ_ _X0041_ x0041_", "_x12_ _xZZZZ_ _X0041_ x0041_"},
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(decode_xstring(stored), shown) << stored;
    // The item has two runs, and the second is the escape for "!". The result shown + "!" proves
    // that each run is decoded and that the runs are joined into one string.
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
