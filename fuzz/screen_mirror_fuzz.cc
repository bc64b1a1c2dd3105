// The terminal screen mirror on any output a program may write (a `cat` of any file reaches it): the input is a
// sequence of steps, each a byte that picks what is done after the piece of output that follows it (plain feeds,
// feeds the page follows, catch-ups, frames, resizes, the mark moved), so that sequences, characters and strings
// are cut at every place and every way of writing the state back runs on what they left. Never a crash, never a
// read past a buffer, never a leak or a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pty/screen_mirror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Small screens and scrollbacks, so that output scrolls, wraps and drops old lines within a short input.
  q7::pty::ScreenMirror mirror(1 + data[0] % 40, 1 + data[1] % 120, data[2] % 64);
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  while (!rest.empty()) {
    const auto step = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    const std::string_view piece = rest.substr(0, std::min<size_t>(rest.size(), 1 + (step & 0x1F) * 37));
    rest.remove_prefix(piece.size());
    switch (step >> 5) {
      case 3:
        mirror.feed_followed(piece);
        break;
      case 4:
        mirror.feed(piece);
        (void)mirror.catch_up();
        break;
      case 5:
        mirror.feed(piece);
        (void)mirror.screen_update();
        break;
      case 6:
        mirror.feed(piece);
        mirror.resize(static_cast<uint16_t>(1 + step % 7 * 6), static_cast<uint16_t>(1 + piece.size() % 100));
        break;
      case 7:
        mirror.feed(piece);
        (void)mirror.text_lines();
        mirror.mark_seen();
        break;
      default:
        mirror.feed(piece);
        break;
    }
  }
  (void)mirror.catch_up();
  return 0;
}
