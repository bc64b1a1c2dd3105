// The window and the application around the page: this window's title, closing and quitting rounds, the other
// windows, the application menu, and the desktop's dialogs.

export class WindowsService {
  constructor(q7) { this.q7 = q7; }

  // ---- the application
  name() { return this.q7.invoke("plugin:app|name", {}); }
  version() { return this.q7.invoke("plugin:app|version", {}); }
  menuItems() { return this.q7.invoke("app_menu_items", {}); }
  menuPick(id) { return this.q7.invoke("app_menu_pick", { id }); }
  /// Sends "menu" to the window `target`, as the application menu does.
  sendMenu(target, payload) { return this.q7.invoke("plugin:event|emit_to", { target, event: "menu", payload }); }
  homeDir() { return this.q7.invoke("plugin:path|resolve_directory", { directory: "home" }); }

  // ---- windows
  list() { return this.q7.invoke("window_list", {}); }
  labels() { return this.q7.invoke("plugin:window|get_all_windows", {}); }
  /// What this window was opened for (a web app's own window names its app).
  init() { return this.q7.invoke("window_init", {}); }
  open(options) { return this.q7.invoke("window_new", { options }); }
  focus(label) { return this.q7.invoke("window_focus", { label }); }
  /// A picture of the window `label` (this one without it), `width` pixels wide when given. `agent`: for an agent,
  /// which never sees a page the user does not share (`veil`: the rects of this page around such pages).
  snapshot({ label, width, agent = false, veil = null } = {}) {
    const call = {};
    if (label) call.label = label;
    if (width) call.width = width;
    if (agent) call.agent = true;
    if (veil) call.veil = veil;
    return this.q7.invoke("window_snapshot", call);
  }
  setTitle(value) { return this.q7.invoke("plugin:window|set_title", { value }); }
  setIcon(value) { return this.q7.invoke("plugin:window|set_icon", { value }); }

  // ---- closing and quitting
  /// Asks the core to hold this window's close button for the page to answer (`event`).
  holdClose(event) { return this.q7.invoke("plugin:event|listen", { event }); }
  releaseClose(event) { return this.q7.invoke("plugin:event|unlisten", { event }); }
  close() { return this.q7.invoke("plugin:window|close", {}); }
  destroy() { return this.q7.invoke("plugin:window|destroy", {}); }
  quitReady() { return this.q7.invoke("window_quit_ready", {}); }
  flushed(round, unsaved) { return this.q7.invoke("window_flushed", { round, unsaved }); }

  // ---- dialogs
  chooseFolder(options) { return this.q7.invoke("plugin:dialog|open", { options }); }
  message(message, options) { return this.q7.invoke("plugin:dialog|message", { message, options }); }
}
