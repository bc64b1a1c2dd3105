// What the action table's rows point at that is decided by a record's arguments: the rules of the actions
// whose guards depend on them, and the step texts the tab's agent log shows. Threads: pure.
#pragma once

#include <optional>
#include <string>

#include "browser/agent/actions.h"

namespace q7::browser::action_columns {

// ---- Rules ----

/// A `find` that steps like the find bar: with `backwards`, or without a query and a role.
bool steps_like_find_bar(const Action& a);
/// A `find` that lists elements (rather than stepping like the find bar).
bool finds_elements(const Action& a);
/// A `wait` that watches the page alone (no address, network, pop-up or download).
bool waits_on_page(const Action& a);
/// `waits_on_page`, and not for a dialog.
bool wait_blocked_by_dialog(const Action& a);
bool viewport_zooms(const Action& a);
bool perf_reloads(const Action& a);
/// A storage or cookie `op` other than get and list.
bool op_writes(const Action& a);
/// A storage or cookie `op` that removes what the site kept (remove, delete, clear).
bool op_removes(const Action& a);
/// A console or network read with `clear`: the kept log is emptied for everyone who reads it.
bool clears_kept_log(const Action& a);
/// Any argument besides the tab.
bool emulate_sets(const Action& a);
bool saves_source(const Action& a);
/// A `pdf` saved into the Downloads folder (not handed back as data).
bool pdf_saves_file(const Action& a);

// ---- Step texts ----

std::optional<std::string> open_step(const Action& a);
std::optional<std::string> navigate_step(const Action& a);
std::optional<std::string> reload_step(const Action& a);
std::optional<std::string> find_step(const Action& a);
std::optional<std::string> find_in_page_step(const Action& a);
std::optional<std::string> viewport_step(const Action& a);
std::optional<std::string> click_step(const Action& a);
std::optional<std::string> hover_step(const Action& a);
std::optional<std::string> type_step(const Action& a);
std::optional<std::string> press_step(const Action& a);
std::optional<std::string> select_option_step(const Action& a);
std::optional<std::string> fill_step(const Action& a);
std::optional<std::string> check_step(const Action& a);
std::optional<std::string> upload_step(const Action& a);
std::optional<std::string> drop_step(const Action& a);
std::optional<std::string> wait_step(const Action& a);
std::optional<std::string> eval_step(const Action& a);
std::optional<std::string> handoff_step(const Action& a);
std::optional<std::string> screenshot_step(const Action& a);
std::optional<std::string> perf_step(const Action& a);
std::optional<std::string> storage_step(const Action& a);
std::optional<std::string> cookies_step(const Action& a);
std::optional<std::string> storage_state_step(const Action& a);
std::optional<std::string> pdf_step(const Action& a);
std::optional<std::string> route_step(const Action& a);
std::optional<std::string> emulate_step(const Action& a);
std::optional<std::string> save_page_step(const Action& a);
std::optional<std::string> keep_awake_step(const Action& a);
std::optional<std::string> dialog_step(const Action& a);
std::optional<std::string> mute_step(const Action& a);

}  // namespace q7::browser::action_columns
