/*
 * Copies a live tab into a record, with the agent question settled at that moment, and turns such
 * a record into JSON, where optional members nobody has set are absent.
 */
#include "fs/tab_state.h"

namespace q7 {

bool is_agent_tab(const LiveTabView& tab) {
  if (tab.agent == TabAgentState::kPaused) return false;
  // Active with counts 3 and 5 is true here; 5 and 5 falls through and ends false even for an
  // agent-opened tab, as its first count is not zero.
  if (tab.agent == TabAgentState::kActive && tab.first_activity < tab.second_activity) return true;
  if (tab.opened_by == "agent" || tab.agent_mark) return tab.first_activity == 0;
  return false;
}

TabStateRecord snapshot_tab_state(const LiveTabView& tab, uint64_t saved_at) {
  TabStateRecord record;
  record.id = tab.id;
  record.url = tab.url;
  record.title = tab.title;
  if (tab.favicon && tab.favicon->size() <= kSavedFaviconLimit) record.favicon = tab.favicon;
  record.session = tab.session;
  record.saved_at = saved_at;
  record.agent = is_agent_tab(tab);
  return record;
}

OrderedJson tab_state_json(const TabStateRecord& record) {
  OrderedJson out;
  out["id"] = record.id;
  out["url"] = record.url;
  out["title"] = record.title;
  if (record.favicon) out["favicon"] = *record.favicon;
  // The session passes through its text form because the record and the output use different JSON
  // types.
  out["session"] = OrderedJson::parse(record.session.dump());
  out["savedAt"] = record.saved_at;
  if (record.closed_at) out["closedAt"] = *record.closed_at;
  out["agent"] = record.agent;
  out["pinned"] = record.pinned;
  if (record.view) out["view"] = *record.view;
  if (record.index) out["index"] = *record.index;
  if (record.group) out["group"] = *record.group;
  if (record.closed_by) out["closedBy"] = *record.closed_by;
  return out;
}

}  // namespace q7
