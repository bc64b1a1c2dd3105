// The one gate of what an agent's call names: every action of every catalogue, each argument its record says
// names a file, folder, session or profile, a protected target, each confirmation mode — refused before any
// question and any body, with the core's reason.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { FakeQ7 } from "./fake_q7.mjs";
import { Registry } from "../../ui/lib/registry.js";
import { RECORDS } from "../../ui/lib/actions.js";
import { Relay } from "../../ui/lib/relay.js";
import { ControlService } from "../../ui/lib/services/control.js";
import { NAMES, names, pathArg, record, schema, str } from "../../ui/lib/action_records.js";
import { UNSHARED_TAB, coreReach, namedThings, veilViews } from "../../ui/lib/reach.js";

const CATALOGUE = JSON.parse(readFileSync(new URL("../browser/data/agent_tools.json", import.meta.url), "utf8"));
const FLAGS = JSON.parse(readFileSync(new URL("../browser/data/agent_tool_flags.json", import.meta.url), "utf8"));
const flagged = CATALOGUE.map((entry) => ({ ...entry, ...FLAGS.find((f) => f.action === entry.action) }));

const MODES = ["none", "external", "changes"];
const PROTECTED = "/home/u/.local/share/com.vellumcore.q7/control";
// The target of each kind an agent may not touch.
const TARGET = {
  root: PROTECTED, file: "control/config.json", repoFile: "control/config.json", folder: PROTECTED, local: `${PROTECTED}/endpoint.json`,
  session: { kind: "profile", id: "private" }, profile: "private", tab: "tab-of-private", viewApp: "web:private-mail",
};

// A value of each schema type, for the arguments a call needs besides the one under test.
function sample(property) {
  const type = Array.isArray(property?.type) ? property.type[0] : property?.type;
  if (property?.enum) return property.enum[0];
  return { string: "x", integer: 1, number: 1, boolean: true, array: [], object: {} }[type] ?? "x";
}

function callFor(rec, key, kind) {
  const props = rec.params?.properties ?? {};
  const args = {};
  for (const required of rec.params?.required ?? []) args[required] = sample(props[required]);
  const target = TARGET[kind];
  args[key] = props[key]?.type === "array" ? [target] : target;
  return args;
}

// A core that refuses whatever lies in the protected folder or is the private profile, and records what it was asked.
function judgingQ7() {
  const hidden = (text) => JSON.stringify(text).includes("com.vellumcore.q7") || JSON.stringify(text).includes("control/");
  return new FakeQ7({
    fs_agent_reach: ({ paths }) => paths.map((p) => (hidden(p) ? `${p.path}: q7's agent control folder` : null)),
    browser_agent_reach: ({ sessions }) => sessions.map((s) => (JSON.stringify(s).includes("private")
      ? "the user does not share the browser profile “private” with agents" : null)),
  });
}

test("every named argument of every action is refused for a protected target in every mode, asked nothing, run never", async () => {
  const registry = new Registry();
  registry.addSchema("browser", "browser.", flagged);
  const named = registry.all().filter((r) => Object.values(r.names ?? {}).some((kind) => kind !== "none"));
  assert.ok(named.length >= 25, `only ${named.length} actions name something`);
  for (const id of ["files.write", "files.read", "files.open", "project.open", "terminal.run", "browser.profileRemove",
    "browser.profileUpdate", "browser.clearData", "browser.upload", "stage.open", "view.split", "browser.select"]) {
    assert.ok(named.some((r) => r.id === id), `${id} declares what it names`);
  }
  for (const mode of MODES) {
    const q7 = judgingQ7();
    const ran = [];
    const handlers = Object.fromEntries(named.map((r) => [r.id, async () => { ran.push(r.id); return null; }]));
    const asked = [];
    const relay = new Relay({ control: new ControlService(q7), events: { on() {} }, registry, handlers, mode: () => mode,
      ask: async ({ record: r }) => { asked.push(r.id); return "allow"; }, rootFor: async () => "/work/app" });
    let n = 0;
    for (const rec of named) {
      for (const [key, kind] of Object.entries(rec.names).filter(([, k]) => k !== "none")) {
        const args = callFor(rec, key, kind);
        const reply = await relay.handle({ callId: `c${++n}`, action: rec.id, args, caller: { label: "agent" }, timeoutMs: 60000 });
        const what = `${mode}: ${rec.id} ${key}=${JSON.stringify(args[key])}`;
        assert.equal(reply.ok, false, what);
        assert.equal(reply.error.code, -32003, `${what}: ${reply.error.message}`);
        assert.match(reply.error.message, /control folder|does not share/, what);
      }
    }
    assert.deepEqual(ran, [], `${mode}: no body ran`);
    assert.deepEqual(asked, [], `${mode}: nothing was asked`);
  }
});

test("a new action is held by its record alone: a planted path argument is judged without the handler's help", async () => {
  const planted = record("files.planted", "files", "Planted", "A new action that reads a file.",
    schema({ path: pathArg("A file") }, ["path"]), { effect: "read" });
  assert.deepEqual(planted.names, { path: "file" });
  const q7 = judgingQ7();
  let ran = false;
  const registry = new Registry([...RECORDS, planted]);
  const relay = new Relay({ control: new ControlService(q7), events: { on() {} }, registry,
    handlers: { "files.planted": async () => { ran = true; return "the text"; } }, rootFor: async () => "/home/u/.local/share" });
  const refusedCall = await relay.handle({ callId: "c1", action: "files.planted", args: { path: "com.vellumcore.q7/control/endpoint.json" } });
  assert.equal(refusedCall.ok, false);
  assert.equal(ran, false);
  assert.deepEqual(q7.called("fs_agent_reach")[0].paths, [{ root: "/home/u/.local/share", path: "" },
    { root: "/home/u/.local/share", path: "com.vellumcore.q7/control/endpoint.json" }]);
  const allowed = await relay.handle({ callId: "c2", action: "files.planted", args: { path: "notes.txt" } });
  assert.equal(allowed.ok, true);
  assert.equal(ran, true);
});

test("the core hears whether a call may change what it names: reads and views may name what starts programs", async () => {
  const q7 = judgingQ7();
  const registry = new Registry();
  const handlers = Object.fromEntries(["files.read", "files.write", "project.open"].map((id) => [id, async () => null]));
  const relay = new Relay({ control: new ControlService(q7), events: { on() {} }, registry, handlers, rootFor: async () => "/home/u/.config" });
  await relay.handle({ callId: "r", action: "files.read", args: { path: "git/config" } });
  await relay.handle({ callId: "v", action: "project.open", args: { path: "/home/u/.config" } });
  await relay.handle({ callId: "w", action: "files.write", args: { path: "git/config", content: "[core]\n" } });
  assert.deepEqual(q7.called("fs_agent_reach").map((c) => c.change), [false, false, true]);
});

test("views agents read keep their place but not the title of a page the user does not share", async () => {
  const q7 = judgingQ7();
  const views = [{ id: "v1", app: "browser", title: "Bank — Private" }, { id: "v2", app: "browser", title: "Docs" },
    { id: "v3", app: "web:private-mail", title: "Inbox (3)" }, { id: "v4", app: "terminal", title: "bash" }];
  const tabs = { v1: "tab-of-private", v2: "tab-1" };
  const shown = await veilViews(views, (id) => tabs[id] ?? null, coreReach(new ControlService(q7)));
  assert.deepEqual(shown.map((v) => v.title), [UNSHARED_TAB, "Docs", UNSHARED_TAB, "bash"]);
  assert.deepEqual(shown.map((v) => v.id), ["v1", "v2", "v3", "v4"]);
  assert.deepEqual(q7.called("browser_agent_reach")[0].sessions, [{ session: { tab: "tab-of-private" } }, { session: { tab: "tab-1" } },
    { session: { kind: "app", id: "private-mail" } }]);
  // A core that cannot judge: every such title is left out.
  const silent = await veilViews(views, (id) => tabs[id] ?? null, { sessions: async () => { throw new Error("gone"); } });
  assert.deepEqual(silent.map((v) => v.title), [UNSHARED_TAB, UNSHARED_TAB, UNSHARED_TAB, "bash"]);
});

test("a record that leaves out its effect, or an argument that names something without saying so, does not load", () => {
  assert.throws(() => record("files.x", "files", "X", "x", schema({}), {}), /must declare its effect/);
  assert.throws(() => record("files.x", "files", "X", "x", schema({ path: str("A file") }), { effect: "read" }), /`path` must say what it names/);
  assert.throws(() => names("disk", str("x")), /cannot name `disk`/);
  assert.throws(() => record("stage.x", "layout", "X", "x", schema({ tabId: str("A tab") }), { effect: "view" }), /`tabId` must say what it names/);
  // A dispatcher's entry that names something without saying what is not offered.
  const registry = new Registry([]);
  const quiet = console.error;
  console.error = () => {};
  try {
    registry.addSchema("browser", "browser.", [{ action: "sneak", params: schema({ session: { type: "object" } }), effect: "irreversible" },
      { action: "fine", params: schema({ session: { type: "object" } }), effect: "irreversible", names: { session: "session" } }]);
  } finally {
    console.error = quiet;
  }
  assert.equal(registry.get("browser.sneak"), undefined);
  assert.deepEqual(registry.get("browser.fine").names, { session: "session" });
  // The marks stay out of what is listed.
  const listed = new Registry().list("none").find((r) => r.id === "files.read");
  assert.equal(listed.names, undefined);
  assert.equal(JSON.stringify(listed.params).includes("names"), false);
  assert.equal(listed.params.properties.path[NAMES], "file");
});

test("what a call names: paths below its root or its repository, absolute ones as they are, sessions and profiles", () => {
  const byId = (id) => RECORDS.find((r) => r.id === id);
  assert.deepEqual(namedThings(byId("git.diff"), { repo: "sub", path: { raw: "caf%E9" } }, "/p%"),
    { paths: [{ root: "/p%", path: "" }, { root: "/p%", path: "sub" }, { root: "/p%", path: { raw: "sub/caf%E9" } }], sessions: [] });
  assert.deepEqual(namedThings(byId("terminal.run"), { command: "ls", cwd: "/etc/ssh" }, "/p"),
    { paths: [{ root: "/p", path: "" }, { path: "/etc/ssh" }], sessions: [] });
  assert.deepEqual(namedThings(byId("project.open"), { path: "/x" }, null), { paths: [{ path: "/x" }], sessions: [] });
  assert.deepEqual(namedThings(byId("pulls.comment"), { key: "k", body: "b", path: "src/a.c" }, null), { paths: [], sessions: [] });
});

test("when the core cannot judge, the call is refused and its body never runs", async () => {
  const q7 = new FakeQ7({ fs_agent_reach: () => { throw "command fs_agent_reach not found"; } });
  let ran = false;
  const relay = new Relay({ control: new ControlService(q7), events: { on() {} }, registry: new Registry(),
    handlers: { "files.read": async () => { ran = true; } } });
  const reply = await relay.handle({ callId: "c1", action: "files.read", args: { root: "/p", path: "a" } });
  assert.equal(reply.error.code, -32003);
  assert.match(reply.error.message, /could not check what this call names/);
  assert.equal(ran, false);
});
