// The workspace stores (`ws_*`): the catalogue of workspaces, the session of windows and their arrangements;
// and the small key-value store (`kv_*`) the window keeps lists in.

export class WorkspaceService {
  constructor(q7) { this.q7 = q7; }

  /// Finds, or first writes, the catalogue and the session; answers {catalog, session, keptAside, ...}.
  init(catalog, session) { return this.q7.invoke("ws_init", { catalog, session }); }
  show(id) { return this.q7.invoke("ws_show", { id }); }
  catalog() { return this.q7.invoke("ws_catalog_load", {}); }
  /// Changes top-level members of the workspace `id` (its name, colour or browser profile: {name}, ...).
  patch(id, patch) { return this.q7.invoke("ws_catalog_patch", { id, patch }); }
  create(entry) { return this.q7.invoke("ws_catalog_create", { entry }); }
  /// Deletes the workspace `id` with its place in the order and its arrangements; answers the catalogue.
  deleteWorkspace(id) { return this.q7.invoke("ws_catalog_delete", { id }); }
  /// `op`: {op: "add"|"remove", kind, value} on a list of the workspace `id`.
  memberOp(id, op) { return this.q7.invoke("ws_catalog_member_op", { id, op }); }
  /// Keeps this window's layout; `adopted`: it takes over the layout the last window left.
  putArrangement(id, entry, adopted = false) {
    const call = { id, entry };
    if (adopted) call.adopted = true;
    return this.q7.invoke("ws_arrangement_put", call);
  }
  putWindow(entry) { return this.q7.invoke("ws_window_put", { entry }); }
  closeWindow() { return this.q7.invoke("ws_window_close", {}); }

  /// The stores set aside as unreadable before this page started: [{file, keptAs}].
  setAsides() { return this.q7.invoke("store_set_asides", {}); }

  kvLoad(key) { return this.q7.invoke("kv_load", { key }); }
  kvSave(key, value) { return this.q7.invoke("kv_save", { key, value }); }
}
