// Pieces shared by the two Office Open XML forms (xlsx/xlsm and xlsb): the package relationships and the
// workbook's sheet list resolved to members.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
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

/// A string of the XML form with its `_xHHHH_` escapes (UTF-16 code units) decoded: "A_x000D_" is "A\r", and
/// "_x005F_x000D_" is the literal "_x000D_" (an escaped underscore starts no escape).
std::string decode_xstring(std::string_view text);

/// The number format kinds of the cell styles ("xl/styles.xml"), by style index.
std::expected<std::vector<FormatKind>, std::string> read_xlsx_styles(const ZipArchive& zip, std::string_view member);

}  // namespace q7::sheet
