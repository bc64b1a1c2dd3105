/*
 * Matches a loosely typed section name against the schema's ids by folding both sides to one form.
 */
#include "core/settings_section.h"

#include <cctype>

#include "core/settings_schema.h"

namespace q7 {
namespace {

std::string folded(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-' || c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& settings_section_ids() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    // The views point into the schema's own strings, which stay unchanged for the whole process.
    for (const auto& section : settings_schema().sections) out.emplace_back(section.id);
    return out;
  }();
  return ids;
}

std::optional<std::string> settings_section_id(std::string_view text) {
  std::string key = folded(text);
  // The key is already folded here, so "Connect-Agents" arrives as "connectagents".
  if (key == "agent" || key == "agents" || key == "connectagents") return "agentControl";
  for (auto id : settings_section_ids()) {
    if (folded(id) == key) return std::string(id);
  }
  return std::nullopt;
}

}  // namespace q7
