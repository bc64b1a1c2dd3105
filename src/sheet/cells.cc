/*
 * Turns typed cell values into preview text and gathers one window of rows into a `SheetView`.
 * `NumberFormat` reduces a format code to the kind of each number section, and `styled_number`
 * uses it to mark a number as a date or an elapsed time. `CellCollector` filters cells by the
 * window and has `cell_text` write the kept ones, choosing the writer by type. `declare_extent`
 * belongs before the first `collect`, since it decides whether a full window may end the read, and
 * `finish` comes last because it moves the rows out.
 */
#include "sheet/cells.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace q7::sheet {

namespace {

constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr size_t kCellChars = 32768;

// Turns a 0-based index into a count; the highest index stays as it is, since adding one would
// wrap the count to 0.
uint32_t plus_one(uint32_t n) { return n == kMaxU32 ? n : n + 1; }

// Days from 1970-01-01 to a civil date (proleptic Gregorian), and back.
struct CivilDate {
  int64_t year;
  unsigned month, day;
};
// Counts from 0000-03-01, so that a leap day is the last day of its year, in eras of 400 years or
// 146,097 days. Day 0 becomes 719,468: era 4, day 135,080 of it, year 369, day 306 of that year,
// which is 1 January 1970.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  // Division rounds toward zero, so a negative day is moved down first: -1 must fall in era -1,
  // not era 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their calendar year is one higher.
  return {y + (m <= 2), m, d};
}

std::string year_text(int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return fmt::format("{:+05}", year);
}

bool is_date_letter(char c) {
  switch (c) {
    case 'y':
    case 'Y':
    case 'm':
    case 'M':
    case 'd':
    case 'D':
    case 'h':
    case 'H':
    case 's':
    case 'S':
      return true;
    default:
      return false;
  }
}

// "[h]", "[hh]", "[mm]", "[ss]": an elapsed count of hours, minutes or seconds.
bool is_elapsed_token(std::string_view inside) {
  if (inside.empty()) return false;
  char first = static_cast<char>(std::tolower(static_cast<unsigned char>(inside[0])));
  if (first != 'h' && first != 'm' && first != 's') return false;
  return std::all_of(inside.begin(), inside.end(),
                     [first](char c) { return std::tolower(static_cast<unsigned char>(c)) == first; });
}

bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The end of the part of a format code that starts at `i` and is taken whole: a quoted text, an escaped or
// spacing character with the character it names, a bracketed part. Else `i` + 1.
size_t part_end(std::string_view code, size_t i) {
  // The result is always past `i`, which lets the callers' loops end; an unclosed quote or bracket
  // takes the rest of the code, and an escape at the very end is cut to the code's size.
  switch (code[i]) {
    case '"': {
      size_t close = code.find('"', i + 1);
      return close == std::string_view::npos ? code.size() : close + 1;
    }
    case '\\':
    case '_':
    case '*':
      return std::min(code.size(), i + 2);
    case '[': {
      size_t close = code.find(']', i);
      return close == std::string_view::npos ? code.size() : close + 1;
    }
    default:
      return i + 1;
  }
}

// The sections of a format code, split at the ";" that stand outside quoted and bracketed parts.
std::vector<std::string_view> format_sections(std::string_view code) {
  std::vector<std::string_view> sections;
  size_t begin = 0;
  for (size_t i = 0; i < code.size();) {
    if (code[i] == ';') {
      sections.push_back(code.substr(begin, i - begin));
      begin = ++i;
      continue;
    }
    i = part_end(code, i);
  }
  // The rest is added even when empty, so there is at least one section: "0;" gives two.
  sections.push_back(code.substr(begin));
  return sections;
}

// Whether a section holds "@", the place of a cell's text: the section for texts.
bool is_text_section(std::string_view section) {
  for (size_t i = 0; i < section.size(); i = part_end(section, i)) {
    if (section[i] == '@') return true;
  }
  return false;
}

}  // namespace

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<int64_t>(value));
  char buffer[64];
  // Scientific form gives the shortest digits and the power of ten apart, so the point can be
  // placed without an exponent: 0.00015 arrives as "1.5e-04", becomes digits "15" with `point` -3,
  // and leaves as "0." + "000" + "15".
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The point stands after `point` digits.
  int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::optional<std::string> serial_date_text(double serial, bool date1904) {
  if (!std::isfinite(serial)) return std::nullopt;
  if (date1904) serial += 1462;
  // The 1900 system counts a 29 February 1900 that never was: serials before it are one day late.
  if (serial < 60) serial += 1;
  // About the range of years that dates keep elsewhere (±262,000); beyond it the number stays a number.
  if (std::fabs(serial) > 95'000'000.0) return std::nullopt;
  constexpr int64_t kDayMs = 86'400'000;
  // Rounding to whole milliseconds before the split hides binary fraction errors and lets a time
  // just short of midnight move into the next day. The range check above keeps the product below
  // about 8.3e15, well inside `int64_t`.
  auto ms = static_cast<int64_t>(std::llround(serial * static_cast<double>(kDayMs)));
  int64_t days = ms / kDayMs;
  int64_t in_day = ms % kDayMs;
  // The remainder has the sign of the serial, so a negative one borrows a day: a corrected serial
  // of -0.25 gives 18:00 on 1899-12-29.
  if (in_day < 0) {
    in_day += kDayMs;
    days -= 1;
  }
  // Serial 0 is 1899-12-30, 25,569 days before 1970-01-01.
  CivilDate date = civil_from_days(days - 25569);
  std::string out = fmt::format("{}-{:02}-{:02}", year_text(date.year), date.month, date.day);
  if (in_day == 0) return out;
  int64_t seconds = in_day / 1000;
  out += fmt::format(" {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return out;
}

std::string clip_cell_text(std::string_view text) {
  if (text.size() <= kCellChars) return std::string(text);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of character 32,769, so the cut never splits a character.
    if (chars == kCellChars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

// Checks the shape only, not the ranges of month, day or time, and returns the input whenever a
// part does not fit. "2023-03-15T12:00:00.5" gives "2023-03-15 12:00:00", and
// "2023-03-15T00:00:00Z" only the date.
std::string iso_date_text(std::string_view text) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > text.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 4) || text.size() < 10 || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2)) {
    return std::string(text);
  }
  std::string date(text.substr(0, 10));
  if (text.size() == 10) return date;
  if (text.size() < 19 || text[10] != 'T' || !digits(11, 2) || text[13] != ':' || !digits(14, 2) || text[16] != ':' ||
      !digits(17, 2)) {
    return std::string(text);
  }
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
  }
  if (!rest.empty() && rest != "Z") return std::string(text);
  std::string_view time = text.substr(11, 8);
  if (time == "00:00:00") return date;
  return date + " " + std::string(time);
}

std::optional<CellRef> parse_cell_ref(std::string_view text) {
  size_t i = 0;
  uint64_t col = 0, row = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
    // Letters count in base 26 with digits 1 to 26: "AA" is 1 * 26 + 1 = 27, so column 26. Testing
    // after each letter keeps the 64-bit sum from overflowing.
    col = col * 26 + static_cast<uint64_t>(std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
    if (col > kMaxU32) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == text.size()) return std::nullopt;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<uint64_t>(text[i] - '0');
    if (row > uint64_t{kMaxU32} + 1) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return CellRef{static_cast<uint32_t>(row - 1), static_cast<uint32_t>(col - 1)};
}

std::string_view error_text(CellErrorKind kind) {
  switch (kind) {
    case CellErrorKind::kDiv0:
      return "#DIV/0!";
    case CellErrorKind::kNA:
      return "#N/A";
    case CellErrorKind::kName:
      return "#NAME?";
    case CellErrorKind::kNull:
      return "#NULL!";
    case CellErrorKind::kNum:
      return "#NUM!";
    case CellErrorKind::kRef:
      return "#REF!";
    case CellErrorKind::kValue:
      return "#VALUE!";
    case CellErrorKind::kGettingData:
      return "#DATA!";
  }
  return "#VALUE!";
}

std::string cell_text(const CellValue& value, bool date1904) {
  struct Visitor {
    bool date1904;
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double d) const { return number_text(d); }
    std::string operator()(const std::string& s) const { return clip_cell_text(s); }
    std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
    std::string operator()(const DateSerial& d) const {
      // An elapsed time is written as its plain number of days, and a date out of range falls back
      // to its number as well.
      if (d.duration) return number_text(d.days);
      auto text = serial_date_text(d.days, date1904);
      return text ? *text : number_text(d.days);
    }
    std::string operator()(const IsoText& t) const { return clip_cell_text(t.text); }
    std::string operator()(CellErrorKind e) const { return std::string(error_text(e)); }
  };
  return std::visit(Visitor{date1904}, value);
}

NumberFormat NumberFormat::builtin(uint32_t id) {
  NumberFormat format;
  if ((id >= 14 && id <= 22) || id == 45 || id == 47) format.sections_[0].kind = FormatKind::kDate;
  if (id == 46) format.sections_[0].kind = FormatKind::kDuration;
  return format;
}

// Trimming to three first keeps the writes within `sections_`, and a lone section stays even with
// "@", so `count_` is 1 to 3. "0;-0;@" leaves two.
NumberFormat NumberFormat::of_code(std::string_view code) {
  std::vector<std::string_view> texts = format_sections(code);
  // A fourth section, or a last one with "@" after another, formats texts only.
  if (texts.size() > 3) texts.resize(3);
  if (texts.size() > 1 && is_text_section(texts.back())) texts.pop_back();
  NumberFormat format;
  format.count_ = static_cast<uint8_t>(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    format.sections_[i] = section_of(texts[i]);
    format.conditional_ = format.conditional_ || format.sections_[i].conditional;
  }
  return format;
}

// Walks the section part by part: a bracketed part can set an elapsed time or the condition, a
// single character can be a date letter, and longer parts are passed over. Elapsed wins over date,
// so "[h]:mm" is a duration.
NumberFormat::Section NumberFormat::section_of(std::string_view text) {
  Section section;
  bool date = false, elapsed = false;
  for (size_t i = 0; i < text.size();) {
    size_t end = part_end(text, i);
    if (text[i] == '[' && end > i + 1 && text[end - 1] == ']') {
      std::string_view inside = text.substr(i + 1, end - i - 2);
      elapsed = elapsed || is_elapsed_token(inside);
      if (!section.conditional) parse_condition(inside, section);
    } else if (end == i + 1) {
      std::string_view rest = text.substr(i);
      date = date || is_date_letter(text[i]) || starts_with_ascii_case(rest, "am/pm") ||
             starts_with_ascii_case(rest, "a/p");
    }
    i = end;
  }
  section.kind = elapsed ? FormatKind::kDuration : date ? FormatKind::kDate : FormatKind::kNumber;
  return section;
}

// Leaves `section` untouched unless the whole text is an operator and a number, so colours and
// locales have no effect here. "[>=100]" sets `kGe` and 100.
void NumberFormat::parse_condition(std::string_view inside, Section& section) {
  // Two-character operators come first; otherwise "<" would match "<=5" and leave "=5", which is
  // no number.
  static constexpr std::pair<std::string_view, Compare> kOperators[] = {{"<=", Compare::kLe}, {">=", Compare::kGe},
                                                                        {"<>", Compare::kNe}, {"<", Compare::kLt},
                                                                        {">", Compare::kGt},  {"=", Compare::kEq}};
  for (auto [name, compare] : kOperators) {
    if (!inside.starts_with(name)) continue;
    std::string_view number = inside.substr(name.size());
    while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
    if (number.starts_with('+')) number.remove_prefix(1);
    double operand = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), operand);
    if (ec != std::errc() || end != number.data() + number.size()) return;
    section.conditional = true;
    section.compare = compare;
    section.operand = operand;
    return;
  }
}

bool NumberFormat::Section::holds(double value) const {
  switch (compare) {
    case Compare::kEq:
      return value == operand;
    case Compare::kNe:
      return value != operand;
    case Compare::kLt:
      return value < operand;
    case Compare::kLe:
      return value <= operand;
    case Compare::kGt:
      return value > operand;
    case Compare::kGe:
      return value >= operand;
  }
  return false;
}

// Without conditions the sign decides: zero goes to the first of two sections but to the last of
// three. With "[<1]h:mm;0", 0.5 is a date and 2 a number.
FormatKind NumberFormat::kind_for(double value) const {
  if (!conditional_) {
    if (count_ == 1) return sections_[0].kind;
    if (value < 0) return sections_[1].kind;
    if (count_ == 3 && value == 0) return sections_[2].kind;
    return sections_[0].kind;
  }
  // With conditions the first section whose condition holds formats the value; one without takes the rest.
  for (uint8_t i = 0; i < count_; ++i) {
    if (!sections_[i].conditional || sections_[i].holds(value)) return sections_[i].kind;
  }
  // Here each section has a condition and none holds, so the last one serves as the fallback.
  return sections_[count_ - 1].kind;
}

CellValue styled_number(double value, const std::vector<NumberFormat>& styles, size_t style) {
  FormatKind kind = style < styles.size() ? styles[style].kind_for(value) : FormatKind::kNumber;
  if (kind == FormatKind::kNumber) return value;
  return DateSerial{value, kind == FormatKind::kDuration};
}

Window clamp_window(uint32_t start_row, uint32_t max_rows, uint32_t max_cols) {
  Window window;
  window.start_row = start_row;
  // Columns are settled first because the cell limit divides by them, and raising 0 to 1 rules out
  // a division by zero. 500 columns allow 4,000 rows; at 40 or fewer the row limit decides.
  window.cols = max_cols == 0 ? 1 : std::min<uint32_t>(max_cols, 500);
  window.rows = max_rows == 0 ? 1 : std::min({max_rows, 2'000'000 / window.cols, uint32_t{50'000}});
  return window;
}

void CellCollector::declare_extent(uint32_t last_row, uint32_t last_col) {
  declared_rows_ = plus_one(last_row);
  declared_cols_ = plus_one(last_col);
  // An extent of the single cell A1 is not relied on to end the read, so cells past the window are
  // still visited and counted.
  stop_when_full_ = !(last_row == 0 && last_col == 0);
}

// Cells outside the window still raise the seen totals, while empty ones count for nothing. A
// false result lets the caller stop, which loses no window row only if rows arrive in ascending
// order.
bool CellCollector::collect(uint32_t row, uint32_t col, const CellValue& value) {
  if (is_empty(value)) return true;
  seen_rows_ = std::max(seen_rows_, plus_one(row));
  seen_cols_ = std::max(seen_cols_, plus_one(col));
  if (row < window_.start_row || col >= window_.cols) return true;
  uint32_t i = row - window_.start_row;
  // The budget is tested before the text is added, so the cell that crosses it is kept and the
  // next one is refused.
  if (i >= window_.rows || text_bytes_ >= kTextBudget) {
    overflow_ = true;
    return !stop_when_full_;
  }
  if (rows_.size() <= i) rows_.resize(i + 1);
  auto& cells = rows_[i];
  if (cells.size() <= col) cells.resize(col + 1);
  cells[col] = cell_text(value, date1904_);
  text_bytes_ += cells[col].size();
  return true;
}

// Consumes the collector. If no filled cell was seen, the totals keep their initial values,
// whatever extent was declared.
SheetView CellCollector::finish(std::vector<std::string> sheets, std::string sheet) && {
  SheetView view;
  if (seen_rows_ > 0) {
    view.total_rows = std::max(seen_rows_, declared_rows_);
    view.total_cols = std::max(seen_cols_, declared_cols_);
  }
  uint64_t end64 = uint64_t{window_.start_row} + window_.rows;
  uint32_t end = end64 > kMaxU32 ? kMaxU32 : static_cast<uint32_t>(end64);
  uint32_t last = std::min(end, view.total_rows);
  size_t n = last < window_.start_row ? 0 : last - window_.start_row;
  // Pads empty rows up to the window's end or the sheet's total: start 100, 50 rows and a total of
  // 120 give 20 rows.
  if (rows_.size() < n) rows_.resize(n);
  view.sheets = std::move(sheets);
  view.sheet = std::move(sheet);
  view.start_row = window_.start_row;
  view.rows = std::move(rows_);
  // `overflow_` also covers a read cut by the text budget inside the window, where `end` alone
  // would show nothing missing.
  view.has_more = end < view.total_rows || overflow_;
  return view;
}

}  // namespace q7::sheet
