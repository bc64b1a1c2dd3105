// The main screen's lines rewrapped at a new width, as terminals rewrap them when a window is resized: the rows
// a line wrapped over are joined, and split again at the new width. Linear in the screen's cells.
#include <algorithm>

#include "pty/screen_mirror.h"

namespace q7::pty {
namespace {

bool blank(const ScreenMirror::Cell& cell) {
  return (cell.ch == 0 || cell.ch == U' ') && cell.marks[0] == 0 && cell.pen == ScreenMirror::Pen{} && cell.link == 0;
}

/// The rows of `cells` (one line's) at `cols` a row, appended to `out`, each but the last wrapping to the next; a
/// wide character that would not fit in a row's last column starts the next one. Answers the row and column
/// `offset` cells into the line goes to (the row after the last when it is just past a full one).
std::pair<int, int> split_line(const ScreenMirror::Line& cells, size_t offset, int cols, ScreenMirror::Rows& out) {
  std::pair<int, int> at{-1, -1};
  out.emplace_back(cols);
  int col = 0;
  auto next_row = [&] {
    out.back().back().wraps = true;
    out.emplace_back(cols);
    col = 0;
  };
  for (size_t i = 0; i < cells.size(); ++i) {
    const auto& cell = cells[i];
    if (cell.ch == ScreenMirror::kWideTail) {
      if (i == offset) at = {static_cast<int>(out.size()) - 1, std::max(col - 1, 0)};
      continue;
    }
    if (col + std::max<int>(cell.width, 1) > cols) next_row();
    if (i == offset) at = {static_cast<int>(out.size()) - 1, col};
    ScreenMirror::Cell moved = cell;
    moved.wraps = false;
    out.back()[col] = moved;
    if (cell.width == 2 && col + 1 < cols) {
      ScreenMirror::Cell tail = i + 1 < cells.size() ? cells[i + 1] : ScreenMirror::Cell{};
      tail.wraps = false;
      out.back()[col + 1] = tail;
    }
    col += std::max<int>(cell.width, 1);
  }
  if (at.first < 0 && offset != SIZE_MAX) {
    if (col >= cols) next_row();
    at = {static_cast<int>(out.size()) - 1, col};
  }
  return at;
}

}  // namespace

std::pair<int, int> ScreenMirror::rewrap_primary(int rows, int cols, std::pair<int, int> cursor, bool waiting) {
  // Where a line begins that the scrollback holds the start of, it is taken as a line of its own: the scrollback is
  // text, written at the page's width again when caught up.
  if (!scrollback_.empty() && scrollback_.back().ends_with('\n')) scrollback_.back().pop_back();
  Rows rewrapped;
  std::pair<int, int> moved{0, 0};
  Line line;
  for (int r = 0; r < rows_; ++r) {
    const int first = r;
    line.clear();
    while (true) {
      const Line& row = primary_[r];
      line.insert(line.end(), row.begin(), row.end());
      if (!row.back().wraps || r + 1 == rows_) break;
      ++r;
    }
    // The line's trailing blanks go, but up to the cursor when it is on the line.
    size_t offset = SIZE_MAX;
    if (cursor.first >= first && cursor.first <= r) {
      offset = static_cast<size_t>(cursor.first - first) * cols_ + cursor.second + (waiting ? 1 : 0);
    }
    size_t end = line.size();
    while (end > 0 && blank(line[end - 1])) --end;
    if (offset != SIZE_MAX) end = std::min(std::max(end, offset), line.size());
    line.resize(end);
    const auto at = split_line(line, offset, cols, rewrapped);
    if (offset != SIZE_MAX) moved = at;
  }
  // Rows above the cursor that no longer fit leave for the scrollback; rows below it that do not fit go.
  const int top = std::max(0, moved.first + 1 - rows);
  for (int r = 0; r < top; ++r) push_scrollback(rewrapped[r]);
  rewrapped.erase(rewrapped.begin(), rewrapped.begin() + top);
  rewrapped.resize(std::min<size_t>(rewrapped.size(), rows));
  while (static_cast<int>(rewrapped.size()) < rows) rewrapped.emplace_back(cols);
  rewrapped.back().back().wraps = false;
  primary_ = std::move(rewrapped);
  return {moved.first - top, std::min(moved.second, cols - 1)};
}

}  // namespace q7::pty
