// Agent control as the window uses it: its settings, the answers to the calls agents make here, the coding agents
// q7 connects, pausing, the activity log and the undo records of agents' writes.

export class ControlService {
  constructor(q7) { this.q7 = q7; }

  /// Makes this window the one agents' window actions reach (again, when it takes the focus).
  attach() { return this.q7.invoke("control_attach", {}); }
  /// The core's own actions, for app.help.
  nativeActions() { return this.q7.invoke("control_native_actions", {}); }
  /// Tells the connected agents that the list of actions changed.
  actionsChanged() { return this.q7.invoke("control_actions_changed", {}); }

  /// The endpoint and its settings ({config: {enabled, external, confirm}, ...}).
  status() { return this.q7.invoke("control_status", {}); }
  configure(patch) { return this.q7.invoke("control_configure", { patch }); }
  /// The window's answer to an agent's call ("control:call").
  reply(reply) { return this.q7.invoke("control_reply", { reply }); }

  agents() { return this.q7.invoke("control_agents", {}); }
  setupAgent(agent) { return this.q7.invoke("control_agent_setup", { agent }); }
  removeAgent(agent) { return this.q7.invoke("control_agent_remove", { agent }); }

  pause(paused) { return this.q7.invoke("control_pause", { paused }); }
  audit(limit) { return this.q7.invoke("control_audit", { limit }); }
  clearActivity() { return this.q7.invoke("control_activity_clear", {}); }
  pushActivity(entry) { return this.q7.invoke("control_activity_push", { entry }); }

  /// The effect of a call this window has begun (its declaration's), for the log of a call cancelled midway.
  callEffect(callId, effect) { return this.q7.invoke("control_call_effect", { callId, effect }); }
  /// The gate of what an agent's call names: for each path ({root?, path}) why agents may not touch it, or null.
  reachPaths(paths, change = true) { return this.q7.invoke("fs_agent_reach", { paths, change }); }
  /// The same for browser sessions and profiles ({session} or {profile}): the user's sharing decides.
  reachSessions(sessions) { return this.q7.invoke("browser_agent_reach", { sessions }); }

  undoTokens() { return this.q7.invoke("control_undo_tokens", {}); }
  /// The undo record of `token`; with `current` (the file's text now) it also tells whether it is unchanged.
  undoRecord(token, current) {
    return this.q7.invoke("control_undo_get", current === undefined ? { token } : { token, current });
  }
  putUndo(record) { return this.q7.invoke("control_undo_put", { record }); }
  forgetUndo(token) { return this.q7.invoke("control_undo_forget", { token }); }
}
