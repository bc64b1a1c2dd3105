// The screen mirror's cells: libvterm parses a terminal's output and its callbacks keep the screens here, with the
// modes libvterm keeps to itself followed from the sequences.
//
// How a flood, the screen catch-up and the agents' text relate. Every byte a terminal's program writes is decoded
// once by the session's emitter, in order; the transcript gets all of it, and the text agents read
// (`terminal.read`, `terminal.wait`, `terminal.run`) is built from the transcript alone, never from what the page
// was sent. The mirror gets the same text (its combining marks capped) and is what a page that fell behind is
// sent instead of the bytes: while a flood goes on, the screen now and then (`screen_update`), and once it slows,
// the lines it has not seen and the screen (`catch_up`). Runs of plain characters and lines that scroll the
// screen are written into the cells without libvterm (screen_flood.cc); the lines that scroll off are kept as
// text for the catch-up (screen_scrollback.cc); a new width rewraps the main screen's lines (screen_rewrap.cc),
// which is why the cells note where output wrapped; what libvterm may not be handed safely is filtered first
// (csi_guard.cc). A page that takes a terminal back after a reload starts from `catch_up_fresh`.
#include "pty/screen_mirror.h"

#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "pty/byte_runs.h"
#include "pty/screen_writing.h"

namespace q7::pty {

using screen::append_move;
using screen::kBlink;
using screen::kBold;
using screen::kItalic;
using screen::kLongestTrackedEscape;
using screen::kReverse;
using screen::kStrike;

namespace {

// An OSC body longer than this is skipped unread: no hyperlink's URI is near it.
constexpr size_t kLongestKeptString = 4'096;
constexpr size_t kLinksBeforeCompacting = 256;
// DEC private modes a catch-up sets again, with their values after a reset: cursor keys, origin, autowrap, the
// mouse reports and their encodings, focus reports, bracketed paste.
constexpr std::pair<uint16_t, bool> kTrackedModes[] = {{1, false},    {6, false},    {7, true},     {9, false},
                                                       {1000, false}, {1002, false}, {1003, false}, {1004, false},
                                                       {1005, false}, {1006, false}, {1015, false}, {2004, false}};

std::vector<std::pair<uint16_t, bool>> default_modes() { return {std::begin(kTrackedModes), std::end(kTrackedModes)}; }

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

/// Controls after which the view's terminal no longer waits to wrap: carriage return and line feed (VT, FF).
bool leaves_wait(char c) { return c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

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
    m.note_glyph(pos.row, pos.col, info->width);
    Line& line = m.screen()[pos.row];
    const bool wraps = line.back().wraps;  // a character written again in the last column leaves the row wrapped
    Cell& cell = line[pos.col];
    cell = Cell{info->chars[0] == 0 ? U' ' : static_cast<char32_t>(info->chars[0]),
                {},
                static_cast<uint8_t>(info->width),
                m.pen_,
                false,
                m.link_};
    // A combining mark comes as the cell's character again with its marks after it.
    for (int i = 1; i <= 4 && info->chars[i - 1] != 0 && info->chars[i] != 0; ++i) {
      cell.marks[i - 1] = static_cast<char32_t>(info->chars[i]);
    }
    if (info->width == 2 && pos.col + 1 < m.cols_) line[pos.col + 1] = Cell{kWideTail, {}, 0, m.pen_, false, m.link_};
    line.back().wraps = wraps;
    return 1;
  }

  static int movecursor(VTermPos pos, VTermPos, int, void* user) {
    // Moved elsewhere than the last character left it: what comes next does not go on from it.
    auto& m = self(user);
    if (std::pair{pos.row, pos.col} != m.wrap_cursor_) m.wrap_row_ = -1;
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
    if (downward > 0) m.wrap_scrolled_ = true;
    const bool to_scrollback = downward > 0 && top == 0 && !m.alternate_;
    // The newest line pushed is the last row to leave; it may be the one the last character was written on.
    m.wrap_scrolled_off_.reset();
    auto push = [&](Line& line, int row) {
      if (row == m.wrap_row_ && row == top + count - 1 && m.keeps_scrolled_off()) m.wrap_scrolled_off_ = line;
      m.push_scrollback(line);
    };
    if (downward > 0 && top == 0 && bottom == m.rows_) {
      // The whole screen, as output that runs past the bottom scrolls it: each row that leaves comes in again
      // at the bottom, blank.
      for (int i = 0; i < count; ++i) {
        Line line = std::move(rows.front());
        rows.pop_front();
        if (to_scrollback) {
          push(line, i);
        } else {
          m.clear(line);
        }
        rows.push_back(std::move(line));
      }
    } else if (downward > 0) {
      // The rows that leave are blank when they come in again at the bottom.
      for (int i = top; i < top + count; ++i) {
        if (to_scrollback) {
          push(rows[i], i);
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
    // A new width rewraps the main screen's lines, as terminals do, its cursor with its text; not the alternate
    // screen's (a full-screen program draws it again for the new size).
    std::pair<int, int> primary_cursor{cursor.row, cursor.col};
    if (cols != m.cols_) {
      const auto kept = m.alternate_ ? m.saved_cursor_ : primary_cursor;
      primary_cursor = m.rewrap_primary(rows, cols, kept, !m.alternate_ && m.cursor_waiting_);
      if (m.alternate_) m.saved_cursor_ = primary_cursor;
    }
    // Otherwise rows leave at the top while the cursor would fall off the bottom, into the scrollback as a
    // terminal drops them there; the rest leave at the bottom.
    const int drop_top = std::max(0, cursor.row + 1 - rows);
    for (auto* screen : {&m.primary_, &m.alt_}) {
      const bool primary = screen == &m.primary_;
      if (primary && cols != m.cols_) continue;
      for (int i = 0; i < drop_top && i < static_cast<int>(screen->size()); ++i) {
        if (primary) m.push_scrollback((*screen)[i]);
      }
      screen->erase(screen->begin(), screen->begin() + std::min<size_t>(drop_top, screen->size()));
      screen->resize(std::min<size_t>(screen->size(), rows));
      for (auto& line : *screen) {
        if (cols != m.cols_) line.back().wraps = false;
        line.resize(cols, Cell{});
      }
      while (static_cast<int>(screen->size()) < rows) screen->emplace_back(cols, Cell{});
    }
    m.rows_ = rows;
    m.cols_ = cols;
    if (m.alternate_ || primary_cursor == std::pair{cursor.row, cursor.col}) {
      delta->row = -drop_top;
    } else {
      delta->row = primary_cursor.first - cursor.row;
      delta->col = primary_cursor.second - cursor.col;
    }
    return 1;
  }
};

constexpr VTermStateCallbacks kMirrorCallbacks = {
    .putglyph = ScreenMirror::Callbacks::putglyph,
    .movecursor = ScreenMirror::Callbacks::movecursor,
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
    : vt_(vterm_new(std::max<int>(rows, 1), std::max(cols, kFewestColumns))),
      rows_(std::max<int>(rows, 1)),
      cols_(std::max(cols, kFewestColumns)),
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

void ScreenMirror::feed_followed(std::string_view text) {
  feed(text);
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
        may_wait_ = true;
        lines_from = pos;
        continue;
      }
      lines_from = pos + std::max(look_plain, look_styled);
    }
    if (c == '\x1b') {
      utf8_left_ = 0;
      may_wait_ = true;
      const std::string_view rest = text.substr(pos);
      if (rest.size() >= 2 && starts_string(rest[1])) {
        const size_t end = string_end(rest.substr(2));
        if (end == std::string_view::npos) {
          in_string_ = true;
          string_kind_ = rest[1];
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
        // A character after the run may be a combining mark, which libvterm joins to the character before it only
        // when it writes both: the run's last character goes with it.
        const size_t written = end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80 ? end - 1 : end;
        write_run(text.substr(pos, written - pos));
        handed = written;
      }
      utf8_left_ = 0;
      may_wait_ = true;
      pos = end;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (leaves_wait(c)) {
      if (may_wait_) {
        to_vterm(text.substr(handed, pos + 1 - handed));
        handed = pos + 1;
        end_wait_to_wrap(c);
      }
    } else {
      may_wait_ = true;
    }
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
    string_kind_ = pending_escape_[1];
    keeping_string_ = string_kind_ == ']';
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

void ScreenMirror::to_vterm(std::string_view text) {
  // libvterm (0.1) can also read a few bytes past the end of what it is handed (a string with an escape and a
  // control in it): it gets a copy with zeros after it.
  constexpr size_t kSlack = 64;
  guarded_.clear();
  const std::string_view allowed = csi_guard_.filter(text, guarded_, static_cast<size_t>(rows_) * cols_);
  vterm_input_.assign(allowed);
  vterm_input_.append(kSlack, '\0');
  const std::string_view input = std::string_view(vterm_input_).substr(0, allowed.size());
  // libvterm forgets the line-drawing set for the characters that follow a combining mark in the same write (one
  // write "q\u0301qq" draws "─́qq", character by character "─́──"): where that set may be in force, each write ends
  // with a mark's run.
  if (!graphics_charset_ && input.find("\x1b(") == std::string_view::npos) return write_to_vterm(vt_, input);
  size_t from = 0;
  for (size_t at = 0; at + 1 < input.size(); ++at) {
    const auto lead = static_cast<unsigned char>(input[at]);
    if ((lead != 0xCC && lead != 0xCD) || (static_cast<unsigned char>(input[at + 1]) & 0xC0) != 0x80) continue;
    at += 1;
    // The whole run of marks goes with its character.
    while (at + 2 < input.size() && (input[at + 1] == '\xCC' || input[at + 1] == '\xCD')) at += 2;
    write_to_vterm(vt_, input.substr(from, at + 1 - from));
    from = at + 1;
  }
  write_to_vterm(vt_, input.substr(from));
}

void ScreenMirror::end_wait_to_wrap(char control) {
  // libvterm (0.1) ends a wait to wrap only when the cursor moves: after a carriage return or line feed that leaves
  // it where it was (a line feed at the bottom, a carriage return after a character that fills a row of two
  // columns) it still wraps before the next character, where the view's terminal writes it at the cursor, which a
  // line feed leaves in the last column. Moved there (away and back when it is there), libvterm waits no more.
  may_wait_ = false;
  const auto [row, col] = cursor();
  if (wrap_row_ < 0 || wrap_end_ < cols_ || wrap_cursor_ != std::pair{row, col} || !csi_guard_.at_ground()) return;
  const int target = control == '\r' ? col : cols_ - 1;
  if (col < target) return to_vterm("\x1b[C");  // a wide character waits in the column before the last
  to_vterm(col > 0 ? "\x1b[D\x1b[C" : "\x1b[C\x1b[D");
}

void ScreenMirror::note_glyph(int row, int col, int width) {
  // libvterm wraps before a character at the row's start when the one before filled the row (or left too little
  // room for it) and the cursor did not move since: that row's line goes on here, scrolled up a row if the screen
  // scrolled meanwhile.
  const bool went_on = col == 0 && wrap_row_ >= 0 && wrap_end_ + width > cols_ &&
                       (row == wrap_row_ + 1 || (row == wrap_row_ && wrap_scrolled_));
  if (went_on && row > 0) {
    screen()[row - 1].back().wraps = true;
  } else if (went_on && wrap_scrolled_off_ && !scrollback_.empty()) {
    // The line went on from the row that scrolled off: the newest scrollback line is written again as wrapped.
    std::string& text = scrollback_.back();
    text.clear();
    append_line(text, *wrap_scrolled_off_, true);
    text += '\n';
  }
  wrap_scrolled_off_.reset();
  wrap_row_ = row;
  wrap_end_ = col + width;
  // At the last column the cursor stays on the character, waiting to wrap.
  wrap_cursor_ = {row, wrap_end_ >= cols_ ? col : wrap_end_};
  wrap_scrolled_ = false;
}

void ScreenMirror::scroll_screen() { Callbacks::scrollrect(VTermRect{0, rows_, 0, cols_}, 1, 0, this); }

void ScreenMirror::resize(uint16_t rows, uint16_t cols) {
  rows = std::max<uint16_t>(rows, 1);
  cols = std::max(cols, kFewestColumns);
  // The page's terminal leaves a screen asked for at the size it has as it is (a view fitted again to its pane
  // asks every time), its scroll region included.
  if (rows == rows_ && cols == cols_) return;
  // A scroll region does not outlive a resize: the page's terminal makes it the whole screen again, and libvterm
  // (0.1) keeps one that may no longer fit, which it then scrolls by a negative size. Setting it again homes the
  // cursor, which goes back where it was before the screen changes.
  auto [row, col] = cursor();
  // A cursor waiting to wrap goes where the next character would: the reset below moves it.
  cursor_waiting_ = wrap_row_ == row && wrap_end_ >= cols_ && wrap_cursor_ == std::pair{row, col};
  std::string reset = "\x1b[r";
  append_move(reset, std::clamp(row, 0, rows_ - 1), std::clamp(col, 0, cols_ - 1));
  to_vterm(reset);
  region_top_ = region_bottom_ = 0;
  vterm_set_size(vt_, rows, cols);
  // The reset broke off a sequence or string the output had begun and goes on with in its next text: libvterm
  // starts it again, as the page's terminal, which got no reset, is still in it.
  std::string unfinished;
  append_unfinished(unfinished);
  to_vterm(unfinished);
}

std::pair<int, int> ScreenMirror::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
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

void TerminalMirror::resize(uint16_t rows, uint16_t cols) {
  {
    MutexLock lock(size_mutex);
    asked_size = std::pair{rows, cols};
  }
  MutexLock lock(mutex, std::defer_lock);
  if (lock.try_lock()) settled();
}

ScreenMirror& TerminalMirror::settled() {
  std::optional<std::pair<uint16_t, uint16_t>> size;
  {
    MutexLock lock(size_mutex);
    size.swap(asked_size);
  }
  if (size) mirror.resize(size->first, size->second);
  return mirror;
}

}  // namespace q7::pty
