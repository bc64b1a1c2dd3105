#include "core/agent_settings.h"

namespace q7 {

std::string_view confirm_mode_name(ConfirmMode mode) {
  switch (mode) {
    case ConfirmMode::kNone:
      return "none";
    case ConfirmMode::kExternal:
      return "external";
    case ConfirmMode::kChanges:
      return "changes";
  }
  return "none";
}

std::optional<ConfirmMode> parse_confirm_mode(std::string_view text) {
  if (text == "none" || text == "never" || text == "destructive") return ConfirmMode::kNone;
  if (text == "external") return ConfirmMode::kExternal;
  if (text == "changes") return ConfirmMode::kChanges;
  return std::nullopt;
}

}  // namespace q7
