// Writes small workbooks for the reader tests and benchmarks: one description of sheets and cells written as an
// xlsx package (XML), as an xlsb package (BIFF12 records, with the short cell records where a cell follows the
// row's previous one) and as a BIFF8 xls compound file, so that the readings can be compared cell for cell.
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
  uint32_t style = 0;  // 0 general, 1 a date (built-in format 14), 2 elapsed (46), 3 on: `WrittenBook::formats`
};

struct WrittenRow {
  uint32_t row = 0;
  std::vector<WrittenCell> cells;
};

struct WrittenSheet {
  std::string name;
  std::vector<WrittenRow> rows;
};

/// What a workbook holds besides its sheets.
struct WrittenBook {
  bool date1904 = false;
  /// The extension element current spreadsheet programs add to the workbook properties ("x15:workbookPr").
  bool extension_element = false;
  /// The namespace of the xlsx workbook part and the prefix its elements are written with ("" for the default).
  std::string workbook_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string workbook_prefix;
  /// Custom number format codes: code i has id 164 + i and is the format of style 3 + i.
  std::vector<std::string> formats;
  /// The record type of an xls formula: 0x0006, or 0x0406 as older writers put it.
  uint16_t xls_formula_record = 0x0006;
};

// The built-in format of the styles before the custom ones: general, a date, an elapsed time.
inline constexpr uint32_t kBuiltinStyleFormats[] = {0, 14, 46};

inline uint32_t style_format(size_t style) {
  return style < 3 ? kBuiltinStyleFormats[style] : static_cast<uint32_t>(164 + style - 3);
}
inline size_t style_count(const WrittenBook& book) { return 3 + book.formats.size(); }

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

/// The UTF-16 units of a text of the BMP given as UTF-8.
inline std::u16string utf16_of(const std::string& utf8) {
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
  return units;
}

/// XLWideString: a 32-bit count of UTF-16 units, then the units.
inline std::string xlsb_wide(const std::string& utf8) {
  std::u16string units = utf16_of(utf8);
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

inline constexpr const char* kX15Ns = "http://schemas.microsoft.com/office/spreadsheetml/2010/11/main";

// The workbook part: its properties, the sheets, and the extension list current programs write after them.
inline std::string xlsx_workbook(const std::vector<WrittenSheet>& sheets, const WrittenBook& written) {
  const std::string p = written.workbook_prefix.empty() ? "" : written.workbook_prefix + ":";
  std::string book = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><{}workbook xmlns{}="{}" xmlns:r="{}">)", p,
                                 p.empty() ? "" : ":" + written.workbook_prefix, written.workbook_ns, kRelNs);
  book += fmt::format(R"(<{}workbookPr date1904="{}" defaultThemeVersion="166925"/><{}sheets>)", p,
                      written.date1904 ? 1 : 0, p);
  for (size_t i = 0; i < sheets.size(); ++i) {
    book +=
        fmt::format(R"(<{}sheet name="{}" sheetId="{}" r:id="rId{}"/>)", p, xml_escaped(sheets[i].name), i + 1, i + 1);
  }
  book += fmt::format("</{}sheets>", p);
  if (written.extension_element) {
    book += fmt::format(R"(<{0}extLst><{0}ext uri="{{140A7094-0E35-4892-8432-C4D2E57EDEB5}}" xmlns:x15="{1}">)"
                        R"(<x15:workbookPr chartTrackingRefBase="1"/></{0}ext></{0}extLst>)",
                        p, kX15Ns);
  }
  return book + fmt::format("</{}workbook>", p);
}

/// The sheets as an xlsx package.
inline std::string xlsx_of(const std::vector<WrittenSheet>& sheets, const WrittenBook& written = {}) {
  std::map<std::string, uint32_t> index;
  std::vector<std::string> texts = shared_texts(sheets, index);
  Members members;
  members.emplace_back("_rels/.rels", relationships({{"officeDocument", "xl/workbook.xml"}}));
  // g++ 12 reports a copy of a size no string can have once it inlines the string building here: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  members.emplace_back("xl/workbook.xml", xlsx_workbook(sheets, written));
#pragma GCC diagnostic pop
  members.emplace_back("xl/_rels/workbook.xml.rels", workbook_relationships(sheets.size(), "xml"));
  std::string sst =
      fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{}" uniqueCount="{}">)", kMainNs, texts.size());
  for (const auto& text : texts) sst += "<si><t xml:space=\"preserve\">" + xml_escaped(text) + "</t></si>";
  members.emplace_back("xl/sharedStrings.xml", sst + "</sst>");
  std::string styles = fmt::format(R"(<styleSheet xmlns="{}"><numFmts count="{}">)", kMainNs, written.formats.size());
  for (size_t i = 0; i < written.formats.size(); ++i) {
    styles += fmt::format(R"(<numFmt numFmtId="{}" formatCode="{}"/>)", 164 + i, xml_escaped(written.formats[i]));
  }
  styles += fmt::format(R"(</numFmts><cellXfs count="{}">)", style_count(written));
  for (size_t i = 0; i < style_count(written); ++i) {
    styles += fmt::format(R"(<xf numFmtId="{}" applyNumberFormat="1"/>)", style_format(i));
  }
  members.emplace_back("xl/styles.xml", styles + "</cellXfs></styleSheet>");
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
            xml += fmt::format(R"(<c r="{}"{} t="s"><v>{}</v></c>)", ref, style, index.at(cell.text));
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
inline std::string xlsb_of(const std::vector<WrittenSheet>& sheets, bool short_records = true,
                           const WrittenBook& written = {}) {
  std::map<std::string, uint32_t> index;
  std::vector<std::string> texts = shared_texts(sheets, index);
  Members members;
  members.emplace_back("_rels/.rels", relationships({{"officeDocument", "xl/workbook.bin"}}));
  // BrtWbProp: its first flag is the 1904 date system.
  std::string book = xlsb_record(0x83) + xlsb_record(0x99, le(written.date1904 ? 1 : 0, 4) + le(0, 4) + xlsb_wide("")) +
                     xlsb_record(0x8F);
  for (size_t i = 0; i < sheets.size(); ++i) {
    book +=
        xlsb_record(0x9C, le(0, 4) + le(i + 1, 4) + xlsb_wide(fmt::format("rId{}", i + 1)) + xlsb_wide(sheets[i].name));
  }
  // g++ 12 reports a copy of a size no string can have once it inlines the string building here: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  members.emplace_back("xl/workbook.bin", book + xlsb_record(0x90) + xlsb_record(0x84));
#pragma GCC diagnostic pop
  members.emplace_back("xl/_rels/workbook.bin.rels", workbook_relationships(sheets.size(), "bin"));
  std::string sst = xlsb_record(0x9F, le(texts.size(), 4) + le(texts.size(), 4));
  for (const auto& text : texts) sst += xlsb_record(0x13, le(0, 1) + xlsb_wide(text));
  members.emplace_back("xl/sharedStrings.bin", sst + xlsb_record(0xA0));
  // BrtBeginStyleSheet, the custom formats, the cell formats (general, built-in date 14, built-in elapsed 46, one
  // for each custom format), the end.
  std::string styles = xlsb_record(0x296) + xlsb_record(0x267, le(written.formats.size(), 4));
  for (size_t i = 0; i < written.formats.size(); ++i) {
    styles += xlsb_record(0x2C, le(164 + i, 2) + xlsb_wide(written.formats[i]));
  }
  styles += xlsb_record(0x268) + xlsb_record(0x269, le(style_count(written), 4));
  std::string xf_tail(12, '\0');
  for (size_t i = 0; i < style_count(written); ++i) {
    styles += xlsb_record(0x2F, le(0, 2) + le(style_format(i), 2) + xf_tail);
  }
  members.emplace_back("xl/styles.bin", styles + xlsb_record(0x26A) + xlsb_record(0x297));
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string part = xlsb_record(0x81) + xlsb_record(0x91);
    for (const auto& row : sheets[i].rows) {
      // g++ 12 reports a copy of a size no string can have once it inlines the string building here: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
      part += xlsb_record(0x00, le(row.row, 4) + std::string(13, '\0'));
#pragma GCC diagnostic pop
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

/// A small compound file built by hand: sector 0 the FAT, sector 1 the directory, the streams from sector 2 on
/// (each at least 4,096 bytes, so none lies in the mini stream).
struct CompoundFile {
  std::string stream;
  std::vector<uint32_t> fat;   // filled by build() unless set
  uint64_t declared_size = 0;  // of the first stream; its true size unless set
  std::u16string stream_name = u"Workbook";
  std::vector<std::pair<std::u16string, std::string>> more_streams;  // up to two more

  static void put32(std::string& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
  static void put16(std::string& out, size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); }

  std::string build() {
    std::vector<std::pair<std::u16string, std::string>> streams{{stream_name, stream}};
    streams.insert(streams.end(), more_streams.begin(), more_streams.end());
    if (streams.size() > 3) throw std::runtime_error("a compound file of the tests holds three streams at most");
    std::vector<uint32_t> starts;
    std::string data;
    uint32_t next_sector = 2;
    std::vector<uint32_t> chains = {0xFFFFFFFD, 0xFFFFFFFE};
    for (auto& [name, bytes] : streams) {
      if (bytes.size() < 4096) bytes.resize(4096, '\0');
      uint32_t sectors = static_cast<uint32_t>((bytes.size() + 511) / 512);
      starts.push_back(next_sector);
      for (uint32_t i = 0; i < sectors; ++i) chains.push_back(i + 1 == sectors ? 0xFFFFFFFE : next_sector + i + 1);
      next_sector += sectors;
      std::string padded = bytes;
      padded.resize(size_t{sectors} * 512, '\0');
      data += padded;
    }
    if (chains.size() > 128) throw std::runtime_error("the streams do not fit one FAT sector");
    if (fat.empty()) fat = chains;
    fat.resize(128, 0xFFFFFFFF);
    std::string out(512, '\0');
    out.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    put16(out, 0x1A, 3);
    put16(out, 0x1C, 0xFFFE);
    put16(out, 0x1E, 9);
    put16(out, 0x20, 6);
    put32(out, 0x2C, 1);
    put32(out, 0x30, 1);
    put32(out, 0x38, 4096);
    put32(out, 0x3C, 0xFFFFFFFE);
    put32(out, 0x44, 0xFFFFFFFE);
    for (int i = 0; i < 109; ++i) put32(out, 0x4C + i * 4, i == 0 ? 0 : 0xFFFFFFFF);
    std::string fat_sector(512, '\0');
    for (size_t i = 0; i < 128; ++i) put32(fat_sector, i * 4, fat[i]);
    std::string dir(512, '\0');
    auto entry = [&](size_t at, std::u16string name, uint8_t type, uint32_t start, uint32_t size, uint32_t right) {
      for (size_t i = 0; i < name.size(); ++i) put16(dir, at + i * 2, name[i]);
      put16(dir, at + 0x40, static_cast<uint16_t>((name.size() + 1) * 2));
      dir[at + 0x42] = static_cast<char>(type);
      put32(dir, at + 0x44, 0xFFFFFFFF);
      put32(dir, at + 0x48, right);
      put32(dir, at + 0x4C, type == 5 ? 1 : 0xFFFFFFFF);
      put32(dir, at + 0x74, start);
      put32(dir, at + 0x78, size);
    };
    entry(0, u"Root Entry", 5, 0xFFFFFFFE, 0, 0xFFFFFFFF);
    for (size_t i = 0; i < streams.size(); ++i) {
      uint64_t size = i == 0 && declared_size ? declared_size : streams[i].second.size();
      entry(128 * (i + 1), streams[i].first, 2, starts[i], static_cast<uint32_t>(size),
            i + 1 < streams.size() ? static_cast<uint32_t>(i + 2) : 0xFFFFFFFF);
    }
    return out + fat_sector + dir + data;
  }
};

/// One BIFF record: its type and length, then the data.
inline std::string biff_record(uint16_t type, const std::string& data = {}) {
  if (data.size() > 8224) throw std::runtime_error("a BIFF8 record holds 8,224 bytes at most");
  return le(type, 2) + le(data.size(), 2) + data;
}

/// XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count), written as UTF-16.
inline std::string biff_unicode(const std::string& utf8, bool short_count = false) {
  std::u16string units = utf16_of(utf8);
  std::string out = le(units.size(), short_count ? 1 : 2) + '\x01';
  for (char16_t u : units) out += le(u, 2);
  return out;
}

inline std::string biff_bof(uint16_t kind) {
  return biff_record(0x0809, le(0x0600, 2) + le(kind, 2) + std::string(12, '\0'));
}

// One cell as a BIFF8 record.
inline std::string xls_cell(uint32_t row, const WrittenCell& cell, const std::map<std::string, uint32_t>& index,
                            const WrittenBook& written) {
  std::string head = le(row, 2) + le(cell.col, 2) + le(cell.style, 2);
  uint64_t bits;
  std::memcpy(&bits, &cell.number, 8);
  switch (cell.kind) {
    case CellKind::kNumber:
      return biff_record(0x0203, head + le(bits, 8));
    case CellKind::kFormulaNumber:  // "=2": the cached result, the flags, the chain cell and one ptgInt
      return biff_record(written.xls_formula_record,
                         head + le(bits, 8) + le(0, 2) + le(0, 4) + le(3, 2) + '\x1E' + le(2, 2));
    case CellKind::kText:
      return biff_record(0x00FD, head + le(index.at(cell.text), 4));
    case CellKind::kInlineText:
      return biff_record(0x0204, head + biff_unicode(cell.text));
    case CellKind::kBool:
      return biff_record(0x0205, head + le(cell.number != 0, 1) + le(0, 1));
    case CellKind::kError:
      return biff_record(0x0205, head + le(uint8_t(cell.number), 1) + le(1, 1));
    case CellKind::kBlank:
      return biff_record(0x0201, head);
  }
  return {};
}

/// The sheets as the Workbook stream of a BIFF8 xls file.
inline std::string xls_stream_of(const std::vector<WrittenSheet>& sheets, const WrittenBook& written = {}) {
  std::map<std::string, uint32_t> index;
  std::vector<std::string> texts = shared_texts(sheets, index);
  std::string globals =
      biff_bof(0x0005) + biff_record(0x0042, le(1200, 2)) + biff_record(0x0022, le(written.date1904 ? 1 : 0, 2));
  for (size_t i = 0; i < written.formats.size(); ++i) {
    globals += biff_record(0x041E, le(164 + i, 2) + biff_unicode(written.formats[i]));
  }
  for (size_t i = 0; i < style_count(written); ++i) {
    globals += biff_record(0x00E0, le(0, 2) + le(style_format(i), 2) + std::string(16, '\0'));
  }
  std::string sst = le(texts.size(), 4) + le(texts.size(), 4);
  for (const auto& text : texts) sst += biff_unicode(text);
  globals += biff_record(0x00FC, sst);
  std::vector<std::string> parts;
  for (const auto& sheet : sheets) {
    std::string part = biff_bof(0x0010);
    for (const auto& row : sheet.rows) {
      for (const auto& cell : row.cells) part += xls_cell(row.row, cell, index, written);
    }
    parts.push_back(part + biff_record(0x000A));
  }
  // The sheet list gives each sheet's offset in the stream: after the globals, their list and their end.
  auto bound = [](uint32_t offset, const std::string& name) {
    return biff_record(0x0085, le(offset, 4) + '\0' + '\0' + biff_unicode(name, true));
  };
  size_t offset = globals.size() + 4;
  for (const auto& sheet : sheets) offset += bound(0, sheet.name).size();
  std::string list;
  for (size_t i = 0; i < sheets.size(); ++i) {
    list += bound(static_cast<uint32_t>(offset), sheets[i].name);
    offset += parts[i].size();
  }
  std::string out = globals + list + biff_record(0x000A);
  for (const auto& part : parts) out += part;
  return out;
}

/// The sheets as a BIFF8 xls file.
inline std::string xls_of(const std::vector<WrittenSheet>& sheets, const WrittenBook& written = {}) {
  CompoundFile file;
  file.stream = xls_stream_of(sheets, written);
  return file.build();
}

}  // namespace q7::sheet::test
