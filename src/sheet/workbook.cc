#include "sheet/workbook.h"

#include <algorithm>

#include "sheet/zip.h"

namespace q7::sheet {

namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kCfbMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kOdsMime = "application/vnd.oasis.opendocument.spreadsheet";

}  // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::string_view bytes);

std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(std::string_view bytes) {
  if (bytes.starts_with(kCfbMagic)) return open_xls(bytes);
  if (bytes.starts_with(kZipMagic)) {
    auto zip = ZipArchive::open(bytes);
    if (!zip) return std::unexpected(zip.error());
    if (zip->has("xl/workbook.xml")) return open_xlsx(bytes);
    if (zip->has("xl/workbook.bin")) return open_xlsb(bytes);
    if (zip->has("mimetype")) {
      auto mime = zip->read_all("mimetype");
      if (mime && mime->starts_with(kOdsMime) &&
          (mime->size() == kOdsMime.size() ||
           mime->substr(kOdsMime.size()).find_first_not_of(" \r\n") == std::string::npos)) {
        return open_ods(bytes);
      }
    }
  }
  return std::unexpected("Cannot detect file format");
}

void visit_range(std::vector<RangeCell>& cells, CellCollector& collector) {
  std::erase_if(cells, [](const RangeCell& cell) { return is_empty(cell.value); });
  if (cells.empty()) return;
  std::stable_sort(cells.begin(), cells.end(), [](const RangeCell& a, const RangeCell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  uint32_t last_col = 0;
  for (const auto& cell : cells) last_col = std::max(last_col, cell.col);
  collector.declare_extent(cells.back().row, last_col);
  for (const auto& cell : cells) {
    if (!collector.collect(cell.row, cell.col, cell.value)) return;
  }
}

}  // namespace q7::sheet
