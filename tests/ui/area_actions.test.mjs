import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeQ7 } from "./fake_q7.mjs";
import { makeHandlers } from "../../ui/lib/actions.js";
import { PageModel } from "../../ui/lib/model.js";
import { Registry } from "../../ui/lib/registry.js";
import { Relay } from "../../ui/lib/relay.js";
import { Terminals } from "../../ui/lib/terminals.js";
import { PtyService } from "../../ui/lib/services/pty.js";
import { ControlService } from "../../ui/lib/services/control.js";

// A stage that keeps its views in a list and records what it was asked.
class FakeStage {
  constructor() { this.list = []; this.asked = []; this.panes = 1; }
  async open(app, options = {}) {
    this.asked.push(["open", app, options]);
    if (app === "nope") throw "unknown view app nope";
    const pane = options.pane ?? "left";
    let view = !options.new && this.list.find((v) => v.app === app && (app !== "browser" || v.tabId === options.tabId));
    const changed = !view || !view.visible || !view.focused;
    if (!view) {
      view = { id: `v${this.list.length + 1}`, app, title: app, pane, tabId: options.tabId };
      this.list.push(view);
    }
    for (const v of this.list) { if (v.pane === view.pane) v.visible = v === view; v.focused = v === view; }
    const { tabId, ...shown } = view;
    return { view: shown, changed };
  }
  views() { return this.list.map(({ tabId, ...v }) => v); }
  async split({ app, pane } = {}) {
    this.asked.push(["split", app, pane]);
    const changed = this.panes === 1;
    this.panes = 2;
    if (app) await this.open(app, { pane: pane ?? "right" });
    return { panes: 2, changed };
  }
}

function setup({ stage = new FakeStage(), settings = null, commands = {} } = {}) {
  const q7 = new FakeQ7({
    control_reply: () => null,
    browser_agent: ({ action }) => {
      const tab = action.tab === undefined ? "bt2" : action.tab;
      if (!["bt1", "bt2"].includes(tab)) throw `no tab ${tab}`;
      return { selected: tab };
    },
    pty_list: () => [],
    ...commands,
  });
  const model = new PageModel({ q7 });
  const registry = new Registry();
  const handlers = makeHandlers({ q7, model, terminals: new Terminals({ pty: new PtyService(q7) }), registry,
    stage: () => stage, settings });
  let next = 1;
  const relay = (mode, ask = null) => {
    const r = new Relay({ control: new ControlService(q7), events: model, registry, handlers, ask, mode: () => mode });
    return (action, args = {}) => r.handle({ callId: `c${next++}`, action, args, caller: { label: "claude" }, timeoutMs: 60000 });
  };
  return { q7, model, stage, handlers, call: relay("none"), relay };
}

test("stage actions go to the stage and say whether the user's view changed", async () => {
  const s = setup();
  const opened = await s.call("stage.open", { app: "browser", pane: "right" });
  assert.equal(opened.ok, true);
  assert.deepEqual(opened.result, { view: { id: "v1", app: "browser", title: "browser", pane: "right", visible: true, focused: true }, changed: true });
  assert.deepEqual(opened.meta, { summary: "showed the browser view", target: { kind: "view", id: "v1", app: "browser" }, effect: "view" });
  assert.deepEqual(s.stage.asked[0], ["open", "browser", { pane: "right", new: false, focus: false }]);
  assert.equal((await s.call("stage.open", { app: "browser" })).result.changed, false);
  assert.deepEqual((await s.call("stage.open", { app: "nope" })).error, { code: -32000, message: "unknown view app nope" });

  const split = await s.call("view.split", { app: "terminal" });
  assert.deepEqual(split.result, { panes: 2, changed: true });
  const views = (await s.call("stage.views")).result;
  assert.deepEqual(views.map((v) => [v.app, v.pane, v.where, v.focused]), [["browser", "right", "right", false], ["terminal", "right", "right", true]]);
  const snapshot = (await s.call("state.snapshot")).result;
  assert.deepEqual(snapshot.stage.views, views);
  assert.equal(snapshot.focusedApp, "terminal");
});

test("browser.select shows the resolved tab in the Browser view; an unknown tab is refused", async () => {
  const s = setup();
  const named = await s.call("browser.select", { tab: "bt1" });
  assert.deepEqual([named.result.tab, named.result.changed], ["bt1", true]);
  assert.deepEqual(s.stage.asked.at(-1), ["open", "browser", { tabId: "bt1", focus: false }]);
  assert.equal((await s.call("browser.select", {})).result.tab, "bt2", "the browser's default tab");
  assert.equal((await s.call("browser.select", { tabId: "bt2" })).result.changed, false);
  assert.deepEqual((await s.call("browser.select", { tab: "bt9" })).error,
    { code: -32602, message: "browser.select: no tab bt9; browser.tabs lists them" });
  assert.equal(s.stage.asked.filter(([what]) => what === "open").length, 3);
});

test("changing what the user sees follows the confirmation mode; without a stage the window says so", async () => {
  const asked = [];
  const s = setup();
  const strict = s.relay("changes", async (card) => { asked.push(card.record.id); return "deny"; });
  for (const [action, args] of [["stage.open", { app: "files" }], ["view.split", {}], ["browser.select", { tab: "bt1" }]]) {
    assert.equal((await strict(action, args)).error.code, -32003, action);
  }
  assert.deepEqual(asked, ["stage.open", "view.split", "browser.select"]);
  assert.equal((await strict("stage.views")).ok, true, "reading never asks");
  assert.equal(s.stage.asked.length, 0);
  const bare = setup({ stage: null });
  assert.deepEqual((await bare.call("stage.open", { app: "files" })).error, { code: -32000, message: "this window has no stage yet; try again in a moment" });
  assert.deepEqual((await bare.call("stage.views")).result, [], "the page's own views without a stage");
});

test("settings.open names the section the way people do and answers what the page did", async () => {
  const opened = [];
  const settings = { open: async (section, how) => { opened.push([section, how]); return { section, shown: true, offered: false, changed: true }; } };
  const s = setup({ settings });
  for (const [word, id] of [["agents", "agentControl"], ["connect-agents", "agentControl"], ["default_apps", "defaultApps"], ["Voice", "voice"], [undefined, "general"]]) {
    const reply = await s.call("settings.open", word === undefined ? {} : { section: word });
    assert.equal(reply.result.section, id, String(word));
  }
  assert.deepEqual(opened[0], ["agentControl", { polite: true, by: "claude" }]);
  assert.equal((await s.call("settings.open", { section: "agents" })).meta.summary, "showed Settings › Connect agents");
  const bad = await s.call("settings.open", { section: "colours" });
  assert.equal(bad.error.code, -32602);
  assert.match(bad.error.message, /^settings\.open: no Settings section `colours` \(general, defaultApps, dock, agentControl, /);
});

test("pull request actions run the pr_ commands with the keys, scopes and heads they need", async () => {
  const inbox = { sections: [{ id: "needsReview", items: [{ key: "h/o/r#1" }], total: 1, truncated: false }], accounts: [], fetchedAt: 1 };
  const s = setup({ commands: {
    pr_inbox: () => inbox,
    pr_projects_status: ({ roots }) => roots.map((root) => ({ root, repos: [], error: null, checkedAt: 1 })),
    pr_get: ({ key }) => ({ key, headSha: "cafe" }),
    pr_diff: (args) => ({ source: "api", text: "diff", args }),
    pr_comment_add: (args) => ({ id: "c1", args }),
    pr_review_submit: () => null,
    pr_merge: (args) => ({ merged: true, args }),
    pr_set_state: (args) => ({ detail: {}, already: false, recovered: false, args }),
  } });
  const read = await s.call("pulls.inbox", {});
  assert.deepEqual([read.result, read.meta.summary], [inbox, "read the pull request inbox (1 pull requests)"]);
  await s.call("pulls.inbox", { root: "/p", force: true });
  assert.deepEqual(s.q7.called("pr_inbox"), [{ scope: { kind: "all" }, force: false }, { scope: { kind: "project", root: "/p" }, force: true }]);
  assert.deepEqual((await s.call("pulls.projectStatus", { root: "/p" })).result, { root: "/p", repos: [], error: null, checkedAt: 1 });
  assert.equal((await s.call("pulls.projectStatus", {})).error.code, -32602, "no project open, none named");
  assert.deepEqual((await s.call("pulls.diff", { key: "h/o/r#1", path: "a.c" })).result.args, { key: "h/o/r#1", path: "a.c" });

  const comment = (await s.call("pulls.comment", { key: "h/o/r#1", body: "nit", path: "a.c" })).result.args;
  assert.deepEqual({ ...comment, clientId: typeof comment.clientId }, { key: "h/o/r#1", clientId: "string", anchor: { path: "a.c", file: true },
    body: "nit", mode: "single", headSha: "cafe" });
  assert.equal((await s.call("pulls.merge", { key: "h/o/r#1", method: "squash", head: "beef" })).result.args.headSha, "beef", "the head the agent read");
  assert.equal((await s.call("pulls.merge", { key: "h/o/r#1", method: "squash" })).result.args.headSha, "cafe");
  const review = await s.call("pulls.review", { key: "h/o/r#1", event: "approve", body: "LGTM" });
  assert.deepEqual(review.result, { key: "h/o/r#1", event: "approve", submitted: true });
  assert.deepEqual(s.q7.called("pr_review_submit"), [{ key: "h/o/r#1", event: "approve", body: "LGTM" }]);
  assert.deepEqual((await s.call("pulls.setState", { key: "h/o/r#1", change: "close" })).result.args, { key: "h/o/r#1", change: "close" });
});

test("bookmark actions run the store's operations as an agent", async () => {
  const s = setup({ commands: { browser_bookmarks: ({ op }) => (op.op === "add" ? { node: { id: "b1", url: op.url } } : { roots: [] }) } });
  const added = await s.call("bookmarks.add", { url: "https://example.com/", title: "Ex" });
  assert.deepEqual(added.meta.target, { kind: "bookmark", id: "b1" });
  await s.call("bookmarks.get");
  assert.deepEqual(s.q7.called("browser_bookmarks"), [{ op: { op: "add", url: "https://example.com/", title: "Ex" }, agent: true }, { op: { op: "get" }, agent: true }]);
  assert.equal((await s.call("bookmarks.add", { url: "x", scripts: true })).error.code, -32602, "bookmarklets are the user's");
});
