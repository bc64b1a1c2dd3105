#include <algorithm>
#include <cctype>

#include "forge/core/field_checks_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

std::optional<std::string> keep_commit_sha(std::optional<std::string> text) {
  if (!text || text->size() < 7 || text->size() > 64) return std::nullopt;
  if (!std::ranges::all_of(*text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> keep_branch_ref(std::optional<std::string> ref) {
  if (!ref || !ref->starts_with("refs/heads/")) return std::nullopt;
  return ref;
}

bool contains_lt_or_newline(std::string_view text) { return text.find_first_of("<\n") != std::string_view::npos; }

bool is_long_or_multiline(const std::optional<std::string>& text) {
  if (!text) return false;
  size_t characters =
      std::ranges::count_if(*text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return characters >= 257 || text->find('\n') != std::string::npos;
}

bool lacks_r_i_prefix(const std::optional<std::string>& text) {
  return text && !(text->starts_with('r') || text->starts_with('i'));
}

std::optional<std::string> keep_if_differs(std::optional<std::string> text, std::string_view other) {
  if (text && *text == other) return std::nullopt;
  return text;
}

std::optional<uint64_t> json_id_u64(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto id = value->find("id");
  if (id == value->end()) return std::nullopt;
  return json_numeric_id(*id);
}

}  // namespace q7::forge
