// What the screen mirror's files share: the longest escape they follow, pen flags, and writing a cursor move.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace q7::pty::screen {

constexpr size_t kLongestTrackedEscape = 64;

inline void append_number(std::string& out, int value) {
  char digits[12];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

inline void append_move(std::string& out, int row, int col) {
  out += "\x1b[";
  append_number(out, row + 1);
  out += ';';
  append_number(out, col + 1);
  out += 'H';
}

enum PenFlag : uint8_t { kBold = 1, kItalic = 2, kBlink = 4, kReverse = 8, kStrike = 16 };

}  // namespace q7::pty::screen
