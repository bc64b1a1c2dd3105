import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeQ7, until } from "./fake_q7.mjs";
import { Registry } from "../../ui/lib/registry.js";
import { Relay } from "../../ui/lib/relay.js";
import { PageModel } from "../../ui/lib/model.js";
import { forwardCoreEvents } from "../../ui/lib/services/core_events.js";
import { makeServices } from "../../ui/lib/services/index.js";

function setup({ mode = "none", ask = null, handlers = {} } = {}) {
  const q7 = new FakeQ7({ control_reply: () => null, browser_agent: (args) => ({ tab: "bt1", result: { echoed: args } }) });
  const registry = new Registry();
  const services = makeServices(q7);
  const model = new PageModel({ q7 });
  forwardCoreEvents(q7, model);
  const relay = new Relay({ control: services.control, events: model, registry, handlers, ask, mode: () => mode,
    dispatchers: { browser: (action, by) => services.browser.agent(action, by) } });
  relay.start();
  let next = 1;
  const call = (action, args = {}, extra = {}) =>
    relay.handle({ callId: `c${next++}`, action, args, caller: { kind: "terminal", label: "claude", pty: "pty-1" }, timeoutMs: 60000, ...extra });
  return { q7, relay, registry, call };
}

test("__list answers every record with its confirm mark for the mode, through control_reply, with a Meta", async () => {
  const { q7, call } = setup({ mode: "changes" });
  const reply = await call("__list");
  assert.equal(reply.ok, true);
  const byId = new Map(reply.result.actions.map((a) => [a.id, a]));
  assert.ok(byId.has("terminal.run") && byId.has("files.write") && byId.has("app.help"));
  assert.equal(byId.get("files.write").confirm, true);
  assert.equal(byId.get("files.read").confirm, false);
  assert.equal(byId.get("terminal.run").tool, true);
  assert.equal(byId.get("files.read").readOnly, true);
  for (const a of reply.result.actions) {
    // `output` only where the answer's shape is described.
    const keys = Object.keys(a).filter((key) => key !== "output").sort();
    assert.deepEqual(keys, ["additive", "confirm", "description", "destructive", "effect", "group", "id", "idempotent",
      "params", "readOnly", "title", "tool"]);
    if (a.tool) assert.equal(typeof a.output, "object", `${a.id}: a typed tool describes its answer`);
    if (a.output) assert.ok(["object", "array"].includes(a.output.type), a.id);
  }
  // Beside the typed tools, terminal.list: an array, which MCP hands over as {result}.
  assert.deepEqual(reply.result.actions.filter((a) => a.output && !a.tool).map((a) => a.id), ["terminal.list"]);
  assert.equal(reply.meta.effect, "read");
  assert.deepEqual(q7.called("control_reply"), [{ reply }]);
});

test("actions this interface cannot run, unknown ids and bad arguments: error answers, each with a Meta", async () => {
  const { call } = setup({ handlers: { "files.read": async () => "text" } });
  const cases = [
    ["board.read", {}, -32002, "`board.read` is not available in this interface (no boards yet)"],
    ["canvas.open", {}, -32002, "`canvas.open` is not available in this interface (no canvases yet)"],
    ["ai.ask", {}, -32002, "`ai.ask` is not available in this interface (no AI features yet)"],
    ["stage.open", {}, -32602, "stage.open: missing argument `app`"],
    ["settings.open", { section: 3 }, -32602, "settings.open: `section` must be a string"],
    ["pulls.merge", { key: "h/o/r#1", method: "octopus" }, -32602, "pulls.merge: `method` must be one of merge, squash, rebase, ff, rebaseMerge"],
    ["stage.open", { app: "browser", pane: "middle" }, -32602, "stage.open: `pane` must be one of left, right"],
    ["nope.x", {}, -32002, "`nope.x` is not available in this interface (unknown action; `q7 actions` lists what exists)"],
    ["files.read", {}, -32602, "files.read: missing argument `path`"],
    ["files.read", { path: 3 }, -32602, "files.read: `path` must be a string or an object"],
    ["files.read", { path: { raw: 3 } }, -32602, "files.read: `path.raw` must be a string"],
    ["files.read", { path: {} }, -32602, "files.read: missing argument `path.raw`"],
    ["files.read", { path: "a", bogus: 1 }, -32602, "files.read: unknown argument `bogus` (expected: root, path)"],
    ["terminal.read", { id: "t", lines: 0 }, -32602, "terminal.read: `lines` must be between 1 and 100000"],
    ["git.diff", { kind: "everything" }, -32602, "git.diff: `kind` must be one of worktree, index, untracked, commit, stash"],
    ["terminal.list", {}, -32002, "`terminal.list` is not available in this interface (unknown action; `q7 actions` lists what exists)"],
  ];
  for (const [action, args, code, message] of cases) {
    const reply = await call(action, args);
    assert.equal(reply.ok, false, action);
    assert.deepEqual(reply.error, { code, message }, action);
    assert.equal(typeof reply.meta.summary, "string", action);
    assert.ok(reply.meta.effect, action);
  }
  const ok = await call("files.read", { path: "a" });
  assert.deepEqual([ok.ok, ok.result, ok.meta], [true, "text", { summary: "Read a text file", effect: "read" }]);
  assert.equal((await call("files.read", { path: { raw: "caf%E9.txt" } })).ok, true);
});

test("a handler's failure text reaches the agent as -32000 with its own words", async () => {
  const { call } = setup({ handlers: { "files.read": async () => { throw "project not open: /x"; } } });
  const reply = await call("files.read", { path: "a" });
  assert.deepEqual(reply.error, { code: -32000, message: "project not open: /x" });
});

test("confirmation: the mode decides; Deny, no answer and background mode refuse", async () => {
  const asked = [];
  let choice = "allow";
  const ask = async (card) => { asked.push(card); return choice; };
  const handlers = { "files.write": async () => ({ written: true }), "files.read": async () => "t", "terminal.kill": async () => ({}),
    "terminal.create": async () => ({ id: "pty-1" }) };
  const cases = [
    // mode, action, args, asks
    ["none", "files.write", { path: "a", content: "b" }, false],
    ["changes", "files.read", { path: "a" }, false],
    ["changes", "files.write", { path: "a", content: "b" }, true],
    ["external", "files.write", { path: "a", content: "b" }, false],
    ["external", "terminal.kill", { id: "t" }, true],
    ["external", "terminal.create", { title: "x" }, false],
    ["external", "terminal.create", { command: "rm -rf build" }, true],
  ];
  for (const [mode, action, args, asks] of cases) {
    asked.length = 0;
    const { call } = setup({ mode, ask, handlers });
    const reply = await call(action, args);
    assert.equal(reply.ok, true, `${mode} ${action}`);
    assert.equal(asked.length, asks ? 1 : 0, `${mode} ${action}`);
  }
  const { call } = setup({ mode: "changes", ask, handlers });
  choice = "deny";
  assert.deepEqual((await call("files.write", { path: "a", content: "b" })).error,
    { code: -32003, message: "the q7 user declined `files.write`" });
  choice = "timeout";
  assert.deepEqual((await call("files.write", { path: "a", content: "b" }, { timeoutMs: 5000 })).error,
    { code: -32008, message: "the q7 user did not answer" });
  assert.equal(asked.at(-1).waitMs, 4000, "the card is withdrawn before the call's own time limit");
  assert.equal(asked.at(-1).caller.label, "claude");
  const background = setup({ mode: "changes", ask: null, handlers });
  assert.equal((await background.call("files.write", { path: "a", content: "b" })).error.code, -32008);
});

test("control:cancel ends the work of a call and nothing is sent for it", async () => {
  let seen;
  const handlers = {
    "terminal.wait": (args, ctx) => new Promise((resolve, reject) => {
      seen = ctx.signal;
      ctx.signal.addEventListener("abort", () => reject(new Error("stopped")));
    }),
  };
  const { q7, call } = setup({ handlers });
  const pending = call("terminal.wait", { id: "pty-1" });
  await until(() => seen, "the handler to start");
  q7.emit("control:cancel", { callId: "c1" });
  assert.equal(await pending, null);
  assert.equal(seen.aborted, true);
  assert.equal(q7.called("control_reply").length, 0);
});

test("calls arrive as control:call events and are answered by id", async () => {
  const { q7 } = setup({ handlers: { "files.read": async (args) => `read ${args.path}` } });
  q7.emit("control:call", { callId: "c9", action: "files.read", args: { path: "x" }, caller: { label: "a" }, timeoutMs: 1000 });
  const replies = await until(() => q7.called("control_reply").length && q7.called("control_reply"), "a reply");
  assert.equal(replies[0].reply.callId, "c9");
  assert.equal(replies[0].reply.result, "read x");
});

test("browser actions go to the browser's dispatcher once its schema is known", async () => {
  const { call, registry } = setup();
  registry.addSchema("browser", "browser.", [{ action: "open", title: "Open a tab", params: { type: "object", properties: { url: { type: "string" } } } }]);
  const reply = await call("browser.open", { url: "http://127.0.0.1/" });
  assert.deepEqual(reply.result, { tab: "bt1", result: { echoed: { action: { url: "http://127.0.0.1/", action: "open" }, by: "claude" } } });
  assert.ok(registry.list("none").some((r) => r.id === "browser.open" && r.group === "Browser"));
});

test("an action the interface answers itself goes to its handler even when a dispatcher lists it", async () => {
  const { q7, call, registry } = setup({ handlers: { "browser.select": async (args) => ({ shown: args.tab }) } });
  registry.addSchema("browser", "browser.", [{ action: "select", params: { type: "object", properties: { tab: { type: "string" } } } }]);
  const reply = await call("browser.select", { tab: "bt2" });
  assert.deepEqual(reply.result, { shown: "bt2" });
  assert.deepEqual(q7.called("browser_agent"), []);
});

test("\"Any change\" asks about a browser call by what that call does, as the browser judges it", async () => {
  const asked = [];
  const ask = async (card) => { asked.push(card.record.id); return "allow"; };
  const { q7, call, registry } = setup({ mode: "changes", ask });
  // The browser judges each call: a get reads, a set or clear changes; an unanswered judgement asks.
  q7.commands.browser_agent_effect = ({ action }) => {
    if (action.op === "broken") throw new Error("no such op");
    const effect = !action.op || action.op === "get" ? "read" : action.op === "clear" ? "irreversible" : "change";
    return { effect, destructive: effect !== "read" };
  };
  const storage = { action: "storage", params: { type: "object", properties: { op: { type: "string" } } }, effectByArguments: true };
  registry.addSchema("browser", "browser.", [storage, { action: "snapshot", readOnly: true, params: { type: "object" } }],
    (action) => makeServices(q7).browser.agentEffect(action));
  const cases = [["browser.storage", { op: "get" }, false], ["browser.storage", {}, false],
    ["browser.storage", { op: "set" }, true], ["browser.storage", { op: "clear" }, true],
    ["browser.storage", { op: "broken" }, true], ["browser.snapshot", {}, false]];
  for (const [action, args, asks] of cases) {
    asked.length = 0;
    const reply = await call(action, args);
    assert.equal(reply.ok, true, `${action} ${JSON.stringify(args)}`);
    assert.deepEqual(asked, asks ? [action] : [], `${action} ${JSON.stringify(args)}`);
  }
  // The listing says a call may ask and the action is not read-only.
  const listed = registry.list("changes").find((r) => r.id === "browser.storage");
  assert.equal(listed.readOnly, false);
  assert.equal(listed.confirm, true);
  assert.equal(registry.list("changes").find((r) => r.id === "browser.snapshot").confirm, false);
});

test("a setting agents may never change is refused before the user is asked, in every mode", async () => {
  for (const mode of ["none", "external", "changes"]) {
    const asked = [];
    const { call } = setup({ mode, ask: async (card) => { asked.push(card.record.id); return "allow"; },
      handlers: { "settings.set": async () => ({ set: true }) } });
    for (const key of ["updates.endpoint", "updates.pubkey", "pullsAllowMerge"]) {
      const reply = await call("settings.set", { key, value: "x" });
      assert.equal(reply.ok, false, `${mode} ${key}`);
      assert.equal(reply.error.code, -32003, `${mode} ${key}`);
      assert.match(reply.error.message, new RegExp(`^settings\\.set: \`${key.replace(".", "\\.")}\` .* is the user's to change`));
    }
    assert.deepEqual(asked, [], mode);
  }
});

test("what a call does once answered (a workspace switch reloads the page) runs after its reply is out", async () => {
  const order = [];
  const { q7, call } = setup({ handlers: { "workspace.switch": async () => ({ result: { id: "w2" }, after: () => order.push("after") }) } });
  q7.commands.control_reply = ({ reply }) => { order.push(`reply ${reply.ok}`); return null; };
  const reply = await call("workspace.switch", { id: "w2" });
  assert.deepEqual(reply.result, { id: "w2" });
  assert.deepEqual(order, ["reply true", "after"]);
  assert.equal("after" in reply, false, "the reply carries no function");
});

test("a page that leaves answers the calls it began and leaves those that come after to the next page", async () => {
  let release = null;
  const { q7, relay, call } = setup({ handlers: {
    "terminal.send": () => new Promise((resolve) => { release = () => resolve({ cursor: 3 }); }),
    "terminal.list": async () => [],
  } });
  const sending = call("terminal.send", { id: "t1", text: "ls\n" });
  await until(() => release !== null);
  let left = false;
  const leaving = relay.beforeReload().then(() => { left = true; });
  // A call that comes now is not begun here: the core hands it to the page that comes next.
  assert.equal(await call("terminal.list"), null);
  assert.equal(left, false, "the page left before the call it began was answered");
  release();
  await leaving;
  assert.equal((await sending).ok, true);
  assert.deepEqual(q7.called("control_reply").map(({ reply }) => reply.callId), ["c1"]);
});

test("a page that has not attached yet leaves the calls meant for the page it replaced alone", async () => {
  const { q7, relay, call } = setup({ handlers: { "terminal.list": async () => [] } });
  relay.waitForAttach();
  assert.equal(await call("terminal.list"), null);
  relay.attached();
  assert.equal((await call("terminal.list")).ok, true);
  assert.deepEqual(q7.called("control_reply").map(({ reply }) => reply.callId), ["c2"]);
});
