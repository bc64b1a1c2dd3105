// Combining marks kept to a handful a character: a terminal cell holds a few, and a letter under tens of thousands
// of marks costs whatever parses or draws it (libvterm, xterm.js) a time that grows with the square of their count.
//
// Not thread-safe: one belongs to one output stream.
#pragma once

#include <string>

namespace q7::pty {

/// Whether `c` is a combining mark (Unicode general category Mn or Me), drawn on the character before it.
bool is_combining_mark(char32_t c);

class CombiningMarkLimit {
 public:
  static constexpr int kKept = 4;

  /// `text` (whole UTF-8 characters) with each mark past the `kKept`-th after one character left out; the count
  /// goes on from one call to the next. Text without such a run is answered as it came, uncopied.
  std::string limit(std::string&& text);

 private:
  int marks_ = 0;  // marks since the last other character
};

}  // namespace q7::pty
