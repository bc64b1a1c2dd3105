// The parts of the browser agent's dispatcher (agent*.cc) share these: the tab or pop-up an action acts on, the
// action being run, the page ops and input routes the actions go through, the tab actions' entry and the
// actions' bodies the action table points at. Not for other modules. Threads: the action's worker thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "browser/agent/action_table.h"
#include "browser/agent/actions.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_native.h"
#include "browser/engine/browser_area.h"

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

/// The tab or pop-up the action names, refused where a pop-up does not take the action.
std::expected<Target, std::string> resolve_action_target(const Run& run);
/// An action on a tab or pop-up: resolves the target, checks takeover, sharing and dialogs, logs the step, wakes
/// the tab where the action wakes it, and runs `body`.
std::expected<Json, std::string> run_tab_action(const Run& run, TabHandler body);

// ---- The actions' bodies (the action table's `run` and `on_tab`) ----

using Answer = std::expected<Json, std::string>;

// agent.cc
Answer act_tabs(const Run& run);
Answer act_memory(const Run& run);
Answer act_profiles(const Run& run);
Answer act_open(const Run& run);
Answer act_storage_state(const Run& run);

// agent_tab_actions.cc
Answer act_release(const Run& run);
Answer act_close(const Run& run, const Target& target, const TabInfo& info);
Answer act_select(const Run& run, const Target& target, const TabInfo& info);
Answer act_navigate(const Run& run, const Target& target, const TabInfo& info);
Answer act_back(const Run& run, const Target& target, const TabInfo& info);
Answer act_forward(const Run& run, const Target& target, const TabInfo& info);
Answer act_reload(const Run& run, const Target& target, const TabInfo& info);
Answer act_stop(const Run& run, const Target& target, const TabInfo& info);
Answer act_viewport(const Run& run, const Target& target, const TabInfo& info);
Answer act_state(const Run& run, const Target& target, const TabInfo& info);
Answer act_handoff(const Run& run, const Target& target, const TabInfo& info);
Answer act_sleep(const Run& run, const Target& target, const TabInfo& info);
Answer act_wake(const Run& run, const Target& target, const TabInfo& info);
Answer act_keep_awake(const Run& run, const Target& target, const TabInfo& info);
Answer act_dialog(const Run& run, const Target& target, const TabInfo& info);
Answer act_duplicate(const Run& run, const Target& target, const TabInfo& info);
Answer act_mute(const Run& run, const Target& target, const TabInfo& info);

// agent_page_reading.cc
Answer act_find(const Run& run, const Target& target, const TabInfo& info);
Answer act_find_in_page(const Run& run, const Target& target, const TabInfo& info);
Answer act_snapshot(const Run& run, const Target& target, const TabInfo& info);
Answer act_wait(const Run& run, const Target& target, const TabInfo& info);
Answer act_inspect(const Run& run, const Target& target, const TabInfo& info);
Answer act_read(const Run& run, const Target& target, const TabInfo& info);
Answer act_frames(const Run& run, const Target& target, const TabInfo& info);
Answer act_accessibility(const Run& run, const Target& target, const TabInfo& info);
Answer act_links(const Run& run, const Target& target, const TabInfo& info);

// agent_page_input.cc
Answer act_click(const Run& run, const Target& target, const TabInfo& info);
Answer act_hover(const Run& run, const Target& target, const TabInfo& info);
Answer act_type(const Run& run, const Target& target, const TabInfo& info);
Answer act_press(const Run& run, const Target& target, const TabInfo& info);
Answer act_select_option(const Run& run, const Target& target, const TabInfo& info);
Answer act_fill(const Run& run, const Target& target, const TabInfo& info);
Answer act_check(const Run& run, const Target& target, const TabInfo& info);
Answer act_scroll(const Run& run, const Target& target, const TabInfo& info);
Answer act_drag(const Run& run, const Target& target, const TabInfo& info);
Answer act_upload(const Run& run, const Target& target, const TabInfo& info);
Answer act_drop(const Run& run, const Target& target, const TabInfo& info);

// agent_devtools.cc
Answer act_eval(const Run& run, const Target& target, const TabInfo& info);
Answer act_screenshot(const Run& run, const Target& target, const TabInfo& info);
Answer act_console(const Run& run, const Target& target, const TabInfo& info);
Answer act_perf(const Run& run, const Target& target, const TabInfo& info);
Answer act_storage(const Run& run, const Target& target, const TabInfo& info);
Answer act_cookies(const Run& run, const Target& target, const TabInfo& info);
/// `storageState` once its `op` passed (see `act_storage_state`).
Answer act_storage_state_on_tab(const Run& run, const Target& target, const TabInfo& info);
Answer act_route(const Run& run, const Target& target, const TabInfo& info);
Answer act_unroute(const Run& run, const Target& target, const TabInfo& info);
Answer act_pdf(const Run& run, const Target& target, const TabInfo& info);
Answer act_har(const Run& run, const Target& target, const TabInfo& info);
Answer act_audit(const Run& run, const Target& target, const TabInfo& info);
Answer act_emulate(const Run& run, const Target& target, const TabInfo& info);
Answer act_save_page(const Run& run, const Target& target, const TabInfo& info);
Answer act_source(const Run& run, const Target& target, const TabInfo& info);
Answer act_network(const Run& run, const Target& target, const TabInfo& info);

// agent_downloads.cc
Answer act_downloads(const Run& run);
Answer act_download_keep(const Run& run);
Answer act_download_cancel(const Run& run);
Answer act_download_resume(const Run& run);
Answer act_downloads_clear(const Run& run);
Answer act_download_wait(const Run& run);

// agent_data.cc
Answer act_clear_data(const Run& run);
Answer act_profile_add(const Run& run);
Answer act_profile_update(const Run& run);
Answer act_profile_remove(const Run& run);
Answer act_site_permissions(const Run& run);
Answer act_site_permissions_reset(const Run& run);
Answer act_open_link(const Run& run);
Answer act_recent_links(const Run& run);
Answer act_history(const Run& run);
Answer act_history_delete(const Run& run);

// agent_blocking.cc
Answer act_blocking(const Run& run);
Answer act_blocking_site(const Run& run);

}  // namespace q7::browser::agent_run
