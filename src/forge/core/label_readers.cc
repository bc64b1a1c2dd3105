/*
 * Turns the JSON a host answers for labels and milestones into option records, and checks label
 * text. The milestone readers take the name of the id member from the caller and hand the id on as
 * text, whereas `next_label_id` returns a number. Milestones of an unexpected shape are skipped or
 * give an empty result; only the label lookup reports an error.
 */
#include "forge/core/label_readers_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

bool is_control(const std::string& text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return true;
  // The controls U+0080 to U+009F take two bytes in UTF-8: C2 85 is U+0085 and is caught, while C2
  // A0, the no-break space, is not.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

}  // namespace

LabelOption read_label_record(const Json& label) {
  LabelOption out{.name = json_str(label, "/name")};
  if (auto color = json_opt_str(label, "/color")) {
    // Every leading '#' goes, so "##d73a4a" becomes "d73a4a"; a color made of '#' alone leaves the
    // field at its default.
    size_t start = color->find_first_not_of('#');
    if (start != std::string::npos) out.color = color->substr(start);
  }
  if (auto description = json_opt_str(label, "/description"); description && !description->empty()) {
    out.description = description;
  }
  return out;
}

std::vector<MilestoneOption> read_milestone_list(const Json& answer, const char* id_key) {
  std::vector<MilestoneOption> out;
  if (!answer.is_array()) return out;
  for (const auto& entry : answer) {
    if (!entry.is_object()) continue;
    auto id = entry.find(id_key);
    auto number = id == entry.end() ? std::nullopt : json_numeric_id(*id);
    if (!number) continue;
    out.push_back({std::to_string(*number), json_str(entry, "/title")});
  }
  return out;
}

std::optional<MilestoneOption> read_current_milestone(const Json& answer, const char* id_key) {
  if (!answer.is_object()) return std::nullopt;
  auto milestone = answer.find("milestone");
  if (milestone == answer.end() || !milestone->is_object()) return std::nullopt;
  auto id = milestone->find(id_key);
  if (id == milestone->end()) return std::nullopt;
  std::string text;
  if (auto number = json_numeric_id(*id)) {
    text = std::to_string(*number);
  } else if (id->is_string()) {
    text = id->get<std::string>();
  } else {
    return std::nullopt;
  }
  return MilestoneOption{std::move(text), json_str(*milestone, "/title")};
}

bool is_valid_label_text(std::string_view text, size_t max_characters) {
  if (trim_unicode_space(text).empty()) return false;
  std::string copy(text);
  size_t characters = 0;
  for (size_t i = 0; i < copy.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the limit is in code points: "é" is two
    // bytes but one character.
    if ((static_cast<unsigned char>(copy[i]) & 0xC0) != 0x80) ++characters;
    if (is_control(copy, i)) return false;
  }
  return characters <= max_characters;
}

ForgeResult<uint64_t> next_label_id(const Json& labels, std::string_view name) {
  if (labels.is_array()) {
    for (const auto& label : labels) {
      if (!label.is_object() || json_opt_str(label, "/name") != name) continue;
      auto id = label.find("id");
      if (auto number = id == label.end() ? std::nullopt : json_numeric_id(*id)) return *number;
      // The first label with this name decides: if its id is not numeric, the search ends in the
      // error without trying later ones.
      break;
    }
  }
  return std::unexpected(ForgeError::bad("unknown label " + std::string(name)));
}

}  // namespace q7::forge
