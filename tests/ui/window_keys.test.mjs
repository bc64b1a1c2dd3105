import { test } from "node:test";
import assert from "node:assert/strict";
import {
  chordProblem, chordText, editorKeyName, KEY_ROWS, pageKeyTable, parseChord, passesTerminal, resolveKeys, storedChord, terminalKeeps,
  windowKeyFor,
} from "../../ui/lib/window_keys.js";

const press = (code, mods = {}) => ({ code, ctrlKey: !!mods.ctrl, altKey: !!mods.alt, shiftKey: !!mods.shift,
  metaKey: !!mods.meta });

test("chords are read from their written form and written back, and named for CodeMirror", () => {
  const table = [
    ["Ctrl+Shift+P", { code: "KeyP", ctrl: true, alt: false, shift: true, meta: false }, "Ctrl+Shift+P", "Ctrl-Shift-p"],
    ["ctrl+alt+up", { code: "ArrowUp", ctrl: true, alt: true, shift: false, meta: false }, "Ctrl+Alt+Up", "Ctrl-Alt-ArrowUp"],
    ["Super+1", { code: "Digit1", ctrl: false, alt: false, shift: false, meta: true }, "Super+1", "Meta-1"],
    ["Escape", { code: "Escape", ctrl: false, alt: false, shift: false, meta: false }, "Escape", "Escape"],
    ["Ctrl+,", { code: "Comma", ctrl: true, alt: false, shift: false, meta: false }, "Ctrl+,", "Ctrl-,"],
    ["F12", { code: "F12", ctrl: false, alt: false, shift: false, meta: false }, "F12", "F12"],
  ];
  for (const [text, chord, written, cm] of table) {
    assert.deepEqual(parseChord(text), chord, text);
    assert.equal(chordText(chord), written);
    assert.equal(editorKeyName(chord), cm);
  }
  for (const bad of ["", "Ctrl+", "Ctrl+Ctrl+P", "Hyper+P", "Ctrl+PP", "F25", "Ctrl++"]) assert.equal(parseChord(bad), null, bad);
});

test("every row of the table has a key that is its own, and the window rows reach the pages left to them first", () => {
  const rows = resolveKeys();
  for (const row of rows) {
    assert.ok(row.chord, `${row.id} has a default key`);
    assert.equal(chordProblem(row.id, row.chord, rows), null, `${row.id}'s default key is free`);
  }
  const table = pageKeyTable(rows);
  assert.deepEqual(table.map((k) => k.k), ["commandPalette", "quickOpen", "findInFiles", "splitRight", "closeView",
    "focusViewLeft", "focusViewRight"]);
  for (const key of table) {
    // The core's rule for a window key: a code of letters and digits, a name of letters, digits and "-", Ctrl or Super.
    assert.match(key.code, /^[A-Za-z0-9]{1,32}$/);
    assert.match(key.k, /^[A-Za-z0-9-]{1,32}$/);
    assert.ok(key.ctrl || key.meta);
    assert.equal(key.soft, true);
  }
  assert.equal(new Set(KEY_ROWS.map((r) => r.id)).size, KEY_ROWS.length);
});

test("the settings document moves a key, takes one away, and a bad or taken chord leaves the default with a note", () => {
  const rows = resolveKeys({
    quickOpen: storedChord(parseChord("Ctrl+Alt+O")),
    goToLine: null,
    findInFiles: storedChord(parseChord("Ctrl+Alt+O")),  // taken by the row above
    addCursorAbove: { kind: "key", code: "ArrowUp", ctrl: true },  // not a text
    addCursorBelow: ["Ctrl+Hyper+Down", "Ctrl+Alt+Down"],
    singleCursor: "",
    unknownRow: storedChord(parseChord("Ctrl+K")),
  });
  const of = (id) => rows.find((r) => r.id === id);
  assert.equal(chordText(of("quickOpen").chord), "Ctrl+Alt+O");
  assert.ok(of("quickOpen").changed);
  assert.equal(of("goToLine").chord, null);
  assert.ok(of("goToLine").changed);
  assert.equal(chordText(of("findInFiles").chord), "Ctrl+Shift+F");
  assert.match(of("findInFiles").note, /already Quick Open a File/);
  assert.equal(chordText(of("addCursorAbove").chord), "Ctrl+Shift+Up");
  assert.match(of("addCursorAbove").note, /cannot be read/);
  assert.equal(chordText(of("addCursorBelow").chord), "Ctrl+Shift+Down", "a list with a word that is no key is not used");
  assert.equal(of("singleCursor").chord, null);
  const listed = resolveKeys({ addCursorBelow: ["Ctrl+F", "Ctrl+Shift+Down"] }).find((r) => r.id === "addCursorBelow");
  assert.equal(chordText(listed.chord), "Ctrl+Shift+Down", "the first key of a list the row can take");
  assert.equal(storedChord(parseChord("ctrl+alt+o")), "Ctrl+Alt+O");
  assert.equal(storedChord(null), null);
  assert.deepEqual(resolveKeys("not an object").map((r) => r.chord), resolveKeys().map((r) => r.chord));
});

test("a new chord is refused where it would type, steal a fixed key, or leave the window without Ctrl", () => {
  const table = [
    ["quickOpen", "Alt+O", "A key of the whole window holds Ctrl or the Super key."],
    ["goToLine", "G", "G types text: add Ctrl or Alt."],
    ["goToLine", "Ctrl+S", "Ctrl+S is already Save."],
    ["quickOpen", "Ctrl+F", "Ctrl+F is already Find."],
    ["goToLine", "Ctrl+Shift+P", "Ctrl+Shift+P is already Show All Commands."],
    ["goToLine", "Alt+G", null],
    ["singleCursor", "F4", null],
    ["quickOpen", "Super+O", null],
  ];
  for (const [id, keys, why] of table) assert.equal(chordProblem(id, parseChord(keys)), why, `${id} ${keys}`);
  assert.equal(chordProblem("noSuchRow", parseChord("Ctrl+K")), "There is no such shortcut.");
});

test("a press runs a window row, except where a terminal program or a modal part of the page needs it", () => {
  const rows = resolveKeys();
  const id = (event, place) => windowKeyFor(event, rows, place)?.id ?? null;
  assert.equal(id(press("KeyP", { ctrl: true, shift: true })), "commandPalette");
  assert.equal(id(press("KeyP", { ctrl: true })), "quickOpen");
  assert.equal(id(press("KeyP", { ctrl: true }), { terminal: true }), null, "Ctrl+P is the shell's previous line");
  assert.equal(id(press("KeyP", { ctrl: true, shift: true }), { terminal: true }), "commandPalette");
  assert.equal(id(press("KeyP", { ctrl: true, shift: true }), { held: true }), null);
  assert.equal(id({ ...press("KeyP", { ctrl: true }), repeat: true }), null);
  assert.equal(id(press("KeyG", { ctrl: true })), null, "an editor row is the editor's own");
  assert.equal(id(press("ShiftLeft", { shift: true })), null);
  for (const [keys, kept] of [["Ctrl+C", true], ["Ctrl+Alt+X", true], ["Alt+B", true], ["Ctrl+Shift+C", false],
    ["Super+P", false], ["F5", false]]) {
    assert.equal(terminalKeeps(parseChord(keys)), kept, keys);
  }
  // The menu's quit, Settings and new windows pass a terminal although its program could read them; the keys a
  // program uses stay with it.
  for (const [code, mods, passes] of [["KeyQ", { ctrl: true }, true], ["Comma", { ctrl: true }, true],
    ["KeyN", { ctrl: true, shift: true }, true], ["KeyN", { ctrl: true, alt: true }, true], ["KeyN", { ctrl: true }, false],
    ["KeyC", { ctrl: true }, false], ["KeyD", { ctrl: true }, false], ["KeyQ", { ctrl: true, shift: true }, false]]) {
    assert.equal(passesTerminal(press(code, mods)), passes, `${code} ${JSON.stringify(mods)}`);
  }
  assert.equal(id(press("KeyW", { ctrl: true, shift: true }), { terminal: true }), "closeView", "the stage's keys too");
});
