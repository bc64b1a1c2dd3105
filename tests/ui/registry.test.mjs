import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { FakeQ7 } from "./fake_q7.mjs";
import { makeHandlers } from "../../ui/lib/actions.js";
import { PageModel } from "../../ui/lib/model.js";
import { Registry, RECORDS, UNAVAILABLE, checkArgs, synopsis } from "../../ui/lib/registry.js";
import { Terminals } from "../../ui/lib/terminals.js";
import { PtyService } from "../../ui/lib/services/pty.js";

// The browser's catalogue as its schema command answers it: names only matter here.
const BROWSER_NAMES = ["tabs", "open", "close", "select", "navigate", "snapshot", "click", "type", "screenshot", "console", "network", "history"];
// The core's own actions as `control_native_actions` answers them (its tests hold the file to the C++ records).
const NATIVES = JSON.parse(readFileSync(new URL("../control/data/native_help.json", import.meta.url), "utf8"));
// The browser's flags as `browser_agent_schema {flags: true}` answers them (its tests hold the file to the table).
const FLAGS = JSON.parse(readFileSync(new URL("../browser/data/agent_tool_flags.json", import.meta.url), "utf8"));
const entry = (action) => ({ action, description: action, inputSchema: { type: "object", properties: {}, required: [] } });

test("app.help: the map of areas with counts, start actions and typed tools", () => {
  const withNatives = new Registry();
  withNatives.setNatives(NATIVES);
  const help = withNatives.help();
  const areas = new Map(help.areas.map((a) => [a.area, a]));
  assert.deepEqual([...areas.keys()], ["terminals", "files", "git", "layout", "settings", "app", "browser", "webapps", "boards"]);
  assert.equal(areas.get("terminals").actions, 9);
  assert.equal(areas.get("git").actions, RECORDS.filter((r) => r.id.startsWith("git.") || r.id.startsWith("pulls.")).length);
  assert.equal(areas.get("boards").actions, 0);
  assert.match(areas.get("boards").summary, /Not available in this interface \(no boards yet\)/);
  assert.match(areas.get("webapps").summary, /Not available in this interface \(the web apps' commands did not answer\)/);
  assert.ok(areas.get("terminals").typedTools.includes("terminal_run"));
  assert.ok(areas.get("git").typedTools.includes("pulls_inbox"));
  assert.deepEqual(areas.get("app").typedTools.slice(-2), ["app_info", "activity_list"], "the core's typed tools");
  assert.equal(areas.get("app").actions, RECORDS.filter((r) => r.area === "app").length + 8);
  assert.equal(typeof help.next, "string");
  const withBrowser = new Registry();
  withBrowser.addSchema("browser", "browser.", FLAGS.map(({ action, start }) => ({ ...entry(action), start })));
  for (const area of withBrowser.help().areas) for (const id of area.start) assert.ok(withBrowser.get(id) || id.startsWith("app."), id);
  assert.deepEqual(withBrowser.help().areas.find((a) => a.area === "browser").start, ["browser.tabs", "browser.open", "browser.snapshot"]);
  assert.doesNotMatch(withBrowser.help().areas.find((a) => a.area === "browser").summary, /Not available/);
});

test("app.help of one area: its action table; an unknown area: the error form", () => {
  const registry = new Registry();
  const git = registry.help("git");
  assert.equal(git.area, "git");
  assert.deepEqual(git.actions.slice(0, 3).map((a) => a.id), ["git.status", "git.diff", "git.log"]);
  assert.ok(git.actions.some((a) => a.id === "pulls.get" && a.args === "key"));
  assert.equal(git.actions[0].args, "root?, repo?");
  assert.equal(git.actions[0].tool, true);
  registry.setNatives(NATIVES);
  const app = registry.help("app");
  assert.ok(app.actions.some((a) => a.id === "app.info" && a.flags === "answered by q7 itself"));
  assert.deepEqual(app.actions.find((a) => a.id === "activity.list"),
    { id: "activity.list", args: "limit?, actor?, area?, since?, reads?, failed?", summary: "q7's Activity log.", flags: "answered by q7 itself", tool: true });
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

test("browser catalogue entries take their read-only and typed-tool flags from the catalogue", () => {
  const registry = new Registry();
  const answer = { type: "object", properties: { tab: { type: "string" }, result: {} }, required: ["tab", "result"] };
  registry.addSchema("browser", "browser.", [{ ...entry("snapshot"), readOnly: true, tool: true, output: answer }, entry("click"),
    { ...entry("tabs"), output: "not a schema" }]);
  assert.deepEqual(registry.get("browser.snapshot").output, answer, "the answer's schema goes to MCP clients");
  assert.equal("output" in registry.get("browser.click"), false);
  assert.equal("output" in registry.get("browser.tabs"), false);
  assert.equal(registry.get("browser.snapshot").readOnly, true);
  assert.equal(registry.get("browser.snapshot").effect, "read");
  assert.equal(registry.get("browser.snapshot").tool, true);
  assert.equal(registry.get("browser.click").readOnly, false, "an entry without the flag changes something");
  assert.equal(registry.get("browser.click").effect, "change");
  assert.equal(registry.get("browser.click").tool, false);
  assert.deepEqual(registry.get("browser.click").params, entry("click").inputSchema);
});

test("the typed tools are the agent guide's list, boards aside while there are none", () => {
  const instructions = readFileSync(new URL("../../src/mcp/texts.cc", import.meta.url), "utf8");
  const line = /Typed tools cover common work: (.*?)\. Typed tool =/.exec(instructions);
  assert.ok(line, "the guide names its typed tools");
  const guide = line[1].split(/, | \/ /).filter((name) => !name.startsWith("board_")).sort();
  const registry = new Registry();
  registry.addSchema("browser", "browser.", FLAGS.map(({ action, readOnly, tool }) => ({ ...entry(action), readOnly, tool })));
  registry.addSchema("webapps", "webapps.", ["open", "snapshot", "click"].map(entry));
  const toolName = (id) => id.replace(/[^A-Za-z0-9_-]/g, "_");
  const offered = registry.list("none").filter((r) => r.tool === true).map((r) => toolName(r.id)).sort();
  assert.deepEqual(offered, guide);
});

test("every action this interface lists has a body; only boards, canvases and AI answer not available", async () => {
  const q7 = new FakeQ7();
  const model = new PageModel({ q7 });
  const handlers = makeHandlers({ q7, model, terminals: new Terminals({ pty: new PtyService(q7) }), registry: new Registry() });
  for (const r of RECORDS) assert.equal(typeof handlers[r.id], "function", r.id);
  assert.deepEqual(UNAVAILABLE.map(([prefix]) => prefix), ["board.", "canvas.", "ai."]);
  const registry = new Registry();
  registry.addSchema("browser", "browser.", BROWSER_NAMES.map(entry));
  const selects = registry.all().filter((r) => r.id === "browser.select");
  assert.equal(selects.length, 1, "the interface's own browser.select stands for the catalogue's");
  assert.equal(selects[0].dispatch, undefined);
  assert.equal(registry.get("browser.open").dispatch, "browser");
  for (const id of ["stage.open", "view.split", "browser.select", "settings.open"]) assert.equal(registry.get(id).effect, "view", id);
  for (const id of ["pulls.comment", "pulls.review", "pulls.setState"]) assert.equal(registry.get(id).effect, "external", id);
  assert.equal(registry.get("pulls.merge").effect, "irreversible");
});

// The browser's catalogue as its schema command answers it (its tests hold the file to the table), and the cases
// every road must accept or refuse alike (the core's dispatcher and the real desktop run the same file).
const CATALOGUE = JSON.parse(readFileSync(new URL("../browser/data/agent_tools.json", import.meta.url), "utf8"));
const ARGUMENT_CASES = JSON.parse(readFileSync(new URL("../browser/data/argument_cases.json", import.meta.url), "utf8"));

test("the relay checks browser arguments as the core does: unions, enums, integers, nested objects", () => {
  const registry = new Registry();
  registry.addSchema("browser", "browser.", CATALOGUE.map((e) => ({ ...e, names: FLAGS.find((f) => f.action === e.action)?.names })));
  for (const { action, args, refused } of ARGUMENT_CASES) {
    const problem = checkArgs(registry.get(`browser.${action}`), args);
    if (refused === null) assert.equal(problem, null, `${action} ${JSON.stringify(args)}`);
    else assert.ok(problem?.startsWith(refused), `${action} ${JSON.stringify(args)}: ${problem}`);
  }
  // The interface's own records follow the same rules.
  const own = (id) => registry.get(id);
  assert.equal(checkArgs(own("terminal.read"), { id: "t", lines: 2.5 }), "`lines` must be an integer");
  assert.equal(checkArgs(own("bookmarks.restore"), { node: [], parent: "bar", index: 0 }), "`node` must be an object");
  assert.equal(checkArgs(own("terminal.keys"), { id: "t", keys: ["Enter", 3] }), "`keys[1]` must be a string");
  assert.equal(checkArgs(own("files.read"), { path: "a", root: null }), null);
  assert.equal(checkArgs(own("files.read"), { zeta: 1, alpha: 2 }), "unknown argument `alpha` (expected: root, path)");
});
