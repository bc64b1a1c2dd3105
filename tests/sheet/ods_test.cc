// OpenDocument spreadsheets from their content.xml.
#include <gtest/gtest.h>

#include "sheet/readers.h"

namespace q7::sheet {
namespace {

// A cell's comment (an annotation with its own paragraphs) is not part of the cell's text.
TEST(SheetOds, CommentsAreNotTheCellsText) {
  // One row of four cells: a text with a two-paragraph comment, a number with a comment, a cell
  // holding only a comment, and a plain text. The comments use the same paragraph element as the
  // cell text, so a reader that gathered paragraphs without regard to their parent would mix them
  // in.
  std::string content =
      R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
      R"( xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")"
      R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/">)"
      R"(<office:body><office:spreadsheet><table:table table:name="Notes"><table:table-row>)"
      R"(<table:table-cell office:value-type="string"><office:annotation><dc:creator>Ann</dc:creator>)"
      R"(<text:p>a note</text:p><text:p>two lines</text:p></office:annotation><text:p>value</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="float" office:value="3"><office:annotation><text:p>n</text:p>)"
      R"(</office:annotation><text:p>3</text:p></table:table-cell>)"
      R"(<table:table-cell><office:annotation><text:p>only a note</text:p></office:annotation></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>last</text:p></table:table-cell>)"
      R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
  auto book = open_ods_content(content);
  ASSERT_TRUE(book) << book.error();
  // Ten by ten is larger than the sheet, so clamping and clipping play no part in the result.
  CellCollector cells(clamp_window(0, 10, 10), false);
  ASSERT_TRUE((*book)->read_cells(0, cells));
  auto view = std::move(cells).finish({"Notes"}, "Notes");
  // The cell with only a comment yields an empty text yet keeps its place, so "last" stays in the
  // fourth column.
  EXPECT_EQ(view.rows, (std::vector<std::vector<std::string>>{{"value", "3", "", "last"}}));
}

}  // namespace
}  // namespace q7::sheet
