#include "pty/screen_mirror.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "pty/byte_runs.h"

namespace q7::pty {
namespace {

constexpr size_t kLongestTrackedEscape = 64;
// An OSC body longer than this is skipped unread: no hyperlink's URI is near it.
constexpr size_t kLongestKeptString = 4'096;
constexpr size_t kLinksBeforeCompacting = 256;
constexpr std::string_view kNoLink = "\x1b]8;;\x1b\\";
// DEC private modes a catch-up sets again, with their values after a reset: cursor keys, origin, autowrap, the
// mouse reports and their encodings, focus reports, bracketed paste.
constexpr std::pair<uint16_t, bool> kTrackedModes[] = {{1, false},    {6, false},    {7, true},     {9, false},
                                                       {1000, false}, {1002, false}, {1003, false}, {1004, false},
                                                       {1005, false}, {1006, false}, {1015, false}, {2004, false}};

std::vector<std::pair<uint16_t, bool>> default_modes() { return {std::begin(kTrackedModes), std::end(kTrackedModes)}; }

void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

void append_number(std::string& out, int value) {
  char digits[12];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void append_move(std::string& out, int row, int col) {
  out += "\x1b[";
  append_number(out, row + 1);
  out += ';';
  append_number(out, col + 1);
  out += 'H';
}

enum PenFlag : uint8_t { kBold = 1, kItalic = 2, kBlink = 4, kReverse = 8, kStrike = 16 };

void append_colour(std::string& out, uint8_t kind, const uint8_t* rgb, int base, int bright_base, int extended) {
  if (kind == 1) {
    const int index = rgb[0];
    out += ';';
    if (index < 8) {
      append_number(out, base + index);
    } else if (index < 16) {
      append_number(out, bright_base + index - 8);
    } else {
      append_number(out, extended);
      out += ";5;";
      append_number(out, index);
    }
  } else if (kind == 2) {
    out += ';';
    append_number(out, extended);
    out += ";2";
    for (int i = 0; i < 3; ++i) {
      out += ';';
      append_number(out, rgb[i]);
    }
  }
}

void append_sgr(std::string& out, const ScreenMirror::Pen& pen) {
  out += "\x1b[0";
  if (pen.flags & kBold) out += ";1";
  if (pen.flags & kItalic) out += ";3";
  if (pen.underline != 0) out += ";4";
  if (pen.flags & kBlink) out += ";5";
  if (pen.flags & kReverse) out += ";7";
  if (pen.flags & kStrike) out += ";9";
  append_colour(out, pen.fg_kind, pen.fg, 30, 90, 38);
  append_colour(out, pen.bg_kind, pen.bg, 40, 100, 48);
  out += 'm';
}

/// The cell's character and its combining marks; a blank as a space.
void append_cell(std::string& out, const ScreenMirror::Cell& cell) {
  append_utf8(out, cell.ch == 0 ? U' ' : cell.ch);
  for (const char32_t mark : cell.marks) {
    if (mark != 0) append_utf8(out, mark);
  }
}

bool shows_something(const ScreenMirror::Cell& cell) {
  return (cell.ch != 0 && cell.ch != U' ') || cell.pen.bg_kind != 0 || (cell.pen.flags & kReverse) != 0 ||
         cell.pen.underline != 0;
}

/// An ASCII character (or a blank) without marks or a link, in the default pen (whose bytes are all 0): one load
/// a part.
bool plain_ascii(const ScreenMirror::Cell& cell) {
  static_assert(sizeof(ScreenMirror::Pen) == 10);
  uint64_t head;
  uint16_t tail;
  std::memcpy(&head, &cell.pen, sizeof head);
  std::memcpy(&tail, reinterpret_cast<const char*>(&cell.pen) + sizeof head, sizeof tail);
  return (head | tail | (cell.ch & ~char32_t{0x7F}) | cell.marks[0] | cell.link) == 0;
}

/// A line's text written by `append_line` as plain text: its SGR and OSC sequences and trailing blanks left out.
std::string plain_text(std::string_view written) {
  std::string text;
  text.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\x1b') {
      const bool osc = i + 1 < written.size() && written[i + 1] == ']';
      const size_t last = osc ? written.find("\x1b\\", i + 2) + 1 : written.find('m', i);
      i = last == 0 ? written.size() : std::min(last, written.size());
      continue;
    }
    text += written[i];
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string plain_text(const ScreenMirror::Line& line) {
  std::string text;
  for (const auto& cell : line) {
    if (cell.ch == ScreenMirror::kWideTail) continue;
    append_cell(text, cell);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

/// Length of the escape sequence at the start of `s` (s[0] is ESC); 0 while it is cut short. A string (OSC,
/// DCS, APC, PM, SOS) is left to `string_end`.
size_t escape_length(std::string_view s) {
  if (s.size() < 2) return 0;
  if (s[1] == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
      if (c == 0x1B || c == 0x18 || c == 0x1A || c > 0x7E) return i;  // broken off: not a sequence of ours
      // other controls inside a sequence act on their own, and the sequence goes on
    }
    return 0;
  }
  if (s[1] == '(') return s.size() >= 3 ? 3 : 0;
  return 2;
}

bool starts_string(char c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }

/// Where a string's terminator (BEL, or ESC that ends it or starts what follows) is in `s`, or npos.
size_t string_end(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x07') return i + 1;
    if (s[i] == '\x1b') return i;
  }
  return std::string_view::npos;
}

/// The body of a string that ends `end` bytes into `s` (as `string_end` answers), without its BEL.
std::string_view string_body(std::string_view s, size_t end) {
  std::string_view body = s.substr(0, end);
  if (!body.empty() && body.back() == '\x07') body.remove_suffix(1);
  return body;
}

bool is_link_osc(std::string_view body) { return body.starts_with("8;"); }

/// Hands `text` to libvterm in pieces of at most 16 KiB, each ending on a whole character: libvterm keeps a copy
/// of a write's characters on its thread's stack, and no part of a character from one write to the next.
void write_to_vterm(VTerm* vt, std::string_view text) {
  constexpr size_t kPiece = 16'384;
  while (text.size() > kPiece) {
    size_t end = kPiece;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == 0) end = kPiece;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size is passed beside it
    vterm_input_write(vt, text.data(), end);
    text.remove_prefix(end);
  }
  if (!text.empty()) vterm_input_write(vt, text.data(), text.size());
}

constexpr size_t kShortestFastRun = 8;

/// Writes plain characters into cells, each one column wide in `pen`, part of `link`.
void write_plain_cells(ScreenMirror::Cell* cells, std::string_view chars, const ScreenMirror::Pen& pen, uint32_t link) {
  const ScreenMirror::Cell written{0, {}, 1, pen, link};
  for (size_t k = 0; k < chars.size(); ++k) {
    std::memcpy(static_cast<void*>(cells + k), &written, sizeof written);
    cells[k].ch = static_cast<unsigned char>(chars[k]);
  }
}

std::vector<int> csi_numbers(std::string_view params) {
  std::vector<int> numbers;
  while (true) {
    const size_t semicolon = params.find(';');
    const std::string_view part = params.substr(0, semicolon);
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    numbers.push_back(value);
    if (semicolon == std::string_view::npos) break;
    params.remove_prefix(semicolon + 1);
  }
  return numbers;
}

void set_colour(const VTermColor& colour, uint8_t& kind, uint8_t* out) {
  std::fill(out, out + 3, 0);  // pens compare whole
  if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    kind = 0;
  } else if (VTERM_COLOR_IS_INDEXED(&colour)) {
    kind = 1;
    out[0] = colour.indexed.idx;
  } else {
    kind = 2;
    out[0] = colour.rgb.red;
    out[1] = colour.rgb.green;
    out[2] = colour.rgb.blue;
  }
}

}  // namespace

struct ScreenMirror::Callbacks {
  static ScreenMirror& self(void* user) { return *static_cast<ScreenMirror*>(user); }

  // libvterm can name rows and columns off the screen: a cursor it restores (ESC 8, or leaving the alternate screen)
  // after the screen shrank stays where it was saved, and what is written there moves, scrolls and erases cells
  // that are not there. Only the part of a rectangle within the screen is touched.
  static VTermRect on_screen(const ScreenMirror& m, VTermRect rect) {
    return VTermRect{std::clamp(rect.start_row, 0, m.rows_), std::clamp(rect.end_row, 0, m.rows_),
                     std::clamp(rect.start_col, 0, m.cols_), std::clamp(rect.end_col, 0, m.cols_)};
  }
  static bool empty(VTermRect rect) { return rect.start_row >= rect.end_row || rect.start_col >= rect.end_col; }

  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto& m = self(user);
    if (pos.row < 0 || pos.row >= m.rows_ || pos.col < 0 || pos.col >= m.cols_) return 1;
    Line& line = m.screen()[pos.row];
    Cell& cell = line[pos.col];
    cell = Cell{info->chars[0] == 0 ? U' ' : static_cast<char32_t>(info->chars[0]),
                {},
                static_cast<uint8_t>(info->width),
                m.pen_,
                m.link_};
    // A combining mark comes as the cell's character again with its marks after it.
    for (int i = 1; i <= 4 && info->chars[i - 1] != 0 && info->chars[i] != 0; ++i) {
      cell.marks[i - 1] = static_cast<char32_t>(info->chars[i]);
    }
    if (info->width == 2 && pos.col + 1 < m.cols_) line[pos.col + 1] = Cell{kWideTail, {}, 0, m.pen_, m.link_};
    return 1;
  }

  static int scrollrect(VTermRect asked, int downward, int rightward, void* user) {
    auto& m = self(user);
    const VTermRect rect = on_screen(m, asked);
    if (empty(rect)) return 1;
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != m.cols_) return 0;  // by moverect and erase
    auto& rows = m.screen();
    const int top = rect.start_row, bottom = rect.end_row;
    const int count = std::min(std::abs(downward), bottom - top);
    const bool to_scrollback = downward > 0 && top == 0 && !m.alternate_;
    if (downward > 0 && top == 0 && bottom == m.rows_) {
      // The whole screen, as output that runs past the bottom scrolls it: each row that leaves comes in again
      // at the bottom, blank.
      for (int i = 0; i < count; ++i) {
        Line line = std::move(rows.front());
        rows.pop_front();
        if (to_scrollback) {
          m.push_scrollback(line);
        } else {
          m.clear(line);
        }
        rows.push_back(std::move(line));
      }
    } else if (downward > 0) {
      // The rows that leave are blank when they come in again at the bottom.
      for (int i = top; i < top + count; ++i) {
        if (to_scrollback) {
          m.push_scrollback(rows[i]);
        } else {
          m.clear(rows[i]);
        }
      }
      std::rotate(rows.begin() + top, rows.begin() + top + count, rows.begin() + bottom);
    } else {
      std::rotate(rows.begin() + top, rows.begin() + bottom - count, rows.begin() + bottom);
      for (int i = top; i < top + count; ++i) m.clear(rows[i]);
    }
    return 1;
  }

  static int moverect(VTermRect dest, VTermRect src, void* user) {
    auto& m = self(user);
    auto& rows = m.screen();
    // The rows and columns of the move that are on the screen at both of its ends.
    const int height = src.end_row - src.start_row, width = src.end_col - src.start_col;
    const int first_row = std::max({0, -src.start_row, -dest.start_row});
    const int end_row = std::min({height, m.rows_ - src.start_row, m.rows_ - dest.start_row});
    const int first_col = std::max({0, -src.start_col, -dest.start_col});
    const int end_col = std::min({width, m.cols_ - src.start_col, m.cols_ - dest.start_col});
    if (first_row >= end_row || first_col >= end_col) return 1;
    std::vector<Line> copied;
    copied.reserve(end_row - first_row);
    for (int r = first_row; r < end_row; ++r) {
      const Line& from = rows[src.start_row + r];
      copied.emplace_back(from.begin() + src.start_col + first_col, from.begin() + src.start_col + end_col);
    }
    for (int r = first_row; r < end_row; ++r) {
      const Line& moved = copied[r - first_row];
      std::copy(moved.begin(), moved.end(), rows[dest.start_row + r].begin() + dest.start_col + first_col);
    }
    return 1;
  }

  static int erase(VTermRect asked, int, void* user) {
    auto& m = self(user);
    const VTermRect rect = on_screen(m, asked);
    if (empty(rect)) return 1;
    const Cell blank = m.blank_cell();
    for (int r = rect.start_row; r < rect.end_row; ++r) {
      auto& line = m.screen()[r];
      std::fill(line.begin() + rect.start_col, line.begin() + rect.end_col, blank);
    }
    return 1;
  }

  static int initpen(void* user) {
    self(user).pen_ = Pen{};
    return 1;
  }

  static int setpenattr(VTermAttr attr, VTermValue* value, void* user) {
    Pen& pen = self(user).pen_;
    auto flag = [&](uint8_t bit) { pen.flags = value->boolean ? (pen.flags | bit) : (pen.flags & ~bit); };
    switch (attr) {
      case VTERM_ATTR_BOLD:
        flag(kBold);
        break;
      case VTERM_ATTR_ITALIC:
        flag(kItalic);
        break;
      case VTERM_ATTR_BLINK:
        flag(kBlink);
        break;
      case VTERM_ATTR_REVERSE:
        flag(kReverse);
        break;
      case VTERM_ATTR_STRIKE:
        flag(kStrike);
        break;
      case VTERM_ATTR_UNDERLINE:
        pen.underline = static_cast<uint8_t>(value->number);
        break;
      case VTERM_ATTR_FOREGROUND:
        set_colour(value->color, pen.fg_kind, pen.fg);
        break;
      case VTERM_ATTR_BACKGROUND:
        set_colour(value->color, pen.bg_kind, pen.bg);
        break;
      default:
        break;
    }
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto& m = self(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) m.cursor_visible_ = value->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN && (value->boolean != 0) != m.alternate_) {
      m.alternate_ = value->boolean != 0;
      if (m.alternate_) {
        m.saved_cursor_ = m.cursor();  // the cursor is saved before the screens change
        for (auto& line : m.alt_) m.clear(line);
      }
    }
    return 1;
  }

  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    auto& m = self(user);
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(m.vt_), &cursor);
    // Rows leave at the top while the cursor would fall off the bottom, into the scrollback as a terminal
    // drops them there; the rest leave at the bottom. Lines keep their cells (no rewrapping).
    const int drop_top = std::max(0, cursor.row + 1 - rows);
    for (auto* screen : {&m.primary_, &m.alt_}) {
      const bool primary = screen == &m.primary_;
      for (int i = 0; i < drop_top && i < static_cast<int>(screen->size()); ++i) {
        if (primary) m.push_scrollback((*screen)[i]);
      }
      screen->erase(screen->begin(), screen->begin() + std::min<size_t>(drop_top, screen->size()));
      screen->resize(std::min<size_t>(screen->size(), rows));
      for (auto& line : *screen) line.resize(cols, Cell{});
      while (static_cast<int>(screen->size()) < rows) screen->emplace_back(cols, Cell{});
    }
    m.rows_ = rows;
    m.cols_ = cols;
    delta->row = -drop_top;
    return 1;
  }
};

constexpr VTermStateCallbacks kMirrorCallbacks = {
    .putglyph = ScreenMirror::Callbacks::putglyph,
    .movecursor = nullptr,
    .scrollrect = ScreenMirror::Callbacks::scrollrect,
    .moverect = ScreenMirror::Callbacks::moverect,
    .erase = ScreenMirror::Callbacks::erase,
    .initpen = ScreenMirror::Callbacks::initpen,
    .setpenattr = ScreenMirror::Callbacks::setpenattr,
    .settermprop = ScreenMirror::Callbacks::settermprop,
    .bell = nullptr,
    .resize = ScreenMirror::Callbacks::resize,
    .setlineinfo = nullptr,
};

ScreenMirror::ScreenMirror(uint16_t rows, uint16_t cols, size_t scrollback)
    : vt_(vterm_new(std::max<int>(rows, 1), std::max<int>(cols, 1))),
      rows_(std::max<int>(rows, 1)),
      cols_(std::max<int>(cols, 1)),
      scrollback_cap_(scrollback),
      primary_(rows_, Line(cols_)),
      alt_(rows_, Line(cols_)),
      private_modes_(default_modes()) {
  vterm_set_utf8(vt_, 1);
  // Answers to queries go to the page's terminal, which sends them itself.
  vterm_output_set_callback(
      vt_, [](const char*, size_t, void*) {}, nullptr);
  VTermState* state = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(state, &kMirrorCallbacks, this);
  vterm_state_reset(state, 1);
}

ScreenMirror::~ScreenMirror() { vterm_free(vt_); }

ScreenMirror::Cell ScreenMirror::blank_cell() const {
  Cell blank;
  blank.pen.bg_kind = pen_.bg_kind;
  std::copy(std::begin(pen_.bg), std::end(pen_.bg), blank.pen.bg);
  return blank;
}

void ScreenMirror::clear(Line& line) const { std::fill(line.begin(), line.end(), blank_cell()); }

std::string& ScreenMirror::next_scrollback_text() {
  // The oldest line's text once the scrollback is full, else a spare one: a flood allocates none.
  std::string text;
  if (unseen_.size() >= scrollback_cap_) {
    text = std::move(unseen_.front());
    unseen_.pop_front();
  } else if (!spare_.empty()) {
    text = std::move(spare_.back());
    spare_.pop_back();
  }
  text.clear();
  return unseen_.emplace_back(std::move(text));
}

void ScreenMirror::push_scrollback(Line& line) {
  // Leaves `line` blank, its cells the pen's background.
  if (scrollback_cap_ != 0 && !following_) append_line(next_scrollback_text(), line);
  clear(line);
}

void ScreenMirror::push_scrollback_text(std::string_view plain) {
  // As the row's cells would be written: plain characters, the trailing blanks left out.
  const size_t end = plain.find_last_not_of(' ');
  next_scrollback_text().assign(plain.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

bool ScreenMirror::keeps_scrolled_off() const {
  // Lines that scroll off are kept nowhere while the page has everything, on the alternate screen, or without a
  // scrollback.
  return scrollback_cap_ != 0 && !following_ && !alternate_;
}

size_t ScreenMirror::start_pushing(size_t pushed) {
  // Rows pushed before the last `scrollback_cap_` ones would be gone again by the end, and so would every line
  // the scrollback held before.
  const size_t dropped = pushed > scrollback_cap_ ? pushed - scrollback_cap_ : 0;
  if (dropped > 0) recycle_unseen();
  return dropped;
}

size_t ScreenMirror::scroll_run_rows(std::string_view run) {
  // Full rows of a run written from the bottom row's first column, each followed by a scroll. The rows above
  // the bottom one leave for the scrollback first, then the run's own rows, all but the last ones, which stay on
  // the screen. The run's rows that go to the scrollback are kept there as text and never written into cells.
  const size_t width = static_cast<size_t>(cols_), count = run.size() / width, height = static_cast<size_t>(rows_);
  if (count < height) return 0;
  auto& rows = screen();
  const size_t direct = count - (height - 1), dropped = start_pushing(height - 1 + direct);
  for (size_t r = dropped; r + 1 < height; ++r) push_scrollback(rows[r]);
  for (size_t n = dropped > height - 1 ? dropped - (height - 1) : 0; n < direct; ++n) {
    push_scrollback_text(run.substr(n * width, width));
  }
  for (size_t r = 0; r + 1 < height; ++r)
    write_plain_cells(rows[r].data(), run.substr((direct + r) * width, width), pen_, link_);
  clear(rows[height - 1]);
  return count * width;
}

bool ScreenMirror::at_bottom_row_start() const {
  // Where a line that scrolls the screen starts, with nothing in force that the rows written here would miss.
  return link_ == 0 && fast_writing_allowed() && csi_guard_.at_ground() &&
         cursor() == std::pair<int, int>{rows_ - 1, 0};
}

bool ScreenMirror::at_bottom_of_blank_row() const {
  // The first column of a bottom row that nothing was written on since it came in, in the default pen.
  if (pen_ != Pen{} || !at_bottom_row_start()) return false;
  const Cell blank;
  return std::ranges::all_of(screen().back(), [&](const Cell& cell) {
    return cell.ch == 0 && cell.width == 1 && cell.marks[0] == 0 && cell.pen == blank.pen && cell.link == 0;
  });
}

size_t ScreenMirror::scroll_plain_lines(std::string_view text, size_t& look_again) {
  // Lines of plain characters, each ended by CR LF, written from the first column of a blank bottom row (a build's
  // log, `seq`, `cat` of a file): every row they make scrolls the screen once, so the rows above the bottom one
  // leave for the scrollback first, then the lines' own rows, but the last ones, which stay on the screen. The rows
  // that go to the scrollback are kept there as text and never written into cells, nor parsed by libvterm, whose
  // cursor ends where it began (and whose last character is a control, as before). Worth it only for more rows than
  // the screen has.
  const size_t width = static_cast<size_t>(cols_), height = static_cast<size_t>(rows_);
  plain_rows_.clear();
  size_t at = 0;
  auto rows_of_lines = [&](size_t enough) {
    while (plain_rows_.size() < enough) {
      const size_t end = printable_run_end(text, at);
      if (end + 1 >= text.size() || text[end] != '\r' || text[end + 1] != '\n') return false;
      const std::string_view line = text.substr(at, end - at);
      if (line.empty()) plain_rows_.push_back(line);
      for (size_t r = 0; r < line.size(); r += width) plain_rows_.push_back(line.substr(r, width));
      at = end + 2;
    }
    return true;
  };
  // A screen's worth is looked at first: too few lines, or a cursor elsewhere, and they go the usual way, which
  // brings the cursor down to the bottom row for the lines after them.
  if (!rows_of_lines(height + 1) || !at_bottom_of_blank_row()) {
    look_again = at;
    return 0;
  }
  rows_of_lines(SIZE_MAX);
  const size_t total = plain_rows_.size(), stay = height - 1, leave = total - stay;
  const bool keep = keeps_scrolled_off();
  const size_t dropped = keep ? start_pushing(total) : 0;
  auto& rows = screen();
  for (size_t r = 0; r < stay; ++r) {
    if (keep && r >= dropped) {
      push_scrollback(rows[r]);
    } else {
      clear(rows[r]);
    }
  }
  if (keep) {
    for (size_t n = std::max(dropped, stay) - stay; n < leave; ++n) push_scrollback_text(plain_rows_[n]);
  }
  for (size_t r = 0; r < stay; ++r) write_plain_cells(rows[r].data(), plain_rows_[leave + r], pen_, link_);
  plain_rows_.clear();
  return at;
}

namespace {

/// The length of the SGR sequence or erase to the end of the row (EL 0) at the start of `text`, else 0.
size_t style_or_erase_length(std::string_view text) {
  if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') return 0;
  size_t end = 2;
  while (end < text.size() && end < kLongestTrackedEscape &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == ';' || text[end] == ':')) {
    ++end;
  }
  if (end >= text.size()) return 0;
  const std::string_view params = text.substr(2, end - 2);
  if (text[end] == 'm' || (text[end] == 'K' && (params.empty() || params == "0"))) return end + 1;
  return 0;
}

/// Where the styled line at the start of `text` ends, past its CR LF: printable characters, SGR sequences and
/// erases to the end of the row, fewer than `width` characters in all (so it neither wraps nor waits to). 0 when
/// it is not one.
size_t styled_line_end(std::string_view text, size_t width) {
  size_t pos = 0, written = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_printable_ascii(c)) {
      const size_t end = printable_run_end(text, pos);
      written += end - pos;
      if (written >= width) return 0;
      pos = end;
    } else if (c == '\r') {
      return pos + 1 < text.size() && text[pos + 1] == '\n' ? pos + 2 : 0;
    } else {
      const size_t length = style_or_erase_length(text.substr(pos));
      if (length == 0) return 0;
      pos += length;
    }
  }
  return 0;
}

}  // namespace

size_t ScreenMirror::scroll_styled_lines(std::string_view text, size_t& look_again) {
  // As `scroll_plain_lines`, with the pen of each row's cells: libvterm parses the lines' SGR sequences, and so
  // keeps the pen, and nothing else of them. Each row is written as libvterm would write it, the first over the
  // bottom row and each later one over a row that came in blank at the line feed before it, in the pen of then.
  const size_t width = static_cast<size_t>(cols_), height = static_cast<size_t>(rows_);
  size_t at = 0, total = 0;
  auto count_lines = [&](size_t enough) {
    for (; total < enough; ++total) {
      const size_t end = styled_line_end(text.substr(at), width);
      if (end == 0) return false;
      at += end;
    }
    return true;
  };
  if (!count_lines(height + 1) || !at_bottom_row_start()) {
    look_again = at;
    return 0;
  }
  count_lines(SIZE_MAX);
  const size_t stay = height - 1, leave = total - stay;
  const bool keep = keeps_scrolled_off();
  // The screen's rows above the bottom one leave first, then the lines' rows.
  const size_t dropped = keep ? start_pushing(stay + leave) : 0;
  auto& rows = screen();
  styled_row_ = rows.back();
  for (size_t r = 0; r < stay; ++r) {
    if (keep && r >= dropped) push_scrollback(rows[r]);
  }
  size_t pos = 0;
  for (size_t line = 0; line < total; ++line) {
    Line& row = line < leave ? styled_row_ : rows[line - leave];
    if (line > 0) clear(row);
    size_t col = 0;
    while (text[pos] != '\r') {
      if (is_printable_ascii(text[pos])) {
        const size_t end = printable_run_end(text, pos);
        write_plain_cells(row.data() + col, text.substr(pos, end - pos), pen_, 0);
        col += end - pos;
        pos = end;
        continue;
      }
      const size_t length = style_or_erase_length(text.substr(pos));
      if (text[pos + length - 1] == 'm') {
        to_vterm(text.substr(pos, length));
      } else {
        std::fill(row.begin() + static_cast<ptrdiff_t>(col), row.end(), blank_cell());
      }
      pos += length;
    }
    pos += 2;
    if (line < leave && keep && stay + line >= dropped) append_line(next_scrollback_text(), row);
  }
  clear(rows.back());
  return at;
}

void ScreenMirror::feed_followed(std::string_view text) {
  following_ = true;
  feed(text);
  following_ = false;
  mark_seen();
}

void ScreenMirror::feed(std::string_view text) {
  // One pass follows the modes libvterm keeps to itself and finds runs of plain characters, which are written
  // into the cells here while nothing unusual is in force (libvterm spends most of its time on each character).
  if (text.empty()) return;
  size_t handed = 0;  // text before this went to libvterm or into the cells
  size_t pos = resume_escape(text);
  size_t lines_from = 0;  // where a run of plain lines may start that was not looked at yet
  while (pos < text.size()) {
    const char c = text[pos];
    if (pos >= lines_from && pos > 0 && text[pos - 1] == '\n' && (is_printable_ascii(c) || c == '\r' || c == '\x1b')) {
      if (pos > handed) to_vterm(text.substr(handed, pos - handed));
      handed = pos;
      // Each way looked at the lines up to where they stopped being its own: past both, lines are worth a look
      // again.
      size_t look_plain = 0, look_styled = 0;
      size_t written = c == '\x1b' ? 0 : scroll_plain_lines(text.substr(pos), look_plain);
      if (written == 0) written = scroll_styled_lines(text.substr(pos), look_styled);
      pos += written;
      handed = pos;
      if (written > 0) {
        lines_from = pos;
        continue;
      }
      lines_from = pos + std::max(look_plain, look_styled);
    }
    if (c == '\x1b') {
      utf8_left_ = 0;
      const std::string_view rest = text.substr(pos);
      if (rest.size() >= 2 && starts_string(rest[1])) {
        const size_t end = string_end(rest.substr(2));
        if (end == std::string_view::npos) {
          in_string_ = true;
          keeping_string_ = rest[1] == ']' && rest.size() - 2 <= kLongestKeptString;
          if (keeping_string_) string_body_.assign(rest.substr(2));
          break;
        }
        const std::string_view body = string_body(rest.substr(2), end);
        if (rest[1] == ']' && body.size() <= kLongestKeptString && is_link_osc(body)) {
          // What came before the link is written as part of whatever link was open then.
          to_vterm(text.substr(handed, pos - handed));
          handed = pos;
          apply_string(body);
        }
        pos += 2 + end;
        continue;
      }
      const size_t length = escape_length(rest);
      if (length == 0) {
        if (rest.size() < kLongestTrackedEscape) pending_escape_.assign(rest);
        break;
      }
      apply_escape(rest.substr(0, length));
      pos += length;
      continue;
    }
    if (is_printable_ascii(c)) {
      const size_t end = printable_run_end(text, pos + 1);
      if (end - pos >= kShortestFastRun && utf8_left_ == 0 && fast_writing_allowed()) {
        to_vterm(text.substr(handed, pos - handed));
        write_run(text.substr(pos, end - pos));
        handed = end;
      }
      utf8_left_ = 0;
      pos = end;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xC0) {
      utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    } else if (byte >= 0x80) {
      if (utf8_left_ > 0) --utf8_left_;
    } else {
      utf8_left_ = 0;
    }
    ++pos;
  }
  to_vterm(text.substr(handed));
}

size_t ScreenMirror::resume_escape(std::string_view text) {
  if (in_string_) {
    const size_t end = string_end(text);
    if (keeping_string_) {
      const std::string_view piece = end == std::string_view::npos ? text : string_body(text, end);
      keeping_string_ = string_body_.size() + piece.size() <= kLongestKeptString;
      if (keeping_string_) string_body_.append(piece);
    }
    if (end == std::string_view::npos) return text.size();
    in_string_ = false;
    // Everything before this text went to libvterm at the end of the last feed.
    if (keeping_string_) apply_string(string_body_);
    keeping_string_ = false;
    string_body_.clear();
    return end;
  }
  if (pending_escape_.empty()) return 0;
  const size_t had = pending_escape_.size();
  pending_escape_.append(text.substr(0, kLongestTrackedEscape - had));
  if (starts_string(pending_escape_[1])) {  // "ESC ]" cut after the ESC
    keeping_string_ = pending_escape_[1] == ']';
    string_body_.clear();
    pending_escape_.clear();
    in_string_ = true;
    return resume_escape(text.substr(1)) + 1;
  }
  const size_t length = escape_length(pending_escape_);
  if (length == 0) {
    if (pending_escape_.size() >= kLongestTrackedEscape) pending_escape_.clear();
    return text.size();
  }
  apply_escape(std::string_view(pending_escape_).substr(0, length));
  pending_escape_.clear();
  return length - had;
}

bool ScreenMirror::fast_writing_allowed() const {
  if (insert_mode_ || graphics_charset_ || region_top_ != 0) return false;
  for (const auto& [mode, on] : private_modes_) {
    if ((mode == 6 && on) || (mode == 7 && !on)) return false;
  }
  return true;
}

void ScreenMirror::write_run(std::string_view run) {
  // libvterm writes the first character, so that a cursor waiting to wrap wraps as it would, and the last, so
  // that it knows the last character and waits to wrap itself when the run ends in the last column.
  to_vterm(run.substr(0, 1));
  auto [row, col] = cursor();
  if (col >= cols_ - 1 || run.size() < 3 || row < 0 || row >= rows_ || col < 0) {
    to_vterm(run.substr(1));
    return;
  }
  auto wrap_if_due = [&] {
    if (col < cols_) return;
    col = 0;
    if (row == rows_ - 1) {
      Callbacks::scrollrect(VTermRect{0, rows_, 0, cols_}, 1, 0, this);
    } else {
      ++row;
    }
  };
  // Rows of a long run that would scroll off before it ends need not be written when nothing keeps them.
  const bool scrolled_off_dropped = !keeps_scrolled_off();
  for (size_t i = 1, last = run.size() - 1; i < last;) {
    // A row's part of the run at a time.
    wrap_if_due();
    if (col == 0) {
      // What is left after them still fills more than the screen, so nothing shown depends on them.
      const size_t rows_left = (last - i) / cols_;
      const size_t shown = static_cast<size_t>(rows_) + 1;
      if (rows_left > shown && scrolled_off_dropped) {
        i += (rows_left - shown) * cols_;
      } else if (rows_left > shown && row == rows_ - 1 && pen_ == Pen{} && link_ == 0) {
        // All but the last full row: each row the loop writes scrolls the screen, which turns the row leaving at
        // the top from cells back into text.
        i += scroll_run_rows(run.substr(i, (rows_left - 1) * cols_));
      }
    }
    const size_t count = std::min<size_t>(last - i, cols_ - col);
    write_plain_cells(screen()[row].data() + col, run.substr(i, count), pen_, link_);
    i += count;
    col += static_cast<int>(count);
  }
  wrap_if_due();
  std::string move;
  append_move(move, row, col);
  move += run.back();
  to_vterm(move);
}

namespace {

/// The character `text` ends on, when it ends on a whole one (printable ASCII, or a UTF-8 sequence); else empty.
std::string_view last_character(std::string_view text) {
  if (text.empty()) return {};
  const auto last = static_cast<unsigned char>(text.back());
  if (last >= 0x20 && last < 0x7F) return text.substr(text.size() - 1);
  for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto byte = static_cast<unsigned char>(text[text.size() - length]);
    if ((byte & 0xC0) == 0x80) continue;
    const size_t expected = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    return expected == length ? text.substr(text.size() - length) : std::string_view();
  }
  return {};
}

}  // namespace

void ScreenMirror::CsiArgumentGuard::note_text(std::string_view text, bool continues) {
  // A character can be cut between two texts: the last bytes of the one before count when this one goes on from it.
  if (continues && text.size() < 4) {
    recent_ = (recent_ + std::string(text)).substr(std::max<size_t>(recent_.size() + text.size(), 4) - 4);
  } else {
    recent_.assign(text.substr(text.size() - std::min<size_t>(text.size(), 4)));
  }
  preceding_.assign(last_character(recent_));
}

std::string_view ScreenMirror::CsiArgumentGuard::filter(std::string_view text, std::string& scratch,
                                                        size_t most_repeats) {
  constexpr int kMostSeparators = 15;
  size_t i = 0;
  size_t text_from = 0;  // where the text since the last sequence starts
  if (state_ == State::kGround) {
    const void* escape = std::memchr(text.data(), '\x1b', text.size());
    if (escape == nullptr) {
      note_text(text, true);
      return text;
    }
    i = static_cast<size_t>(static_cast<const char*>(escape) - text.data());
  }
  size_t kept_to = 0;  // text before this is in `scratch`, once something was left out
  bool left_out = false;
  auto leave_out_from_here = [&] {
    scratch.append(text.substr(kept_to, i - kept_to));
    kept_to = i + 1;
    left_out = true;
  };
  auto sequence_ended = [&] {
    state_ = State::kGround;
    text_from = i + 1;
    preceding_.clear();
    recent_.clear();
  };
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (state_) {
      case State::kGround:
        if (c != 0x1b) {
          const void* escape = std::memchr(text.data() + i, '\x1b', text.size() - i);
          i = escape == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(escape) - text.data());
        }
        if (i > text_from) note_text(text.substr(text_from, i - text_from), text_from == 0);
        if (i < text.size()) state_ = State::kEscape;
        break;
      case State::kEscape:
        // Controls (but CAN and SUB), intermediates, DEL and bytes past ASCII leave libvterm waiting for more of the
        // escape, and a '[' after any of them starts a CSI.
        if (c == '[') {
          state_ = State::kCsi;
          separators_ = 0;
          overflow_ = false;
          repeats_ = 0;
          plain_ = true;
        } else if (c == 0x18 || c == 0x1A || (c >= 0x30 && c < 0x7F)) {
          sequence_ended();
        }
        break;
      case State::kCsi:
        // libvterm ends a CSI at its final byte, on CAN or SUB, and at an ESC, which starts the next sequence; other
        // controls act within it. Anything else is counted as if the CSI went on, to be sure.
        if (c == 0x1b) {
          state_ = State::kEscape;
          preceding_.clear();
          recent_.clear();
        } else if (c == 'b') {
          // REP, which libvterm repeats forever when what came before was no character of its own (nothing, or a
          // combining mark): CAN ends the sequence instead, and the character just before it is written again.
          leave_out_from_here();
          scratch += '\x18';
          const size_t count = std::min<size_t>(std::max<size_t>(repeats_, 1), most_repeats);
          const std::string repeated = plain_ ? preceding_ : std::string();
          for (size_t n = 0; n < count; ++n) scratch += repeated;
          sequence_ended();
          preceding_ = repeated;  // what a REP right after this one repeats
        } else if ((c >= 0x40 && c <= 0x7E) || c == 0x18 || c == 0x1A) {
          sequence_ended();
        } else if (c >= 0x30 && c <= 0x3F) {
          const bool separator = c == ';' || c == ':';
          if (c < '0' || c > '9') plain_ = false;
          if (c >= '0' && c <= '9') repeats_ = std::min<size_t>(repeats_ * 10 + (c - '0'), 1'000'000);
          if (separator && separators_ == kMostSeparators) overflow_ = true;
          if (overflow_) {
            leave_out_from_here();
          } else if (separator) {
            ++separators_;
          }
        } else {
          plain_ = false;
        }
        break;
    }
  }
  if (!left_out) return text;
  scratch.append(text.substr(std::min(kept_to, text.size())));
  return scratch;
}

void ScreenMirror::to_vterm(std::string_view text) {
  // libvterm (0.1) can also read a few bytes past the end of what it is handed (a string with an escape and a
  // control in it): it gets a copy with zeros after it.
  constexpr size_t kSlack = 64;
  guarded_.clear();
  const std::string_view allowed = csi_guard_.filter(text, guarded_, static_cast<size_t>(rows_) * cols_);
  vterm_input_.assign(allowed);
  vterm_input_.append(kSlack, '\0');
  write_to_vterm(vt_, std::string_view(vterm_input_).substr(0, allowed.size()));
}

void ScreenMirror::resize(uint16_t rows, uint16_t cols) {
  // A scroll region does not outlive a resize: the page's terminal makes it the whole screen again, and libvterm
  // (0.1) keeps one that may no longer fit, which it then scrolls by a negative size. Setting it again homes the
  // cursor, which goes back where it was before the screen changes.
  auto [row, col] = cursor();
  std::string reset = "\x1b[r";
  append_move(reset, std::clamp(row, 0, rows_ - 1), std::clamp(col, 0, cols_ - 1));
  to_vterm(reset);
  region_top_ = region_bottom_ = 0;
  vterm_set_size(vt_, std::max<int>(rows, 1), std::max<int>(cols, 1));
}

void ScreenMirror::recycle_unseen() {
  for (auto& line : unseen_) spare_.push_back(std::move(line));
  unseen_.clear();
  if (spare_.size() > 64) spare_.resize(64);
}

void ScreenMirror::mark_seen() {
  recycle_unseen();
  page_alternate_ = alternate_;
}

std::pair<int, int> ScreenMirror::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
}

std::vector<std::string> ScreenMirror::text_lines() const {
  std::vector<std::string> lines;
  lines.reserve(unseen_.size() + rows_);
  for (const auto& line : unseen_) lines.push_back(plain_text(line));
  for (const auto& line : screen()) lines.push_back(plain_text(line));
  return lines;
}

namespace {

// Resets what would change how the lines are written: the character set, insert mode, origin mode, the scroll
// region (which also homes the cursor) and the pen.
constexpr std::string_view kPlainWriting = "\x1b(B\x1b[4l\x1b[?6l\x1b[r\x1b[0m";

}  // namespace

void ScreenMirror::append_link(std::string& out, uint32_t link) const {
  out += "\x1b]8;";
  out += link != 0 ? std::string_view(links_[link - 1]) : std::string_view(";");
  out += "\x1b\\";
}

void ScreenMirror::append_line(std::string& out, const Line& line) const {
  // The line's text with SGR attributes and links, ending on the default pen and no link; trailing blanks left out.
  size_t end = line.size();
  while (end > 0 && !shows_something(line[end - 1])) --end;
  const Pen plain;
  const Pen* current = &plain;
  uint32_t link = 0;
  // Most lines start with plain characters in the default pen, a byte each.
  const size_t start = out.size();
  out.resize(start + end);
  char* plain_out = out.data() + start;
  size_t i = 0;
  for (; i < end; ++i) {
    const auto& cell = line[i];
    if (!plain_ascii(cell)) break;
    plain_out[i] = cell.ch == 0 ? ' ' : static_cast<char>(cell.ch);
  }
  out.resize(start + i);
  auto one_byte = [](const Cell& cell) { return cell.ch < 0x80 && cell.marks[0] == 0; };
  while (i < end) {
    const auto& cell = line[i];
    if (cell.ch == kWideTail) {
      ++i;
      continue;
    }
    if (cell.link != link) {
      append_link(out, cell.link);
      link = cell.link;
    }
    if (!(cell.pen == *current)) {
      append_sgr(out, cell.pen);
      current = &cell.pen;
    }
    if (!one_byte(cell)) {
      append_cell(out, cell);
      ++i;
      continue;
    }
    // The ASCII characters that follow in this pen and link, a byte each.
    size_t run_end = i + 1;
    while (run_end < end && one_byte(line[run_end]) && line[run_end].link == link && line[run_end].pen == cell.pen) {
      ++run_end;
    }
    const size_t at = out.size();
    out.resize(at + (run_end - i));
    for (size_t k = i; k < run_end; ++k) out[at + (k - i)] = line[k].ch == 0 ? ' ' : static_cast<char>(line[k].ch);
    i = run_end;
  }
  if (!(*current == plain)) out += "\x1b[0m";
  if (link != 0) out += kNoLink;
}

void ScreenMirror::apply_string(std::string_view body) {
  if (is_link_osc(body)) set_link(body.substr(2));
}

void ScreenMirror::set_link(std::string_view params_and_uri) {
  // `params;URI`; no URI ends the link. One with controls in it is not written back (a terminal may have taken
  // them for the end of the string).
  const size_t semicolon = params_and_uri.find(';');
  if (semicolon == std::string_view::npos ||
      std::any_of(params_and_uri.begin(), params_and_uri.end(), [](char c) { return c >= 0 && c < 0x20; })) {
    return;
  }
  if (semicolon + 1 == params_and_uri.size()) {
    link_ = 0;
    return;
  }
  links_seen_ = true;
  if (!links_.empty() && links_.back() == params_and_uri) {
    link_ = static_cast<uint32_t>(links_.size());
    return;
  }
  if (links_.size() >= std::max(compact_links_at_, kLinksBeforeCompacting)) compact_links();
  links_.emplace_back(params_and_uri);
  link_ = static_cast<uint32_t>(links_.size());
}

void ScreenMirror::compact_links() {
  // Only the links the screens' cells and the open link name stay, renumbered.
  std::vector<uint32_t> renumbered(links_.size() + 1, 0);
  std::vector<std::string> kept;
  auto keep = [&](uint32_t& link) {
    if (link == 0) return;
    if (renumbered[link] == 0) {
      kept.push_back(std::move(links_[link - 1]));
      renumbered[link] = static_cast<uint32_t>(kept.size());
    }
    link = renumbered[link];
  };
  for (auto* rows : {&primary_, &alt_}) {
    for (auto& line : *rows) {
      for (auto& cell : line) keep(cell.link);
    }
  }
  keep(link_);
  links_ = std::move(kept);
  compact_links_at_ = 2 * links_.size();
}

void ScreenMirror::append_screen_rows(std::string& out, const Rows& rows) const {
  // Each row from its own first column: nothing written here scrolls.
  for (int r = 0; r < rows_; ++r) {
    append_move(out, r, 0);
    out += "\x1b[2K";
    append_line(out, rows[r]);
  }
}

std::string ScreenMirror::catch_up() {
  std::string out;
  out.reserve((unseen_.size() + rows_) * (cols_ + 8) + 256);
  if (links_seen_) out += kNoLink;
  {
    // From the top of the main screen the page shows, the unseen lines then the main screen: the lines written
    // beyond the bottom push the unseen lines into its scrollback in order, over rows that are stale. Under an
    // alternate screen too, so that the main screen is whole when the program leaves it.
    if (page_alternate_) out += "\x1b[?1049l";
    out += kPlainWriting;
    out += "\x1b[H";
    for (const auto& line : unseen_) {
      out += "\x1b[2K";
      out += line;
      out += "\r\n";
    }
    for (int r = 0; r < rows_; ++r) {
      if (r != 0) out += "\r\n";
      out += "\x1b[2K";
      append_line(out, primary_[r]);
    }
    page_alternate_ = false;
  }
  if (alternate_) {
    {
      // Entering the alternate screen keeps the main screen's cursor, to be taken back on leaving it.
      out += kPlainWriting;
      append_move(out, saved_cursor_.first, saved_cursor_.second);
      out += "\x1b[?1049h";
    }
    out += kPlainWriting;
    append_screen_rows(out, alt_);
  }
  append_state(out);
  mark_seen();
  return out;
}

std::string ScreenMirror::screen_update() {
  std::string out;
  out.reserve(rows_ * (cols_ + 16) + 256);
  if (links_seen_) out += kNoLink;
  if (alternate_ != page_alternate_) {
    if (alternate_) {
      out += kPlainWriting;
      append_move(out, saved_cursor_.first, saved_cursor_.second);
    }
    out += alternate_ ? "\x1b[?1049h" : "\x1b[?1049l";
    page_alternate_ = alternate_;
  }
  out += kPlainWriting;
  append_screen_rows(out, screen());
  append_state(out);
  return out;
}

void ScreenMirror::append_state(std::string& out) {
  if (region_top_ != 0) {
    out += "\x1b[";
    append_number(out, region_top_);
    out += ';';
    append_number(out, region_bottom_);
    out += 'r';
  }
  for (const char final : {'l', 'h'}) {
    std::string modes;
    for (const auto& [mode, on] : private_modes_) {
      if (on != (final == 'h')) continue;
      if (!modes.empty()) modes += ';';
      append_number(modes, mode);
    }
    if (!modes.empty()) out += "\x1b[?" + modes + final;
  }
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  auto [row, col] = cursor();
  bool origin = false;
  for (const auto& [mode, on] : private_modes_) origin = origin || (mode == 6 && on);
  const int row_base = origin && region_top_ != 0 ? region_top_ - 1 : 0;
  append_move(out, row - row_base, col);
  const bool cursor_on_screen = row >= 0 && row < rows_ && col >= 0 && col < cols_;
  const Cell& last = cursor_on_screen ? screen()[row][col] : Cell{};
  if (col == cols_ - 1 && last.ch != 0 && last.width == 1) {
    // A full last column most likely leaves the cursor waiting to wrap: writing the cell again waits the same way.
    append_sgr(out, last.pen);
    if (last.link != 0) append_link(out, last.link);
    append_cell(out, last);
    if (last.link != 0) out += kNoLink;
  }
  append_sgr(out, pen_);
  if (link_ != 0) append_link(out, link_);
  if (insert_mode_) out += "\x1b[4h";
  if (graphics_charset_) out += "\x1b(0";
}

void ScreenMirror::apply_escape(std::string_view sequence) {
  if (sequence.size() == 2 && sequence[1] == 'c') {  // full reset
    private_modes_ = default_modes();
    insert_mode_ = graphics_charset_ = false;
    region_top_ = region_bottom_ = 0;
    link_ = 0;
    return;
  }
  if (sequence.size() == 3 && sequence[1] == '(') {
    graphics_charset_ = sequence[2] == '0';
    return;
  }
  if (sequence.size() < 3 || sequence[1] != '[') return;
  const char final = sequence.back();
  std::string_view params = sequence.substr(2, sequence.size() - 3);
  const bool dec = !params.empty() && params[0] == '?';
  if (dec) params.remove_prefix(1);
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return;  // another private marker
  if (final == 'h' || final == 'l') {
    for (int mode : csi_numbers(params)) {
      if (!dec) {
        if (mode == 4) insert_mode_ = final == 'h';
        continue;
      }
      for (auto& [tracked, on] : private_modes_) {
        if (tracked == mode) on = final == 'h';
      }
    }
  } else if (final == 'r' && !dec) {
    const auto numbers = csi_numbers(params);
    const int top = std::max(1, numbers[0]);
    const int bottom = numbers.size() > 1 && numbers[1] != 0 ? numbers[1] : rows_;
    if (top == 1 && bottom >= rows_) {
      region_top_ = region_bottom_ = 0;
    } else if (top < bottom) {
      region_top_ = top;
      region_bottom_ = std::min(bottom, rows_);
    }
  }
}

}  // namespace q7::pty
