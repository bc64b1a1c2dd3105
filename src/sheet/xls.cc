// BIFF8 workbooks (xls) and the older BIFF5 ones (Excel 5/95) inside a compound file: the globals (sheet list,
// date system, code page, shared strings, cell formats) and one sheet's cell records. Every record length is
// checked against its stream, every field against its record.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "sheet/biff_values.h"
#include "sheet/cfb.h"
#include "sheet/readers.h"
#include "sheet/workbook.h"
#include "util/utf8.h"

namespace q7::sheet {

namespace {

enum : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormulaBiff4 = 0x0406,  // the older form, which some writers still put in BIFF8 files
  kFormat = 0x041E,
  kBof = 0x0809,
};

constexpr uint16_t kBiff5Version = 0x0500;
constexpr uint16_t kBiff8Version = 0x0600;
constexpr std::string_view kPasswordProtected = "the workbook is password-protected and cannot be previewed";
constexpr uint16_t kWindowsLatin1 = 1252;

// The iconv name of a BIFF code page.
std::string code_page_name(uint16_t code_page) {
  switch (code_page) {
    case 367:
      return "ASCII";
    case 936:
      return "GBK";
    case 949:
      return "UHC";
    case 950:
      return "BIG5";
    case 10000:
    case 32768:
      return "MACINTOSH";
    case 32769:
      return "CP1252";
    case 65001:
      return "UTF-8";
    default:
      return "CP" + std::to_string(code_page);
  }
}

// The 8-bit texts of a BIFF5 workbook, in its code page. A code page iconv does not know reads as Windows
// Latin-1, the one a workbook without a CODEPAGE record has.
class CodePageText {
 public:
  explicit CodePageText(uint16_t code_page) {
    iconv_t cd = ::iconv_open("UTF-8", code_page_name(code_page).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = ::iconv_open("UTF-8", code_page_name(kWindowsLatin1).c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) cd_ = cd;
  }
  CodePageText(const CodePageText&) = delete;
  CodePageText& operator=(const CodePageText&) = delete;
  ~CodePageText() {
    if (cd_) ::iconv_close(*cd_);
  }

  std::string decode(std::string_view bytes) const {
    std::string out;
    bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char b) { return static_cast<uint8_t>(b) < 0x80; });
    if (ascii || !cd_) {
      for (char b : bytes) append_utf8(out, static_cast<uint8_t>(b));
      return out;
    }
    ::iconv(*cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    std::string buffer(bytes.size() * 4 + 4, '\0');
    while (in_left > 0) {
      char* to = buffer.data();
      size_t to_left = buffer.size();
      size_t done = ::iconv(*cd_, &in, &in_left, &to, &to_left);
      out.append(buffer.data(), buffer.size() - to_left);
      if (done == static_cast<size_t>(-1) && errno != E2BIG) {
        append_utf8(out, 0xFFFD);  // a byte the code page leaves undefined, or a cut multi-byte character
        ++in;
        --in_left;
        ::iconv(*cd_, nullptr, nullptr, nullptr, nullptr);
      }
    }
    return out;
  }

 private:
  std::optional<iconv_t> cd_;
};

struct Record {
  uint16_t type = 0;
  std::string_view data;
  size_t next = 0;  // offset of the following record
};

std::expected<Record, std::string> record_at(std::string_view stream, size_t at) {
  if (at + 4 > stream.size()) return std::unexpected("record header runs past the end of the stream");
  uint16_t type, len;
  std::memcpy(&type, stream.data() + at, 2);
  std::memcpy(&len, stream.data() + at + 2, 2);
  if (at + 4 + len > stream.size()) return std::unexpected("record runs past the end of the stream");
  return Record{type, stream.substr(at + 4, len), at + 4 + len};
}

// Reads fields of one record, or of a record and its CONTINUE records, failing once past the end.
class Fields {
 public:
  explicit Fields(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}
  explicit Fields(std::string_view data) : segments_{data} {}
  bool ok() const { return ok_; }
  bool at_segment_start() const { return pos_ == 0 && segment_ > 0; }
  bool at_end() {
    skip_empty();
    return segment_ >= segments_.size();
  }
  uint8_t u8() {
    skip_empty();
    if (segment_ >= segments_.size()) return fail();
    return static_cast<uint8_t>(segments_[segment_][pos_++]);
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (uint32_t{u16()} << 16); }
  double f64() {
    uint64_t bits = u32() | (uint64_t{u32()} << 32);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
  }
  void skip(uint64_t n) {
    while (n > 0 && ok_) {
      skip_empty();
      if (segment_ >= segments_.size()) {
        fail();
        return;
      }
      size_t take = std::min<uint64_t>(n, segments_[segment_].size() - pos_);
      pos_ += take;
      n -= take;
    }
  }
  // `count` bytes as they are (the 8-bit texts of BIFF5, decoded by the caller).
  std::string bytes(uint32_t count) {
    std::string out;
    out.reserve(std::min<size_t>(count, 65536));
    for (uint32_t i = 0; i < count && ok_; ++i) out += static_cast<char>(u8());
    if (!ok_) out.clear();
    return out;
  }
  // `count` characters, one or two bytes each; a CONTINUE starts with a fresh flags byte for the rest.
  std::string chars(uint32_t count, bool wide) {
    std::string out;
    for (uint32_t i = 0; i < count && ok_; ++i) {
      skip_empty_for_chars(wide);
      char32_t c = wide ? u16() : u8();
      if (wide && c >= 0xD800 && c <= 0xDBFF) {
        skip_empty_for_chars(wide);
        char32_t low = i + 1 < count ? u16() : 0;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        } else {
          c = 0xFFFD;
          if (i + 1 < count) append_utf8(out, 0xFFFD), ++i;
        }
      } else if (wide && c >= 0xDC00 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      append_utf8(out, c);
    }
    return out;
  }
  // XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count), rich and phonetic parts skipped.
  std::string unicode_string(bool short_count) {
    if (auto whole = plain_string_in_segment(short_count)) return std::move(*whole);
    uint32_t count = short_count ? u8() : u16();
    uint8_t flags = u8();
    uint16_t runs = (flags & 0x08) ? u16() : 0;
    uint32_t ext = (flags & 0x04) ? u32() : 0;
    wide_ = flags & 0x01;
    std::string text = chars(count, wide_);
    skip(uint64_t{runs} * 4);
    skip(ext);
    return text;
  }

 private:
  // The common case, read in one step: a string without rich or phonetic parts that ends in this segment.
  std::optional<std::string> plain_string_in_segment(bool short_count) {
    skip_empty();
    if (!ok_ || segment_ >= segments_.size()) return std::nullopt;
    std::string_view rest = segments_[segment_].substr(pos_);
    size_t head = short_count ? 2 : 3;
    if (rest.size() < head) return std::nullopt;
    uint32_t count = short_count ? static_cast<uint8_t>(rest[0])
                                 : static_cast<uint8_t>(rest[0]) | (static_cast<uint8_t>(rest[1]) << 8);
    auto flags = static_cast<uint8_t>(rest[head - 1]);
    if ((flags & 0x0C) || (flags & 0x01) || rest.size() - head < count) return std::nullopt;
    std::string_view bytes = rest.substr(head, count);
    pos_ += head + count;
    std::string out;
    out.reserve(count);
    for (char b : bytes) append_utf8(out, static_cast<uint8_t>(b));
    return out;
  }

  void skip_empty() {
    while (segment_ < segments_.size() && pos_ >= segments_[segment_].size()) {
      ++segment_;
      pos_ = 0;
    }
  }
  void skip_empty_for_chars(bool& wide) {
    size_t before = segment_;
    skip_empty();
    if (segment_ != before && segment_ < segments_.size()) wide = u8() & 0x01;
  }
  uint8_t fail() {
    ok_ = false;
    return 0;
  }
  std::vector<std::string_view> segments_;
  size_t segment_ = 0, pos_ = 0;
  bool ok_ = true;
  bool wide_ = false;
};

// Whether the globals' BOF record is BIFF5's: its version says so, or, for a version of neither (writers put
// 0x0580 and others there), its size does: BIFF8's holds 16 bytes (a build history follows the year), BIFF5's 8.
bool is_biff5_bof(std::string_view data) {
  const uint16_t version = Fields(data).u16();
  if (version == kBiff5Version || version == kBiff8Version) return version == kBiff5Version;
  return data.size() < 16;
}

class XlsWorkbook : public Workbook {
 public:
  explicit XlsWorkbook(std::string stream) : stream_(std::move(stream)) {}

  std::expected<void, std::string> load() {
    auto bof = record_at(stream_, 0);
    if (!bof || bof->type != kBof) return std::unexpected("the workbook stream does not start with a BOF record");
    biff5_ = is_biff5_bof(bof->data);
    std::map<uint16_t, NumberFormat> formats;
    std::vector<uint16_t> xf_formats;
    std::vector<std::string> biff5_names;  // decoded once the code page is known
    uint16_t code_page = kWindowsLatin1;
    for (size_t at = bof->next; at < stream_.size();) {
      auto rec = record_at(stream_, at);
      if (!rec) return std::unexpected(rec.error());
      at = rec->next;
      Fields f(rec->data);
      switch (rec->type) {
        case kEof:
          at = stream_.size();
          break;
        case kDateMode:
          date1904_ = f.u16() == 1;
          break;
        case kFilePass:  // every record after it is encrypted
          return std::unexpected(std::string(kPasswordProtected));
        case kCodePage:
          if (uint16_t value = f.u16(); f.ok()) code_page = value;
          break;
        case kBoundSheet: {
          uint32_t offset = f.u32();
          f.u8();  // visibility: hidden sheets are listed too
          uint8_t kind = f.u8();
          std::string name;
          // BIFF5 writers leave out the count of an empty name.
          if (!biff5_) {
            name = f.unicode_string(true);
          } else if (!f.at_end()) {
            name = f.bytes(f.u8());
          }
          if (!f.ok()) return std::unexpected("BOUNDSHEET record is truncated");
          SheetKind sheet_kind = kind == 0   ? SheetKind::kWorksheet
                                 : kind == 1 ? SheetKind::kMacro
                                 : kind == 2 ? SheetKind::kChart
                                             : SheetKind::kModule;
          if (biff5_) biff5_names.push_back(std::exchange(name, {}));  // decoded once the code page is known
          sheets_.push_back({std::move(name), sheet_kind});
          offsets_.push_back(offset);
          break;
        }
        case kFormat: {
          uint16_t id = f.u16();
          // A format code is read for its letters: BIFF5's 8-bit text needs no code page for them.
          std::string code = biff5_ ? f.bytes(f.u8()) : f.unicode_string(false);
          if (f.ok()) formats[id] = NumberFormat::of_code(code);
          break;
        }
        case kXf:
          f.u16();
          xf_formats.push_back(f.u16());
          break;
        case kSst: {
          std::vector<std::string_view> segments = with_continues(rec->data, at);
          if (auto read = read_sst(std::move(segments), rec->data.size()); !read) return read;
          break;
        }
        default:
          break;
      }
    }
    if (biff5_) {
      text_ = std::make_unique<CodePageText>(code_page);
      for (size_t i = 0; i < sheets_.size(); ++i) sheets_[i].name = text_->decode(biff5_names[i]);
    }
    for (uint16_t id : xf_formats) {
      auto it = formats.find(id);
      xf_formats_.push_back(it != formats.end() ? it->second : NumberFormat::builtin(id));
    }
    return {};
  }

  const std::vector<SheetInfo>& sheets() const override { return sheets_; }
  bool date1904() const override { return date1904_; }

  std::expected<void, std::string> read_cells(size_t index, CellCollector& cells) override {
    // First the used range, then the cells with it declared.
    bool any = false;
    uint32_t last_row = 0, last_col = 0;
    auto extent = scan(offsets_.at(index), [&](uint32_t r, uint32_t c, const CellValue& v) {
      if (is_empty(v)) return true;
      last_row = any ? std::max(last_row, r) : r;
      last_col = any ? std::max(last_col, c) : c;
      any = true;
      return true;
    });
    if (!extent) return extent;
    if (any) cells.declare_extent(last_row, last_col);
    return scan(offsets_[index], [&](uint32_t r, uint32_t c, const CellValue& v) { return cells.collect(r, c, v); });
  }

 private:
  // The strings present, however many the table declares: a writer that counted wrong loses nothing else.
  std::expected<void, std::string> read_sst(std::vector<std::string_view> segments, size_t first_size) {
    Fields f(std::move(segments));
    f.u32();
    uint32_t unique = f.u32();
    if (!f.ok()) return std::unexpected("SST record is truncated");
    strings_.reserve(std::min<uint64_t>(unique, first_size));
    for (uint32_t i = 0; i < unique && !f.at_end(); ++i) {
      std::string text = f.unicode_string(false);
      if (!f.ok()) break;
      strings_.push_back(std::move(text));
    }
    return {};
  }

  // A BIFF5 text: a count of `count_bytes` bytes, then the bytes in the workbook's code page.
  std::string biff5_text(Fields& f, int count_bytes) const {
    uint32_t count = count_bytes == 1 ? f.u8() : f.u16();
    return text_->decode(f.bytes(count));
  }

  // A LABEL's or RSTRING's text in either version.
  std::string label_text(Fields& f) const { return biff5_ ? biff5_text(f, 2) : f.unicode_string(false); }

  // Skips an embedded substream (a chart's) whose BOF ended at `at`, nested ones with it: the offset after its
  // EOF.
  std::expected<size_t, std::string> skip_substream(size_t at) const {
    for (int depth = 1; at < stream_.size();) {
      auto rec = record_at(stream_, at);
      if (!rec) return std::unexpected(rec.error());
      at = rec->next;
      if (rec->type == kBof) ++depth;
      if (rec->type == kEof && --depth == 0) return at;
    }
    return std::unexpected("an embedded substream has no EOF record");
  }

  CellValue number(uint16_t xf, double value) const { return styled_number(value, xf_formats_, xf); }

  // A record's data and the CONTINUE records after it, which carry the rest of a long one; `at` moves past them.
  std::vector<std::string_view> with_continues(std::string_view first, size_t& at) const {
    std::vector<std::string_view> segments{first};
    while (at < stream_.size()) {
      auto more = record_at(stream_, at);
      if (!more || more->type != kContinue) break;
      segments.push_back(more->data);
      at = more->next;
    }
    return segments;
  }

  template <class Visit>
  std::expected<void, std::string> scan(uint32_t offset, Visit&& visit) const {
    auto bof = record_at(stream_, offset);
    if (!bof || bof->type != kBof) return std::unexpected("the sheet does not start with a BOF record");
    bool pending_string = false;
    uint32_t string_row = 0, string_col = 0;
    for (size_t at = bof->next; at < stream_.size();) {
      auto rec = record_at(stream_, at);
      if (!rec) return std::unexpected(rec.error());
      at = rec->next;
      Fields f(rec->data);
      uint32_t row = 0, col = 0;
      CellValue value;
      switch (rec->type) {
        case kEof:
          return {};
        case kBof: {
          // An embedded chart: its records (its own cached NUMBER cells among them) are not the sheet's.
          auto after = skip_substream(at);
          if (!after) return std::unexpected(after.error());
          at = *after;
          continue;
        }
        case kNumber: {
          row = f.u16(), col = f.u16();
          uint16_t xf = f.u16();
          value = number(xf, f.f64());
          break;
        }
        case kRk: {
          row = f.u16(), col = f.u16();
          uint16_t xf = f.u16();
          value = number(xf, rk_value(f.u32()));
          break;
        }
        case kMulRk: {
          row = f.u16();
          uint16_t first = f.u16();
          size_t n = rec->data.size() >= 6 ? (rec->data.size() - 6) / 6 : 0;
          for (size_t i = 0; i < n && f.ok(); ++i) {
            uint16_t xf = f.u16();
            double v = rk_value(f.u32());
            if (f.ok() && !visit(row, first + static_cast<uint32_t>(i), number(xf, v))) return {};
          }
          if (!f.ok()) return std::unexpected("MULRK record is truncated");
          continue;
        }
        case kLabelSst: {
          row = f.u16(), col = f.u16();
          f.u16();
          uint32_t index = f.u32();
          if (f.ok() && index >= strings_.size()) return std::unexpected("LABELSST names a missing shared string");
          if (f.ok()) value = strings_[index];
          break;
        }
        case kLabel:
        case kRString: {
          row = f.u16(), col = f.u16();
          f.u16();
          value = label_text(f);  // the rich runs after an RSTRING's text only style it
          break;
        }
        case kBoolErr: {
          row = f.u16(), col = f.u16();
          f.u16();
          uint8_t v = f.u8();
          bool is_error = f.u8() != 0;
          if (!is_error) {
            value = v != 0;
          } else if (auto kind = biff_error(v)) {
            value = *kind;
          }
          break;
        }
        case kFormula:
        case kFormulaBiff4: {
          row = f.u16(), col = f.u16();
          uint16_t xf = f.u16();
          std::string_view result = rec->data.size() >= 14 ? rec->data.substr(6, 8) : std::string_view{};
          if (result.size() < 8) return std::unexpected("FORMULA record is truncated");
          if (static_cast<uint8_t>(result[6]) == 0xFF && static_cast<uint8_t>(result[7]) == 0xFF) {
            uint8_t kind = static_cast<uint8_t>(result[0]);
            uint8_t v = static_cast<uint8_t>(result[2]);
            if (kind == 0) {  // the text follows in a STRING record
              pending_string = true;
              string_row = row, string_col = col;
              continue;
            }
            if (kind == 1) value = v != 0;
            if (kind == 2) {
              if (auto e = biff_error(v)) value = *e;
            }
          } else {
            double d;
            std::memcpy(&d, result.data(), 8);
            value = number(xf, d);
          }
          break;
        }
        case kString: {
          if (!pending_string) continue;
          pending_string = false;
          std::vector<std::string_view> segments = with_continues(rec->data, at);
          Fields text(std::move(segments));
          std::string s = label_text(text);
          if (!text.ok()) return std::unexpected("STRING record is truncated");
          if (!visit(string_row, string_col, CellValue{std::move(s)})) return {};
          continue;
        }
        default:
          continue;
      }
      if (!f.ok()) return std::unexpected("cell record is truncated");
      if (!visit(row, col, value)) return {};
    }
    return {};
  }

  std::string stream_;
  std::vector<SheetInfo> sheets_;
  std::vector<uint32_t> offsets_;
  std::vector<std::string> strings_;
  std::vector<NumberFormat> xf_formats_;
  std::unique_ptr<CodePageText> text_;  // BIFF5 only
  bool biff5_ = false;
  bool date1904_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_xls(std::string_view bytes) {
  auto names = cfb_stream_names(bytes);
  if (!names) return std::unexpected(names.error());
  auto has = [&](std::string_view name) { return std::ranges::find(*names, name) != names->end(); };
  // An encrypted Office Open XML package travels as a compound file of its own.
  if (has("encryptedpackage")) return std::unexpected(std::string(kPasswordProtected));
  // BIFF8 names its stream "Workbook", BIFF5 "Book"; a damaged one is reported as it is.
  std::string_view name = has("workbook") ? "Workbook" : has("book") ? "Book" : "";
  if (name.empty()) return std::unexpected("no stream Workbook");
  auto stream = cfb_read_stream(bytes, name);
  if (!stream) return std::unexpected(stream.error());
  return open_xls_stream(std::move(*stream));
}

std::expected<std::unique_ptr<Workbook>, std::string> open_xls_stream(std::string stream) {
  auto book = std::make_unique<XlsWorkbook>(std::move(stream));
  if (auto loaded = book->load(); !loaded) return std::unexpected(loaded.error());
  return book;
}

}  // namespace q7::sheet
