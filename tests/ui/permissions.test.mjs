// What the user allows an agent, from the one declaration each action and each setting carries: the question of
// every confirmation mode, the listing's flags and the settings agents may never touch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Registry, declaredCall } from "../../ui/lib/registry.js";
import { wouldAsk } from "../../ui/lib/rules.js";
import { AGENT_RULES, SCHEMA_SETTINGS } from "../../ui/lib/settings_schema.js";

const MODES = ["none", "external", "changes"];
// The browser's declarations as the core answers them (held to the action table by ActionTable's golden test).
const BROWSER = JSON.parse(readFileSync(new URL("../browser/data/agent_tool_flags.json", import.meta.url), "utf8"));

function registry() {
  const r = new Registry();
  r.addSchema("browser", "browser.", BROWSER.map((entry) => ({ ...entry, params: { type: "object", properties: {} } })));
  return r;
}

test("every listed action: read-only, destructive and asked follow from its declared effect in every mode", () => {
  const r = registry();
  for (const mode of MODES) {
    for (const listed of r.list(mode)) {
      const record = r.get(listed.id);
      assert.equal(listed.readOnly, record.effect === "read", listed.id);
      if (record.effect === "read" || record.effect === "view") assert.equal(listed.destructive, false, listed.id);
      if (record.effect === "irreversible") assert.equal(listed.destructive, true, listed.id);
      const asks = { none: false, external: ["external", "irreversible"].includes(record.effect), changes: record.effect !== "read" }[mode];
      assert.equal(listed.confirm, asks, `${mode} ${listed.id}`);
    }
  }
});

test("calls with representative arguments: asked or not in each mode, and the effect the log enters", async () => {
  const r = registry();
  // id, args, effect, destructive, asked in [none, external, changes]
  const cases = [
    ["files.read", { path: "a" }, "read", false, [false, false, false]],
    ["files.write", { path: "a", content: "b" }, "change", true, [false, false, true]],
    ["files.open", { path: "a" }, "view", false, [false, false, true]],
    ["terminal.create", { title: "x" }, "change", true, [false, false, true]],
    ["terminal.create", { command: "make" }, "irreversible", true, [false, true, true]],
    ["terminal.run", { command: "ls" }, "irreversible", true, [false, true, true]],
    ["terminal.kill", { id: "t" }, "irreversible", true, [false, true, true]],
    ["settings.get", {}, "read", false, [false, false, false]],
    ["settings.set", { key: "browser.saveHistory", value: false }, "change", true, [false, false, true]],
    ["bookmarks.add", { url: "https://a.test/" }, "change", false, [false, false, true]],
    ["bookmarks.remove", { id: "b1" }, "irreversible", true, [false, true, true]],
    ["pulls.comment", { key: "h/o/r#1", body: "x" }, "external", false, [false, true, true]],
    ["pulls.merge", { key: "h/o/r#1", method: "merge" }, "irreversible", true, [false, true, true]],
    ["app.updateDownload", {}, "external", false, [false, true, true]],
    ["browser.snapshot", {}, "read", false, [false, false, false]],
    ["browser.click", {}, "change", true, [false, false, true]],
    ["browser.profileRemove", { id: "p" }, "irreversible", true, [false, true, true]],
    ["browser.clearData", {}, "irreversible", true, [false, true, true]],
    ["browser.historyDelete", { all: true }, "irreversible", true, [false, true, true]],
    ["browser.eval", { expression: "1" }, "irreversible", true, [false, true, true]],
  ];
  for (const [id, args, effect, destructive, asked] of cases) {
    const record = r.get(id);
    assert.ok(record, id);
    assert.deepEqual(await declaredCall(record, args), { effect, destructive }, `${id} ${JSON.stringify(args)}`);
    assert.deepEqual(MODES.map((mode) => wouldAsk(mode, effect)), asked, `${id} ${JSON.stringify(args)}`);
  }
});

test("a call whose judgement fails counts as the most the action can do", async () => {
  const r = new Registry();
  r.addSchema("browser", "browser.", [{ action: "cookies", effect: "irreversible", destructive: true, effectByArguments: true,
    params: { type: "object" } }], async () => { throw new Error("the browser did not answer"); });
  assert.deepEqual(await declaredCall(r.get("browser.cookies"), { op: "clear" }), { effect: "irreversible", destructive: true });
});

test("every setting declares what agents may do with it; whom q7 trusts and agent access are never theirs", () => {
  for (const setting of SCHEMA_SETTINGS) assert.ok(AGENT_RULES.includes(setting.agents), `${setting.key} has no agent rule`);
  const never = ["updates.endpoint", "updates.pubkey", "updates.channel", "pullsAllowMerge", "browser.shareWithAgents",
    "browser.notSharedWithAgents", "browser.revealOnAgent", "voice"];
  for (const key of never) assert.equal(SCHEMA_SETTINGS.find((s) => s.key === key)?.agents, "never", key);
});
