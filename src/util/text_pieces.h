// Checks over the pieces of a text split at a separator.
//
// Every occurrence of the separator ends a piece: "a//b" has an empty middle piece, "/a" an empty first one,
// and the empty text is one empty piece.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace q7 {

/// True as soon as one piece is empty, begins with ".", or ends with ".lock" (the ref-name test).
bool any_dot_or_lock_segment(std::string_view text, std::string_view separator);

/// Every piece of `text` between separators, empty ones included: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_all(std::string_view text, char separator);

/// The pieces of `text` split at `separator` that are not empty, in order: "a//b/" gives "a", "b".
std::vector<std::string_view> non_empty_pieces(std::string_view text, std::string_view separator);

/// The names of a path split at any of `separators`, in order, leaving out the empty and "." ones: "a//./b/"
/// gives "a", "b"; ".." is kept for the caller to judge.
std::vector<std::string_view> path_names(std::string_view path, std::string_view separators);

/// Walks the non-empty pieces of a text in order.
class PieceWalker {
 public:
  PieceWalker(std::string_view text, std::string_view separator) : rest_(text), separator_(separator) {}
  /// The next piece that is not empty, or none when no piece is left.
  std::optional<std::string_view> next_non_empty_piece();

 private:
  std::string_view rest_;
  std::string_view separator_;
  bool done_ = false;
};

}  // namespace q7
