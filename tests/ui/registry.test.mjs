import { test } from "node:test";
import assert from "node:assert/strict";
import { Registry, RECORDS, synopsis } from "../../ui/lib/registry.js";

test("app.help: the map of areas with counts, start actions and typed tools", () => {
  const help = new Registry().help();
  const areas = new Map(help.areas.map((a) => [a.area, a]));
  assert.deepEqual([...areas.keys()], ["terminals", "files", "git", "layout", "settings", "app", "browser", "webapps", "boards"]);
  assert.equal(areas.get("terminals").actions, 9);
  assert.equal(areas.get("git").actions, 3);
  assert.equal(areas.get("boards").actions, 0);
  assert.match(areas.get("boards").summary, /Not available in this interface \(no boards yet\)/);
  assert.ok(areas.get("terminals").typedTools.includes("terminal_run"));
  assert.equal(typeof help.next, "string");
  for (const area of help.areas) for (const id of area.start) assert.ok(RECORDS.some((r) => r.id === id) || id.startsWith("app."), id);
});

test("app.help of one area: its action table; an unknown area: the error form", () => {
  const registry = new Registry();
  const git = registry.help("git");
  assert.equal(git.area, "git");
  assert.deepEqual(git.actions.map((a) => a.id), ["git.status", "git.diff", "git.log"]);
  assert.equal(git.actions[0].args, "root?, repo?");
  assert.equal(git.actions[0].tool, true);
  const app = registry.help("app");
  assert.ok(app.actions.some((a) => a.id === "app.info" && a.flags === "answered by q7 itself"));
  const nope = registry.help("nope");
  assert.equal(nope.error, "No area `nope`");
  assert.ok(nope.areas.includes("terminals") && !("area" in nope));
});

test("every record has an object schema whose required keys are its properties", () => {
  const ids = new Set();
  for (const r of RECORDS) {
    assert.ok(!ids.has(r.id), r.id);
    ids.add(r.id);
    assert.equal(r.params.type, "object", r.id);
    for (const key of r.params.required ?? []) assert.ok(key in r.params.properties, `${r.id} ${key}`);
    assert.ok(["read", "view", "change", "external", "irreversible"].includes(r.effect), r.id);
  }
  assert.equal(synopsis({ properties: { id: {}, lines: {} }, required: ["id"] }), "id, lines?");
});

test("browser catalogue entries take their read-only flag from the interface's list", () => {
  const registry = new Registry();
  const entry = (action) => ({ action, description: action, inputSchema: { type: "object", properties: {}, required: [] } });
  registry.addSchema("browser", "browser.", [entry("snapshot"), entry("click")]);
  assert.equal(registry.get("browser.snapshot").readOnly, true);
  assert.equal(registry.get("browser.snapshot").effect, "read");
  assert.equal(registry.get("browser.click").readOnly, false);
  assert.deepEqual(registry.get("browser.click").params, entry("click").inputSchema);
});
