// Writes small workbooks for the reader tests and benchmarks: one description of sheets and cells written as an
// xlsx package (XML) and as an xlsb package (BIFF12 records, with the short cell records where a cell follows
// the row's previous one), so that the two readings can be compared cell for cell.
#pragma once

#include <fmt/format.h>
#include <zip.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace q7::sheet::test {

enum class CellKind { kNumber, kText, kInlineText, kBool, kError, kBlank, kFormulaNumber };

struct WrittenCell {
  uint32_t col = 0;
  CellKind kind = CellKind::kNumber;
  double number = 0;   // kNumber, kFormulaNumber; kBool: 0 or 1; kError: the BIFF error code
  std::string text;    // kText, kInlineText
  uint32_t style = 0;  // 0 general, 1 a date (built-in format 14)
};

struct WrittenRow {
  uint32_t row = 0;
  std::vector<WrittenCell> cells;
};

struct WrittenSheet {
  std::string name;
  std::vector<WrittenRow> rows;
};

using Members = std::vector<std::pair<std::string, std::string>>;

/// A ZIP archive of `members`, deflated, in memory.
inline std::string zip_of(const Members& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  for (const auto& [name, data] : members) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::string out;
  if (zip_source_open(buffer) == 0) {
    char piece[65536];
    for (zip_int64_t n; (n = zip_source_read(buffer, piece, sizeof piece)) > 0;) out.append(piece, size_t(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

inline std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

/// One BIFF12 record: its type and size as 7-bit varints, then the payload.
inline std::string xlsb_record(uint32_t type, const std::string& payload = {}) {
  std::string out;
  auto varint = [&out](uint32_t v) {
    do {
      uint8_t byte = v & 0x7F;
      v >>= 7;
      out += static_cast<char>(byte | (v ? 0x80 : 0));
    } while (v);
  };
  varint(type);
  varint(static_cast<uint32_t>(payload.size()));
  return out + payload;
}

/// XLWideString: a 32-bit count of UTF-16 units, then the units (the tests' texts are ASCII or Latin-1 bytes
/// given as UTF-8 of the BMP).
inline std::string xlsb_wide(const std::string& utf8) {
  std::u16string units;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<uint8_t>(utf8[i]);
    char32_t c = b;
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    if (n == 2) c = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
    if (n == 3) c = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
    units += static_cast<char16_t>(c);
    i += n;
  }
  std::string out = le(units.size(), 4);
  for (char16_t u : units) out += le(u, 2);
  return out;
}

inline std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

inline std::string column_letters(uint32_t col) {
  std::string name;
  for (uint64_t c = uint64_t{col} + 1; c > 0; c = (c - 1) / 26) name.insert(name.begin(), char('A' + (c - 1) % 26));
  return name;
}

inline std::string error_name(uint8_t code) {
  static const std::map<uint8_t, std::string> names = {{0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"},
                                                       {0x17, "#REF!"},  {0x1D, "#NAME?"},  {0x24, "#NUM!"},
                                                       {0x2A, "#N/A"}};
  return names.at(code);
}

// The shared strings of the sheets, in first-use order.
inline std::vector<std::string> shared_texts(const std::vector<WrittenSheet>& sheets,
                                             std::map<std::string, uint32_t>& index) {
  std::vector<std::string> texts;
  for (const auto& sheet : sheets) {
    for (const auto& row : sheet.rows) {
      for (const auto& cell : row.cells) {
        if (cell.kind == CellKind::kText && index.emplace(cell.text, texts.size()).second) texts.push_back(cell.text);
      }
    }
  }
  return texts;
}

inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

inline std::string relationships(const std::vector<std::pair<std::string, std::string>>& type_targets) {
  std::string out = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{}">)", kPackageRelNs);
  for (size_t i = 0; i < type_targets.size(); ++i) {
    out += fmt::format(R"(<Relationship Id="rId{}" Type="{}/{}" Target="{}"/>)", i + 1, kRelNs, type_targets[i].first,
                       type_targets[i].second);
  }
  return out + "</Relationships>";
}

// The workbook's relationships: its sheets, then the shared strings and the styles.
inline std::string workbook_relationships(size_t sheets, const std::string& ext) {
  std::vector<std::pair<std::string, std::string>> rels;
  for (size_t i = 0; i < sheets; ++i) rels.emplace_back("worksheet", fmt::format("worksheets/sheet{}.{}", i + 1, ext));
  rels.emplace_back("sharedStrings", "sharedStrings." + ext);
  rels.emplace_back("styles", "styles." + ext);
  return relationships(rels);
}

inline std::string xml_number(double value) { return fmt::format("{}", value); }

/// The sheets as an xlsx package.
inline std::string xlsx_of(const std::vector<WrittenSheet>& sheets) {
  std::map<std::string, uint32_t> index;
  std::vector<std::string> texts = shared_texts(sheets, index);
  Members members;
  members.emplace_back("_rels/.rels", relationships({{"officeDocument", "xl/workbook.xml"}}));
  std::string book = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="{}" xmlns:r="{}"><sheets>)",
                                 kMainNs, kRelNs);
  for (size_t i = 0; i < sheets.size(); ++i) {
    book += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", xml_escaped(sheets[i].name), i + 1, i + 1);
  }
  members.emplace_back("xl/workbook.xml", book + "</sheets></workbook>");
  members.emplace_back("xl/_rels/workbook.xml.rels", workbook_relationships(sheets.size(), "xml"));
  std::string sst =
      fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{}" uniqueCount="{}">)", kMainNs, texts.size());
  for (const auto& text : texts) sst += "<si><t xml:space=\"preserve\">" + xml_escaped(text) + "</t></si>";
  members.emplace_back("xl/sharedStrings.xml", sst + "</sst>");
  members.emplace_back("xl/styles.xml",
                       fmt::format(R"(<styleSheet xmlns="{}"><cellXfs count="2"><xf numFmtId="0"/>)"
                                   R"(<xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>)",
                                   kMainNs));
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string xml =
        fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{}"><sheetData>)", kMainNs);
    for (const auto& row : sheets[i].rows) {
      xml += fmt::format(R"(<row r="{}">)", row.row + 1);
      for (const auto& cell : row.cells) {
        std::string ref = column_letters(cell.col) + std::to_string(row.row + 1);
        std::string style = cell.style ? fmt::format(R"( s="{}")", cell.style) : "";
        switch (cell.kind) {
          case CellKind::kNumber:
            xml += fmt::format(R"(<c r="{}"{}><v>{}</v></c>)", ref, style, xml_number(cell.number));
            break;
          case CellKind::kFormulaNumber:
            xml += fmt::format(R"(<c r="{}"{}><f>1+1</f><v>{}</v></c>)", ref, style, xml_number(cell.number));
            break;
          case CellKind::kText:
            xml += fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, index.at(cell.text));
            break;
          case CellKind::kInlineText:
            xml += fmt::format(R"(<c r="{}" t="inlineStr"><is><t>{}</t></is></c>)", ref, xml_escaped(cell.text));
            break;
          case CellKind::kBool:
            xml += fmt::format(R"(<c r="{}" t="b"><v>{}</v></c>)", ref, cell.number != 0 ? 1 : 0);
            break;
          case CellKind::kError:
            xml += fmt::format(R"(<c r="{}" t="e"><v>{}</v></c>)", ref, error_name(uint8_t(cell.number)));
            break;
          case CellKind::kBlank:
            xml += fmt::format(R"(<c r="{}"{}/>)", ref, style);
            break;
        }
      }
      xml += "</row>";
    }
    members.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1), xml + "</sheetData></worksheet>");
  }
  return zip_of(members);
}

// One cell as a BIFF12 record: the short form (no column) when `short_form`.
inline std::string xlsb_cell(const WrittenCell& cell, bool short_form, const std::map<std::string, uint32_t>& index) {
  std::string head = (short_form ? "" : le(cell.col, 4)) + le(cell.style, 4);
  auto type = [short_form](uint32_t full, uint32_t shortened) { return short_form ? shortened : full; };
  switch (cell.kind) {
    case CellKind::kNumber: {
      double v = cell.number;
      bool negative_zero = v == 0 && std::signbit(v);
      if (v == std::floor(v) && std::fabs(v) < (1 << 29) && !negative_zero) {
        return xlsb_record(type(0x02, 0x0D), head + le((uint32_t(int32_t(v)) << 2) | 2, 4));  // RK integer
      }
      double hundred = v * 100;
      if (hundred == std::floor(hundred) && std::fabs(hundred) < (1 << 29) && hundred / 100 == v) {
        return xlsb_record(type(0x02, 0x0D), head + le((uint32_t(int32_t(hundred)) << 2) | 3, 4));  // RK / 100
      }
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      return xlsb_record(type(0x05, 0x10), head + le(bits, 8));
    }
    case CellKind::kFormulaNumber: {
      uint64_t bits;
      std::memcpy(&bits, &cell.number, 8);
      return xlsb_record(0x09, le(cell.col, 4) + le(cell.style, 4) + le(bits, 8) + le(0, 2) + le(0, 4) + le(0, 4));
    }
    case CellKind::kText:
      return xlsb_record(type(0x07, 0x12), head + le(index.at(cell.text), 4));
    case CellKind::kInlineText:
      return xlsb_record(type(0x06, 0x11), head + xlsb_wide(cell.text));
    case CellKind::kBool:
      return xlsb_record(type(0x04, 0x0F), head + le(cell.number != 0, 1));
    case CellKind::kError:
      return xlsb_record(type(0x03, 0x0E), head + le(uint8_t(cell.number), 1));
    case CellKind::kBlank:
      return xlsb_record(type(0x01, 0x0C), head);
  }
  return {};
}

/// The sheets as an xlsb package; with `short_records`, a cell right after the row's previous cell is written
/// in the short form (a formula has none).
inline std::string xlsb_of(const std::vector<WrittenSheet>& sheets, bool short_records = true) {
  std::map<std::string, uint32_t> index;
  std::vector<std::string> texts = shared_texts(sheets, index);
  Members members;
  members.emplace_back("_rels/.rels", relationships({{"officeDocument", "xl/workbook.bin"}}));
  std::string book = xlsb_record(0x83) + xlsb_record(0x99, le(0, 4) + le(0, 4) + xlsb_wide("")) + xlsb_record(0x8F);
  for (size_t i = 0; i < sheets.size(); ++i) {
    book +=
        xlsb_record(0x9C, le(0, 4) + le(i + 1, 4) + xlsb_wide(fmt::format("rId{}", i + 1)) + xlsb_wide(sheets[i].name));
  }
  members.emplace_back("xl/workbook.bin", book + xlsb_record(0x90) + xlsb_record(0x84));
  members.emplace_back("xl/_rels/workbook.bin.rels", workbook_relationships(sheets.size(), "bin"));
  std::string sst = xlsb_record(0x9F, le(texts.size(), 4) + le(texts.size(), 4));
  for (const auto& text : texts) sst += xlsb_record(0x13, le(0, 1) + xlsb_wide(text));
  members.emplace_back("xl/sharedStrings.bin", sst + xlsb_record(0xA0));
  // BrtBeginStyleSheet, an empty format list, the cell formats (general, then built-in date 14), the end.
  std::string xf_tail(12, '\0');
  members.emplace_back("xl/styles.bin",
                       xlsb_record(0x296) + xlsb_record(0x267, le(0, 4)) + xlsb_record(0x268) +
                           xlsb_record(0x269, le(2, 4)) + xlsb_record(0x2F, le(0, 2) + le(0, 2) + xf_tail) +
                           xlsb_record(0x2F, le(0, 2) + le(14, 2) + xf_tail) + xlsb_record(0x26A) + xlsb_record(0x297));
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string part = xlsb_record(0x81) + xlsb_record(0x91);
    for (const auto& row : sheets[i].rows) {
      part += xlsb_record(0x00, le(row.row, 4) + std::string(13, '\0'));
      int64_t previous = -1;
      for (const auto& cell : row.cells) {
        bool short_form = short_records && cell.kind != CellKind::kFormulaNumber && int64_t{cell.col} == previous + 1;
        part += xlsb_cell(cell, short_form, index);
        previous = cell.col;
      }
    }
    members.emplace_back(fmt::format("xl/worksheets/sheet{}.bin", i + 1), part + xlsb_record(0x92) + xlsb_record(0x82));
  }
  return zip_of(members);
}

}  // namespace q7::sheet::test
