#include "util/text_pieces.h"

namespace q7 {
namespace {

// Splits off the first piece; `rest` becomes none after the last piece.
std::string_view take_piece(std::optional<std::string_view>& rest, std::string_view separator) {
  std::string_view text = *rest;
  auto at = separator.empty() ? std::string_view::npos : text.find(separator);
  if (at == std::string_view::npos) {
    rest.reset();
    return text;
  }
  rest = text.substr(at + separator.size());
  return text.substr(0, at);
}

}  // namespace

bool any_dot_or_lock_segment(std::string_view text, std::string_view separator) {
  std::optional<std::string_view> rest = text;
  while (rest) {
    std::string_view piece = take_piece(rest, separator);
    if (piece.empty() || piece.front() == '.' || piece.ends_with(".lock")) return true;
  }
  return false;
}

std::optional<std::string_view> PieceWalker::next_non_empty_piece() {
  while (rest_) {
    std::string_view piece = take_piece(rest_, separator_);
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

}  // namespace q7
