// The parts of each workbook reader, reachable without their container: the fuzz targets and tests feed them
// raw part bytes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/workbook.h"

namespace q7::sheet {

// Office Open XML, XML form.
std::expected<std::vector<std::string>, std::string> xlsx_shared_strings(std::string_view xml);
std::expected<std::vector<NumberFormat>, std::string> xlsx_styles(std::string_view xml);
std::expected<void, std::string> xlsx_visit_sheet(std::string_view xml, const std::vector<std::string>& strings,
                                                  const std::vector<NumberFormat>& styles, CellCollector& cells);

// Office Open XML, record form.
std::expected<std::vector<std::string>, std::string> xlsb_shared_strings(std::string_view part);
std::expected<std::vector<NumberFormat>, std::string> xlsb_styles(std::string_view part);
std::expected<void, std::string> xlsb_visit_sheet(std::string_view part, const std::vector<std::string>& strings,
                                                  const std::vector<NumberFormat>& styles, CellCollector& cells);

/// An OpenDocument spreadsheet from its content.xml.
std::expected<std::unique_ptr<Workbook>, std::string> open_ods_content(std::string content);
/// A BIFF8 or BIFF5 workbook from its Workbook (or Book) stream.
std::expected<std::unique_ptr<Workbook>, std::string> open_xls_stream(std::string stream);

}  // namespace q7::sheet
