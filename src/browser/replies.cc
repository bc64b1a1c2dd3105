/*
 * Formats small values as reply text, as JSON or Base64, and reads the clock as an unsigned
 * number; the functions share no state.
 */
#include "browser/replies.h"

#include "browser/record_io.h"
#include "core/clock.h"

namespace q7::browser {

uint64_t now_unix_ms() {
  auto ms = unix_millis_now();
  // A clock set before 1970 gives a negative value, which would turn into a huge number if it were
  // cast unchecked.
  return ms < 0 ? 0 : uint64_t(ms);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would be sign-extended
    // and overwrite its neighbours' bits.
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // Missing bytes count as zero bits and show as padding: "M" becomes "TQ==" and "Ma" becomes
    // "TWE=".
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string to_json_opt_string(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out;
  append_json_string(out, *text);
  return out;
}

std::string to_json_find_result(uint64_t count, bool found) {
  std::string out;
  ObjectWriter w(out);
  w.flag("found", found);
  w.integer("count", count);
  return out;
}

std::string to_json_tab_info(const TabInfo& tab) { return tab_info_text(tab); }

std::string to_json_u64(uint64_t value) { return std::to_string(value); }

}  // namespace q7::browser
