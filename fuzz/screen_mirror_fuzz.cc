// The terminal screen mirror on any output a program may write (a `cat` of any file reaches it): the input is a
// sequence of steps, each a byte that picks what is done after the piece of output that follows it (plain feeds,
// feeds the page follows, catch-ups, frames, resizes, the mark moved), so that sequences, characters and strings
// are cut at every place and every way of writing the state back runs on what they left. Never a crash, never a
// read past a buffer, never a leak or a hang. Built with MIRROR_BYTEWISE (target screen_mirror_bytewise), each piece
// stands for well-formed output instead, the steps also run on a mirror fed it a character at a time, and every
// catch-up, frame and line must come out the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pty/screen_mirror.h"

namespace {

#ifdef MIRROR_BYTEWISE
// Output as programs write it, a piece of the input at a time, each byte one of these (sequences whole, text valid
// UTF-8): libvterm itself parses a broken sequence differently when it comes in pieces, so the reference would
// not hold for it, where the other target feeds the raw bytes.
std::string output_of(std::string_view bytes) {
  // clang-format off
  static const char* const kTokens[] = {
      "\r\n", "\r\n", "\r\n", "\n", "\r", " ", "\t", "\x08", "\x1b[31m", "\x1b[0m", "\x1b[1;4m", "\x1b[42m",
      "\x1b[38;5;200m", "\x1b[H", "\x1b[3;5H", "\x1b[A", "\x1b[2B", "\x1b[K", "\x1b[1K", "\x1b[2J", "\x1b[J",
      "\x1b[?1049h", "\x1b[?1049l", "\x1b[2;4r", "\x1b[r", "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h",
      "\x1b[3b", "\x1b\x37", "\x1b\x38", "\x1b[L", "\x1b[M", "\x1b[P", "\x1b[@", "\x1b[S", "\x1b[T", "\x1bM",
      "\x1b]8;;https://example.com/\x1b\\", "\x1b]8;;\x07", "\x1b]0;title\x07", "\xE4\xB8\xAD", "e\xCC\x81",
      "\xCC\x81", "\xF0\x9F\x98\x80", "\x1b(0", "\x1b(B", "\x1b[0K", "\x1b[48;2;1;2;3m", "\x1b[4:3m"};
  // clang-format on
  constexpr size_t kCount = sizeof kTokens / sizeof kTokens[0];
  // A few screens' worth at most: the reference parses it a character at a time.
  constexpr size_t kMostOutput = 6'000;
  std::string text;
  for (const char c : bytes) {
    if (text.size() > kMostOutput) break;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 128) {
      text += static_cast<char>('0' + byte % 75);  // plain characters, most of the time
    } else if (byte < 128 + kCount) {
      text += kTokens[byte - 128];
    } else if (byte < 240) {
      text += std::to_string(byte) + "\r\n";  // a short line
    } else {
      text += std::string((byte - 239) * 23, 'r');  // a run, rows long
    }
  }
  return text;
}

/// Where the UTF-8 character at `i` of valid text ends, with the combining marks after it (U+0300 to U+036F):
/// libvterm joins a mark to the character before it only within one write when that character waits to wrap.
size_t character_end(std::string_view text, size_t i) {
  auto length_at = [&](size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  };
  size_t end = std::min(text.size(), i + length_at(i));
  while (end < text.size() && (text[end] == '\xCC' || text[end] == '\xCD')) end = std::min(text.size(), end + 2);
  return end;
}
#endif

// Feeds `piece` as the step asks: whole, or (the reference the fast ways of writing cells are held to) a character
// at a time, which none of them takes.
void feed(q7::pty::ScreenMirror& mirror, std::string_view piece, bool followed, bool bytewise) {
  auto feed_text = [&](std::string_view text) { followed ? mirror.feed_followed(text) : mirror.feed(text); };
#ifdef MIRROR_BYTEWISE
  const std::string output = output_of(piece);
  if (bytewise) {
    // A step with nothing to write still happens: a followed feed of nothing tells the mirror the page has it all.
    if (output.empty()) feed_text(output);
    for (size_t i = 0, end = 0; i < output.size(); i = end) {
      end = character_end(output, i);
      feed_text(std::string_view(output).substr(i, end - i));
    }
    return;
  }
  feed_text(output);
#else
  (void)bytewise;
  feed_text(piece);
#endif
}

// Runs the steps of `rest` on `mirror`; answers the text of every catch-up and frame, then the lines.
std::string run_steps(q7::pty::ScreenMirror& mirror, std::string_view rest, bool bytewise) {
  std::string written;
  while (!rest.empty()) {
    const auto step = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    const std::string_view piece = rest.substr(0, std::min<size_t>(rest.size(), 1 + (step & 0x1F) * 37));
    rest.remove_prefix(piece.size());
    feed(mirror, piece, step >> 5 == 3, bytewise);
    switch (step >> 5) {
      case 4:
        written += mirror.catch_up();
        break;
      case 5:
        written += mirror.screen_update();
        break;
      case 6:
        mirror.resize(static_cast<uint16_t>(1 + step % 7 * 6), static_cast<uint16_t>(1 + piece.size() % 100));
        break;
      case 7:
        for (const auto& line : mirror.text_lines()) written += line + '\n';
        mirror.mark_seen();
        break;
      default:
        break;
    }
  }
  written += mirror.catch_up();
  for (const auto& line : mirror.text_lines()) written += line + '\n';
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Small screens and scrollbacks, so that output scrolls, wraps and drops old lines within a short input.
  auto mirror = [&] { return q7::pty::ScreenMirror(1 + data[0] % 40, 1 + data[1] % 120, data[2] % 64); };
  const std::string_view steps(reinterpret_cast<const char*>(data + 3), size - 3);
#ifdef MIRROR_BYTEWISE
  auto whole = mirror(), bytewise = mirror();
  if (run_steps(whole, steps, false) != run_steps(bytewise, steps, true)) __builtin_trap();
#else
  auto whole = mirror();
  (void)run_steps(whole, steps, false);
#endif
  return 0;
}
