import { test } from "node:test";
import assert from "node:assert/strict";
import { Commands, NEEDS_PROJECT } from "../../ui/lib/commands.js";
import { entryText, filterEntries, markedPieces, paletteEntries, readRecent, rememberRun } from "../../ui/lib/palette.js";
import { Registry } from "../../ui/lib/registry.js";
import { resolveKeys } from "../../ui/lib/window_keys.js";

// The menu as app_menu_items answers it (a part of it).
const MENU = [
  { section: "q7", id: "settings", label: "Settings…", checked: null },
  { section: "File", id: "new_file", label: "New File", checked: null },
  { section: "File", id: "new_file_in_project", label: "New File in Project…", checked: null },
  { section: "File", id: "close_project", label: "Close Project", checked: null },
  { section: "File", id: "new_window", label: "New Window", checked: null },
  { section: "View", id: "agents_pause", label: "Pause All Agents", checked: false },
  { section: "Stage", id: "split_right", label: "Split Right", checked: null },
  { section: "Window", id: "new_window_2", label: "New Window", checked: null },
];

function setUp({ hasProject = false } = {}) {
  const commands = new Commands();
  commands.add({ id: "commandPalette", title: "Show All Commands", area: "app", run: () => {} });
  commands.add({ id: "goToLine", title: "Go to Line…", area: "files", where: "Editor", run: () => {},
    unavailable: () => "Open a text file in the editor first." });
  commands.add({ id: "quickOpen", title: "Quick Open…", area: "files", needsProject: true, run: () => {} });
  commands.add({ id: "splitRight", title: "Split Right", area: "layout", where: "Stage", menu: "split_right", run: () => {} });
  const entries = paletteEntries({ menuItems: MENU, commands: commands.list(), keys: resolveKeys(),
    whyNot: (c) => commands.whyNot(c, { hasProject }), areaTitles: { app: "q7 app", files: "Files" }, hasProject });
  return { commands, entries };
}

test("the palette lists the menu's picks and the window's commands, with shortcuts, where they live and why not", () => {
  const { entries } = setUp();
  const of = (id) => entries.find((e) => e.id === id);
  assert.deepEqual(of("menu:new_file"), { id: "menu:new_file", title: "New File", where: "File", shortcut: "Ctrl+N",
    disabled: null, checked: null, menu: "new_file" });
  assert.equal(of("menu:new_file_in_project").disabled, NEEDS_PROJECT);
  assert.equal(of("menu:close_project").disabled, NEEDS_PROJECT);
  // A pick the menu offers in two places is listed once, where it comes first.
  assert.deepEqual(entries.filter((e) => e.title === "New Window").map((e) => [e.id, e.shortcut]),
    [["menu:new_window", "Ctrl+Shift+N"]]);
  assert.equal(of("menu:agents_pause").checked, false);
  assert.equal(of("commandPalette").shortcut, "Ctrl+Shift+P");
  assert.equal(of("commandPalette").where, "q7 app");
  assert.equal(of("goToLine").where, "Editor");
  assert.equal(of("goToLine").shortcut, "Ctrl+G");
  assert.equal(of("goToLine").disabled, "Open a text file in the editor first.");
  assert.equal(of("quickOpen").disabled, NEEDS_PROJECT);
  // A menu pick with a command of its own (the stage's keys) is listed once, with the command's key.
  assert.equal(of("menu:split_right").shortcut, "Ctrl+Shift+\\");
  assert.equal(of("splitRight"), undefined);
  // A key of the table that no module of this window carries out is listed too, greyed.
  assert.equal(of("findInFiles").shortcut, "Ctrl+Shift+F");
  assert.ok(of("findInFiles").disabled);
  const open = setUp({ hasProject: true }).entries;
  assert.equal(open.find((e) => e.id === "quickOpen").disabled, null);
  assert.equal(open.find((e) => e.id === "menu:close_project").disabled, null);
});

test("three letters find a command, the best match first, then the most recently run", () => {
  const { entries } = setUp();
  const ids = (query, recent = []) => filterEntries(query, entries, recent).map((r) => r.entry.id);
  assert.equal(ids("spl")[0], "menu:split_right");
  assert.equal(ids("gtl")[0], "goToLine");
  const open = setUp({ hasProject: true }).entries;
  const openIds = (query, recent = []) => filterEntries(query, open, recent).map((r) => r.entry.id);
  assert.equal(openIds("new")[0], "menu:new_file", "the shorter of two equal matches first");
  assert.equal(openIds("new", ["menu:new_file_in_project"])[0], "menu:new_file_in_project", "then the one run last");
  assert.equal(ids("new", ["menu:new_file_in_project"])[0], "menu:new_file", "but one that can run before one that cannot");
  assert.deepEqual(ids("spl").slice(0, 1), ["menu:split_right"]);
  assert.deepEqual(ids("", ["menu:split_right", "menu:settings"]).slice(0, 2), ["menu:split_right", "menu:settings"],
    "with nothing typed, the recent ones first");
  assert.deepEqual(ids("zzzq"), []);
  // A command that can run comes before a better match that cannot.
  const git = [{ id: "a", title: "Commit", where: "Git", disabled: "Open a project first." },
    { id: "b", title: "Commit Staged Changes Again", where: "Git", disabled: null }];
  assert.deepEqual(filterEntries("commit", git).map((r) => r.entry.id), ["b", "a"]);
  const [best] = filterEntries("spl", entries);
  assert.equal(best.text, entryText(best.entry));
  assert.deepEqual(markedPieces(best.text, best.positions, "Stage: ".length),
    [{ text: "Spl", marked: true }, { text: "it Right", marked: false }]);
});

test("the recent list keeps each command once, newest first, and reads only ids from the store", () => {
  let recent = readRecent(["a", 3, "", "b", null]);
  assert.deepEqual(recent, ["a", "b"]);
  recent = rememberRun(recent, "b");
  assert.deepEqual(recent, ["b", "a"]);
  for (let i = 0; i < 40; ++i) recent = rememberRun(recent, `c${i}`);
  assert.equal(recent.length, 30);
  assert.equal(recent[0], "c39");
  assert.deepEqual(readRecent({ not: "a list" }), []);
});

test("commands: one owner per id, why one cannot run, and app.help offers none of them to agents", async () => {
  const commands = new Commands();
  let ran = 0;
  const remove = commands.add({ id: "x", title: "X", area: "git", needsProject: true, run: () => { ran += 1; } });
  assert.throws(() => commands.add({ id: "x", title: "X again", area: "git", run: () => {} }), /exists already/);
  assert.throws(() => commands.add({ id: "", run: () => {} }));
  assert.equal(await commands.run("x", { hasProject: false }), NEEDS_PROJECT);
  assert.equal(await commands.run("x", { hasProject: true }), true);
  assert.equal(await commands.run("nothing"), false);
  assert.equal(ran, 1);
  // No agent's road runs a palette command: app.help names none, so `q7 help` offers nothing it cannot do.
  const registry = new Registry();
  assert.deepEqual(registry.help("git").commands, []);
  assert.deepEqual(registry.help("layout").commands, []);
  remove();
  assert.equal(await commands.run("x", { hasProject: true }), false);
});
