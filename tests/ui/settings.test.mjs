import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeQ7 } from "./fake_q7.mjs";
import { ControlConfig } from "../../ui/lib/control_config.js";
import { SECTIONS, sectionValues, settingsSectionId, userIsTyping } from "../../ui/lib/settings_sections.js";
import { PageModel } from "../../ui/lib/model.js";
import { forwardCoreEvents } from "../../ui/lib/services/core_events.js";
import { ControlService } from "../../ui/lib/services/control.js";

test("section words as people and agents write them", () => {
  assert.deepEqual(SECTIONS.map((s) => s.id), ["general", "defaultApps", "dock", "agentControl", "codeHosting", "voice", "projects",
    "browser", "webapps", "updates", "shortcuts"]);
  const cases = [["default-apps", "defaultApps"], ["DefaultApps", "defaultApps"], ["default_apps", "defaultApps"], ["agent", "agentControl"],
    ["Agents", "agentControl"], ["connect-agents", "agentControl"], ["agentcontrol", "agentControl"], ["voice", "voice"], ["dock", "dock"],
    ["web-apps", "webapps"], ["colours", null], ["", null], [undefined, null]];
  for (const [word, id] of cases) assert.equal(settingsSectionId(word), id, String(word));
  assert.equal(SECTIONS.find((s) => s.id === "voice").label, "Dictation");
  assert.equal(SECTIONS.find((s) => s.id === "agentControl").label, "Connect agents");
});

test("each section shows its keys of the settings document; General shows the rest", () => {
  const doc = { theme: "dark", browser: { blockTrackers: false }, voice: { model: "base" }, fontSize: 13, updates: { channel: "beta" } };
  assert.deepEqual(sectionValues(doc, "general"), [["theme", "dark"], ["fontSize", 13]]);
  assert.deepEqual(sectionValues(doc, "browser"), [["browser", { blockTrackers: false }]]);
  assert.deepEqual(sectionValues(doc, "dock"), []);
  assert.deepEqual(sectionValues(null, "general"), []);
});

test("the user is typing only shortly after a key, in a field that takes text", () => {
  const now = 10000;
  const cases = [
    [{ tagName: "TEXTAREA" }, 9000, true],  // a terminal's input is a textarea too
    [{ tagName: "INPUT", type: "text" }, 9000, true],
    [{ tagName: "INPUT" }, 9000, true],
    [{ tagName: "DIV", isContentEditable: true }, 9000, true],
    [{ tagName: "INPUT", type: "checkbox" }, 9000, false],
    [{ tagName: "BUTTON" }, 9000, false],
    [{ tagName: "TEXTAREA" }, 7000, false],
    [{ tagName: "TEXTAREA" }, 0, false],
    [null, 9000, false],
  ];
  for (const [focused, lastKeyAt, typing] of cases) assert.equal(userIsTyping({ lastKeyAt, now, focused }), typing, JSON.stringify([focused, lastKeyAt]));
});

test("agent-control settings: the user's choice holds at once and a failed save puts back the core's", async () => {
  let saved = { enabled: true, external: false, confirm: "none" };
  let fail = false;
  const q7 = new FakeQ7({
    control_status: () => ({ config: saved, running: true, endpoint: "tcp:127.0.0.1:1", paused: null }),
    control_configure: async ({ patch }) => {
      if (fail) throw "cannot save agent settings: disk full";
      saved = { ...saved, ...patch };
      return { config: saved };
    },
  });
  const toasts = [];
  const model = new PageModel({ q7 });
  forwardCoreEvents(q7, model);
  const control = new ControlConfig({ control: new ControlService(q7), events: model, toast: (text) => toasts.push(text) });
  const seen = [];
  control.onChange((config) => seen.push(config.confirm));
  await control.start();
  assert.equal(control.status.endpoint, "tcp:127.0.0.1:1");
  const pending = control.configure({ confirm: "changes" });
  assert.equal(control.mode(), "changes", "before the save answers");
  await pending;
  assert.equal(saved.confirm, "changes");
  fail = true;
  await control.configure({ confirm: "external" });
  assert.equal(control.mode(), "changes");
  assert.deepEqual(toasts, ["Agent settings not saved: cannot save agent settings: disk full"]);
  q7.emit("control:config", { enabled: false, external: false, confirm: "none" });
  assert.equal(control.mode(), "none");
  assert.deepEqual(seen, ["none", "changes", "changes", "external", "changes", "none"]);
});

test("the search finds a setting by words of its title or description, titles first", async () => {
  const { searchSettings, settingsIndex } = await import("../../ui/lib/settings_sections.js");
  const { chordText, FIXED_KEYS, resolveKeys } = await import("../../ui/lib/window_keys.js");
  const shortcuts = [...resolveKeys().map((r) => ({ title: r.label, group: r.where, keys: [chordText(r.chord)] })),
    ...FIXED_KEYS.map((f) => ({ title: f.label, group: f.where, keys: [f.keys] }))];
  const index = settingsIndex({ doc: { editor: { tabSize: 2 }, myOwnKey: 1 }, shortcuts });
  const titles = (query) => searchSettings(index, query).map((e) => `${e.section}:${e.title}`);
  assert.deepEqual(titles("outside"), ["agentControl:Allow agents outside q7"]);
  assert.deepEqual(titles("KEYRING token").slice(0, 1), ["codeHosting:Where tokens are kept"], "case ignored, every word");
  assert.equal(titles("quit")[0], "shortcuts:Quit q7", "a shortcut is found by its title");
  assert.ok(titles("ctrl+shift+n").includes("shortcuts:New Window"), "…and by its keys");
  assert.deepEqual(titles("dictation shortcut"), ["voice:Dictation shortcut"]);
  assert.deepEqual(titles("myownkey"), ["general:myOwnKey"], "the document's own keys, under the page that shows them");
  assert.deepEqual(titles("editor").filter((t) => t.startsWith("projects:")), ["projects:Projects, files, editor and terminals", "projects:editor"]);
  assert.deepEqual(titles("   "), []);
  assert.deepEqual(titles("no such words anywhere"), []);
  // Every setting of the schema is found by its key, its member name and its label.
  const { SCHEMA_SETTINGS } = await import("../../ui/lib/settings_schema.js");
  for (const spec of SCHEMA_SETTINGS) {
    for (const words of [spec.key, spec.key.split(".").at(-1), spec.label]) {
      assert.ok(searchSettings(index, words).some((e) => e.key === spec.key && e.section === spec.section), `${spec.key} by "${words}"`);
    }
  }
});

test("a setting reads as the schema's default unless it holds a value of its type that is allowed", async () => {
  const { settingValue, SCHEMA_SECTIONS } = await import("../../ui/lib/settings_schema.js");
  const { SECTIONS } = await import("../../ui/lib/settings_sections.js");
  const cases = [
    [{}, "browser.saveHistory", true],
    [{ browser: { saveHistory: false } }, "browser.saveHistory", false],
    [{ browser: { saveHistory: "false" } }, "browser.saveHistory", true],
    [{ browser: "on" }, "browser.searchSuggest", false],
    [{ links: { openIn: "system" } }, "links.openIn", "system"],
    [{ links: { openIn: "elsewhere" } }, "links.openIn", "builtin"],
    [{ pullsAllowMerge: true }, "pullsAllowMerge", true],
    [null, "updates.channel", "stable"],
  ];
  for (const [doc, key, want] of cases) assert.deepEqual(settingValue(doc, key), want, `${JSON.stringify(doc)} ${key}`);
  assert.throws(() => settingValue({}, "browser.noSuchThing"), /not in the settings schema/);
  assert.equal(SECTIONS, SCHEMA_SECTIONS, "the sections are the schema's");
});

test("the window reads a setting as the core does: a value the row refuses reads as the default, in the core's words", async () => {
  const { settingProblem, settingSpec, settingValue } = await import("../../ui/lib/settings_schema.js");
  const cases = [
    ["browser.saveHistory", "no", "`browser.saveHistory` takes a boolean, not \"no\""],
    ["browser.tabBudgetMb", 100, "`browser.tabBudgetMb` is between 256 and 1048576, not 100"],
    ["browser.searchKeywords", [1, null, { a: 1 }], "`browser.searchKeywords[0]` takes an object or an array, not 1"],
    ["browser.searchKeywords", [{ keyword: "k", url: 3 }], "`browser.searchKeywords[0].url` takes a string, not 3"],
    ["browser.keepAwakeSites", Array(1001).fill("a.test"), "`browser.keepAwakeSites` takes at most 1000 items, not 1001"],
    ["browser.searchCustom", "x".repeat(3000), "`browser.searchCustom` takes at most 2048 bytes, not 3000"],
    ["browser.tabBudgetMb", 512, null],
    ["browser.searchKeywords", [{ keyword: "k", url: "https://k/?q=%s" }, ["j", "J", "https://j/?q=%s"]], null],
  ];
  for (const [key, value, problem] of cases) {
    assert.equal(settingProblem(settingSpec(key), value), problem, key);
    const [top, member] = key.split(".");
    assert.deepEqual(settingValue({ [top]: { [member]: value } }, key), problem ? settingSpec(key).default : value, key);
  }
});

test("what the file holds that no setting reads is listed on the page that claims it", async () => {
  const { unknownSettings } = await import("../../ui/lib/settings_sections.js");
  const doc = { browser: { saveHistory: "no", oldThing: 7 }, myOwnKey: [1], dock: { size: 3 }, shortcuts: {} };
  assert.deepEqual(unknownSettings(doc, "browser"), [["browser.oldThing", 7]]);
  assert.deepEqual(unknownSettings(doc, "general"), [["myOwnKey", [1]]]);
  assert.deepEqual(unknownSettings(doc, "dock"), [["dock", { size: 3 }]]);
  assert.deepEqual(unknownSettings(doc, "shortcuts"), []);
});
