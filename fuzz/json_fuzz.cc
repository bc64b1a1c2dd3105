// The strict JSON reader on any bytes: it must never crash, the three reading functions must agree, and whatever
// is accepted must be written back into a text that reads again to the same value. The JSON library's own reader
// is the reference: what ours reads, it reads to the same value; what it reads, ours reads too, unless ours
// refuses it on purpose (a NUL byte, nesting past the limit, a repeated key).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"

namespace {

template <class J, class Read>
void check_round_trip(const J& value, Read read) {
  std::string text = q7::to_compact(value);
  auto again = read(text);
  if (!again || q7::to_compact(*again) != text) __builtin_trap();
  (void)q7::to_pretty(value);
}

template <class J>
void check_against_reference(std::string_view text, const q7::Result<J>& ours) {
  J reference = J::parse(text, nullptr, false);
  if (ours) {
    if (reference.is_discarded() || reference.dump() != ours->dump()) __builtin_trap();
    return;
  }
  const std::string& why = ours.error().message;
  bool on_purpose = why.find("NUL byte") != std::string::npos || why.find("nesting too deep") != std::string::npos ||
                    why.starts_with("duplicate field");
  if (!reference.is_discarded() && !on_purpose) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = q7::parse_json(text);
  auto ordered = q7::parse_ordered_json(text);
  auto noting = q7::parse_json_noting_duplicate(text);
  // Only a repeated key tells them apart, and only the noting reader lets one through.
  if (bool(plain) != bool(ordered)) __builtin_trap();
  if (plain && (!noting || noting->duplicate)) __builtin_trap();
  if (noting && !noting->duplicate && !plain) __builtin_trap();
  check_against_reference(text, plain);
  check_against_reference(text, ordered);
  if (noting) check_against_reference(text, q7::Result<q7::Json>(noting->value));
  if (plain) check_round_trip(*plain, [](std::string_view t) { return q7::parse_json(t); });
  if (ordered) check_round_trip(*ordered, [](std::string_view t) { return q7::parse_ordered_json(t); });
  if (noting) check_round_trip(noting->value, [](std::string_view t) { return q7::parse_json(t); });
  return 0;
}
