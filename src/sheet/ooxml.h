// Pieces shared by the two Office Open XML forms (xlsx/xlsm and xlsb): the package relationships and the
// workbook's sheet list resolved to members.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sheet/workbook.h"
#include "sheet/zip.h"

namespace q7::sheet {

struct Relationship {
  std::string target;  // member name inside the package
  std::string type;    // the relationship type's last segment: "worksheet", "chartsheet", "sharedStrings", ...
};

/// The relationships of `part` ("xl/workbook.xml" reads "xl/_rels/workbook.xml.rels"), by id. A missing rels
/// member gives none.
std::expected<std::map<std::string, Relationship>, std::string> read_relationships(const ZipArchive& zip,
                                                                                   std::string_view part);

/// The sheet kind a relationship type names.
SheetKind sheet_kind_of(std::string_view type);

/// The first relationship of `type`, or none.
const Relationship* find_relationship(const std::map<std::string, Relationship>& rels, std::string_view type);

/// The part both OOXML readers share: the package, the workbook's sheets with the members holding their cells,
/// and what the cells refer to (shared strings, style kinds).
class OoxmlWorkbook : public Workbook {
 public:
  const std::vector<SheetInfo>& sheets() const override { return sheets_; }
  bool date1904() const override { return date1904_; }

 protected:
  OoxmlWorkbook(ZipArchive zip, std::string part) : zip_(std::move(zip)), part_(std::move(part)) {}
  /// Lists sheet `name`, resolving its relationship `rid` to its member ("" and a worksheet when `rels` lacks it).
  void add_sheet(const std::map<std::string, Relationship>& rels, std::string name, const std::string& rid);
  /// The member of sheet `index`; "the sheet's part is missing" when the package has none.
  std::expected<std::string, std::string> sheet_member(size_t index) const;
  /// The member the first relationship of `type` targets, when the package holds it.
  const std::string* present_member(const std::map<std::string, Relationship>& rels, std::string_view type) const;

  ZipArchive zip_;
  std::string part_;
  std::vector<SheetInfo> sheets_;
  std::vector<std::string> members_;
  std::vector<std::string> strings_;
  std::vector<NumberFormat> styles_;
  bool date1904_ = false;
};

/// Opens the package in `bytes` and loads the workbook `Book` from its part `part`.
template <class Book>
std::expected<std::unique_ptr<Workbook>, std::string> open_ooxml(std::string_view bytes, std::string_view part) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  auto book = std::make_unique<Book>(std::move(*zip), std::string(part));
  if (auto loaded = book->load(); !loaded) return std::unexpected(loaded.error());
  return book;
}

/// A string of the XML form with its `_xHHHH_` escapes (UTF-16 code units) decoded: "A_x000D_" is "A\r", and
/// "_x005F_x000D_" is the literal "_x000D_" (an escaped underscore starts no escape).
std::string decode_xstring(std::string_view text);

/// The number formats of the cell styles ("xl/styles.xml"), by style index.
std::expected<std::vector<NumberFormat>, std::string> read_xlsx_styles(const ZipArchive& zip, std::string_view member);

}  // namespace q7::sheet
