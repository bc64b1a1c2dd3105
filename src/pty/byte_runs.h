// Where runs of ASCII and of printable ASCII end in terminal output: a flood passes through these scans once or
// twice a byte, so they look at sixteen bytes at a time (SSE2, which every x86-64 has), else eight.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace q7::pty {

constexpr bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7E; }

/// Where the run of ASCII bytes (below 0x80) from `pos` ends.
inline size_t ascii_run_end(std::string_view text, size_t pos) {
#if defined(__SSE2__)
  while (pos + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const int high = _mm_movemask_epi8(bytes);
    if (high != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    pos += 16;
  }
#else
  while (pos + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & 0x8080808080808080) != 0) break;
    pos += 8;
  }
#endif
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

/// Where the run of printable ASCII characters from `pos` ends: a control, DEL or part of a multi-byte character
/// ends it.
inline size_t printable_run_end(std::string_view text, size_t pos) {
#if defined(__SSE2__)
  // Signed bytes: those past ASCII are negative, so one test against the space takes them as well.
  const __m128i control = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
  while (pos + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(bytes, control), _mm_cmplt_epi8(bytes, del));
    const int mask = _mm_movemask_epi8(printable);
    if (mask != 0xFFFF) return pos + static_cast<size_t>(__builtin_ctz(~static_cast<unsigned>(mask)));
    pos += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  while (pos + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    const uint64_t from_del = ((word + kOnes) | word) & kHighs;
    if ((below_space | from_del) != 0) break;
    pos += 8;
  }
#endif
  while (pos < text.size() && is_printable_ascii(text[pos])) ++pos;
  return pos;
}

}  // namespace q7::pty
