// The saved state of a browser tab: the record the tab-state store writes when a tab closes, sleeps, or the
// application quits, so that the tab can be shown again later without its page.
//
// `snapshot_tab_state` reads one live tab and does no I/O. It copies every text, so the record stays valid
// after the tab changes or closes. Threads: any; callers hold the browser state's lock around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace q7 {

/// A favicon text longer than this is left out of the record, never shortened.
inline constexpr size_t kSavedFaviconLimit = 4096;

enum class TabAgentState { kNone, kActive, kPaused };

/// What the snapshot reads of a live tab: its `TabInfo` members, the browser's two activity counts and
/// its agent-tab mark (their meaning belongs to the browser).
struct LiveTabView {
  std::string id;
  std::string url;
  std::string title;
  std::optional<std::string> favicon;
  Json session;  // the tab's SessionSpec as JSON, copied as it is
  TabAgentState agent = TabAgentState::kNone;
  std::string opened_by;
  uint64_t first_activity = 0;
  uint64_t second_activity = 0;
  bool agent_mark = false;
};

struct TabStateRecord {
  std::string id;
  std::string url;
  std::string title;
  std::optional<std::string> favicon;
  Json session;
  uint64_t saved_at = 0;
  std::optional<uint64_t> closed_at;
  bool agent = false;
  bool pinned = false;
  std::optional<std::string> view;
  std::optional<uint32_t> index;
  std::optional<std::string> group;
  std::optional<std::string> closed_by;
};

/// Whether the tab counts as an agent's tab: paused never; active while the first count is below the
/// second; otherwise agent-opened or marked tabs whose first count is zero.
bool is_agent_tab(const LiveTabView& tab);

/// The record to save for `tab` at `saved_at`. Never fails.
TabStateRecord snapshot_tab_state(const LiveTabView& tab, uint64_t saved_at);

/// The record under its stored member names; empty optional members are left out.
OrderedJson tab_state_json(const TabStateRecord& record);

}  // namespace q7
