#include "core/command.h"

namespace q7 {

namespace {
constexpr std::string_view kOrderedKey = "$q7ordered";
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Json ordered_answer(const OrderedJson& value) { return Json{{kOrderedKey, to_compact(value)}}; }

Json text_answer(std::string compact_json) { return Json{{kOrderedKey, std::move(compact_json)}}; }

std::string answer_to_text(const Json& answer) {
  if (answer.is_object() && answer.size() == 1) {
    auto found = answer.find(kOrderedKey);
    if (found != answer.end() && found->is_string()) return found->get<std::string>();
  }
  return to_compact(answer);
}

}  // namespace q7
