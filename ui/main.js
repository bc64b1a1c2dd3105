// q7's interface page: projects, files, git, terminals, and the agents' side (relay of agent actions, cards,
// pause, activity with Undo, settings). Outside text reaches the page only as text nodes or through xterm.js.
import { makeHandlers, makeRootFor } from "./lib/actions.js";
import { Commands } from "./lib/commands.js";
import { ControlConfig } from "./lib/control_config.js";
import { HandedFiles } from "./lib/handed_files.js";
import { MenuCommands } from "./lib/menu_commands.js";
import { PageModel } from "./lib/model.js";
import { Registry } from "./lib/registry.js";
import { Relay } from "./lib/relay.js";
import { unsavedEditText, unsavedIn } from "./lib/search_results.js";
import { UnsavedLists } from "./lib/unsaved_lists.js";
import { forwardCoreEvents } from "./lib/services/core_events.js";
import { makeServices, pageBridge } from "./lib/services/index.js";
import { Terminals } from "./lib/terminals.js";
import { AgentPanel, cardAsker } from "./view/agents.js";
import { BrowserArea, browserKind } from "./view/browser.js";
import { byId, el, replace } from "./view/dom.js";
import { Dictation } from "./view/dictation.js";
import { addEditorCommands, editorKind, fileInFront } from "./view/editor.js";
import { fileTreePanel } from "./view/file_tree.js";
import { gitKind } from "./view/git.js";
import { filesKind, gitPanel } from "./view/projects.js";
import { pullsKind } from "./view/pulls.js";
import { QuickOpen } from "./view/quick_open.js";
import { searchKind } from "./view/search_panel.js";
import { AppMenus } from "./view/menus.js";
import { CommandPalette } from "./view/palette.js";
import { ShortcutSettings } from "./view/shortcut_settings.js";
import { SidePanels } from "./view/side_panels.js";
import { WindowSession } from "./view/session.js";
import { cycleRegions } from "./view/regions.js";
import { SettingsPage } from "./view/settings.js";
import { Stage } from "./view/stage.js";
import { terminalKind } from "./view/terminals.js";
import { Updates } from "./view/updates_settings.js";
import { showNote, showToasts } from "./view/toasts.js";
import { installTooltips } from "./view/tooltips.js";
import { WebApps, webKind, appOfInit, windowName } from "./view/webapps.js";
import { WindowKeys } from "./view/window_keys.js";

const q7 = pageBridge();
const headless = window.__Q7_HEADLESS__ === true;

// The browser and web-app dispatchers (each area's service), when this build has them: their schemas name their
// actions.
const DISPATCHERS = [["browser", "browser."], ["webapps", "webapps."]];

async function loadDispatchers(registry, services) {
  const found = {};
  try {
    registry.setNatives(await services.control.nativeActions());
  } catch {
    // Without the core's list app.help shows the interface's own actions alone.
  }
  for (const [area, prefix] of DISPATCHERS) {
    const service = services[area];
    try {
      const schema = await service.agentSchema();
      const effectOf = typeof service.agentEffect === "function" ? (action) => service.agentEffect(action) : null;
      registry.addSchema(area, prefix, Array.isArray(schema) ? schema : schema?.actions, effectOf);
      found[area] = (action, by) => service.agent(action, by);
    } catch {
      // Not built into this version: its actions answer "not available".
    }
  }
  return found;
}

// control_actions_changed, 200 ms after the last change of the action registry.
function actionsChangedNotifier(control) {
  let timer = null;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(() => control.actionsChanged().catch(() => {}), 200);
  };
}

// The side bar's "Windows" panel: the open windows, following those opened, closed or retitled anywhere (a burst
// of them is read once).
function windowsPanel({ services, model }) {
  return {
    title: () => "Windows",
    mount: (section) => {
      const list = el("ul", { id: "windows", className: "plain" });
      section.append(list);
      const show = async () => {
        try {
          // Windows by their titles (a web app's window by the app's name), the label only where there is none.
          const windows = await services.windows.list();
          replace(list, windows.map((w) => el("li", { title: w.label }, windowName(w))));
        } catch (e) {
          replace(list, el("li", { className: "error" }, String(e)));
        }
      };
      let timer = null;
      model.on("windows:changed", () => {
        clearTimeout(timer);
        timer = setTimeout(show, 100);
      });
      return { show };
    },
  };
}

// The editor, git and pull-request views on the stage: a file picked in the tree (or shown by an agent) opens in
// the editor, a change in the git view; the application menu's File > New File, View > Source Control and the
// pull requests.
function showEditorAndGit({ services, menu, model, stage, settings, open, keys, commands, unsavedLists }) {
  stage.registerKind("editor", editorKind({ services, model, keys, unsavedLists }));
  stage.registerKind("git", gitKind({ services, model }));
  stage.registerKind("pulls", pullsKind({ services, model, settings }));
  model.onChange((what, detail) => {
    if (what === "file" && model.file) {
      const keep = detail?.keepFocus === true;
      const at = detail?.line ? { line: detail.line, column: detail.column ?? 1, length: detail.length ?? 0 } : {};
      open("editor", { root: model.file.root, path: model.file.path, raw: model.file.raw ?? null, ...at,
        ...(keep ? { focus: false, keepFocus: true } : {}) });
    }
    if (what === "git") open("git", detail ?? {});
  });
  // Git's everyday commands in the palette: each shows the git view and starts there, on the repository of the
  // file in front (else the active project's).
  const gitPlace = () => {
    const file = fileInFront();
    return file ? { root: file.root, inFile: file.path } : {};
  };
  for (const [id, title, act] of [["gitCommit", "Commit…", "commit"], ["gitPush", "Push", "push"], ["gitPull", "Pull", "pull"],
    ["gitFetch", "Fetch", "fetch"], ["gitBranch", "Switch or Create a Branch…", "branch"],
    ["gitStash", "Stash the Changes…", "stash"]]) {
    commands.add({ id, title, area: "git", where: "Git", needsProject: true, run: () => open("git", { act, ...gitPlace() }) });
  }
  menu.onEach({
    new_file: () => open("editor", { untitled: true }),
    app_git: () => open("git", {}),
    app_pulls: () => open("pulls", {}),
  });
}

// Quick open and find in files as commands of the window (their keys are the key table's rows of the same ids),
// and their one way to show a file at a place: in the editor, or (`side`) in a new editor view in the pane beside
// the focused view.
// The open editors of this window's stage.
function openEditors(stage) {
  return stage.views().map((view) => stage.instance(view.id)).filter((instance) => typeof instance?.unsavedTexts === "function");
}

function showFinding({ services, model, stage, open, commands }) {
  const openFile = ({ root, path, raw = null, line = null, column = null, length = 0, side = false }) => {
    if (!side) return model.showFile(root, path, { line, column, length, raw });
    const pane = stage.layout.views[stage.layout.focused]?.pane === "right" ? "left" : "right";
    return open("editor", { root, path, raw, ...(line ? { line, column: column ?? 1, length } : {}), new: true, pane });
  };
  // The open editors' unsaved texts, which find in files searches and replaces in place of the files on disk.
  const editors = {
    unsaved: (root) => unsavedIn(openEditors(stage).map((editor) => editor.unsavedTexts()), root),
    takeEdit: (file) => openEditors(stage).map((editor) => editor.takeEdit(file)).some(Boolean),
  };
  // A replace in another window that met a file unsaved here hands its new text to this window's editors.
  model.on("fs:unsaved-edit", ({ root, path, rawPath = null, before, after, replacements } = {}) => {
    const taken = editors.takeEdit({ root, path, raw: rawPath, before, after });
    model.toast(unsavedEditText({ path, replacements, taken }), taken ? "info" : "error");
  });
  stage.registerKind("search", searchKind({ services, model, openFile, editors }));
  const quickOpen = new QuickOpen({ services, model, openFile,
    editorFiles: () => stage.find("editor")?.instance?.state?.() ?? null, focusStage: () => stage.focusCurrent() });
  commands.add({ id: "quickOpen", title: "Quick Open a File…", area: "files", run: () => quickOpen.show() });
  commands.add({ id: "findInFiles", title: "Find in Files", area: "files", needsProject: true,
    run: () => open("search", {}) });
}

const STOPPED_NOTE = "This window stopped and was reloaded — your unsaved changes are kept.";

// A page loaded after the window's last page ended (crashed, killed) takes back the texts the core held for it:
// each into its tab (opened when the restored layout has none), unsaved; then they are this page's own list.
async function takeBackHeld({ services, model, stage, unsavedLists }) {
  const held = await services.files.heldUnsaved().catch(() => null);
  if (!held || typeof held !== "object") return;
  showNote("page-stopped-note", STOPPED_NOTE);
  let all = true;
  for (const file of Array.isArray(held.files) ? held.files : []) {
    const named = { root: file.root, path: file.path, raw: typeof file.rawPath === "string" ? file.rawPath : null };
    const put = () => openEditors(stage).some((editor) => editor.putText({ ...named, text: file.text }));
    if (put()) continue;
    const where = named.root ? named : { untitled: file.path };
    await stage.open("editor", { ...where, focus: false, keepFocus: true }).catch(() => {});
    if (put()) continue;
    // Not opened again (its project is not open here now): the core goes on holding it, and closing asks about it.
    all = false;
    model.toast(`${file.path} could not be opened again; its unsaved text is kept while this window is open.`, "error");
  }
  await unsavedLists.flush();
  if (all) await services.files.releaseHeld().catch(() => {});
}

async function start() {
  if (!q7) {
    byId("answer").textContent = "This page is not running inside q7.";
    return;
  }
  const model = new PageModel({ q7, label: typeof q7.label === "string" ? q7.label : "main" });
  forwardCoreEvents(q7, model);
  model.watchSetAside();  // before the first read of a store
  const services = makeServices(q7);
  const menu = new MenuCommands();
  const registry = new Registry();
  // The window's commands (the palette lists them, the key table binds them). No agent's road runs them, so
  // app.help does not offer them.
  const commands = new Commands();
  const keys = new WindowKeys({ services, model, commands, hasProject: () => Boolean(model.active) });
  const terminals = new Terminals({ pty: services.pty, workspace: () => model.workspace?.id ?? null });
  const control = new ControlConfig({ control: services.control, events: model, toast: (text, kind) => model.toast(text, kind) });
  const stage = new Stage({ model, root: byId("stage") });
  const browser = new BrowserArea({ services, model, stage });
  const webapps = new WebApps({ services, model, stage, browser });
  const updates = new Updates({ services, model, menu, openSettings: (section) => settings.open(section),
    cards: () => panel.cards });
  const settings = new SettingsPage({ services, model, control, menu, stage: () => stage, updates });
  settings.shortcuts = new ShortcutSettings({ keys, model });
  const panel = new AgentPanel({ services, model, control });
  let session = null;  // the window's session, made once the side bar is
  new SidePanels(byId("agents")).placeAll(panel.panels());
  const relay = new Relay({ control: services.control, events: model, registry,
    handlers: makeHandlers({ q7, model, terminals, registry, stage, settings, session: () => session, services }),
    ask: headless ? null : cardAsker(model, panel.cards), mode: () => control.mode(), rootFor: makeRootFor({ model, terminals }) });
  relay.waitForAttach();
  relay.start();  // listening first: calls may come as soon as this window attaches
  settings.start();
  menu.hear(window.__q7Menu);  // after Settings: it takes the links kept since the page loaded
  byId("open-settings").addEventListener("click", () => settings.open("general"));

  showToasts(model);
  installTooltips();
  const open = (app, options) => stage.open(app, options).catch((e) => model.toast(String(e), "error"));
  session = new WindowSession({ services, menu, model, stage, terminals, headless });
  // A page that goes for another workspace answers the calls it began first; those it has not begun go to the next.
  session.beforeLeave = () => relay.beforeReload();
  // The left column: what the window works on, each panel built by the module that fills it.
  const side = new SidePanels(byId("side")).placeAll({
    workspace: session.workspacePanel(),
    projects: session.projectsPanel(),
    files: fileTreePanel({ services, model }),
    git: gitPanel({ services, model, openPulls: () => open("pulls", {}) }),
    webapps: webapps.panel(),
    windows: windowsPanel({ services, model }),
  });
  new Dictation({ services, model, headless }).start();
  cycleRegions();
  stage.registerKind("files", filesKind({ services, model }));
  stage.registerKind("terminal", terminalKind({ model, terminals }));
  stage.registerKind("browser", browserKind(browser));
  stage.registerKind("web", webKind(webapps));
  // This window's unsaved texts, kept by the core for find in files in every window.
  const unsavedLists = new UnsavedLists({ collect: () => openEditors(stage).flatMap((editor) => editor.unsavedTexts()),
    send: (seq, files) => services.files.putUnsaved(seq, files) });
  unsavedLists.flush();  // none yet: a reloaded page's old list goes
  showEditorAndGit({ services, menu, model, stage, settings, open, keys, commands, unsavedLists });
  addEditorCommands(commands);
  showFinding({ services, model, stage, open, commands });
  // The stage's keys run the menu's Stage picks (ui/view/menus.js carries them out).
  for (const [id, pick, title] of [["splitRight", "split_right", "Split Right"], ["closeView", "stage_close", "Close View"],
    ["focusViewLeft", "stage_focus_left", "Focus View Left"], ["focusViewRight", "stage_focus_right", "Focus View Right"]]) {
    commands.add({ id, title, area: "layout", where: "Stage", menu: pick, run: () => { menu.dispatch(pick); } });
  }
  const palette = new CommandPalette({ services, model, commands, keys, hasProject: () => Boolean(model.active),
    quit: () => session.quit() });
  palette.start();
  byId("mode").textContent = headless ? "background mode" : "";

  const version = Promise.all([services.windows.name(), services.windows.version()]).then(([name, v]) => {
    byId("name").textContent = name;
    byId("version").textContent = v;
  }, (e) => { byId("version").textContent = String(e); });
  const dispatchers = loadDispatchers(registry, services).then((found) => { relay.dispatchers = found; });
  await Promise.all([version, side.windows.show(), model.loadWorkspace(), control.start().then(() => panel.start()),
    dispatchers, browser.start(), updates.start(), keys.start()]);
  await webapps.start();
  const init = await services.windows.init().catch(() => null);
  const appOnly = Boolean(appOfInit(init));
  // A web app's own window shows the app alone: no side bars, no stage header, no terminal of its own.
  if (appOnly) document.body.classList.add("app-window");
  session.listen();
  await session.start({ appOnly });
  await takeBackHeld({ services, model, stage, unsavedLists });
  await webapps.openFromInit(init);
  // After the session has brought its projects back, so that a handed file inside one opens under it; the links
  // handed with them open after, so that the page's view ends in front.
  const handed = appOnly ? Promise.resolve() : new HandedFiles({ files: services.files, model }).start();
  handed.catch(() => {}).then(() => browser.acceptIncoming());
  new AppMenus({ services, menu, model, stage, session, tree: side.files, activity: panel.activityList, palette }).start();

  const changed = actionsChangedNotifier(services.control);
  if (Object.keys(relay.dispatchers).length) changed();
  relay.attached();
  await services.control.attach().catch((e) => model.toast(`Agents cannot reach this window: ${e}`, "error"));
  // A page that is going does not attach again: the calls that come go to the page loaded in its place.
  window.addEventListener("focus", () => { if (!relay.leaving) services.control.attach().catch(() => {}); });
  document.documentElement.dataset.ready = "1";
  console.info("interface loaded");
}

start();
