import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeQ7 } from "./fake_q7.mjs";
import { expandHome, folderRefusal, quitText, readRecent, rememberRecent, RECENT_KEEP, terminalPlan, windowEntry } from "../../ui/lib/session.js";
import { Terminals } from "../../ui/lib/terminals.js";
import { PageModel } from "../../ui/lib/model.js";
import { MENU_ROUTES } from "../../ui/lib/menus.js";
import { PtyService } from "../../ui/lib/services/pty.js";
import { forwardCoreEvents } from "../../ui/lib/services/core_events.js";

test("a typed path takes ~ for the home folder and nothing else", () => {
  for (const [typed, home, want] of [
    ["~", "/home/ann", "/home/ann"],
    ["~/code/app", "/home/ann/", "/home/ann/code/app"],
    ["  ~/x  ", "/home/ann", "/home/ann/x"],
    ["~ann/x", "/home/ann", "~ann/x"],
    ["/srv/~/x", "/home/ann", "/srv/~/x"],
    ["~/x", null, "~/x"],
  ]) assert.equal(expandHome(typed, home), want, typed);
});

test("a folder that does not open says why in words", () => {
  for (const [typed, error, home, want] of [
    ["~/missing", "cannot open project: No such file or directory (os error 2)", "/home/ann", "There is no folder at /home/ann/missing."],
    ["/etc/hosts", "project path is not a directory", "/home/ann", "/etc/hosts is a file, not a folder: open the folder that holds it."],
    ["code/app", "project path must be absolute", "/home/ann", "code/app is not a whole path: start it with / or ~/."],
    ["~/x", "project path must be absolute", null, "The home folder is not known here, so a path starting with ~ cannot be opened: type the whole path."],
    ["/", "refusing to open / as a project (system or home root)", "/home/ann", "/ is too broad to open as a project (a system folder or the home folder itself): open a folder inside it."],
    ["/root/x", "cannot open project: Permission denied (os error 13)", "/home/ann", "q7 may not read /root/x: permission denied."],
  ]) {
    const full = expandHome(typed, home);
    assert.equal(folderRefusal({ typed, full, error, home }), want, typed);
  }
});

test("recent projects: newest first, one entry per folder, a bounded list, junk dropped", () => {
  let list = readRecent([{ root: "/a", name: "a", at: 1 }, { root: "relative" }, null, "x"]);
  assert.deepEqual(list.map((e) => e.root), ["/a"]);
  list = rememberRecent(list, { root: "/b", name: "b" }, 2);
  list = rememberRecent(list, { root: "/a", name: "a" }, 3);
  assert.deepEqual(list.map((e) => [e.root, e.at]), [["/a", 3], ["/b", 2]]);
  for (let i = 0; i < 20; i += 1) list = rememberRecent(list, { root: `/p${i}`, name: `p${i}` }, 10 + i);
  assert.equal(list.length, RECENT_KEEP);
  assert.equal(list[0].root, "/p19");
  assert.equal(readRecent("not a list").length, 0);
});

test("terminals come back: running ones of this window adopted, ended ones started again where their project is open", () => {
  const kept = [{ id: "t1", root: "/p", cwd: "/p/src", title: "build" }, { id: "t2", root: "/p" }, { id: "t3", root: "/gone" }];
  const live = [
    { id: "t4", windowLabel: "main", alive: true },
    { id: "t2", windowLabel: "main", alive: true },
    { id: "t5", windowLabel: "w2", alive: true },
    { id: "t6", windowLabel: "main", alive: false },
  ];
  const plan = terminalPlan({ kept, live, label: "main", openRoots: new Set(["/p"]) });
  assert.deepEqual(plan.adopt.map((t) => t.id), ["t2", "t4"]);
  assert.deepEqual(plan.respawn, [{ root: "/p", cwd: "/p/src", title: "build" }]);
  assert.deepEqual(terminalPlan({ kept: "junk", live: null, label: "main", openRoots: new Set() }),
    { adopt: [], respawn: [], held: [] });
});

test("a workspace takes back only its own terminals (and untagged ones); another's are held, not started again", () => {
  const kept = [{ id: "t1", root: "/p" }, { id: "t3", root: "/p" }];
  const live = [
    { id: "t1", windowLabel: "main", workspace: "side", alive: true },
    { id: "t2", windowLabel: "main", workspace: "default", alive: true },
    { id: "t3", windowLabel: "main", workspace: "default", alive: true },
    { id: "t4", windowLabel: "main", workspace: null, alive: true },
    { id: "t5", windowLabel: "w2", workspace: "side", alive: true },
  ];
  const side = terminalPlan({ kept, live, label: "main", workspace: "side", openRoots: new Set(["/p"]) });
  assert.deepEqual(side.adopt.map((t) => t.id), ["t1", "t4"]);
  assert.deepEqual(side.held.map((t) => t.id), ["t2", "t3"]);
  // A kept terminal that runs on in another workspace is not started a second time.
  assert.deepEqual(side.respawn, []);
  const none = terminalPlan({ kept: [], live, label: "main", workspace: null, openRoots: new Set() });
  assert.deepEqual(none.adopt.map((t) => t.id), ["t1", "t2", "t3", "t4"]);
  assert.deepEqual(none.held, []);
});

test("the window's layout entry keeps the stage, the active project and what restarts each terminal", () => {
  const entry = windowEntry({ stage: { v: 1 }, activeRoot: "/p",
    terminals: [{ id: "t1", root: "/p", cwd: "/p/src", title: null, raw: "x".repeat(10) }] });
  assert.deepEqual(entry, { stage: { v: 1 }, activeRoot: "/p", terminals: [{ id: "t1", root: "/p", cwd: "/p/src" }] });
});

test("the quit question names the busy programs and the files that would be lost", () => {
  for (const [programs, unsaved, want] of [
    [[], [], null],
    [["vim"], [], "A terminal is running vim. It stops."],
    [[""], [], "A terminal is running a program. It stops."],
    [["sleep", "sleep", "node"], [], "3 terminals are running: sleep ×2, node. They stop."],
    [["", ""], [], "2 terminals are running programs. They stop."],
    [["a", "b", "c", "d", "e", ""], [], "6 terminals are running: a, b, c, d and 2 more. They stop."],
    [[], ["/p/a.txt", "/p/b/c.md", "d", "/e"], "Changes to a.txt, c.md, d and 1 more are not saved: quitting discards them."],
    [["make"], ["/p/x"], "A terminal is running make. It stops. Changes to x are not saved: quitting discards them."],
  ]) assert.equal(quitText(programs, unsaved), want, JSON.stringify(programs));
  assert.equal(quitText([], ["/p/a.txt"], { last: false }), "Changes to a.txt are not saved: closing the window discards them.");
});

test("an adopted terminal gets its kept output on a new channel and is driven like a new one", async () => {
  const q7 = new FakeQ7({
    pty_adopt: (args) => {
      args.onData.send({ type: "data", data: "kept output" });
      return { id: args.id, root: "/p", cwd: "/p", title: null, alive: true, workspace: args.workspace ?? null };
    },
    pty_ack: () => null,
    pty_write: () => null,
    pty_handoff: () => 0,
  });
  const terminals = new Terminals({ pty: new PtyService(q7), workspace: () => "default" });
  const term = await terminals.adopt({ id: "pty-7", root: "/p", cwd: "/p", title: "shell" });
  assert.equal(q7.called("pty_adopt")[0].workspace, "default");
  let shown = "";
  terminals.attach(term.id, (data) => { shown += data; });
  assert.equal(shown, "kept output", "its views get the kept output");
  assert.deepEqual(terminals.visible().map((t) => t.id), ["pty-7"]);
  await terminals.write("pty-7", "ls\r");
  terminals.handOffAll();
  assert.deepEqual(q7.called("pty_handoff"), [{ id: "pty-7" }]);
});

test("an unreadable workspace list is reported with the files kept aside, and the new one is shown", async () => {
  const catalog = { v: 1, items: { default: { name: "Default", projects: [] } }, order: ["default"] };
  const q7 = new FakeQ7({
    ws_init: () => ({ catalog, session: { v: 1, windows: {}, arrangements: {} }, created: true, catalogUnreadable: true,
      keptAside: ["workspaces.corrupt-17.json", "workspace-session.kept-17.json"] }),
    ws_show: () => null,
  });
  const model = new PageModel({ q7 });
  await model.loadWorkspace();
  assert.equal(model.workspace.id, "default");
  assert.equal(model.toasts.length, 1);
  assert.match(model.toasts[0].text, /could not be read.*store\/workspaces\.corrupt-17\.json, store\/workspace-session\.kept-17\.json/);
});

test("a damaged session, settings document or page key set aside is told to the user once each", async () => {
  const catalog = { v: 1, items: { default: { name: "Default", projects: [] } }, order: ["default"] };
  const q7 = new FakeQ7({
    ws_init: () => ({ catalog, session: { v: 1, windows: {}, arrangements: {} }, created: false,
      sessionUnreadable: true, keptAside: ["workspace-session.corrupt-17.json"] }),
    ws_show: () => null,
  });
  const model = new PageModel({ q7 });
  forwardCoreEvents(q7, model);
  model.watchSetAside();
  await model.loadWorkspace();
  q7.emit("settings:changed", { settings: {}, origin: "main", recovered: "settings.corrupt-18.json" });
  q7.emit("settings:changed", { settings: { k: 1 }, origin: "main" });
  q7.emit("store:set-aside", { file: "store/recent-projects.json", keptAs: "store/recent-projects.corrupt-19.json" });
  assert.equal(model.workspace.id, "default");
  assert.deepEqual(model.toasts.map((t) => t.text.match(/store\/[\w-]+\.corrupt-\d+\.json|settings\.corrupt-18\.json/)?.[0]),
    ["store/workspace-session.corrupt-17.json", "settings.corrupt-18.json", "store/recent-projects.corrupt-19.json"]);
});

test("each store set aside is toasted once, whether listed at start or heard later", async () => {
  const early = { file: "bookmarks.json", keptAs: "bookmarks.broken-1.json" };
  const later = { file: "forge-accounts.json", keptAs: "forge-accounts.json.bak" };
  const kv = { file: "store/panel.json", keptAs: "store/panel.corrupt-2.json" };
  const elsewhere = { file: "/home/u/.config/q7/settings.json", keptAs: "/home/u/.config/q7/settings.corrupt-3.json" };
  const outside = { file: "/srv/q7/history/p.json", keptAs: "/srv/q7/history/p.corrupt-4.json" };
  const q7 = new FakeQ7({ store_set_asides: () => [early, early, elsewhere] });
  const model = new PageModel({ q7 });
  forwardCoreEvents(q7, model);
  const listening = model.watchSetAside();
  q7.emit("store:set-aside", early);  // heard while the list is on its way
  await listening;
  for (const notice of [later, early, kv, kv, later, elsewhere, outside, { file: 5 }]) q7.emit("store:set-aside", notice);
  assert.deepEqual(q7.called("store_set_asides"), [{}]);
  const told = model.toasts.map((t) => t.text);
  assert.deepEqual(told.map((t) => t.match(/as (\S+)\.$/)?.[1]),
    ["bookmarks.broken-1.json", "forge-accounts.json.bak", "store/panel.corrupt-2.json", "/srv/q7/history/p.corrupt-4.json"]);
  assert.ok(model.toasts.every((t) => t.kind === "error"));
  assert.match(told[0], /^bookmarks\.json could not be read, so it starts empty; the old file is kept in q7's data folder as /);
  assert.match(told[3], /the old file is kept as \/srv\/q7\/history\/p\.corrupt-4\.json\.$/);
});

test("kept values of another shape than the page keeps are read as none", () => {
  for (const value of [{ root: "/a" }, "x", 5, true, null, [[{ root: "/a" }]], [{ root: 5 }, { root: ["/a"] }]]) {
    assert.deepEqual(readRecent(value), [], JSON.stringify(value));
  }
});

test("every pick the application menu forwards to a window is carried out or answered", () => {
  const forwarded = ["check_updates", "open_folder", "new_file", "new_file_in_project", "new_board", "settings",
    "app_boards", "app_files", "app_git", "app_pulls", "app_terminal", "app_browser", "app_activity", "view_detach",
    "split_right", "stage_split_down", "stage_close", "stage_zoom", "stage_swap_panel", "stage_equalize",
    "stage_mode_fit", "stage_mode_scroll", "stage_mode_canvas", "stage_overview", "stage_focus_left",
    "stage_focus_right", "stage_focus_up", "stage_focus_down", "stage_move_left", "stage_move_right", "stage_move_up",
    "stage_move_down", "close_project", "shortcuts", "feedback"];
  // Carried out by the views that own them.
  const elsewhere = new Set(["check_updates", "open_folder", "close_project", "new_file", "settings", "app_git", "app_pulls"]);
  // Left out of the menu: this build can never carry them out (src/app/app_menu.cc).
  const leftOut = new Set(["new_board", "app_boards", "view_detach", "stage_split_down", "stage_zoom", "stage_equalize",
    "stage_overview", "stage_focus_up", "stage_focus_down", "stage_move_left", "stage_move_right", "stage_move_up",
    "stage_move_down", "stage_mode_fit", "stage_mode_scroll", "stage_mode_canvas", "feedback"]);
  for (const id of forwarded) {
    const here = Object.hasOwn(MENU_ROUTES, id);
    assert.equal([here, elsewhere.has(id), leftOut.has(id)].filter(Boolean).length, 1, id);
  }
});

test("the window's Menu lists each entry once, under its section, and no section left empty", async () => {
  const { appMenuEntries } = await import("../../ui/lib/menus.js");
  const items = [
    { section: "File", id: "new_file", label: "New File" },
    { section: "File", id: "new_window", label: "New Window" },
    { section: "Window", id: "new_window_2", label: "New Window" },
    { section: "Help", id: "shortcuts", label: "Keyboard Shortcuts" },
  ];
  assert.deepEqual(appMenuEntries(items).map((e) => e.heading ?? e.id),
    ["File", "new_file", "new_window", "Help", "shortcuts"]);
});
