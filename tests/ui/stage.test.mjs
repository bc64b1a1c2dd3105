import { test } from "node:test";
import assert from "node:assert/strict";
import { checkApp, closeView, Covers, emptyLayout, fromSaved, listViews, openView, savedForm, screenChanges, split,
  unsplit, visibleIds } from "../../ui/lib/stage.js";

const KINDS = ["files", "terminal", "browser", "web"];

// Opens apps in order; answers the layout and the view ids by app.
function opened(...requests) {
  let layout = emptyLayout();
  const ids = {};
  for (const request of requests) {
    const answer = openView(layout, typeof request === "string" ? { app: request } : request);
    layout = answer.layout;
    ids[answer.view.app + (answer.view.key ? `#${answer.view.key}` : "")] = answer.view.id;
  }
  return { layout, ids };
}

const panes = (layout) => layout.panes.map((p) => `${p.id}:${p.views.map((id) => layout.views[id].app).join(",")}@${layout.views[p.active]?.app ?? "-"}`);

test("an open view of an app is reused and says whether the screen changed", () => {
  const { layout, ids } = opened("terminal", "browser");
  assert.deepEqual(panes(layout), ["left:terminal,browser@browser"]);
  assert.equal(layout.focused, ids.browser);

  const again = openView(layout, { app: "browser" });
  assert.equal(again.changed, false);
  assert.equal(again.layout, layout, "nothing changed: the same layout");
  assert.equal(again.view.id, ids.browser);

  const back = openView(layout, { app: "terminal" });
  assert.equal(back.changed, true);
  assert.equal(back.view.id, ids.terminal);
  assert.deepEqual(screenChanges(layout, back.layout), { shown: [ids.terminal], hidden: [ids.browser], gone: [] });

  const second = openView(layout, { app: "browser", fresh: true });
  assert.notEqual(second.view.id, ids.browser, "new: another view of the same app");
  const keyed = opened("web:mail", "web:chat", "web:mail");
  assert.deepEqual(panes(keyed.layout), ["left:web:mail,web:chat@web:mail"]);
});

test("a pane argument splits the stage, moves a view across and an emptied pane goes", () => {
  const { layout, ids } = opened("terminal", "browser");
  const right = openView(layout, { app: "browser", pane: "right" });
  assert.equal(right.changed, true);
  assert.deepEqual(panes(right.layout), ["left:terminal@terminal", "right:browser@browser"]);
  assert.deepEqual([...visibleIds(right.layout)].sort(), [ids.terminal, ids.browser].sort());
  assert.deepEqual(listViews(right.layout).map((v) => [v.app, v.pane, v.visible, v.focused]),
    [["terminal", "left", true, false], ["browser", "right", true, true]]);

  // Closing the left pane's last view: the right pane becomes the only, "left", pane.
  const closed = closeView(right.layout, ids.terminal);
  assert.deepEqual(panes(closed), ["left:browser@browser"]);
  assert.equal(closed.focused, ids.browser);
  assert.equal(closed.views[ids.browser].pane, "left");
  assert.throws(() => openView(layout, { app: "files", pane: "middle" }), /pane must be "left" or "right"/);
});

test("split: of an app, of the focused view, or an empty right pane; unsplit joins the panes", () => {
  const { layout, ids } = opened("terminal", "browser");
  const cases = [
    [{}, ["left:terminal@terminal", "right:browser@browser"], true],
    [{ app: "files" }, ["left:terminal,browser@browser", "right:files@files"], true],
    [{ app: "terminal", pane: "left" }, ["left:terminal,browser@terminal", "right:@-"], true],
  ];
  for (const [args, want, changed] of cases) {
    const answer = split(layout, args);
    assert.deepEqual(panes(answer.layout), want, JSON.stringify(args));
    assert.equal(answer.changed, changed, JSON.stringify(args));
  }
  const lone = opened("terminal").layout;
  assert.deepEqual(panes(split(lone).layout), ["left:terminal@terminal", "right:@-"]);
  const twice = split(split(layout).layout);
  assert.equal(twice.changed, false);
  assert.deepEqual(panes(unsplit(twice.layout)), ["left:terminal,browser@terminal"]);
  assert.equal(unsplit(twice.layout).views[ids.browser].pane, "left");
});

test("closing the active view shows its neighbour and moves the focus there", () => {
  const { layout, ids } = opened("files", "terminal", "browser");
  const middle = openView(layout, { app: "terminal" }).layout;
  const closed = closeView(middle, ids.terminal);
  assert.deepEqual(panes(closed), ["left:files,browser@browser"]);
  assert.equal(closed.focused, ids.browser);
  assert.deepEqual(screenChanges(middle, closed), { shown: [ids.browser], hidden: [], gone: [ids.terminal] });
  const empty = closeView(closeView(closed, ids.browser), ids.files);
  assert.deepEqual(panes(empty), ["left:@-"]);
  assert.equal(empty.focused, null);
  assert.equal(closeView(empty, "v99"), empty);
});

test("the saved form brings the layout back and leaves out what it cannot read", () => {
  let { layout } = opened("terminal", { app: "browser", pane: "right" }, "web:mail");
  const saved = savedForm(layout, { [Object.values(layout.views).find((v) => v.app === "browser").id]: { tabs: ["bt1"] } });
  const back = fromSaved(JSON.parse(JSON.stringify(saved)), KINDS);
  assert.deepEqual(panes(back.layout), panes(layout));
  assert.equal(back.layout.focused, layout.focused);
  assert.deepEqual(Object.values(back.states), [{ tabs: ["bt1"] }]);
  assert.equal(openView(back.layout, { app: "files" }).view.id, "v4", "new ids follow the restored ones");

  const broken = { v: 1, focused: "v9", panes: [{ id: "right", active: "v2", views: [null, { id: "v1", app: "nope" },
    { id: "v2", app: "browser" }, { id: "v2", app: "terminal" }, { id: "x", app: "files" }] }] };
  const read = fromSaved(broken, KINDS);
  assert.deepEqual(panes(read.layout), ["left:browser@browser"]);
  assert.equal(read.layout.focused, "v2");
  for (const bad of [null, {}, { v: 2, panes: [] }, { v: 1, panes: "x" }]) {
    assert.deepEqual(panes(fromSaved(bad, KINDS).layout), ["left:@-"]);
  }
});

test("app ids: a known kind, web apps with their id", () => {
  const cases = [["browser", null], ["web:abc", null], ["web:", /needs the web app's id/], ["web", /needs the web app's id/],
    ["boards", /no view `boards`/], ["browser:x", /takes no id/], ["", /must be a text/], [7, /must be a text/]];
  for (const [app, want] of cases) {
    const problem = checkApp(app, KINDS);
    if (want === null) assert.equal(problem, null, app);
    else assert.match(problem, want, String(app));
  }
});

test("covers: covered while any is held, each release counts once", () => {
  const seen = [];
  const covers = new Covers((on) => seen.push(on));
  const a = covers.take();
  const b = covers.take();
  a();
  a();
  assert.equal(covers.covered, true);
  b();
  assert.equal(covers.covered, false);
  assert.deepEqual(seen, [true, false]);
});

test("a window's layout of a workspace: its own, else the one the main window left on closing, taken over", async () => {
  const { windowLayout } = await import("../../ui/lib/model.js");
  const session = { arrangements: { w1: { main: { stage: 1 }, _closed: { stage: 2 } }, w2: { _closed: { stage: 3 } }, w3: "x" } };
  const cases = [
    ["w1", "main", { layout: { stage: 1 }, adopted: false }],
    ["w1", "side", { layout: { stage: 2 }, adopted: true }],
    ["w2", "main", { layout: { stage: 3 }, adopted: true }],
    ["w3", "main", { layout: null, adopted: false }],
    ["w9", "main", { layout: null, adopted: false }],
  ];
  for (const [workspace, label, want] of cases) assert.deepEqual(windowLayout(session, workspace, label), want, `${workspace} ${label}`);
  assert.deepEqual(windowLayout(null, "w1", "main"), { layout: null, adopted: false });
});
