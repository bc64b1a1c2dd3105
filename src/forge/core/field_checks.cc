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

bool is_long_or_multiline(const std::optional<std::string>& text) {
  if (!text) return false;
  size_t characters =
      std::ranges::count_if(*text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return characters >= 257 || text->find('\n') != std::string::npos;
}

bool is_thread_comment_id(const std::optional<std::string>& text) {
  return text && !(text->starts_with('r') || text->starts_with('i'));
}

std::optional<uint64_t> json_id_u64(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto id = value->find("id");
  if (id == value->end()) return std::nullopt;
  return json_numeric_id(*id);
}

}  // namespace q7::forge
