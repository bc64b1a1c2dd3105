#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "sheet/ooxml.h"
#include "sheet/readers.h"
#include "sheet/xml.h"
#include "util/text.h"
#include "util/text_pieces.h"
#include "util/utf8.h"

namespace q7::sheet {

namespace {

std::string join_target(std::string_view base_folder, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string> parts;
  auto push = [&](std::string_view path) {
    for (std::string_view piece : path_names(path, "/")) {
      if (piece != "..") {
        parts.emplace_back(piece);
      } else if (!parts.empty()) {
        parts.pop_back();
      }
    }
  };
  push(base_folder);
  push(target);
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

class RelsHandler : public SaxHandler {
 public:
  RelsHandler(std::string folder, std::map<std::string, Relationship>& out) : folder_(std::move(folder)), out_(out) {}
  void start(std::string_view name, const char** attrs) override {
    if (name != "Relationship") return;
    const char* id = xml_attr(attrs, "Id");
    const char* target = xml_attr(attrs, "Target");
    const char* type = xml_attr(attrs, "Type");
    if (!id || !target || !type) return;
    std::string_view kind(type);
    kind = kind.substr(kind.rfind('/') + 1);
    std::string path(target);
    std::replace(path.begin(), path.end(), '\\', '/');  // as member names, targets may be written with "\"
    out_[id] = Relationship{join_target(folder_, path), std::string(kind)};
  }
  void end(std::string_view) override {}

 private:
  std::string folder_;
  std::map<std::string, Relationship>& out_;
};

class StylesHandler : public SaxHandler {
 public:
  void start(std::string_view name, const char** attrs) override {
    if (name == "numFmt") {
      const char* id = xml_attr(attrs, "numFmtId");
      const char* code = xml_attr(attrs, "formatCode");
      if (id && code) custom_[std::strtoul(id, nullptr, 10)] = NumberFormat::of_code(code);
    } else if (name == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (name == "xf" && in_cell_xfs_) {
      const char* id = xml_attr(attrs, "numFmtId");
      xf_formats_.push_back(id ? static_cast<uint32_t>(std::strtoul(id, nullptr, 10)) : 0);
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs_ = false;
  }
  std::vector<NumberFormat> formats() const {
    std::vector<NumberFormat> out;
    out.reserve(xf_formats_.size());
    for (uint32_t id : xf_formats_) {
      auto it = custom_.find(id);
      out.push_back(it != custom_.end() ? it->second : NumberFormat::builtin(id));
    }
    return out;
  }

 private:
  std::map<uint32_t, NumberFormat> custom_;
  std::vector<uint32_t> xf_formats_;
  bool in_cell_xfs_ = false;
};

// The namespaces of the workbook's own elements: transitional and strict. A part that declares none is read too.
bool is_main_namespace(std::optional<std::string_view> ns) {
  return ns && (ns->empty() || *ns == "http://schemas.openxmlformats.org/spreadsheetml/2006/main" ||
                *ns == "http://purl.oclc.org/ooxml/spreadsheetml/main");
}

class WorkbookHandler : public SaxHandler {
 public:
  void start(std::string_view name, const char** attrs) override {
    // Later programs add their own "workbookPr" in an extension ("x15:workbookPr"), without the date system.
    if (name == "workbookPr" && is_main_namespace(element_namespace())) {
      const char* v = xml_attr(attrs, "date1904");
      date1904 = v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
    } else if (name == "sheet") {
      const char* sheet_name = xml_attr(attrs, "name");
      const char* rid = xml_attr(attrs, "id");
      sheets.push_back({sheet_name ? sheet_name : "", rid ? rid : ""});
    }
  }
  void end(std::string_view) override {}
  bool wants_namespaces() const override { return true; }
  bool date1904 = false;
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
};

// Shared strings: the text of each <si>, rich runs joined, phonetic runs left out.
class SharedStringsHandler : public SaxHandler {
 public:
  explicit SharedStringsHandler(std::vector<std::string>& out) : out_(out) {}
  void start(std::string_view name, const char**) override {
    if (name == "si") {
      current_.clear();
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && phonetic_ == 0) {
      in_text_ = true;
      run_.clear();
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      out_.push_back(std::move(current_));
      current_.clear();
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "t" && in_text_) {
      in_text_ = false;
      current_ += decode_xstring(run_);
    }
  }
  void text(std::string_view text) override {
    if (in_text_) run_.append(text);
  }

 private:
  std::vector<std::string>& out_;
  std::string current_, run_;
  int phonetic_ = 0;
  bool in_text_ = false;
};

std::optional<CellErrorKind> error_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, CellErrorKind> kErrors[] = {
      {"#DIV/0!", CellErrorKind::kDiv0},  {"#N/A", CellErrorKind::kNA},
      {"#NAME?", CellErrorKind::kName},   {"#NULL!", CellErrorKind::kNull},
      {"#NUM!", CellErrorKind::kNum},     {"#REF!", CellErrorKind::kRef},
      {"#VALUE!", CellErrorKind::kValue}, {"#GETTING_DATA", CellErrorKind::kGettingData}};
  for (auto [name, kind] : kErrors) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  double value;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One worksheet, cell by cell in file order.
class SheetHandler : public SaxHandler {
 public:
  SheetHandler(CellCollector& cells, const std::vector<std::string>& strings, const std::vector<NumberFormat>& styles)
      : cells_(cells), strings_(strings), styles_(styles) {}
  void set_parser(XmlParser* parser) { parser_ = parser; }
  const std::string& error() const { return error_; }

  void start(std::string_view name, const char** attrs) override {
    if (name == "c") {
      in_cell_ = true;
      value_.clear();
      inline_.clear();
      has_value_ = false;
      const char* ref = xml_attr(attrs, "r");
      auto parsed = ref ? parse_cell_ref(ref) : std::nullopt;
      if (parsed) {
        row_ = parsed->row;
        col_ = parsed->col;
      } else {
        col_ = next_col_;
      }
      next_col_ = col_ + 1;
      const char* type = xml_attr(attrs, "t");
      type_ = type ? type : "n";
      const char* style = xml_attr(attrs, "s");
      style_ = style ? std::strtoul(style, nullptr, 10) : 0;
    } else if (name == "row") {
      const char* r = xml_attr(attrs, "r");
      unsigned long n = r ? std::strtoul(r, nullptr, 10) : 0;
      row_ = n >= 1 && n <= 0x100000000UL ? static_cast<uint32_t>(n - 1) : (seen_row_ ? row_ + 1 : 0);
      seen_row_ = true;
      next_col_ = 0;
    } else if (name == "v" && in_cell_) {
      in_value_ = true;
      has_value_ = true;
    } else if (name == "is" && in_cell_) {
      in_inline_ = true;
      has_value_ = true;
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && in_inline_ && phonetic_ == 0) {
      in_text_ = true;
      run_.clear();
    } else if (name == "dimension") {
      const char* ref = xml_attr(attrs, "ref");
      if (!ref) return;
      std::string_view text(ref);
      auto last = parse_cell_ref(text.substr(text.find(':') == std::string_view::npos ? 0 : text.find(':') + 1));
      if (last) cells_.declare_extent(last->row, last->col);
    }
  }

  void end(std::string_view name) override {
    if (name == "v") {
      in_value_ = false;
    } else if (name == "is") {
      in_inline_ = false;
    } else if (name == "t") {
      if (in_text_) inline_ += decode_xstring(run_);
      in_text_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "c") {
      in_cell_ = false;
      if (!has_value_) return;
      auto cell = value();
      if (!cell) {
        error_ = std::move(cell.error());
        parser_->stop();
      } else if (!cells_.collect(row_, col_, *cell)) {
        parser_->stop();
      }
    }
  }

  void text(std::string_view text) override {
    if (in_value_) value_.append(text);
    if (in_text_) run_.append(text);
  }

 private:
  // The cell's value; an error for a reference to a shared string the table does not hold.
  std::expected<CellValue, std::string> value() {
    if (type_ == "s") {
      if (value_.empty()) return std::monostate{};
      auto index = parse_double(value_);
      if (!index || !(*index >= 0 && *index < static_cast<double>(strings_.size()))) {
        std::string_view named = std::string_view(value_).substr(0, 40);
        return std::unexpected(fmt::format("a cell names shared string {} of {}", named, strings_.size()));
      }
      return strings_[static_cast<size_t>(*index)];
    }
    if (type_ == "inlineStr") return std::move(inline_);
    if (type_ == "str") return decode_xstring(value_);
    if (type_ == "b") return value_ == "1" || value_ == "true";
    if (type_ == "e") {
      if (auto kind = error_kind(value_)) return *kind;
      return std::move(value_);
    }
    if (type_ == "d") return IsoText{iso_date_text(value_)};
    auto number = parse_double(value_);
    if (!number) return value_.empty() ? CellValue{} : CellValue{std::move(value_)};
    return styled_number(*number, styles_, style_);
  }

  CellCollector& cells_;
  const std::vector<std::string>& strings_;
  const std::vector<NumberFormat>& styles_;
  XmlParser* parser_ = nullptr;
  std::string error_;
  std::string value_, inline_, run_, type_;
  uint32_t row_ = 0, col_ = 0, next_col_ = 0;
  size_t style_ = 0;
  int phonetic_ = 0;
  bool seen_row_ = false, in_cell_ = false, in_value_ = false, in_inline_ = false, in_text_ = false, has_value_ = false;
};

// Streams a member through the parser piece by piece: no part is held whole.
std::expected<void, std::string> parse_member(const ZipArchive& zip, std::string_view member, SaxHandler& handler) {
  XmlParser parser(handler);
  std::expected<void, std::string> failure;
  auto read = zip.read(member, [&](std::string_view piece) {
    failure = parser.feed(piece, false);
    return failure.has_value();
  });
  if (!read) return std::unexpected(read.error());
  if (!failure) return std::unexpected(std::string(member) + ": " + failure.error());
  if (auto done = parser.feed({}, true); !done) return std::unexpected(std::string(member) + ": " + done.error());
  return {};
}

std::string folder_of(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(part.substr(0, slash));
}

class XlsxWorkbook : public OoxmlWorkbook {
 public:
  XlsxWorkbook(ZipArchive zip, std::string part) : OoxmlWorkbook(std::move(zip), std::move(part)) {}

  std::expected<void, std::string> load() {
    WorkbookHandler book;
    if (auto parsed = parse_member(zip_, part_, book); !parsed) return parsed;
    date1904_ = book.date1904;
    auto rels = read_relationships(zip_, part_);
    if (!rels) return std::unexpected(rels.error());
    for (auto& [name, rid] : book.sheets) add_sheet(*rels, name, rid);
    if (const auto* strings = present_member(*rels, "sharedStrings")) {
      SharedStringsHandler handler(strings_);
      if (auto parsed = parse_member(zip_, *strings, handler); !parsed) return parsed;
    }
    if (const auto* styles = present_member(*rels, "styles")) {
      auto kinds = read_xlsx_styles(zip_, *styles);
      if (!kinds) return std::unexpected(kinds.error());
      styles_ = std::move(*kinds);
    }
    return {};
  }

  std::expected<void, std::string> read_cells(size_t index, CellCollector& cells) override {
    auto found = sheet_member(index);
    if (!found) return std::unexpected(found.error());
    const std::string& member = *found;
    SheetHandler handler(cells, strings_, styles_);
    XmlParser parser(handler);
    handler.set_parser(&parser);
    std::expected<void, std::string> failure;
    auto read = zip_.read(member, [&](std::string_view piece) {
      failure = parser.feed(piece, false);
      return failure.has_value() && !parser.stopped();
    });
    if (!read) return std::unexpected(read.error());
    if (!failure) return std::unexpected(member + ": " + failure.error());
    if (auto done = parser.feed({}, true); !done) return std::unexpected(member + ": " + done.error());
    if (!handler.error().empty()) return std::unexpected(member + ": " + handler.error());
    return {};
  }
};

}  // namespace

std::expected<std::map<std::string, Relationship>, std::string> read_relationships(const ZipArchive& zip,
                                                                                   std::string_view part) {
  std::map<std::string, Relationship> rels;
  std::string folder = folder_of(part);
  std::string name(part.substr(folder.empty() ? 0 : folder.size() + 1));
  std::string member = (folder.empty() ? "" : folder + "/") + "_rels/" + name + ".rels";
  if (!zip.has(member)) return rels;
  RelsHandler handler(folder, rels);
  if (auto parsed = parse_member(zip, member, handler); !parsed) return std::unexpected(parsed.error());
  return rels;
}

namespace {

// The code unit of the escape `_xHHHH_` at `at`, or none.
std::optional<char32_t> xstring_escape_at(std::string_view text, size_t at) {
  if (text.size() - at < 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return std::nullopt;
  auto unit = hex_number(text.substr(at + 2, 4));
  if (!unit) return std::nullopt;
  return static_cast<char32_t>(*unit);
}

}  // namespace

std::string decode_xstring(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto unit = xstring_escape_at(text, i);
    if (!unit) {
      out += text[i++];
      continue;
    }
    i += 7;
    char32_t c = *unit;
    if (c >= 0xD800 && c <= 0xDBFF) {
      auto low = xstring_escape_at(text, i);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        i += 7;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

SheetKind sheet_kind_of(std::string_view type) {
  if (type == "chartsheet") return SheetKind::kChart;
  if (type == "dialogsheet") return SheetKind::kDialog;
  if (type == "xlMacrosheet" || type == "xlIntlMacrosheet") return SheetKind::kMacro;
  return SheetKind::kWorksheet;
}

const Relationship* find_relationship(const std::map<std::string, Relationship>& rels, std::string_view type) {
  for (const auto& [id, rel] : rels) {
    if (rel.type == type) return &rel;
  }
  return nullptr;
}

void OoxmlWorkbook::add_sheet(const std::map<std::string, Relationship>& rels, std::string name,
                              const std::string& rid) {
  auto it = rels.find(rid);
  sheets_.push_back({std::move(name), it == rels.end() ? SheetKind::kWorksheet : sheet_kind_of(it->second.type)});
  members_.push_back(it == rels.end() ? "" : it->second.target);
}

std::expected<std::string, std::string> OoxmlWorkbook::sheet_member(size_t index) const {
  const std::string& member = members_.at(index);
  if (member.empty() || !zip_.has(member)) return std::unexpected("the sheet's part is missing");
  return member;
}

const std::string* OoxmlWorkbook::present_member(const std::map<std::string, Relationship>& rels,
                                                 std::string_view type) const {
  const Relationship* rel = find_relationship(rels, type);
  return rel && zip_.has(rel->target) ? &rel->target : nullptr;
}

std::expected<std::vector<NumberFormat>, std::string> read_xlsx_styles(const ZipArchive& zip, std::string_view member) {
  StylesHandler handler;
  if (auto parsed = parse_member(zip, member, handler); !parsed) return std::unexpected(parsed.error());
  return handler.formats();
}

std::expected<std::vector<std::string>, std::string> xlsx_shared_strings(std::string_view xml) {
  std::vector<std::string> strings;
  SharedStringsHandler handler(strings);
  if (auto parsed = parse_xml(xml, handler); !parsed) return std::unexpected(parsed.error());
  return strings;
}

std::expected<std::vector<NumberFormat>, std::string> xlsx_styles(std::string_view xml) {
  StylesHandler handler;
  if (auto parsed = parse_xml(xml, handler); !parsed) return std::unexpected(parsed.error());
  return handler.formats();
}

std::expected<void, std::string> xlsx_visit_sheet(std::string_view xml, const std::vector<std::string>& strings,
                                                  const std::vector<NumberFormat>& styles, CellCollector& cells) {
  SheetHandler handler(cells, strings, styles);
  XmlParser parser(handler);
  handler.set_parser(&parser);
  if (auto parsed = parser.feed(xml, true); !parsed) return parsed;
  if (!handler.error().empty()) return std::unexpected(handler.error());
  return {};
}

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsx(std::string_view bytes, std::string_view part) {
  return open_ooxml<XlsxWorkbook>(bytes, part);
}

}  // namespace q7::sheet
