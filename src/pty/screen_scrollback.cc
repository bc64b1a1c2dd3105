// The screen mirror's scrollback (the lines scrolled off, kept as the text that writes them, those a page that
// fell behind has not seen told apart) and the text that brings a page up to date: the catch-up and the screen
// updates of a flood.
#include <algorithm>
#include <cstring>

#include "pty/screen_mirror.h"
#include "pty/screen_writing.h"
#include "util/utf8.h"

namespace q7::pty {

using screen::append_move;
using screen::append_number;
using screen::kBlink;
using screen::kBold;
using screen::kItalic;
using screen::kReverse;
using screen::kStrike;

namespace {

constexpr std::string_view kNoLink = "\x1b]8;;\x1b\\";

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
  if (written.ends_with('\n')) written.remove_suffix(1);  // the row's line goes on in the next one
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

// Resets what would change how the lines are written: the character set, insert mode, origin mode, the scroll
// region (which also homes the cursor) and the pen.
constexpr std::string_view kPlainWriting = "\x1b(B\x1b[4l\x1b[?6l\x1b[r\x1b[0m";

}  // namespace

std::string& ScreenMirror::next_scrollback_text() {
  // The oldest line's text once the scrollback is full, else a spare one: a flood allocates none.
  std::string text;
  if (scrollback_.size() >= scrollback_cap_) {
    text = std::move(scrollback_.front());
    scrollback_.pop_front();
    if (seen_ > 0) --seen_;
  } else if (!spare_.empty()) {
    text = std::move(spare_.back());
    spare_.pop_back();
  }
  text.clear();
  return scrollback_.emplace_back(std::move(text));
}

void ScreenMirror::push_scrollback(Line& line) {
  // Leaves `line` blank, its cells the pen's background.
  if (scrollback_cap_ != 0) {
    std::string& text = next_scrollback_text();
    const bool wraps = line.back().wraps;
    append_line(text, line, wraps);
    if (wraps) text += '\n';
  }
  clear(line);
}

void ScreenMirror::push_scrollback_text(std::string_view plain, bool wraps) {
  if (wraps) {
    next_scrollback_text().assign(plain).push_back('\n');
    return;
  }
  // As the row's cells would be written: plain characters, the trailing blanks left out.
  const size_t end = plain.find_last_not_of(' ');
  next_scrollback_text().assign(plain.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

bool ScreenMirror::keeps_scrolled_off() const {
  // Lines that scroll off the alternate screen, or a screen without a scrollback, are kept nowhere.
  return scrollback_cap_ != 0 && !alternate_;
}

size_t ScreenMirror::start_pushing(size_t pushed) {
  // Rows pushed before the last `scrollback_cap_` ones would be gone again by the end, and so would every line
  // the scrollback held before.
  const size_t dropped = pushed > scrollback_cap_ ? pushed - scrollback_cap_ : 0;
  if (dropped > 0) recycle_scrollback();
  return dropped;
}

void ScreenMirror::recycle_scrollback() {
  for (auto& line : scrollback_) spare_.push_back(std::move(line));
  scrollback_.clear();
  seen_ = 0;
  if (spare_.size() > 64) spare_.resize(64);
}

void ScreenMirror::mark_seen() {
  seen_ = scrollback_.size();
  page_alternate_ = alternate_;
}

std::vector<std::string> ScreenMirror::text_lines() const {
  std::vector<std::string> lines;
  lines.reserve(scrollback_.size() - seen_ + rows_);
  for (size_t i = seen_; i < scrollback_.size(); ++i) lines.push_back(plain_text(scrollback_[i]));
  for (const auto& line : screen()) lines.push_back(plain_text(line));
  return lines;
}

void ScreenMirror::append_link(std::string& out, uint32_t link) const {
  out += "\x1b]8;";
  out += link != 0 ? std::string_view(links_[link - 1]) : std::string_view(";");
  out += "\x1b\\";
}

void ScreenMirror::append_line(std::string& out, const Line& line, bool whole) const {
  // The line's text with SGR attributes and links, ending on the default pen and no link; trailing blanks left out.
  size_t end = line.size();
  while (!whole && end > 0 && !shows_something(line[end - 1])) --end;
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
  out.reserve((scrollback_.size() - seen_ + rows_) * (cols_ + 8) + 256);
  if (links_seen_) out += kNoLink;
  {
    // From the top of the main screen the page shows, cleared, the unseen lines then the main screen: the lines
    // written beyond the bottom push the unseen lines into its scrollback in order. Under an alternate screen too,
    // so that the main screen is whole when the program leaves it. A row whose line goes on in the next one is
    // written whole with the next one right after it, so that the page wraps it too (and rewraps it at its width).
    if (page_alternate_) out += "\x1b[?1049l";
    out += kPlainWriting;
    out += "\x1b[?7h\x1b[H\x1b[2J";
    bool went_on = false;  // the last row written goes on in the next: at least a character of it wraps there
    auto next_row = [&](size_t written_from) {
      if (went_on && out.size() == written_from) out += ' ';
    };
    for (size_t i = seen_; i < scrollback_.size(); ++i) {
      const std::string& line = scrollback_[i];
      const size_t at = out.size();
      const bool wraps = line.ends_with('\n');
      out.append(line, 0, line.size() - (wraps ? 1 : 0));
      next_row(at);
      if (!wraps) out += "\r\n";
      went_on = wraps;
    }
    for (int r = 0; r < rows_; ++r) {
      if (r != 0 && !went_on) out += "\r\n";
      const size_t at = out.size();
      const bool wraps = primary_[r].back().wraps && r + 1 < rows_;
      append_line(out, primary_[r], wraps);
      next_row(at);
      went_on = wraps;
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
  // The bytes after the mark come to the page from here on: the rest of a sequence cut at the end of the last
  // output must find its start there, or the page writes it out as text.
  append_unfinished(out);
  mark_seen();
  return out;
}

std::string ScreenMirror::catch_up_fresh() {
  page_alternate_ = false;  // a blank terminal shows its main screen
  seen_ = 0;                // and has none of the scrollback
  return catch_up();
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
  if (last.ch != 0 && col + last.width == cols_) {
    // A full last column (or a wide character in the last two) most likely leaves the cursor waiting to wrap:
    // writing the cell again waits the same way.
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

void ScreenMirror::append_unfinished(std::string& out) const {
  if (!in_string_) {
    out += pending_escape_;
    return;
  }
  out += '\x1b';
  out += string_kind_;
  // An OSC the mirror kept goes on as it began; of a longer one only its end is to come, which the page is to
  // skip: a letter where its number belongs makes the page drop the string up to its end.
  if (string_kind_ == ']') out += keeping_string_ ? string_body_ : std::string("q7;");
}

}  // namespace q7::pty
