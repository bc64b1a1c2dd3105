#include "pty/terminal_text.h"

#include <limits>

#include "pty/byte_runs.h"

namespace q7::pty {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes a sequence with this lead byte has, and the range its second byte must lie in.
// Zero length: the byte cannot start a sequence.
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

enum class SequenceKind : uint8_t { kValid, kInvalid, kCut };
struct Sequence {
  SequenceKind kind;
  size_t length;  // of the valid sequence, or of the longest invalid start (one U+FFFD)
};

/// The sequence that starts at `data[i]`, a byte past ASCII; cut when it ends with `data` but could go on.
Sequence sequence_at(std::string_view data, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const Lead lead = lead_of(p[i]);
  if (lead.length == 0) return {SequenceKind::kInvalid, 1};
  for (size_t k = 1; k < static_cast<size_t>(lead.length); ++k) {
    if (i + k >= data.size()) return {SequenceKind::kCut, k};
    const unsigned char byte = p[i + k];
    const bool fits = k == 1 ? (byte >= lead.low && byte <= lead.high) : (byte >= 0x80 && byte <= 0xBF);
    if (!fits) return {SequenceKind::kInvalid, k};
  }
  return {SequenceKind::kValid, static_cast<size_t>(lead.length)};
}

/// How many bytes at the start of `data` are whole, valid UTF-8.
size_t valid_prefix(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  while (i < data.size()) {
    // Plain ASCII is the common case: sixteen bytes at a time.
    i = ascii_run_end(data, i);
    if (i >= data.size()) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = sequence_at(data, i);
    if (sequence.kind != SequenceKind::kValid) return i;
    i += sequence.length;
  }
  return data.size();
}

}  // namespace

std::string decode_utf8_with_carry(std::string& carry, std::string_view bytes) {
  std::string input;
  std::string_view data = bytes;
  if (!carry.empty()) {
    input = std::move(carry);
    input.append(bytes);
    data = input;
  }
  carry.clear();

  std::string text;
  text.reserve(data.size());
  for (size_t i = 0;;) {
    const size_t valid = i + valid_prefix(data.substr(i));
    text.append(data.substr(i, valid - i));
    if (valid == data.size()) return text;
    const Sequence sequence = sequence_at(data, valid);
    if (sequence.kind == SequenceKind::kCut) {
      carry.assign(data.substr(valid));
      return text;
    }
    text.append(kReplacement);
    i = valid + sequence.length;
  }
}

std::string decode_utf8_reusing(std::string& carry, std::string&& bytes) {
  if (!carry.empty()) return decode_utf8_with_carry(carry, bytes);
  const size_t valid = valid_prefix(bytes);
  if (valid < bytes.size()) {
    if (sequence_at(bytes, valid).kind != SequenceKind::kCut) return decode_utf8_with_carry(carry, bytes);
    carry.assign(bytes, valid);
    bytes.resize(valid);
  }
  return std::move(bytes);
}

uint64_t utf16_units(std::string_view text) {
  uint64_t units = 0;
  for (unsigned char byte : text) {
    units += (byte & 0xC0) != 0x80;
    units += byte >= 0xF0;
  }
  return units;
}

std::optional<std::string> last_osc_title(std::string_view text) {
  std::optional<std::string> title;
  size_t from = 0;
  while (true) {
    size_t start = text.find("\x1b]", from);
    if (start == std::string_view::npos) return title;
    from = start + 2;
    std::string_view rest = text.substr(from);
    if (rest.size() < 2 || (rest[0] != '0' && rest[0] != '2') || rest[1] != ';') continue;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("\x1b\x07");
    if (end == std::string_view::npos) continue;
    title = std::string(rest.substr(0, end));
  }
}

uint64_t terminal_id_number(std::string_view id) {
  while (id.starts_with("pty-")) id.remove_prefix(4);
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return 0;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace q7::pty
