// The screen mirror's fast path for a flood: runs of plain characters and lines of plain or styled text that
// scroll the screen are written into the cells (and the lines that scroll off kept as text) without libvterm
// parsing each character, leaving the mirror as libvterm would have.
#include <vterm.h>

#include <algorithm>
#include <cstring>

#include "pty/byte_runs.h"
#include "pty/screen_mirror.h"
#include "pty/screen_writing.h"

namespace q7::pty {

using screen::append_move;
using screen::kLongestTrackedEscape;

namespace {

/// Writes plain characters into cells, each one column wide in `pen`, part of `link`.
void write_plain_cells(ScreenMirror::Cell* cells, std::string_view chars, const ScreenMirror::Pen& pen, uint32_t link) {
  const ScreenMirror::Cell written{0, {}, 1, pen, false, link};
  for (size_t k = 0; k < chars.size(); ++k) {
    std::memcpy(static_cast<void*>(cells + k), &written, sizeof written);
    cells[k].ch = static_cast<unsigned char>(chars[k]);
  }
}

}  // namespace

size_t ScreenMirror::scroll_run_rows(std::string_view run) {
  // Full rows of a run written from the bottom row's first column, each followed by a scroll. The rows above
  // the bottom one leave for the scrollback first, then the run's own rows, all but the last ones, which stay on
  // the screen. The run's rows that go to the scrollback are kept there as text and never written into cells.
  const size_t width = static_cast<size_t>(cols_), count = run.size() / width, height = static_cast<size_t>(rows_);
  if (count < height) return 0;
  auto& rows = screen();
  const size_t direct = count - (height - 1), dropped = start_pushing(height - 1 + direct);
  for (size_t r = dropped; r + 1 < height; ++r) push_scrollback(rows[r]);
  // Each of the run's rows goes on in the next.
  for (size_t n = dropped > height - 1 ? dropped - (height - 1) : 0; n < direct; ++n) {
    push_scrollback_text(run.substr(n * width, width), true);
  }
  for (size_t r = 0; r + 1 < height; ++r) {
    write_plain_cells(rows[r].data(), run.substr((direct + r) * width, width), pen_, link_);
    rows[r].back().wraps = true;
  }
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
  // A row goes on in the next when the next is the rest of its line, right after it in the text.
  auto wraps = [&](size_t n) {
    return n + 1 < total && plain_rows_[n + 1].data() == plain_rows_[n].data() + plain_rows_[n].size();
  };
  if (keep) {
    for (size_t n = std::max(dropped, stay) - stay; n < leave; ++n) push_scrollback_text(plain_rows_[n], wraps(n));
  }
  for (size_t r = 0; r < stay; ++r) {
    write_plain_cells(rows[r].data(), plain_rows_[leave + r], pen_, link_);
    rows[r].back().wraps = wraps(leave + r);
  }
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
    screen()[row].back().wraps = true;
    col = 0;
    if (row == rows_ - 1) {
      scroll_screen();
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

}  // namespace q7::pty
