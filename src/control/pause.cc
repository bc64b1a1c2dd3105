// The pause of all agents: one record, set by the user (interface, menu) or by an agent, cleared the same ways,
// announced to every window.
#include "control/control.h"
#include "control/control_state.h"

namespace q7::control {

// `paused` and the payload are taken first, because the record is moved into the state further
// down. The new state is stored before the menu and the windows hear of it, so a listener that
// asks back through `current_pause` finds this record or a later one.
void set_pause_record(ControlState& state, std::optional<PauseRecord> record) {
  const bool paused = record.has_value();
  Json payload = Json::object();
  payload["paused"] = pause_json(record);
  {
    MutexLock lock(state.pause_mutex);
    state.pause = std::move(record);
  }
  std::function<void(bool)> menu;
  {
    // The callback is copied under its lock and called after the lock is released, so one that
    // calls `set_pause_menu_item` does not block on itself.
    MutexLock lock(state.pause_menu_mutex);
    menu = state.pause_menu;
  }
  if (menu) menu(paused);
  state.emit("control:paused", payload);
}

std::optional<PauseRecord> current_pause(ControlState& state) {
  MutexLock lock(state.pause_mutex);
  return state.pause;
}

std::optional<PauseRecord> user_set_agents_paused(ControlState& state, bool pause,
                                                  const std::optional<std::string>& window) {
  set_pause_record(state, pause ? std::optional<PauseRecord>(PauseRecord{"user", "You", now_ms()}) : std::nullopt);
  Meta meta;
  meta.summary = pause ? "pause all agents" : "resume agents";
  meta.effect = "change";
  AuditEntry entry =
      user_activity_entry(state, pause ? "activity.pause" : "activity.resume", meta, window.value_or(""));
  // The entry is built from a plain string, so a missing window went in as empty text; it is
  // cleared here to record none.
  if (!window) entry.window.reset();
  log_activity_entry(state, std::move(entry));
  return current_pause(state);
}

void toggle_agents_pause(ControlState& state) {
  const bool paused = current_pause(state).has_value();
  user_set_agents_paused(state, !paused, std::nullopt);
}

void set_pause_menu_item(ControlState& state, std::function<void(bool paused)> set_checked) {
  MutexLock lock(state.pause_menu_mutex);
  state.pause_menu = std::move(set_checked);
}

}  // namespace q7::control
