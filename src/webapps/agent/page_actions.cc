#include "webapps/agent/page_actions.h"

#include <array>
#include <utility>

namespace q7::webapps::agent {
namespace {

// Searched from the top; `snapshot` is accepted as `read` but not described in the catalogue.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kPageActions = {{
    {"read", "snapshot"},
    {"snapshot", "snapshot"},
    {"click", "click"},
    {"hover", "hover"},
    {"type", "type"},
    {"press", "press"},
    {"selectOption", "selectOption"},
    {"check", "check"},
    {"scroll", "scroll"},
    {"wait", "wait"},
    {"eval", "eval"},
    {"screenshot", "screenshot"},
    {"console", "console"},
    {"links", "links"},
    {"back", "back"},
    {"forward", "forward"},
    {"reload", "reload"},
    {"navigate", "navigate"},
    {"home", "navigate"},
    {"release", "release"},
    {"dialog", "dialog"},
    {"find", "find"},
    {"findInPage", "findInPage"},
    {"inspect", "inspect"},
    {"frames", "frames"},
    {"handoff", "handoff"},
    {"readText", "read"},
    {"fill", "fill"},
    {"drag", "drag"},
    {"upload", "upload"},
    {"drop", "drop"},
    {"network", "network"},
    {"har", "har"},
    {"pdf", "pdf"},
    {"perf", "perf"},
    {"storage", "storage"},
    {"cookies", "cookies"},
    {"accessibility", "accessibility"},
    {"audit", "audit"},
}};

}  // namespace

std::optional<std::string_view> browser_action_for(std::string_view name) {
  for (const auto& [app_action, browser_action] : kPageActions) {
    if (app_action == name) return browser_action;
  }
  return std::nullopt;
}

}  // namespace q7::webapps::agent
