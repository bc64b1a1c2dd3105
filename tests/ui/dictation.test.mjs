import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DEFAULT_SHORTCUT, chosenModel, dictationConfig, downloadText, insertIntoField, isShortcut, joinDictated,
  readDictationEvent, shortcutOf, shortcutText, tabKeyAction, targetOf,
} from "../../ui/lib/dictation.js";

test("the shortcut comes from the settings document, else Ctrl+Shift+Space; keys match by code", () => {
  const table = [
    [undefined, DEFAULT_SHORTCUT],
    [{ shortcut: { kind: "key", code: "KeyD", alt: true } }, { kind: "key", code: "KeyD", ctrl: false, alt: true, shift: false, meta: false }],
    [{ shortcut: { kind: "key", code: "KeyD" } }, DEFAULT_SHORTCUT],  // a bare letter would eat typing
    [{ shortcut: { kind: "key", code: "Key-D", ctrl: true } }, DEFAULT_SHORTCUT],
    [{ shortcut: { kind: "key", code: "KeyD", ctrl: "yes" } }, DEFAULT_SHORTCUT],
  ];
  for (const [voice, want] of table) assert.deepEqual(shortcutOf(voice), want, JSON.stringify(voice));
  assert.equal(shortcutText(DEFAULT_SHORTCUT), "Ctrl+Shift+Space");
  assert.equal(shortcutText({ code: "KeyD", ctrl: false, alt: true, shift: false, meta: false }), "Alt+D");
  const press = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  assert.ok(isShortcut(press("Space", { ctrlKey: true, shiftKey: true }), DEFAULT_SHORTCUT));
  assert.ok(!isShortcut(press("Space", { ctrlKey: true }), DEFAULT_SHORTCUT));
  assert.ok(!isShortcut(press("Space", { ctrlKey: true, shiftKey: true, altKey: true }), DEFAULT_SHORTCUT));
});

test("a dictation starts with the known settings of the right type and an installed model", () => {
  const config = dictationConfig({ engine: "local", model: "small-q5_1", language: "de", languages: ["en", 3],
    partials: false, device: "", cloudModel: 7, shortcut: {}, extra: true });
  assert.deepEqual(config, { partials: false, engine: "local", model: "small-q5_1", language: "de", languages: ["en"] });
  assert.deepEqual(dictationConfig(null), { partials: true });
  const catalog = { recommended: "b", models: [{ id: "a", installed: true }, { id: "b", installed: true }, { id: "c", installed: false }] };
  assert.equal(chosenModel({ model: "a" }, catalog), "a");
  assert.equal(chosenModel({ model: "c" }, catalog), "b", "a chosen model that is not installed gives way");
  assert.equal(chosenModel({}, { recommended: "c", models: catalog.models }), "a");
  assert.equal(chosenModel({}, { models: [{ id: "c", installed: false }] }), null);
});

// Elements as far as the rules look at them.
function fakeElement({ tag = "div", type, inside = [], data = {}, readOnly = false, value = "" } = {}) {
  return {
    tagName: tag.toUpperCase(), type, readOnly, disabled: false, value, dataset: data,
    selectionStart: value.length, selectionEnd: value.length, events: [],
    closest(selector) { return inside.find((i) => i.matches === selector)?.node ?? null; },
    setRangeText(text, start, end) {
      this.value = this.value.slice(0, start) + text + this.value.slice(end);
      this.selectionStart = this.selectionEnd = start + text.length;
    },
    dispatchEvent(e) { this.events.push(e.type); },
  };
}

test("the text goes to the editor, a terminal or a text field; joined to what stands before it", () => {
  const terminal = { dataset: { id: "t3" } };
  assert.equal(targetOf(fakeElement({ inside: [{ matches: ".cm-editor", node: {} }] })).kind, "editor");
  assert.deepEqual({ ...targetOf(fakeElement({ tag: "textarea", inside: [{ matches: ".terminal[data-id]", node: terminal }] })), element: null },
    { kind: "terminal", id: "t3", element: null });
  assert.equal(targetOf(fakeElement({ tag: "input", type: "url" })).kind, "field");
  for (const element of [fakeElement({ tag: "input", type: "checkbox" }), fakeElement({ tag: "button" }),
    fakeElement({ tag: "input", type: "text", readOnly: true }), null]) {
    assert.equal(targetOf(element), null);
  }
  const table = [["", " hello ", "hello"], ["word", "hello", " hello"], ["word ", "hello", "hello"], ["(", "x", "x"], ["a", "  ", ""]];
  for (const [before, text, joined] of table) assert.equal(joinDictated(before, text), joined, JSON.stringify([before, text]));
  const field = fakeElement({ tag: "input", type: "text", value: "git commit" });
  assert.ok(insertIntoField(field, "fix the build"));
  assert.equal(field.value, "git commit fix the build");
  assert.deepEqual(field.events, ["input"]);
});

test("channel messages and download progress in words", () => {
  assert.deepEqual(readDictationEvent('{"type":"level","level":0.5}'), { type: "level", level: 0.5 });
  assert.deepEqual(readDictationEvent({ type: "partial", text: "hi" }), { type: "partial", text: "hi" });
  for (const bad of ["not json", '"text"', { level: 1 }, null]) assert.equal(readDictationEvent(bad), null);
  assert.equal(downloadText({ received: 287020597, total: 574041195 }), "49% of 574 MB");
  assert.equal(downloadText({ received: 1500, total: 0 }), "2 KB so far");
});

test("keys a tab's page hands back: the shortcut's press toggles, Escape cancels a running dictation", () => {
  const report = (more) => ({ e: "down", code: "Space", key: "", ctrl: true, alt: false, shift: true, meta: false, repeat: false, ...more });
  const table = [
    [report(), false, "toggle"], [report(), true, "toggle"],
    [report({ e: "up" }), false, null], [report({ repeat: true }), true, null], [report({ shift: false }), false, null],
    [report({ code: "Escape", key: "Escape", ctrl: false, shift: false }), true, "cancel"],
    [report({ code: "Escape", key: "Escape", ctrl: false, shift: false }), false, null], [null, true, null],
  ];
  for (const [key, running, action] of table) assert.equal(tabKeyAction(key, DEFAULT_SHORTCUT, running), action, JSON.stringify([key, running]));
});
