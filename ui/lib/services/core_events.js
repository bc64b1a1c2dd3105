// The core's events that the views follow, each heard here once and passed on as a change of the page's model:
// `model.changed(event, payload)`, which a view follows with `model.on(event, fn)` and leaves with the answer.

export const CORE_EVENTS = [
  "fs:changed", "fs:unsaved-edit", "git:changed", "files:dropped", "openfile:incoming",
  "workspaces:changed", "windows:changed", "window:close-requested", "app:flush",
  "updates:state", "voice:download", "settings:changed", "browser:dictation-key", "browser:window-key",
  "browser:tab", "browser:tab-closed", "browser:open", "browser:select-tab", "browser:download", "browser:download-item",
  "browser:downloads-cleared", "browser:permission", "browser:permission-answered", "browser:external",
  "browser:external-failed", "browser:bookmarks", "browser:history", "browser:profiles",
  "browser:incoming", "browser:focus", "browser:window-blocked", "browser:memory-acted", "browser:memory-stuck",
  "webapps:changed", "webapps:badge", "webapps:open", "webapps:close", "webapps:error",
  "control:paused", "control:audit", "control:activity-cleared", "control:undo-kept", "control:undo-forgotten",
  "control:config", "control:call", "control:cancel", "store:set-aside",
];

/// Passes `events` on to `model`; answers the functions that stop it.
export function forwardCoreEvents(q7, model, events = CORE_EVENTS) {
  return events.map((event) => q7.listen(event, (payload) => model.changed(event, payload)));
}
