// Checks over the pieces of a text split at a separator.
//
// Every occurrence of the separator ends a piece: "a//b" has an empty middle piece, "/a" an empty first one,
// and the empty text is one empty piece.
#pragma once

#include <optional>
#include <string_view>

namespace q7 {

/// True as soon as one piece is empty, begins with ".", or ends with ".lock" (the ref-name test).
bool any_dot_or_lock_segment(std::string_view text, std::string_view separator);

/// Walks the non-empty pieces of a text in order.
class PieceWalker {
 public:
  PieceWalker(std::string_view text, std::string_view separator) : rest_(text), separator_(separator) {}
  /// The next piece that is not empty, or none when no piece is left.
  std::optional<std::string_view> next_non_empty_piece();

 private:
  std::optional<std::string_view> rest_;
  std::string_view separator_;
};

}  // namespace q7
