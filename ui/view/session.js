// The window's session: its workspace's projects, views and terminals come back after a page reload or a
// restart, and are kept as they change. Projects open from the folder chooser, a typed path ("~/…" too) or the
// recent list; workspaces are listed, created and switched. Closing the window and quitting save first and ask
// before busy terminals or unsaved files are lost.
import { windowLayout } from "../lib/model.js";
import { expandHome, folderRefusal, quitText, readRecent, RECENT_KEY, rememberRecent, terminalPlan, windowEntry } from "../lib/session.js";
import { byId, el, replace } from "./dom.js";
import { askInPage } from "./modal.js";
import { projectList } from "./projects.js";

const CLOSE_EVENT = "window:close-requested";
// Why a switch did not happen when the person kept the unsaved files (what an agent that asked for it is told).
const KEPT_UNSAVED = "the user kept this window's unsaved files";

export class WindowSession {
  /// services: the window's (ui/lib/services/); menu: its MenuCommands.
  constructor({ services, menu, model, stage, terminals, headless }) {
    Object.assign(this, { menu, model, stage, terminals, headless });
    this.windows = services.windows;
    this.workspace = services.workspace;
    this.browser = services.browser;
    this.label = model.label;
    this.recent = [];
    this.members = new Set();  // the roots the workspace lists
    this.opened = new Set();  // the roots open in this page
    this.restoring = true;
    this.closing = false;
    this.home = null;
  }

  /// The side bar's "Workspace" panel: this window's workspace, the others to switch to, a new one.
  workspacePanel() {
    return {
      title: () => "Workspace",
      mount: (section) => {
        this.workspacesHost = el("div", { id: "workspaces" });
        section.append(this.workspacesHost);
      },
    };
  }

  /// The side bar's "Projects" panel: a folder opened by its path or the chooser, the open projects, the recent ones.
  projectsPanel() {
    return {
      title: () => "Projects",
      mount: (section) => {
        this.pathField = el("input", { id: "project-path", placeholder: "Folder path (~/… too)", "aria-label": "Folder path",
          autocomplete: "off", spellcheck: "false" });
        this.openForm = el("form", { id: "open-project" }, this.pathField, " ", el("button", { type: "submit" }, "Open"));
        this.chooseButton = el("button", { id: "choose-folder", type: "button", className: "secondary" }, "Open Folder…");
        this.recentList = el("ul", { id: "recent-projects", className: "plain recent-projects", "aria-label": "Recent projects",
          hidden: true });
        section.append(this.openForm, this.chooseButton, projectList({ model: this.model }), this.recentList);
      },
    };
  }

  /// After the workspace is known: brings its projects, views and terminals back, then keeps them. `appOnly`: a web
  /// app's own window, which opens no terminal of its own.
  async start({ appOnly = false } = {}) {
    this.appOnly = appOnly;
    this.home = await this.windows.homeDir().catch(() => null);
    this.recent = readRecent(await this.workspace.kvLoad(RECENT_KEY).catch(() => null));
    this.wireProjects();
    const workspace = this.model.workspace?.id ?? null;
    // The workspace this page shows: what it keeps goes under this id alone, whatever the model says later.
    this.shown = workspace;
    // Closing a project asks about its unsaved files first, as closing their tabs does.
    this.model.holdProjects((root) => this.stage.release(this.viewIds(), { root }));
    const { layout, adopted } = windowLayout(this.model.session, workspace, this.label);
    this.adopted = adopted;
    await this.openMembers(workspace);
    if (typeof layout?.activeRoot === "string") this.model.setActive(layout.activeRoot);
    if (layout?.stage) await this.stage.restore(layout.stage).catch((e) => console.warn("the stage layout could not be restored:", e));
    await this.bringTerminals(layout?.terminals);
    if (this.stage.views().length === 0 && !this.appOnly) await this.stage.open("terminal", { focus: false });
    this.restoring = false;
    this.renderAll();
    this.stage.on("views", () => this.renderWelcome());
    if (!workspace) return;
    this.stage.keepWith(() => this.keepNow());
    this.model.onChange((what) => { if (what === "projects" || what === "stage") this.keepSoon(); });
    this.keepSoon();
    window.addEventListener("pagehide", () => {
      if (this.closing) return;
      this.keepNow();
      this.terminals.handOffAll();
    });
    this.model.on("workspaces:changed", (payload) => { if (payload?.origin !== this.label) this.renderWorkspaces(); });
  }

  /// Answers close requests and quit rounds from here on.
  listen() {
    this.model.on(CLOSE_EVENT, () => {
      if (this.answering) return;  // a second click while the question is open
      this.answering = true;
      this.closeRequested().catch((e) => this.model.toast(`The window could not close: ${e}`, "error"))
        .finally(() => { this.answering = false; });
    });
    this.windows.holdClose(CLOSE_EVENT).catch(() => {});
    this.model.on("app:flush", (round) => this.flush(round));
    this.windows.quitReady().catch(() => {});
    // Quitting with unsaved files asks here first, as closing does, from every view (a terminal too: it leaves the
    // window's quit to the window).
    document.addEventListener("keydown", (event) => {
      if (!event.ctrlKey || event.shiftKey || event.altKey || event.metaKey || event.code !== "KeyQ") return;
      if (this.headless || (!this.answering && this.unsavedPaths().length === 0)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      this.quit();
    }, true);
  }

  /// Quits q7, asking first about this window's unsaved files.
  async quit() {
    if (this.answering) return;
    this.answering = true;
    try {
      if (await this.askAboutUnsaved()) await this.windows.menuPick("quit");
    } catch (e) {
      this.model.toast(`q7 could not quit: ${e}`, "error");
    } finally {
      this.answering = false;
    }
  }

  // ---- projects ----

  async openMembers(workspace) {
    if (!workspace) return;
    const found = (await this.model.catalog().catch(() => [])).find((w) => w.id === workspace);
    for (const root of found?.projects ?? []) {
      this.members.add(root);
      try {
        await this.model.openProject(root);
      } catch (e) {
        this.model.toast(`The project ${root} could not be opened again: ${e}`, "error");
      }
    }
  }

  /// Opens a folder typed, chosen or picked from the recent list, and shows it; a refusal says why, under the
  /// path field and in a toast.
  async openFolder(path) {
    const full = expandHome(path, this.home);
    this.folderProblem(null);
    if (!full) return null;
    try {
      const project = await this.model.openProject(full);
      this.model.setActive(project.root);
      return project;
    } catch (e) {
      const words = folderRefusal({ typed: path, full, error: e, home: this.home });
      this.folderProblem(words);
      this.model.toast(words, "error");
      return null;
    }
  }

  folderProblem(words) {
    const field = this.pathField;
    let note = this.problemNote;
    if (!words) { if (note) note.hidden = true; field?.removeAttribute("aria-invalid"); return; }
    if (!note) {
      note = this.problemNote = el("p", { id: "project-path-problem", className: "field-problem", role: "alert" });
      this.openForm?.append(note);
      field?.setAttribute("aria-describedby", note.id);
    }
    note.textContent = words;
    note.hidden = false;
    field?.setAttribute("aria-invalid", "true");
  }

  async chooseFolder() {
    let chosen = null;
    try {
      chosen = await this.windows.chooseFolder({ directory: true, title: "Open Folder",
        defaultPath: this.model.active ?? this.home ?? undefined });
    } catch (e) {
      this.model.toast(`The folder chooser could not open: ${e}`, "error");
      return;
    }
    if (typeof chosen === "string" && chosen) await this.openFolder(chosen);
  }

  async closeActiveProject() {
    if (!this.model.active) return;
    await this.model.closeProject(this.model.active).catch((e) => this.model.toast(String(e), "error"));
  }

  // Keeps the workspace's member list and the recent list in step with the projects opened and closed here.
  syncProjects() {
    const now = new Set(this.model.projects.keys());
    const workspace = this.shown ?? this.model.workspace?.id;
    for (const root of now) {
      if (this.opened.has(root)) continue;
      this.opened.add(root);
      this.recent = rememberRecent(this.recent, this.model.projects.get(root));
      this.workspace.kvSave(RECENT_KEY, this.recent).catch(() => {});
      if (workspace && !this.members.has(root)) {
        this.members.add(root);
        this.memberOp(workspace, "add", root);
      }
    }
    for (const root of [...this.opened]) {
      if (now.has(root)) continue;
      this.opened.delete(root);
      if (workspace && this.members.delete(root)) this.memberOp(workspace, "remove", root);
    }
  }

  memberOp(id, op, value) {
    this.workspace.memberOp(id, { op, kind: "projects", value })
      .catch((e) => console.warn(`the workspace's project list was not changed (${op} ${value}):`, e));
  }

  wireProjects() {
    const input = this.pathField;
    this.openForm.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (!input.value.trim()) return;
      if (await this.openFolder(input.value)) input.value = "";
    });
    input.addEventListener("input", () => this.folderProblem(null));
    this.chooseButton.addEventListener("click", () => this.chooseFolder());
    this.model.onChange((what) => {
      if (what !== "projects") return;
      this.syncProjects();
      this.renderRecent();
      this.renderWelcome();
    });
    this.menu.onEach({ open_folder: () => this.chooseFolder(), close_project: () => this.closeActiveProject() });
    this.syncProjects();
  }

  // ---- terminals ----

  async bringTerminals(kept) {
    const live = await this.terminals.listAll().catch(() => []);
    const plan = terminalPlan({ kept, live, label: this.label, workspace: this.model.workspace?.id ?? null,
      openRoots: new Set(this.model.projects.keys()) });
    for (const info of plan.adopt) {
      await this.terminals.adopt(info).catch((e) => console.warn(`terminal ${info.id} could not be taken back:`, e));
    }
    // Another workspace's terminals stay with this window, running and unseen, until it is shown again.
    for (const info of plan.held) {
      await this.terminals.adopt(info, { away: true }).catch((e) => console.warn(`terminal ${info.id} could not be held:`, e));
    }
    for (const term of plan.respawn) {
      const args = { root: term.root };
      if (term.cwd) args.cwd = term.cwd;
      if (term.title) args.title = term.title;
      await this.terminals.create(args).catch((e) => this.model.toast(`A terminal could not start again in ${term.cwd ?? term.root}: ${e}`, "error"));
    }
    if (plan.adopt.length + plan.respawn.length > 0 && !this.stage.find("terminal")) {
      await this.stage.open("terminal", { focus: false }).catch(() => {});
    }
  }

  // ---- keeping ----

  entry() {
    return windowEntry({ stage: this.stage.savedForm(), activeRoot: this.model.active,
      terminals: this.terminals.visible().filter((t) => !t.exited) });
  }

  // One schedule for every change: the stage's, which waits for a quiet moment after its own changes too.
  keepSoon() {
    if (this.restoring || this.closing) return;
    this.stage.changedState({ force: true });
  }

  /// Writes this window's layout now (when it changed); resolves once the core has it.
  keepNow() {
    const workspace = this.shown;
    if (!workspace || this.restoring || this.leaving) return Promise.resolve();
    const entry = this.entry();
    const text = JSON.stringify(entry);
    if (text === this.lastKept) return Promise.resolve();
    this.lastKept = text;
    const adopted = this.adopted;
    this.adopted = false;
    return this.workspace.putArrangement(workspace, entry, adopted).catch((e) => console.warn("the window's layout was not kept:", e));
  }

  // ---- closing and quitting ----

  // The open editors with files not saved, each with its unsaved documents.
  unsavedEditors() {
    const found = [];
    for (const view of this.stage.views()) {
      const instance = this.stage.instance(view.id);
      const docs = instance?.unsaved?.() ?? [];
      if (docs.length) found.push({ instance, docs });
    }
    return found;
  }

  unsavedPaths() {
    const paths = [];
    for (const { docs } of this.unsavedEditors()) {
      for (const doc of docs) paths.push(doc.root ? `${doc.root}/${doc.path}` : String(doc.path ?? doc.title ?? "Untitled"));
    }
    return paths.filter((p) => !this.discarded?.has(p));
  }

  viewIds() { return this.stage.views().map((view) => view.id); }

  // Before the window closes or the page goes with unsaved files, the question editors ask: Save all, Don't save
  // or Cancel; false when the user cancelled. What Save all could not save is left for the quit question, or
  // (`leaving`: the page goes for another workspace, and nothing asks again) keeps the page.
  askAboutUnsaved({ leaving = false } = {}) {
    return this.stage.release(this.viewIds(), { ask: () => this.unsavedQuestion({ leaving }) });
  }

  async unsavedQuestion({ leaving }) {
    const paths = this.unsavedPaths();
    if (paths.length === 0) return true;
    // Nobody to ask in background mode: quitting goes on, the page stays.
    if (this.headless) return !leaving;
    const names = paths.map((p) => p.slice(p.lastIndexOf("/") + 1));
    const choice = await askInPage({ id: "unsaved-question", title: "Save your changes?",
      text: paths.length === 1 ? `${names[0]} has changes that are not saved.`
        : `${paths.length} files have changes that are not saved.`,
      details: paths.length === 1 ? [] : names,
      buttons: [["save", "Save all"], ["discard", "Don't save"], ["cancel", "Cancel"]] });
    if (choice === "cancel") return false;
    if (choice === "discard") {
      this.discarded = new Set(paths);
      return true;
    }
    let all = true;
    for (const { instance } of this.unsavedEditors()) if ((await instance.saveAll?.()) === false) all = false;
    return all || !leaving;
  }

  async flush(round) {
    await this.keepNow();
    await this.windows.flushed(round, this.unsavedPaths()).catch(() => {});
  }

  /// The window's close button: keep the layout, ask when closing ends running programs or loses changes,
  /// then end the window. Closing the last window quits q7.
  async closeRequested() {
    await this.keepNow();
    if (!(await this.askAboutUnsaved())) {
      this.windows.holdClose(CLOSE_EVENT).catch(() => {});
      return;
    }
    const labels = await this.windows.labels().catch(() => [this.label]);
    const last = !labels.some((l) => l !== this.label);
    const infos = await this.terminals.listAll().catch(() => []);
    const busy = infos.filter((i) => i.busy && i.alive !== false && (last || i.windowLabel === this.label));
    const text = quitText(busy.map((i) => i.program ?? ""), this.unsavedPaths(), { last });
    const ask = Boolean(text && !this.headless);
    if (ask) {
      const go = await this.windows.message(text, {
        title: last ? "Quit q7?" : "Close this window?", kind: "warning", okLabel: last ? "Quit" : "Close", cancelLabel: "Cancel" });
      if (go !== true) {
        this.discarded = null;
        // Still answering: the next close request asks again.
        this.windows.holdClose(CLOSE_EVENT).catch(() => {});
        return;
      }
    }
    this.closing = true;
    // Another window's layouts go to the windows that stay; the last one's stay for the next start.
    if (!last) await this.workspace.closeWindow().catch((e) => console.warn("the window's session entry stays:", e));
    if (!ask) {
      await this.windows.destroy();
      return;
    }
    // Answered: the request is raised again, and this time the window closes the ordinary way.
    await this.windows.releaseClose(CLOSE_EVENT);
    await this.windows.close();
  }

  // ---- workspaces ----

  /// The Workspace list's switch: asks about unsaved files first, then shows the other workspace; a refusal is a
  /// toast.
  async switchTo(id) {
    try {
      const { leave } = await this.showWorkspace(id);
      leave();
    } catch (e) {
      // The person's own Cancel needs no word; the list is drawn anew, with the keyboard on it again.
      if (e !== KEPT_UNSAVED) this.model.toast(`Cannot switch to that workspace: ${e}`, "error");
      const focused = document.activeElement;
      await this.renderWorkspaces();
      if (!focused?.isConnected || focused === document.body) this.workspacesHost?.querySelector("#workspace-select")?.focus();
    }
  }

  /// Every road to another workspace in this window (the Workspace list, Create, an agent's workspace.switch):
  /// the unsaved files are asked about as quitting asks, this layout is kept under its own workspace, and the
  /// window is told to show `id`. Answers {workspace, leave}: `leave()` reloads the page, which comes back with
  /// the other workspace's projects, views and terminals. Throws why not (the page then stays as it was).
  async showWorkspace(id) {
    if (this.restoring) throw "this window is still starting; try again in a moment";
    if (this.leaving) throw "this window is already switching workspaces";
    const found = (await this.model.catalog().catch(() => [])).find((w) => w.id === id);
    if (!found) throw `unknown workspace ${id}; workspace.list lists them`;
    if (id === this.shown) return { workspace: { id, name: found.name }, leave: () => {} };
    if (!(await this.askAboutUnsaved({ leaving: true }))) {
      throw this.headless ? "this window holds unsaved files, and nobody is here to ask about them" : KEPT_UNSAVED;
    }
    await this.keepNow();
    this.leaving = true;
    // The pages on screen belong to this workspace's stage: they leave with it, and come back when the switch
    // fails. A page left shown would lie over the next workspace's stage and take its clicks.
    const shown = this.stage.shownPages();
    const uncover = this.stage.cover();
    const setHidden = (hidden) => (shown.length ? this.browser.setPagesHidden(shown, hidden) : Promise.resolve())
      .catch((e) => console.warn("the pages on screen could not be hidden or shown:", e));
    await setHidden(true);
    let workspace;
    try {
      workspace = await this.model.switchWorkspace(id);
      await this.workspace.putWindow({ workspace: id });
    } catch (e) {
      // The window goes on showing its workspace, and says so.
      await this.model.switchWorkspace(this.shown).catch(() => {});
      await setHidden(false);
      uncover();
      this.leaving = false;
      throw e;
    }
    return { workspace, leave: () => this.leave() };
  }

  // The page goes (for another workspace): its terminals are handed to the core for the page that comes next,
  // once the agents' calls it began are answered.
  async leave() {
    this.closing = true;
    await this.beforeLeave?.();
    this.terminals.handOffAll();
    location.reload();
  }

  async createWorkspace(name) {
    const trimmed = String(name ?? "").trim();
    if (!trimmed) {
      const field = byId("workspace-name");
      field?.setAttribute("aria-invalid", "true");
      this.model.toast("A workspace needs a name: type one (spaces alone are no name).", "error");
      field?.focus();
      return;
    }
    // Asked before the workspace is made, so that Cancel leaves no empty one behind.
    if (!(await this.askAboutUnsaved({ leaving: true }))) return;
    const id = `w${Date.now().toString(36)}`;
    try {
      await this.workspace.create({ id, name: trimmed, projects: [] });
    } catch (e) {
      this.model.toast(`Cannot create the workspace: ${e}`, "error");
      return;
    }
    await this.switchTo(id);
  }

  async renderWorkspaces() {
    const host = this.workspacesHost;
    if (!host) return;
    const list = await this.model.catalog().catch(() => []);
    const select = el("select", { id: "workspace-select", "aria-label": "Workspace",
      onchange: (event) => this.switchTo(event.target.value) },
    list.map((w) => el("option", { value: w.id, selected: w.current ? "selected" : undefined }, w.name)));
    for (const option of select.options) option.selected = option.value === this.model.workspace?.id;
    const name = el("input", { id: "workspace-name", placeholder: "New workspace name", autocomplete: "off",
      "aria-label": "New workspace name", oninput: () => name.removeAttribute("aria-invalid") });
    const create = el("form", { className: "workspace-new", onsubmit: (event) => {
      event.preventDefault();
      this.createWorkspace(name.value);
    } }, name, el("button", { type: "submit" }, "Create"));
    const rows = el("ul", { id: "workspace-rows", className: "plain workspace-rows", "aria-label": "Workspaces" },
      list.map((w) => this.workspaceRow(w)));
    replace(host, select, rows, create);
  }

  // A workspace of the list, with its Rename and Delete.
  workspaceRow(w) {
    const row = el("li", { dataset: { id: w.id } });
    const show = () => replace(row,
      el("span", { className: "workspace-row-name", title: w.name }, w.name),
      el("button", { type: "button", className: "link workspace-rename", "aria-label": `Rename ${w.name}`,
        onclick: () => edit() }, "Rename"),
      el("button", { type: "button", className: "link workspace-delete", "aria-label": `Delete ${w.name}`,
        onclick: () => this.deleteWorkspace(w) }, "Delete"));
    const edit = () => {
      const field = el("input", { className: "workspace-rename-field", value: w.name, autocomplete: "off",
        "aria-label": `New name for ${w.name}`, oninput: () => field.removeAttribute("aria-invalid"),
        onkeydown: (event) => {
          if (event.key !== "Escape") return;
          event.preventDefault();
          event.stopPropagation();
          show();
          row.querySelector(".workspace-rename")?.focus();
        } });
      replace(row, el("form", { className: "workspace-rename-form", onsubmit: (event) => {
        event.preventDefault();
        this.renameWorkspace(w, field);
      } }, field, el("button", { type: "submit" }, "Save")));
      field.focus();
      field.select();
    };
    show();
    return row;
  }

  async renameWorkspace(w, field) {
    const trimmed = String(field.value ?? "").trim();
    if (!trimmed) {
      field.setAttribute("aria-invalid", "true");
      this.model.toast("A workspace needs a name: type one (spaces alone are no name).", "error");
      field.focus();
      return;
    }
    try {
      await this.workspace.patch(w.id, { name: trimmed });
    } catch (e) {
      field.setAttribute("aria-invalid", "true");
      this.model.toast(`Cannot rename the workspace: ${e}`, "error");
      field.focus();
      return;
    }
    if (this.model.workspace?.id === w.id) this.model.workspace = { ...this.model.workspace, name: trimmed };
    await this.renderWorkspaces();
    this.workspacesHost?.querySelector(`#workspace-rows li[data-id="${CSS.escape(w.id)}"] .workspace-rename`)?.focus();
  }

  /// Deletes a workspace after asking, with what goes with it. The core refuses one that another window shows and
  /// the last one; the workspace this window shows goes once its unsaved files were asked about, and the window
  /// moves to the next one.
  async deleteWorkspace(w) {
    const back = () => this.workspacesHost?.querySelector(`#workspace-rows li[data-id="${CSS.escape(w.id)}"] .workspace-delete`)?.focus();
    const choice = await askInPage({ id: "workspace-delete-question", title: `Delete the workspace ${w.name}?`,
      text: "Its place in the workspace list and its arrangements (the views and layouts its windows kept) go with " +
        "it. Its projects' folders and files stay as they are.",
      buttons: [["delete", "Delete"], ["cancel", "Cancel"]] });
    if (choice !== "delete") return back();
    const shown = w.id === this.shown;
    if (shown && !(await this.askAboutUnsaved({ leaving: true }))) return back();
    let catalog;
    try {
      catalog = await this.workspace.deleteWorkspace(w.id);
    } catch (e) {
      this.model.toast(`Cannot delete the workspace ${w.name}: ${e}`, "error");
      return back();
    }
    this.model.toast(`The workspace ${w.name} was deleted.`);
    if (!shown) {
      await this.renderWorkspaces();
      this.workspacesHost?.querySelector("#workspace-select")?.focus();
      return;
    }
    // Nothing more is kept under the workspace that went; the window shows the first one left.
    this.shown = null;
    const next = (catalog?.order ?? []).find((id) => id !== w.id);
    if (next) await this.switchTo(next);
  }

  // ---- what the window shows ----

  renderRecent() {
    const host = this.recentList;
    if (!host) return;
    const open = new Set(this.model.projects.keys());
    const items = this.recent.filter((r) => !open.has(r.root)).slice(0, 6);
    replace(host, items.map((r) => el("li", {}, el("button", { type: "button", className: "link recent", title: r.root,
      onclick: () => this.openFolder(r.root) }, r.name))));
    host.hidden = items.length === 0;
  }

  renderWelcome() {
    const host = byId("welcome");
    if (!host) return;
    // Only over an empty terminal view: it never covers a view the person is working in.
    const onlyTerminals = this.stage.views().filter((v) => v.visible !== false).every((v) => v.app === "terminal");
    const empty = this.model.projects.size === 0 && onlyTerminals && this.terminals.visible().length === 0;
    host.hidden = !empty || this.restoring;
    if (host.hidden) return;
    const recent = this.recent.slice(0, 5).map((r) => el("li", {}, el("button", { type: "button", className: "link recent",
      title: r.root, onclick: () => this.openFolder(r.root) }, r.name, " ", el("span", { className: "hint" }, r.root))));
    replace(host,
      el("h2", {}, "Start with a folder"),
      el("p", {}, "Open a project folder: its files, git changes and terminals appear here. " +
        "You can also type a path such as ~/code/app in the side bar."),
      el("p", {}, el("button", { type: "button", id: "welcome-open", onclick: () => this.chooseFolder() }, "Open Folder…")),
      recent.length ? el("h3", {}, "Recent") : null,
      recent.length ? el("ul", { className: "plain" }, recent) : null,
      el("p", { className: "hint" }, "The Menu button lists every command with its shortcut; right-click shows what you can do with an item."));
  }

  renderAll() {
    this.renderRecent();
    this.renderWelcome();
    this.renderWorkspaces();
  }
}
