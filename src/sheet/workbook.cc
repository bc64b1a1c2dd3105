/*
 * Picks the reader for a workbook by looking at its bytes. The leading bytes separate compound
 * files from zip packages. Within a package the part named by the root relationship decides first,
 * then the usual part names, then the mimetype member. The archive opened here serves only this
 * choice, as the chosen reader is given the raw bytes again.
 */
#include "sheet/workbook.h"

#include <algorithm>
#include <cctype>

#include "sheet/ooxml.h"
#include "sheet/zip.h"

namespace q7::sheet {

namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kCfbMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kOdsMime = "application/vnd.oasis.opendocument.spreadsheet";

// `suffix` must be lower case, since only `text` is folded: "WORKBOOK.BIN" ends with ".bin".
bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The workbook part the package's root relationship names, when it is there; a damaged root relationship
// part leaves the usual names to try.
std::optional<std::string> office_document_part(const ZipArchive& zip) {
  auto rels = read_relationships(zip, "");
  if (!rels) return std::nullopt;
  const Relationship* document = find_relationship(*rels, "officeDocument");
  if (!document || !zip.has(document->target)) return std::nullopt;
  return document->target;
}

}  // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(std::string_view bytes) {
  if (bytes.starts_with(kCfbMagic)) return open_xls(bytes);
  if (bytes.starts_with(kZipMagic)) {
    auto zip = ZipArchive::open(bytes);
    if (!zip) return std::unexpected(zip.error());
    if (auto part = office_document_part(*zip)) {
      // The record form's parts are .bin parts; every other workbook part is XML.
      return ends_with_ascii_case(*part, ".bin") ? open_xlsb(bytes, *part) : open_xlsx(bytes, *part);
    }
    if (zip->has("xl/workbook.xml")) return open_xlsx(bytes, "xl/workbook.xml");
    if (zip->has("xl/workbook.bin")) return open_xlsb(bytes, "xl/workbook.bin");
    if (zip->has("mimetype")) {
      auto mime = zip->read_all("mimetype");
      // Only blanks and line ends may follow the type, so a trailing line feed passes but a longer
      // type such as one ending in "-template" does not.
      if (mime && mime->starts_with(kOdsMime) &&
          (mime->size() == kOdsMime.size() ||
           mime->substr(kOdsMime.size()).find_first_not_of(" \r\n") == std::string::npos)) {
        return open_ods(bytes);
      }
    }
  }
  return std::unexpected("Cannot detect file format");
}

}  // namespace q7::sheet
