// The parts of the browser agent's dispatcher (agent.cc, agent_routes.cc, agent_tab_actions.cc) share these:
// the tab or pop-up an action acts on, the action being run, the page ops and input routes the actions go
// through, and the tab actions' entry. Not for other modules. Threads: the action's worker thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "browser/agent/actions.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_native.h"
#include "browser/browser.h"

namespace q7::browser::agent_run {

// The tab or pop-up an action acts on.
struct Target {
  std::string tab;
  std::optional<uint64_t> popup;
  std::string id_text() const { return popup_tab_id_or(popup.has_value(), tab, popup.value_or(0), tab); }
};

struct Run {
  const BrowserArea& area;
  const Action& action;
  Json raw;  // the request without action and tab
  std::string by;
  BrowserEngine& engine() const { return *area.engine; }
  Json settings() const { return area.engine->settings(); }
};

std::string agent_curly_quoted(std::string_view text);
uint64_t rounded_mb(uint64_t bytes);
/// A factor as a whole percentage, halves away from zero, written as a floating-point number.
Json zoom_percent_value(double zoom);

std::expected<Target, std::string> resolve_agent_target(BrowserEngine& engine, const std::optional<std::string>& tab);
bool is_clean(const TabInfo& tab);
/// Waits a moment for a freshly loaded tab's title.
void wait_for_tab_title(BrowserEngine& engine, const std::string& id);
Json tab_page_summary(BrowserEngine& engine, const std::string& id, std::optional<std::string> address = {});
/// One page op in the target's page, or in the frame the args name.
std::expected<Json, std::string> page_op(BrowserEngine& engine, const Target& target, std::string_view op, Json args,
                                         std::chrono::seconds timeout);

bool native_for(const BrowserEngine& engine, const Target&);
std::expected<InputMode, std::string> target_input_mode(const BrowserEngine& engine, const Target& target,
                                                        const std::optional<std::string>& input);
/// The route trusted input takes to the element the args name (or the page).
NativeRoute native_route(BrowserEngine& engine, const Target& target, const Json& args = Json::object());
/// The same for keys: to the focused frame when the args name no element.
NativeRoute native_key_route(BrowserEngine& engine, const Target& target, Json& args);

/// An action on a tab or pop-up: resolves the target, checks takeover, sharing and dialogs, logs the step.
std::expected<Json, std::string> run_tab_action(const Run& run);

}  // namespace q7::browser::agent_run
