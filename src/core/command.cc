#include "core/command.h"

namespace q7 {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string answer_to_text(const OrderedJson& answer) { return to_compact(answer); }

CommandResult text_answer(std::string_view compact_json) {
  auto value = parse_ordered_json(compact_json);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

}  // namespace q7
