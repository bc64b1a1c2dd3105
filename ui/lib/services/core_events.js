// The core's events that the views follow, each heard here once and passed on as a change of the page's model:
// `model.changed(event, payload)`, which a view follows with `model.on(event, fn)` and leaves with the answer.

export const CORE_EVENTS = [
  "fs:changed", "git:changed", "files:dropped",
  "workspaces:changed", "windows:changed", "window:close-requested", "app:flush",
  "updates:state", "voice:download",
];

/// Passes `events` on to `model`; answers the functions that stop it.
export function forwardCoreEvents(q7, model, events = CORE_EVENTS) {
  return events.map((event) => q7.listen(event, (payload) => model.changed(event, payload)));
}
