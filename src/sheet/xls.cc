#include "sheet/workbook.h"

namespace q7::sheet {

std::expected<std::unique_ptr<Workbook>, std::string> open_xls(std::string_view) {
  return std::unexpected("BIFF workbooks are not read yet");
}

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::string_view) {
  return std::unexpected("binary workbooks are not read yet");
}

}  // namespace q7::sheet
