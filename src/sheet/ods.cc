// OpenDocument spreadsheets: content.xml, read twice by the SAX handler below. The first pass lists the tables
// and finds each one's used range; the second visits one table's cells in document order (rows top to bottom,
// cells left to right) with that range declared. Repeated rows and cells are never expanded beyond what the
// window can hold, so a table declaring a million repeated rows costs no more than its window.
#include <charconv>
#include <cstring>

#include "sheet/readers.h"
#include "sheet/workbook.h"
#include "sheet/xml.h"
#include "sheet/zip.h"

namespace q7::sheet {

namespace {

struct TableExtent {
  std::string name;
  bool any = false;
  uint32_t last_row = 0, last_col = 0;
};

// Never gives 0: a missing attribute, "0" or text without digits all count as 1, and larger
// numbers stop at 4294967295. Callers subtract 1 to find the last row or column, which a 0 would
// make wrap round.
uint32_t repeat_of(const char** attrs, std::string_view name) {
  const char* value = xml_attr(attrs, name);
  if (!value) return 1;
  unsigned long n = std::strtoul(value, nullptr, 10);
  if (n < 1) return 1;
  return n > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// Adds in 64 bits and clamps, so 4294967290 plus 10 gives 4294967295 instead of wrapping to 4,
// which would put later rows or cells back near the start of the sheet.
uint32_t add_sat(uint32_t a, uint64_t b) {
  uint64_t sum = uint64_t{a} + b;
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

// A cell passes through start_cell, text and end_cell; in the second pass end_cell queues it in
// row_cells_ and end_row delivers it. The depth counters decide which elements belong to the
// sheet, so start and end must test them in matching order or they drift apart.
class ContentHandler : public SaxHandler {
 public:
  // Lists every table with its extent; with `target`, visits that table's cells into `cells`.
  ContentHandler(std::vector<TableExtent>& tables, std::optional<size_t> target, CellCollector* cells)
      : tables_(tables), target_(target), cells_(cells) {}
  // The parser is built around the handler, so this comes after both exist and before feeding,
  // since end and end_row call stop through the pointer.
  void set_parser(XmlParser* parser) { parser_ = parser; }

  void start(std::string_view name, const char** attrs) override {
    if (name == "table" && depth_in_table_ == 0) {
      // The index starts at the largest size_t, so the first table wraps it to 0 and it matches
      // the table's place in tables_.
      ++table_index_;
      const char* table_name = xml_attr(attrs, "name");
      if (!target_) tables_.push_back({table_name ? table_name : "", false, 0, 0});
      row_ = 0;
      depth_in_table_ = 1;
      visiting_ = target_ && *target_ == table_index_;
      if (visiting_) {
        const auto& extent = tables_.at(table_index_);
        if (extent.any) cells_->declare_extent(extent.last_row, extent.last_col);
      }
      return;
    }
    if (depth_in_table_ == 0) return;
    // Counts open elements including the table itself, so it is back at 0 exactly at the end tag
    // of the sheet's own table.
    ++depth_in_table_;
    if (name == "table") {
      ++nested_;  // a table inside a cell (a text frame) is not part of the sheet
      return;
    }
    if (nested_ > 0) return;
    if (annotation_ > 0 || (in_cell_ && name == "annotation")) {
      if (name == "annotation") ++annotation_;  // a comment on the cell: its paragraphs are not the value
      return;
    }
    if (name == "table-row") {
      row_repeat_ = repeat_of(attrs, "number-rows-repeated");
      col_ = 0;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      // Cells covered by a merged one still take up columns, so they go through the same counting.
      start_cell(attrs);
    } else if (in_cell_ && name == "p") {
      if (paragraphs_++ > 0) text_ += '\n';
      in_paragraph_ = true;
    } else if (in_paragraph_ && name == "s") {
      uint32_t count = repeat_of(attrs, "c");
      text_.append(std::min<uint32_t>(count, 32768), ' ');
    } else if (in_paragraph_ && name == "tab") {
      text_ += '\t';
    } else if (in_paragraph_ && name == "line-break") {
      text_ += '\n';
    }
  }

  void end(std::string_view name) override {
    if (depth_in_table_ == 0) return;
    if (--depth_in_table_ == 0) {
      if (visiting_) parser_->stop();
      visiting_ = false;
      return;
    }
    if (name == "table") {
      --nested_;
      return;
    }
    if (nested_ > 0) return;
    if (annotation_ > 0) {
      if (name == "annotation") --annotation_;
      return;
    }
    if (name == "table-row") {
      end_row();
    } else if (name == "table-cell" || name == "covered-table-cell") {
      end_cell();
    } else if (name == "p") {
      in_paragraph_ = false;
    }
  }

  void text(std::string_view text) override {
    // The size is tested before appending: once text_ holds 131080 bytes further chunks are
    // dropped, but the chunk that crosses the limit is kept whole.
    if (in_paragraph_ && annotation_ == 0 && text_.size() < 4 * 32768 + 8) text_.append(text);
  }

 private:
  void start_cell(const char** attrs) {
    in_cell_ = true;
    paragraphs_ = 0;
    text_.clear();
    col_repeat_ = repeat_of(attrs, "number-columns-repeated");
    const char* type = xml_attr(attrs, "value-type");
    kind_ = type ? type : "";
    value_.clear();
    const char* attr = nullptr;
    if (kind_ == "float" || kind_ == "percentage" || kind_ == "currency") {
      attr = xml_attr(attrs, "value");
    } else if (kind_ == "date") {
      attr = xml_attr(attrs, "date-value");
    } else if (kind_ == "time") {
      attr = xml_attr(attrs, "time-value");
    } else if (kind_ == "boolean") {
      attr = xml_attr(attrs, "boolean-value");
    } else if (kind_ == "string") {
      attr = xml_attr(attrs, "string-value");
      has_string_value_ = attr != nullptr;
    }
    if (attr) value_ = attr;
  }

  // May move text_ or value_ out, so it is called once per cell; start_cell clears both for the
  // next one.
  CellValue value() {
    if (kind_ == "float" || kind_ == "percentage" || kind_ == "currency") {
      double number;
      auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), number);
      // The whole attribute has to be a number: "12" is accepted, while "12kg" or an empty
      // attribute falls back to the cell's text.
      if (ec == std::errc() && end == value_.data() + value_.size()) return number;
      return std::move(text_);
    }
    if (kind_ == "date") return IsoText{iso_date_text(value_)};
    if (kind_ == "time") return IsoText{value_};
    if (kind_ == "boolean") return value_ == "true";
    // Paragraphs win over the string-value attribute, which counts only when the cell has none;
    // with neither, the result is empty text.
    if (kind_ == "string") return paragraphs_ > 0 || !has_string_value_ ? std::move(text_) : std::move(value_);
    // No value type: text only when there is some (an error value shows as its text).
    if (paragraphs_ > 0 && !text_.empty()) return std::move(text_);
    return std::monostate{};
  }

  void end_cell() {
    in_cell_ = false;
    uint32_t first_col = col_;
    // Advances for empty cells too, or values after a gap would shift left. With col_ 2 and a
    // repeat of 3 the cell covers columns 2 to 4 and the next starts at 5.
    col_ = add_sat(col_, col_repeat_);
    CellValue cell = value();
    has_string_value_ = false;
    if (is_empty(cell)) return;
    uint32_t last_row = add_sat(row_, uint64_t{row_repeat_} - 1);
    uint32_t last_col = add_sat(first_col, uint64_t{col_repeat_} - 1);
    if (!target_) {
      auto& extent = tables_.back();
      extent.last_row = extent.any ? std::max(extent.last_row, last_row) : last_row;
      extent.last_col = extent.any ? std::max(extent.last_col, last_col) : last_col;
      extent.any = true;
      return;
    }
    if (!visiting_ || stopped_) return;
    row_cells_.push_back({first_col, last_col, std::move(cell)});
  }

  // A row's cells go out at its end, once per repeated row, so that rows stay in order across repeats.
  // Repeats are visited only as far as the window reaches; the declared range already counts the rest.
  void end_row() {
    uint32_t first_row = row_;
    // Moved on before the early return, so that empty rows still count towards the position of
    // later ones.
    row_ = add_sat(row_, row_repeat_);
    if (row_cells_.empty() || stopped_) return row_cells_.clear();
    const Window& window = cells_->window();
    // Both bounds reach one place past the window. With start_row 100 and rows 50, a row at 0
    // repeated a million times is visited for rows 100 to 150 only; with cols 20, a wide run stops
    // after column 20.
    uint64_t row_end =
        std::min<uint64_t>(uint64_t{first_row} + row_repeat_, uint64_t{window.start_row} + window.rows + 1);
    for (uint64_t r = std::max<uint64_t>(first_row, window.start_row); r < row_end && !stopped_; ++r) {
      for (const auto& run : row_cells_) {
        uint64_t col_end = std::min<uint64_t>(uint64_t{run.last_col} + 1, uint64_t{window.cols} + 1);
        for (uint64_t c = run.first_col; c < col_end && !stopped_; ++c) {
          if (!cells_->collect(static_cast<uint32_t>(r), static_cast<uint32_t>(c), run.value)) {
            stopped_ = true;
            parser_->stop();
          }
        }
        if (stopped_) break;
      }
    }
    row_cells_.clear();
  }

  // One non-empty cell with its repeats, both columns inclusive; its value is stored once however
  // wide the run is.
  struct CellRun {
    uint32_t first_col, last_col;
    CellValue value;
  };
  std::vector<CellRun> row_cells_;
  std::vector<TableExtent>& tables_;
  // Empty in the listing pass, where cells_ may be null because only the target table uses it.
  std::optional<size_t> target_;
  CellCollector* cells_;
  XmlParser* parser_ = nullptr;
  size_t table_index_ = static_cast<size_t>(-1);
  int depth_in_table_ = 0, nested_ = 0, annotation_ = 0, paragraphs_ = 0;
  uint32_t row_ = 0, col_ = 0, row_repeat_ = 1, col_repeat_ = 1;
  std::string kind_, value_, text_;
  bool in_cell_ = false, in_paragraph_ = false, has_string_value_ = false, visiting_ = false, stopped_ = false;
};

class OdsWorkbook : public Workbook {
 public:
  explicit OdsWorkbook(std::string content) : content_(std::move(content)) {}

  std::expected<void, std::string> load() {
    ContentHandler handler(tables_, std::nullopt, nullptr);
    XmlParser parser(handler);
    handler.set_parser(&parser);
    if (auto parsed = parser.feed(content_, true); !parsed) return std::unexpected("content.xml: " + parsed.error());
    // Keeps the order of tables_, so a sheet's index is also the table index that read_cells looks
    // for.
    for (const auto& table : tables_) sheets_.push_back({table.name, SheetKind::kWorksheet});
    return {};
  }

  const std::vector<SheetInfo>& sheets() const override { return sheets_; }
  bool date1904() const override { return false; }

  // Parses the content again with a fresh handler, relying on load having filled tables_. An index
  // beyond the last table matches nothing, so no cells are collected and that alone is no error.
  std::expected<void, std::string> read_cells(size_t index, CellCollector& cells) override {
    ContentHandler handler(tables_, index, &cells);
    XmlParser parser(handler);
    handler.set_parser(&parser);
    if (auto parsed = parser.feed(content_, true); !parsed) return std::unexpected("content.xml: " + parsed.error());
    return {};
  }

 private:
  std::string content_;
  std::vector<TableExtent> tables_;
  std::vector<SheetInfo> sheets_;
};

}  // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_ods(std::string_view bytes) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  auto content = zip->read_all("content.xml");
  if (!content) return std::unexpected(content.error());
  return open_ods_content(std::move(*content));
}

std::expected<std::unique_ptr<Workbook>, std::string> open_ods_content(std::string content) {
  auto book = std::make_unique<OdsWorkbook>(std::move(content));
  if (auto loaded = book->load(); !loaded) return std::unexpected(loaded.error());
  return book;
}

}  // namespace q7::sheet
