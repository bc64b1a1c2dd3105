#include "util/text_pieces.h"

namespace q7 {
namespace {

// Splits off the first piece of `rest`; `done` is set with the last piece. A plain view and a flag, not an
// optional view: g++ 12 cannot follow an optional's payload through this loop and calls it unset.
std::string_view take_piece(std::string_view& rest, bool& done, std::string_view separator) {
  std::string_view text = rest;
  auto at = separator.empty() ? std::string_view::npos : text.find(separator);
  if (at == std::string_view::npos) {
    done = true;
    rest = {};
    return text;
  }
  rest = text.substr(at + separator.size());
  return text.substr(0, at);
}

}  // namespace

bool any_dot_or_lock_segment(std::string_view text, std::string_view separator) {
  std::string_view rest = text;
  bool done = false;
  while (!done) {
    std::string_view piece = take_piece(rest, done, separator);
    if (piece.empty() || piece.front() == '.' || piece.ends_with(".lock")) return true;
  }
  return false;
}

std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> non_empty_pieces(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  PieceWalker walker(text, separator);
  while (auto piece = walker.next_non_empty_piece()) pieces.push_back(*piece);
  return pieces;
}

std::vector<std::string_view> path_names(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (!name.empty() && name != ".") names.push_back(name);
  }
  return names;
}

std::optional<std::string_view> PieceWalker::next_non_empty_piece() {
  while (!done_) {
    std::string_view piece = take_piece(rest_, done_, separator_);
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

}  // namespace q7
