// Office Open XML in its record form (xlsb): the package and relationships as in xlsx, the parts as BIFF12
// records. Every record length is checked against its part, every field against its record.
#include <fmt/format.h>

#include <cstring>
#include <map>

#include "sheet/biff_values.h"
#include "sheet/ooxml.h"
#include "sheet/readers.h"
#include "util/utf8.h"

namespace q7::sheet {

namespace {

// Record types as decoded from their 1- or 2-byte varint.
enum : uint32_t {
  kRowHdr = 0x00,
  // Cell records fill the range from here to kShortIsst without a gap, with the short forms from
  // kShortBlank on. xlsb_visit_sheet tells them apart by comparing numbers, so a type that is not
  // a cell must not be added inside this range.
  kCellBlank = 0x01,
  kCellRk = 0x02,
  kCellError = 0x03,
  kCellBool = 0x04,
  kCellReal = 0x05,
  kCellSt = 0x06,
  kCellIsst = 0x07,
  kFmlaString = 0x08,
  kFmlaNum = 0x09,
  kFmlaBool = 0x0A,
  kFmlaError = 0x0B,
  kShortBlank = 0x0C,
  kShortRk = 0x0D,
  kShortError = 0x0E,
  kShortBool = 0x0F,
  kShortReal = 0x10,
  kShortSt = 0x11,
  kShortIsst = 0x12,
  kSstItem = 0x13,
  kFmt = 0x2C,
  kXfRecord = 0x2F,
  kWsDim = 0x94,
  kWbProp = 0x99,
  kBundleSh = 0x9C,
  kBeginCellXfs = 0x269,
  kEndCellXfs = 0x26A,
};

struct Biff12Record {
  uint32_t type = 0;
  // A view into the part, not a copy: it is valid only while the caller keeps the part's buffer
  // alive.
  std::string_view data;
};

// Walks the records of one part.
class Biff12Records {
 public:
  explicit Biff12Records(std::string_view part) : part_(part) {}
  // The next record; none at the end; an error for a record that runs past the part.
  std::expected<std::optional<Biff12Record>, std::string> next() {
    if (pos_ >= part_.size()) return std::nullopt;
    auto type = varint(2);
    // At 7 bits a byte, four bytes give a size of at most 0x0FFFFFFF. A type cut off at the end
    // leaves nothing to read here, so one check covers both.
    auto size = varint(4);
    if (!type || !size) return std::unexpected("record header runs past the end of the part");
    // The size is compared with what is left, not added to pos_ first. pos_ never passes the end
    // of the part, so the subtraction cannot wrap.
    if (*size > part_.size() - pos_) return std::unexpected("record runs past the end of the part");
    Biff12Record record{*type, part_.substr(pos_, *size)};
    pos_ += *size;
    return record;
  }

 private:
  // Seven bits a byte, lowest group first; a set high bit says another byte follows. The bytes E9
  // 04 give 0x69 + (4 << 7) = 0x269, kBeginCellXfs. The last permitted byte ends the number even
  // if its high bit is set.
  std::optional<uint32_t> varint(int max_bytes) {
    uint32_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= part_.size()) return std::nullopt;
      auto byte = static_cast<uint8_t>(part_[pos_++]);
      value |= uint32_t{byte & 0x7Fu} << (7 * i);
      if (!(byte & 0x80)) return value;
    }
    return value;
  }
  std::string_view part_;
  size_t pos_ = 0;
};

// The fields of one record; reads past the end leave `ok` false.
class Biff12Fields {
 public:
  explicit Biff12Fields(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16() { return get<uint16_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  double f64() { return get<double>(); }
  // XLWideString: a 32-bit count of UTF-16 units, then the units; a count of 0xFFFFFFFF is null.
  std::string wide() {
    uint32_t count = u32();
    // A null string reads as empty and leaves `ok` true, so callers cannot tell it from an empty
    // text.
    if (!ok_ || count == 0xFFFFFFFF) return {};
    // Dividing the remaining bytes avoids doubling `count`, which could overflow 32 bits:
    // 0x80000001 units would wrap to 2 bytes. The check also keeps the reserve below within the
    // record's size.
    if (count > (data_.size() - pos_) / 2) {
      ok_ = false;
      return {};
    }
    std::string out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      char32_t c = u16();
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
        char32_t low = u16();
        ++i;
        // For the units D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = (low >= 0xDC00 && low <= 0xDFFF) ? 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A low surrogate on its own, or a high one as the last unit, is no character and becomes
        // U+FFFD.
        c = 0xFFFD;
      }
      append_utf8(out, c);
    }
    return out;
  }

 private:
  // The first failed read makes all later ones fail too, so callers may read several fields and
  // test `ok` once. A failure yields zeros and leaves pos_ alone. `n` must not exceed the 8 bytes
  // of kZeros.
  std::string_view take(size_t n) {
    static constexpr char kZeros[8] = {};
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return std::string_view(kZeros, n);
    }
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  template <class T>
  T get() {
    T value;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size is passed beside it
    std::memcpy(&value, take(sizeof(T)).data(), sizeof(T));
    return value;
  }
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The value of a cell record after its column and style; an error for a value no cell can hold.
std::expected<CellValue, std::string> cell_value(uint32_t type, uint32_t style, Biff12Fields& f,
                                                 const std::vector<std::string>& strings,
                                                 const std::vector<NumberFormat>& styles) {
  // Short, full and formula records share cases because they differ only before the value or after
  // it. A formula's stored result is read and the bytes behind it are ignored. The caller must
  // test `f.ok()` before using the answer, since a truncated number or boolean comes back as zero.
  switch (type) {
    case kCellBlank:
    case kShortBlank:
      return std::monostate{};
    case kCellRk:
    case kShortRk:
      return styled_number(rk_value(f.u32()), styles, style);
    case kCellReal:
    case kShortReal:
    case kFmlaNum:
      return styled_number(f.f64(), styles, style);
    case kCellBool:
    case kShortBool:
    case kFmlaBool:
      return f.u8() != 0;
    case kCellError:
    case kShortError:
    case kFmlaError: {
      uint8_t code = f.u8();
      // Without this test a truncated record would be looked up as error code 0; the caller
      // reports the truncation instead.
      if (!f.ok()) return std::monostate{};
      if (auto kind = biff_error(code)) return *kind;
      return std::unexpected(fmt::format("a cell holds the unknown error code 0x{:02X}", code));
    }
    case kCellSt:
    case kShortSt:
    case kFmlaString:
      return f.wide();
    case kCellIsst:
    case kShortIsst: {
      uint32_t index = f.u32();
      // A failed read gives index 0, which must not be taken for the first shared string.
      if (!f.ok()) return std::monostate{};
      if (index >= strings.size()) {
        return std::unexpected(fmt::format("a cell names shared string {} of {}", index, strings.size()));
      }
      return strings[index];
    }
    default:
      return std::monostate{};
  }
}

class XlsbWorkbook : public OoxmlWorkbook {
 public:
  XlsbWorkbook(ZipArchive zip, std::string part) : OoxmlWorkbook(std::move(zip), std::move(part)) {}

  std::expected<void, std::string> load() {
    // The relationships come first because a sheet record names its part only by relationship id,
    // which add_sheet needs them to resolve.
    auto rels = read_relationships(zip_, part_);
    if (!rels) return std::unexpected(rels.error());
    auto book = zip_.read_all(part_);
    if (!book) return std::unexpected(book.error());
    Biff12Records records(*book);
    for (;;) {
      auto rec = records.next();
      if (!rec) return std::unexpected(part_ + ": " + rec.error());
      if (!*rec) break;
      Biff12Fields f((*rec)->data);
      if ((*rec)->type == kWbProp) {
        date1904_ = f.u32() & 0x01;
      } else if ((*rec)->type == kBundleSh) {
        // The visibility state and the sheet id are passed over, so hidden sheets are listed too.
        f.u32();
        f.u32();
        std::string rid = f.wide();
        std::string name = f.wide();
        if (!f.ok()) return std::unexpected(part_ + ": a sheet record is truncated");
        add_sheet(*rels, std::move(name), rid);
      }
    }
    // Either part may be absent without failing the load. With no shared strings, a cell that
    // names one makes its sheet fail in cell_value.
    if (const auto* strings = present_member(*rels, "sharedStrings")) {
      if (auto read = read_strings(*strings); !read) return read;
    }
    if (const auto* styles = present_member(*rels, "styles")) {
      if (auto read = read_styles(*styles); !read) return read;
    }
    return {};
  }

  std::expected<void, std::string> read_cells(size_t index, CellCollector& cells) override {
    auto found = sheet_member(index);
    if (!found) return std::unexpected(found.error());
    const std::string& member = *found;
    auto part = zip_.read_all(member);
    if (!part) return std::unexpected(part.error());
    // A collector that stops early counts as success; only a malformed record is an error here.
    if (auto visited = xlsb_visit_sheet(*part, strings_, styles_, cells); !visited) {
      return std::unexpected(member + ": " + visited.error());
    }
    return {};
  }

 private:
  std::expected<void, std::string> read_strings(const std::string& member) {
    return read_part(member, xlsb_shared_strings, strings_);
  }

  std::expected<void, std::string> read_styles(const std::string& member) {
    return read_part(member, xlsb_styles, styles_);
  }

  // A workbook part through its reader; a reader's failure is prefixed with the member's name.
  template <class T>
  std::expected<void, std::string> read_part(const std::string& member,
                                             std::expected<T, std::string> (*parse)(std::string_view), T& into) {
    auto part = zip_.read_all(member);
    if (!part) return std::unexpected(part.error());
    auto parsed = parse(*part);
    if (!parsed) return std::unexpected(member + ": " + parsed.error());
    // Assigned only after the whole part has parsed, so a failure leaves `into` unchanged.
    into = std::move(*parsed);
    return {};
  }
};

}  // namespace

// Cells refer to a string by its position in this list, so empty ones are kept and a truncated one
// fails the whole part: leaving one out would shift all that follow.
std::expected<std::vector<std::string>, std::string> xlsb_shared_strings(std::string_view part) {
  std::vector<std::string> strings;
  Biff12Records records(part);
  for (;;) {
    auto rec = records.next();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return strings;
    if ((*rec)->type != kSstItem) continue;
    Biff12Fields f((*rec)->data);
    // The flags byte is not needed: formatting runs and phonetic data come after the text and are
    // left unread.
    f.u8();
    std::string text = f.wide();
    if (!f.ok()) return std::unexpected("a shared string is truncated");
    strings.push_back(std::move(text));
  }
}

// Formats and cell styles are gathered first and joined after the loop, so their order in the part
// does not matter. The result is indexed by a cell's style number.
std::expected<std::vector<NumberFormat>, std::string> xlsb_styles(std::string_view part) {
  std::map<uint16_t, NumberFormat> formats;
  std::vector<uint16_t> xf_formats;
  bool in_cell_xfs = false;
  Biff12Records records(part);
  for (;;) {
    auto rec = records.next();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) break;
    Biff12Fields f((*rec)->data);
    switch ((*rec)->type) {
      case kFmt: {
        uint16_t id = f.u16();
        std::string code = f.wide();
        // A truncated format is dropped, and its id then falls back to the built-in one. If an id
        // occurs twice, the last one counts.
        if (f.ok()) formats[id] = NumberFormat::of_code(code);
        break;
      }
      case kBeginCellXfs:
        in_cell_xfs = true;
        break;
      case kEndCellXfs:
        in_cell_xfs = false;
        break;
      case kXfRecord:
        // The same record type also describes named cell styles in a list of its own. Counting
        // those would shift the indexes that cells use.
        if (in_cell_xfs) {
          f.u16();
          // The first field, the parent style, is skipped. A truncated record still adds an entry,
          // with format 0, so later indexes stay right.
          xf_formats.push_back(f.u16());
        }
        break;
      default:
        break;
    }
  }
  std::vector<NumberFormat> styles;
  for (uint16_t id : xf_formats) {
    auto it = formats.find(id);
    // A format defined in the workbook takes precedence over the built-in one with the same id.
    styles.push_back(it != formats.end() ? it->second : NumberFormat::builtin(id));
  }
  return styles;
}

std::expected<void, std::string> xlsb_visit_sheet(std::string_view part, const std::vector<std::string>& strings,
                                                  const std::vector<NumberFormat>& styles, CellCollector& cells) {
  Biff12Records records(part);
  uint32_t row = 0;
  // A short cell record leaves out its column: it is the one after the row's previous cell.
  uint32_t next_col = 0;
  for (;;) {
    auto rec = records.next();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return {};
    Biff12Fields f((*rec)->data);
    uint32_t type = (*rec)->type;
    if (type == kRowHdr) {
      row = f.u32();
      next_col = 0;
      continue;
    }
    if (type == kWsDim) {
      f.u32();
      uint32_t last_row = f.u32();
      f.u32();
      uint32_t last_col = f.u32();
      // The first row and column are skipped, as only the last ones are declared. A truncated
      // dimension record is ignored and the cells are still read.
      if (f.ok()) cells.declare_extent(last_row, last_col);
      continue;
    }
    if (type < kCellBlank || type > kShortIsst) continue;
    bool short_form = type >= kShortBlank;
    // After a full record in column 3, two short ones fall in columns 4 and 5. A row header starts
    // again at 0.
    uint32_t col = short_form ? next_col : f.u32();
    // The style index is the low 24 bits; the top byte holds flags. 0x01000005 means style 5.
    uint32_t style = f.u32() & 0xFFFFFF;
    auto value = cell_value(type, style, f, strings, styles);
    // Tested before `value`, which may rest on zeros from failed reads.
    if (!f.ok()) return std::unexpected("a cell record is truncated");
    if (!value) return std::unexpected(value.error());
    // Blank cells advance the column too, or the short records after them would land too far left.
    next_col = col + 1;
    // False from the collector ends the reading early, as a success.
    if (!cells.collect(row, col, *value)) return {};
  }
}

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::string_view bytes, std::string_view part) {
  return open_ooxml<XlsbWorkbook>(bytes, part);
}

}  // namespace q7::sheet
