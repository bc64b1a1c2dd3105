#include "core/command.h"

namespace q7 {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace q7
