// What this window shows, as plain data: its workspace, the open projects, the file on view, the toasts. The
// views render it; the agent actions read and change it.
import { ProjectsService } from "./services/projects.js";
import { WorkspaceService } from "./services/workspace.js";

const DEFAULT_CATALOG = { v: 1, items: { default: { name: "Default", projects: [], webApps: [] } }, order: ["default"] };
const DEFAULT_SESSION = { v: 1, windows: {}, arrangements: {} };
export const TOAST_KEEP = 50;

export class PageModel {
  /// `label`: this window's label when known ("main" for the first window).
  constructor({ q7, label = "main" }) {
    this.stores = new WorkspaceService(q7);
    this.projectCommands = new ProjectsService(q7);
    this.label = label;
    this.projects = new Map();  // root → {root, name}
    this.active = null;
    this.workspace = null;  // {id, name}
    this.file = null;  // {root, path}
    this.session = null;  // the workspace session as loaded (window entries, each workspace's layouts by window)
    this.toasts = [];
    this.offers = [];  // {id, text, label, act}: what an agent offered to show while the user was typing
    this.listeners = new Set();
    this.projectHolds = [];  // checks a project's closing waits for: each may keep it open (unsaved work in it)
  }

  onChange(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }
  /// Follows one kind of change (a core event passed on too: "fs:changed"); answers the function that stops it.
  on(what, fn) { return this.onChange((kind, detail) => { if (kind === what) fn(detail); }); }
  changed(what, detail) { for (const fn of this.listeners) { try { fn(what, detail); } catch (e) { console.error(e); } } }

  /// Tells the user when a store is found damaged and set aside, once for each: the settings say so in
  /// "settings:changed", the workspace list and layouts in the answer of `ws_init`, every other store in
  /// "store:set-aside" as it happens and in `store_set_asides` for those set aside before this page started. The
  /// events come as the model's own changes (ui/lib/services/core_events.js).
  watchSetAside() {
    const told = new Set();
    const tell = (p) => {
      if (typeof p?.file !== "string" || typeof p?.keptAs !== "string") return;
      if (told.has(p.keptAs) || toldElsewhere(p.file)) return;
      told.add(p.keptAs);
      const where = p.keptAs.startsWith("/") ? "" : " in q7's data folder";
      this.toast(`${p.file} could not be read, so it starts empty; the old file is kept${where} as ${p.keptAs}.`, "error");
    };
    this.on("store:set-aside", tell);
    this.on("settings:changed", (p) => {
      if (typeof p?.recovered !== "string") return;
      this.toast(`The settings could not be read, so the defaults apply; the old file is kept in q7's configuration folder as ${p.recovered}.`, "error");
    });
    return this.stores.setAsides().then(
      (list) => { for (const p of Array.isArray(list) ? list : []) tell(p); },
      () => {});
  }

  /// Finds (or first creates) the workspace catalogue and shows this window's workspace.
  async loadWorkspace() {
    let catalog = null;
    let session = null;
    try {
      const answer = await this.stores.init(DEFAULT_CATALOG, DEFAULT_SESSION);
      catalog = answer.catalog;
      session = answer.session;
      const kept = (answer.keptAside ?? []).map((name) => `store/${name}`).join(", ");
      const keptText = kept ? `; the old files are kept in q7's data folder as ${kept}` : "";
      if (answer.catalogUnreadable) {
        this.toast(`The workspace list could not be read, so a new one was started${keptText}.`, "error");
      } else if (answer.sessionUnreadable) {
        this.toast(`The windows' saved layouts could not be read, so this window starts afresh${keptText}.`, "error");
      }
    } catch (e) {
      this.toast(`Workspaces could not be loaded: ${e}`, "error");
      return;
    }
    this.session = session && typeof session === "object" ? session : null;
    const id = session?.windows?.[this.label]?.workspace ?? catalog?.order?.[0];
    if (!id) return;
    this.workspace = { id, name: catalog.items?.[id]?.name ?? id };
    await this.stores.show(id).catch(() => {});
    this.changed("workspace");
  }

  async catalog() {
    const catalog = await this.stores.catalog();
    if (!catalog || typeof catalog !== "object") return [];
    return (catalog.order ?? []).map((id) => ({ id, name: catalog.items?.[id]?.name ?? id,
      projects: catalog.items?.[id]?.projects ?? [], current: this.workspace?.id === id }));
  }

  async switchWorkspace(id) {
    const found = (await this.catalog()).find((w) => w.id === id);
    if (!found) throw `unknown workspace ${id}; workspace.list lists them`;
    await this.stores.show(id);
    this.workspace = { id, name: found.name };
    this.changed("workspace");
    return { id, name: found.name };
  }

  async openProject(path) {
    const project = await this.projectCommands.open(path);
    this.projects.set(project.root, { root: project.root, name: project.name });
    if (!this.active) this.active = project.root;
    this.changed("projects");
    return project;
  }

  /// `check(root)` answers false to keep a project open that was about to close.
  holdProjects(check) { this.projectHolds.push(check); }

  /// Closes a project; false when a hold kept it open.
  async closeProject(root) {
    for (const check of this.projectHolds) if ((await check(root)) === false) return false;
    await this.projectCommands.close(root);
    this.projects.delete(root);
    // Its files can no longer be saved: their tabs go with it (the holds asked about those with changes).
    this.changed("project-closed", { root });
    if (this.active === root) this.active = this.projects.keys().next().value ?? null;
    if (this.file && this.file.root === root) this.file = null;
    this.changed("projects");
    return true;
  }

  setActive(root) {
    if (!this.projects.has(root)) return;
    this.active = root;
    this.changed("projects");
  }

  projectList() {
    return [...this.projects.values()].map((p) => ({ root: p.root, name: p.name, active: p.root === this.active }));
  }

  /// Shows a file in the editor; `keepFocus`: the keyboard stays where it is (a click in the file tree); `line`
  /// and `column` (1-based): where the cursor goes.
  showFile(root, path, { keepFocus = false, line = null, column = null, length = 0, raw = null } = {}) {
    this.file = raw ? { root, path, raw } : { root, path };
    this.changed("file", { keepFocus, line, column, length });
  }

  /// Keeps an offer (one per id: a newer one replaces it) until the user takes or dismisses it.
  offer({ id, text, label, act }) {
    this.offers = this.offers.filter((o) => o.id !== id);
    this.offers.push({ id, text: String(text), label: String(label ?? "Show"), act, at: Date.now() });
    this.changed("offers");
  }

  dismissOffer(id) {
    const before = this.offers.length;
    this.offers = this.offers.filter((o) => o.id !== id);
    if (this.offers.length !== before) this.changed("offers");
  }

  /// `action` ({label, act}) gives the toast a button ("Undo"); app.toasts lists its label, never the function.
  toast(text, kind = "info", action = null) {
    const toast = { at: Date.now(), kind, text: String(text) };
    if (action && typeof action.act === "function") {
      toast.action = String(action.label);
      Object.defineProperty(toast, "act", { value: action.act, enumerable: false });
    }
    this.toasts.push(toast);
    if (this.toasts.length > TOAST_KEEP) this.toasts.splice(0, this.toasts.length - TOAST_KEEP);
    this.changed("toast", toast);
  }
}

// Stores whose own answer or event already tells the window that they were set aside.
function toldElsewhere(file) {
  return file === "store/workspace-session.json" || file === "store/workspaces.json" || file === "settings.json" ||
    file.endsWith("/settings.json") && !file.startsWith("store/");
}

/// This window's layout of a workspace in the session: its own, else the one the main window left when it closed
/// as the last holder (`adopted`: the first save takes it over).
export function windowLayout(session, workspace, label) {
  const arrangement = session?.arrangements?.[workspace];
  if (!arrangement || typeof arrangement !== "object") return { layout: null, adopted: false };
  const own = arrangement[label];
  if (own && typeof own === "object") return { layout: own, adopted: false };
  const closed = arrangement._closed;
  return closed && typeof closed === "object" ? { layout: closed, adopted: true } : { layout: null, adopted: false };
}
