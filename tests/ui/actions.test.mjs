import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeQ7 } from "./fake_q7.mjs";
import { makeHandlers } from "../../ui/lib/actions.js";
import { PageModel } from "../../ui/lib/model.js";
import { Registry } from "../../ui/lib/registry.js";
import { Terminals } from "../../ui/lib/terminals.js";
import { PtyService } from "../../ui/lib/services/pty.js";

// A project of files in memory behind the file and undo commands.
function setup({ files = {}, undoFails = false } = {}) {
  const undo = new Map();
  const settings = { theme: "dark" };
  const q7 = new FakeQ7({
    fs_exists: ({ path }) => Object.hasOwn(files, path),
    fs_read_text: ({ path }) => { if (!Object.hasOwn(files, path)) throw `not found: ${path}`; if (files[path] === null) throw "not a text file"; return files[path]; },
    fs_write_text: ({ path, content }) => { files[path] = content; return null; },
    control_undo_put: ({ record }) => { if (undoFails) throw "cannot create undo: no space"; undo.set(record.token, record); return null; },
    control_undo_forget: ({ token }) => { undo.delete(token); return null; },
    project_open: ({ path }) => ({ root: path, name: path.split("/").pop() }),
    settings_load: () => settings,
    settings_patch: ({ patch }) => { Object.assign(settings, patch); return settings; },
    // The core's checks stand in as two of their answers.
    settings_set: ({ key, value }) => {
      if (key === "disk.full") throw "cannot save settings.json: disk full";
      if (typeof value !== "boolean") throw `\`${key}\` takes a boolean, not ${JSON.stringify(value)}`;
      const [top, member] = key.split(".");
      settings[top] = { ...settings[top], [member]: value };
      return settings;
    },
    pty_list: () => [{ id: "pty-7", root: "/other", cwd: "/other", title: "agent", windowLabel: "main", workspace: "w2", alive: true, busy: true, program: "claude" }],
    ws_catalog_load: () => ({ v: 1, order: ["default", "w2"], items: { default: { name: "Default" }, w2: { name: "Side \"B\"" } } }),
  });
  const model = new PageModel({ q7 });
  const terminals = new Terminals({ pty: new PtyService(q7) });
  const handlers = makeHandlers({ q7, model, terminals, registry: new Registry() });
  const ctx = { caller: { label: "claude", kind: "terminal" }, timeoutMs: 60000, signal: new AbortController().signal };
  return { q7, files, undo, settings, model, handlers, ctx };
}

test("files.write keeps an undo record of the old text first and names it in Meta.undo", async () => {
  const s = setup({ files: { "a.txt": "old" } });
  await s.model.openProject("/p");
  const answer = await s.handlers["files.write"]({ path: "a.txt", content: "new" }, s.ctx);
  assert.equal(s.files["a.txt"], "new");
  const token = answer.meta.undo.token;
  assert.equal(answer.meta.undo.label, "Undo a.txt");
  assert.deepEqual(s.undo.get(token), { token, kind: "write", label: "claude wrote a.txt", root: "/p", path: "a.txt", written: "new", before: "old" });
  assert.deepEqual(answer.meta.target, { kind: "file", root: "/p", path: "a.txt" });
  const created = await s.handlers["files.write"]({ path: "b.txt", content: "x" }, s.ctx);
  assert.equal(created.result.created, true);
  assert.equal("before" in s.undo.get(created.meta.undo.token), false);
});

test("files.write writes nothing when its undo record cannot be kept", async () => {
  for (const [files, undoFails, why] of [[{ "a.txt": "old" }, true, /undo record cannot be kept/], [{ "a.txt": null }, false, /cannot be kept for undo/]]) {
    const s = setup({ files, undoFails });
    await s.model.openProject("/p");
    await assert.rejects(s.handlers["files.write"]({ path: "a.txt", content: "new" }, s.ctx), (e) => {
      assert.match(e.message, /^nothing was written/);
      assert.match(e.message, why);
      return true;
    });
    assert.equal(s.q7.called("fs_write_text").length, 0);
  }
});

test("settings: the schema's agent rule refuses what decides trust, reads by key, refuses unknown keys", async () => {
  const s = setup();
  s.settings.updates = { endpoint: "https://updates.example", autoDownload: false };
  s.settings.voice = { device: "hw:0" };
  // Every "never" row is refused, with what to do instead, before the core is asked.
  for (const [key, value] of [["updates.endpoint", "https://evil.example"], ["updates.pubkey", "AAAA"], ["updates.channel", "beta"],
    ["pullsAllowMerge", true], ["browser.shareWithAgents", true], ["browser.notSharedWithAgents", []], ["voice", { device: "x" }]]) {
    await assert.rejects(s.handlers["settings.set"]({ key, value }, s.ctx),
      (e) => e.code === -32003 && /is the user's to change .* ask the user to change it in q7's Settings › \S/.test(e.message), key);
  }
  assert.equal(s.q7.called("settings_set").length, 0);
  const done = await s.handlers["settings.set"]({ key: "browser.saveHistory", value: false }, s.ctx);
  assert.deepEqual(done.result, { key: "browser.saveHistory", value: false });
  assert.deepEqual(s.q7.called("settings_set").at(-1), { key: "browser.saveHistory", value: false });
  const get = async (key) => (await s.handlers["settings.get"](key === undefined ? {} : { key }, s.ctx)).result;
  // A dotted key answers its value; a setting not stored answers its default; a top-level member what it holds.
  assert.equal(await get("browser.saveHistory"), false);
  assert.equal(await get("links.openIn"), "builtin");
  assert.deepEqual(await get("browser"), { saveHistory: false });
  // What agents may never read is left out of every answer, and refused by its own key.
  assert.deepEqual(await get("updates"), { autoDownload: false });
  assert.deepEqual(await get(), { theme: "dark", browser: { saveHistory: false }, updates: { autoDownload: false } });
  await assert.rejects(get("updates.endpoint"), (e) => e.code === -32003 && /updates\.endpoint/.test(e.message));
  await assert.rejects(get("voice"), (e) => e.code === -32003);
  await assert.rejects(get("browser.searchEngin"),
    (e) => e.code === -32602 && e.message === "settings.get: unknown setting `browser.searchEngin` (did you mean `browser.searchEngine`?)");
  // The core's refusal of a key or a value the schema does not allow is the caller's to mend; a disk error is not.
  await assert.rejects(s.handlers["settings.set"]({ key: "browser.saveHistory", value: "huge" }, s.ctx),
    (e) => e.code === -32602 && e.message === "settings.set: `browser.saveHistory` takes a boolean, not \"huge\"");
  await assert.rejects(s.handlers["settings.set"]({ key: "disk.full", value: 1 }, s.ctx),
    (e) => e.code !== -32602 && /disk full/.test(String(e.message ?? e)));
});

test("state.snapshot names the caller's terminal and its workspace; actions default to the caller's project", async () => {
  const s = setup({ files: { "r.md": "readme" } });
  await s.model.openProject("/p");
  s.model.workspace = { id: "default", name: "Default" };
  const ctx = { ...s.ctx, caller: { label: "claude", pty: "pty-7" } };
  const snap = (await s.handlers["state.snapshot"]({}, ctx)).result;
  assert.equal(snap.callerTerminal, "pty-7");
  assert.deepEqual(snap.callerWorkspace, { id: "w2", name: "Side \"B\"" });
  assert.deepEqual(snap.workspace, { id: "default", name: "Default" });
  assert.deepEqual(snap.projects, [{ root: "/p", name: "p", active: true }]);
  assert.deepEqual(snap.terminals.map((t) => [t.id, t.root, t.state, t.title]), [["pty-7", "/other", "running", "agent"]]);
  assert.deepEqual(snap.stage, { views: [] });
  await s.handlers["files.read"]({ path: "r.md" }, ctx);
  assert.equal(s.q7.called("fs_read_text").at(-1).root, "/other");
  await assert.rejects(setup().handlers["files.read"]({ path: "x" }, s.ctx), /no project is open/);
});

// A stage that records what it is asked to show.
function fakeStage() {
  const opened = [];
  return {
    opened,
    async open(app, options) { opened.push([app, options]); return { view: { id: "v1", app, pane: "left", title: app }, changed: opened.length === 1 }; },
    async split(args) { return { panes: 2, changed: !!args }; },
    views: () => [{ id: "v1", app: "browser", title: "Browser", pane: "left", visible: true, focused: true }],
    instance: (id) => (id === "v1" ? { selected: "bt9" } : null),
  };
}

test("stage actions: open without taking the keyboard, say whether the screen changed, and list the views", async () => {
  const stage = fakeStage();
  const q7 = new FakeQ7({ browser_agent: ({ action }) => ({ tab: action.tab ?? "bt9", result: { selected: action.tab ?? "bt9" } }),
    pty_list: () => [], ws_catalog_load: () => null });
  const handlers = makeHandlers({ q7, model: new PageModel({ q7 }), terminals: new Terminals({ pty: new PtyService(q7) }),
    registry: new Registry(), stage });
  const ctx = { caller: { label: "claude" }, timeoutMs: 60000, signal: new AbortController().signal };

  const first = await handlers["stage.open"]({ app: "web:mail", pane: "right" }, ctx);
  assert.deepEqual(stage.opened[0], ["web:mail", { pane: "right", new: false, focus: false }]);
  assert.deepEqual([first.result.changed, first.meta.summary], [true, "showed the web:mail view"]);

  const selected = await handlers["browser.select"]({}, ctx);
  assert.deepEqual(q7.called("browser_agent"), [{ action: { action: "select" }, by: "claude" }]);
  assert.deepEqual(stage.opened[1], ["browser", { tabId: "bt9", focus: false }]);
  assert.deepEqual([selected.result.tab, selected.result.changed, selected.meta.summary], ["bt9", false, "already showed tab bt9"]);

  const other = await handlers["browser.select"]({ tab: "bt3" }, ctx);
  assert.deepEqual([other.result.changed, stage.opened[2]], [true, ["browser", { tabId: "bt3", focus: false }]],
    "a tab that was not on screen before the call counts as a change, whoever showed it first");

  assert.deepEqual((await handlers["stage.views"]({}, ctx)).result, stage.views().map((v) => ({ ...v, where: v.pane })));
  const snapshot = await handlers["state.snapshot"]({}, { ...ctx, caller: {} });
  assert.equal(snapshot.result.focusedApp, "browser");
  assert.deepEqual((await handlers["view.split"]({ app: "browser" }, ctx)).result, { panes: 2, changed: true });
});

test("files.search gathers the streamed files, sorted, and never returns a secret store", async () => {
  const asked = [];
  const q7 = new FakeQ7({
    project_open: ({ path }) => ({ root: path, name: "p" }),
    fs_search: (args) => {
      asked.push(args);
      args.onResult.send({ type: "files", files: [{ path: "src/b.ts", matches: 1, lines: [{ n: 3, text: "x needle", ranges: [[2, 8]] }] }] });
      args.onResult.send({ type: "files", files: [
        { path: ".env", matches: 1, lines: [{ n: 1, text: "needle=secret", ranges: [[0, 6]] }] },
        { path: "a.md", matches: 2, lines: [{ n: 1, text: "needle needle", cut: 100, ranges: [[0, 6], [7, 13]] }, { n: 2, text: "after" }] }] });
      return { files: 3, matches: 4, searched: 10, truncated: false, cancelled: false,
        skipped: [{ path: "server.log", reason: "large" }, { path: ".env", reason: "binary" }] };
    },
    fs_agent_reach: ({ paths }) => paths.map((p) => (p.path.endsWith(".env") ? `${p.path}: environment secrets` : null)),
  });
  const model = new PageModel({ q7 });
  await model.openProject("/p/");
  const handlers = makeHandlers({ q7, model, terminals: new Terminals({ pty: new PtyService(q7) }), registry: new Registry() });
  const answer = await handlers["files.search"]({ query: "needle", include: ["*.ts"], limit: 50 },
    { caller: { label: "claude" }, callId: "c1", signal: new AbortController().signal });
  assert.deepEqual(answer.result, {
    root: "/p/", matches: 3, truncated: false, searched: 10, skipped: [{ path: "server.log", reason: "large" }], leftOut: "1 file(s) that agents may not read (secrets, q7's own files) were left out",
    files: [
      { path: "a.md", matches: 2, lines: [{ line: 1, text: "needle needle", ranges: [[100, 106], [107, 113]] }, { line: 2, text: "after" }] },
      { path: "src/b.ts", matches: 1, lines: [{ line: 3, text: "x needle", ranges: [[2, 8]] }] }] });
  assert.deepEqual(q7.called("fs_agent_reach")[0].paths, ["src/b.ts", ".env", "a.md"].map((path) => ({ root: "/p/", path })));
  const { onResult, ...args } = asked[0];
  assert.deepEqual(args, { root: "/p/", id: "agent-c1", query: "needle", regex: false, matchCase: false, wholeWord: false,
    include: ["*.ts"], exclude: [], ignored: false, large: false, context: 0, maxResults: 50 });
  assert.equal(onResult.closed, true);

  // An agent that hangs up stops its search.
  let release;
  const waiting = new FakeQ7({ fs_search: () => new Promise((r) => { release = r; }), fs_search_cancel: () => { release({ truncated: false, cancelled: true, searched: 0 }); return true; } });
  const model2 = new PageModel({ q7: waiting });
  model2.active = "/q";
  const h2 = makeHandlers({ q7: waiting, model: model2, terminals: new Terminals({ pty: new PtyService(waiting) }), registry: new Registry() });
  const abort = new AbortController();
  const call = h2["files.search"]({ query: "x" }, { callId: "c2", signal: abort.signal });
  await new Promise((r) => setTimeout(r, 1));
  abort.abort();
  assert.equal((await call).result.files.length, 0);
  assert.deepEqual(waiting.called("fs_search_cancel"), [{ id: "agent-c2" }]);
});

test("files.search names the lines too costly to search, never a secret store's", async () => {
  const q7 = new FakeQ7({
    project_open: ({ path }) => ({ root: path, name: "p" }),
    fs_search: () => ({ files: 0, matches: 0, searched: 3, truncated: false, cancelled: false, costlyLines: 3,
      costly: [{ path: ".env", line: 2 }, { path: "min.js", line: 1 }, { path: "caf\uFFFD.js", rawPath: "caf%E9.js", line: 4 }] }),
    fs_agent_reach: ({ paths }) => paths.map((p) => (typeof p.path === "string" && p.path.endsWith(".env") ? `${p.path}: secrets` : null)),
  });
  const model = new PageModel({ q7 });
  await model.openProject("/p/");
  const handlers = makeHandlers({ q7, model, terminals: new Terminals({ pty: new PtyService(q7) }), registry: new Registry() });
  const answer = await handlers["files.search"]({ query: "(a+)+$", regex: true }, { callId: "c3", signal: new AbortController().signal });
  assert.equal(answer.result.matches, 0);
  assert.equal(answer.result.costlyLines, 3);
  assert.deepEqual(answer.result.costly, [{ path: "min.js", line: 1 }, { path: "caf\uFFFD.js", rawPath: "caf%E9.js", line: 4 }]);
});

test("file actions name a file that is not UTF-8 by its exact form and answer it beside its text", async () => {
  const shown = "caf\uFFFD.txt";
  // Latin-1 "café" and a name really holding U+FFFD: shown alike, two files.
  const files = { "raw:caf%E9.txt": "latin", [shown]: "the other" };
  const key = (path) => (typeof path === "string" || !path.raw.includes("%") ? path.raw ?? path : `raw:${path.raw}`);
  const undo = new Map();
  const q7 = new FakeQ7({
    fs_exists: ({ path }) => Object.hasOwn(files, key(path)),
    fs_read_text: ({ path }) => files[key(path)],
    fs_write_text: ({ path, content }) => { files[key(path)] = content; return null; },
    control_undo_put: ({ record }) => { undo.set(record.token, record); return null; },
    project_open: ({ path }) => ({ root: path, name: "p" }),
    fs_search: (args) => {
      args.onResult.send({ type: "files", files: [{ path: shown, rawPath: "caf%E9.txt", matches: 1, lines: [{ n: 1, text: "latin", ranges: [[0, 5]] }] }] });
      return { searched: 2, truncated: false };
    },
  });
  const model = new PageModel({ q7 });
  await model.openProject("/p%");
  const stage = fakeStage();
  const handlers = makeHandlers({ q7, model, terminals: new Terminals({ pty: new PtyService(q7) }), registry: new Registry(), stage });
  const ctx = { caller: { label: "claude" }, callId: "c1", signal: new AbortController().signal };
  const raw = { raw: "caf%E9.txt" };
  const target = { kind: "file", root: "/p%", path: shown, rawPath: "caf%E9.txt" };

  const read = await handlers["files.read"]({ path: raw }, ctx);
  assert.deepEqual([read.result, read.meta.target, read.meta.summary], ["latin", target, `read ${shown}`]);
  const written = await handlers["files.write"]({ path: raw, content: "new" }, ctx);
  assert.deepEqual(files, { "raw:caf%E9.txt": "new", [shown]: "the other" });
  assert.deepEqual(written.result, { root: "/p%", path: shown, rawPath: "caf%E9.txt", created: false, characters: 3 });
  assert.deepEqual(undo.get(written.meta.undo.token), { token: written.meta.undo.token, kind: "write", label: `claude wrote ${shown}`,
    root: "/p%", path: shown, rawPath: "caf%E9.txt", written: "new", before: "latin" });
  assert.deepEqual(written.meta.target, target);

  const found = await handlers["files.search"]({ query: "latin" }, ctx);
  assert.deepEqual(found.result.files.map((f) => [f.path, f.rawPath]), [[shown, "caf%E9.txt"]]);
  assert.deepEqual(q7.called("fs_agent_reach").at(-1).paths, [{ root: "/p%", path: { raw: "caf%E9.txt" } }]);

  const opened = await handlers["files.open"]({ path: raw }, ctx);
  assert.deepEqual(stage.opened[0], ["files", { root: "/p%", path: shown, raw: "caf%E9.txt", focus: false }]);
  assert.deepEqual(opened.result, { root: "/p%", path: shown, rawPath: "caf%E9.txt", shown: true });
  // Bytes that are UTF-8 given as {raw} are that text: no exact form beside it.
  const plain = await handlers["files.read"]({ path: { raw: shown } }, ctx);
  assert.deepEqual([plain.result, plain.meta.target], ["the other", { kind: "file", root: "/p%", path: shown }]);
});
