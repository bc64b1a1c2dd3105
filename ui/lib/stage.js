// The stage's layout as plain data: one or two panes ("left", "right"), each an ordered list of views with one
// active view, and the focused view. Every change is a function that takes a layout and answers a new one (the
// layout passed in is never changed), so the view module can compare before and after to know which views
// became visible or hidden, and the session can keep the layout as it is.
//
// layout = { panes: [{ id, views: [viewId…], active: viewId|null }], views: { [viewId]: View }, focused, seq }
// View   = { id, app, kind, key, title, pane }
//   app:  "files", "terminal", "browser", "web:<id>", …; kind: the part of app before ":"
//   key:  what makes two views of one app different (null: one view per app is reused)

export const PANES = ["left", "right"];

export function emptyLayout() {
  return { panes: [{ id: "left", views: [], active: null }], views: {}, focused: null, seq: 0 };
}

export function kindOf(app) {
  const text = String(app ?? "");
  const colon = text.indexOf(":");
  return colon < 0 ? text : text.slice(0, colon);
}

/// Checks an `app` id: a kind of letters, and for "web" a non-empty app id after the colon. An error text or null.
export function checkApp(app, kinds) {
  if (typeof app !== "string" || !app) return "`app` must be a text such as \"browser\" or \"web:<id>\"";
  const kind = kindOf(app);
  if (!kinds.includes(kind)) return `no view \`${app}\` (views: ${kinds.map((k) => (k === "web" ? "web:<id>" : k)).join(", ")})`;
  if (kind === "web" && app.length <= 4) return "`web:` needs the web app's id, e.g. web:<id> (webapps.list lists them)";
  if (kind !== "web" && app !== kind) return `\`${kind}\` takes no id after a colon`;
  return null;
}

const clone = (layout) => ({
  ...layout,
  panes: layout.panes.map((p) => ({ ...p, views: [...p.views] })),
  views: { ...layout.views },
});

const paneOf = (layout, id) => layout.panes.find((p) => p.id === id) ?? null;

/// The view that a request for `app` (and `key`) reuses, or null.
export function findView(layout, app, key = null) {
  for (const pane of layout.panes) {
    for (const id of pane.views) {
      const view = layout.views[id];
      if (view.app === app && (view.key ?? null) === (key ?? null)) return view;
    }
  }
  return null;
}

/// The ids of the views on screen: the active view of each pane.
export function visibleIds(layout) {
  return new Set(layout.panes.map((p) => p.active).filter((id) => id !== null));
}

/// Shows the view of `app`: the one already open (unless `fresh`), else a new one. `pane` ("left" or "right")
/// puts it there, splitting the stage when it has one pane. Answers {layout, view, changed}: changed is false
/// when the view was on screen, focused and in the pane asked for already.
export function openView(layout, { app, key = null, pane = null, fresh = false, title = "" }) {
  if (pane !== null && !PANES.includes(pane)) throw new Error(`pane must be "left" or "right" (got ${JSON.stringify(pane)})`);
  let next = clone(layout);
  const existing = fresh ? null : findView(layout, app, key);
  let id;
  if (existing) {
    id = existing.id;
    if (pane && existing.pane !== pane) next = placeIn(next, id, pane);
  } else {
    next.seq += 1;
    id = `v${next.seq}`;
    const target = pane ?? layout.views[layout.focused]?.pane ?? layout.panes[0].id;
    next.views[id] = { id, app, kind: kindOf(app), key: key ?? null, title: title || app, pane: null };
    next = placeIn(next, id, target);
  }
  next = activate(next, id);
  const changed = !sameScreen(layout, next);
  return { layout: changed || !existing ? next : layout, view: next.views[id], changed };
}

// Takes view `id` out of its pane (if any) and appends it to `paneId`, adding the right pane when needed.
function placeIn(layout, id, paneId) {
  let next = layout;
  const view = next.views[id];
  if (view.pane) next = removeFromPane(next, id);
  if (!paneOf(next, paneId)) {
    if (paneId === "right") next.panes.push({ id: "right", views: [], active: null });
    else next.panes.unshift({ id: "left", views: [], active: null });
  }
  const pane = paneOf(next, paneId);
  pane.views.push(id);
  if (pane.active === null) pane.active = id;
  next.views[id] = { ...next.views[id], pane: paneId };
  return next;
}

// Takes a view out of its pane; the pane's next view (else the one before) becomes active. An emptied pane of a
// split stage goes, and the one left is "left".
function removeFromPane(layout, id) {
  const next = layout;
  const pane = paneOf(next, next.views[id].pane);
  if (!pane) return next;
  const at = pane.views.indexOf(id);
  pane.views.splice(at, 1);
  if (pane.active === id) pane.active = pane.views[Math.min(at, pane.views.length - 1)] ?? null;
  next.views[id] = { ...next.views[id], pane: null };
  if (pane.views.length === 0 && next.panes.length > 1) {
    next.panes = next.panes.filter((p) => p !== pane);
    if (next.panes[0].id !== "left") {
      next.panes[0] = { ...next.panes[0], id: "left" };
      for (const vid of next.panes[0].views) next.views[vid] = { ...next.views[vid], pane: "left" };
    }
  }
  return next;
}

/// Makes `id` the active view of its pane and the focused view.
export function activate(layout, id) {
  const view = layout.views[id];
  if (!view) return layout;
  const next = clone(layout);
  paneOf(next, view.pane).active = id;
  next.focused = id;
  return next;
}

/// Closes a view; the focus goes to what its pane shows next, else to the other pane's view.
export function closeView(layout, id) {
  if (!layout.views[id]) return layout;
  let next = removeFromPane(clone(layout), id);
  delete next.views[id];
  if (next.focused === id) {
    const pane = paneOf(next, layout.views[id].pane) ?? next.panes[0];
    next.focused = pane.active ?? next.panes.map((p) => p.active).find((a) => a !== null) ?? null;
  }
  return next;
}

/// Two panes side by side. With `app`, its view is shown in `pane` (default "right"); without, the focused view
/// moves to the right when the left pane keeps another view. Answers {layout, changed, view?}.
export function split(layout, { app = null, key = null, pane = null, title = "" } = {}) {
  if (app !== null) {
    const opened = openView(layout, { app, key, pane: pane ?? "right", title });
    const twoPanes = opened.layout.panes.length === 2 ? opened.layout : placeEmptyRight(opened.layout);
    return { layout: twoPanes, changed: opened.changed || twoPanes !== opened.layout, view: opened.view };
  }
  if (layout.panes.length === 2) return { layout, changed: false };
  const left = layout.panes[0];
  const moving = layout.focused && left.views.length > 1 ? layout.focused : null;
  if (!moving) return { layout: placeEmptyRight(layout), changed: true };
  const next = activate(placeIn(clone(layout), moving, "right"), moving);
  return { layout: next, changed: true };
}

function placeEmptyRight(layout) {
  if (layout.panes.length === 2) return layout;
  const next = clone(layout);
  next.panes.push({ id: "right", views: [], active: null });
  return next;
}

/// One pane again: the right pane's views join the left one.
export function unsplit(layout) {
  if (layout.panes.length < 2) return layout;
  let next = clone(layout);
  for (const id of [...paneOf(next, "right").views]) next = placeIn(next, id, "left");
  next.panes = next.panes.filter((p) => p.id === "left");
  return next;
}

/// Renames a view's tab.
export function retitle(layout, id, title) {
  if (!layout.views[id] || layout.views[id].title === title) return layout;
  const next = clone(layout);
  next.views[id] = { ...next.views[id], title };
  return next;
}

/// What the agents see: one entry per view, in pane order.
export function listViews(layout) {
  const visible = visibleIds(layout);
  return layout.panes.flatMap((pane) => pane.views.map((id) => {
    const v = layout.views[id];
    return { id, app: v.app, title: v.title, pane: pane.id, visible: visible.has(id), focused: layout.focused === id };
  }));
}

/// Which views came on screen and which left it between two layouts; `gone` are views that no longer exist.
export function screenChanges(before, after) {
  const was = visibleIds(before);
  const now = visibleIds(after);
  return {
    shown: [...now].filter((id) => !was.has(id)),
    hidden: [...was].filter((id) => !now.has(id) && after.views[id]),
    gone: Object.keys(before.views).filter((id) => !after.views[id]),
  };
}

function sameScreen(a, b) {
  if (a.focused !== b.focused || a.panes.length !== b.panes.length) return false;
  return a.panes.every((p, i) => p.id === b.panes[i].id && p.active === b.panes[i].active);
}

/// The form the workspace session keeps: no titles of outside pages, only what reopens the views.
export function savedForm(layout, states = {}) {
  return {
    v: 1,
    panes: layout.panes.map((p) => ({ id: p.id, active: p.active, views: p.views.map((id) => {
      const v = layout.views[id];
      const entry = { id, app: v.app };
      if (v.key !== null) entry.key = v.key;
      if (states[id] !== undefined) entry.state = states[id];
      return entry;
    }) })),
    focused: layout.focused,
  };
}

/// A layout from its saved form; entries it cannot read are left out. Answers {layout, states}.
export function fromSaved(saved, kinds) {
  let layout = emptyLayout();
  const states = {};
  if (!saved || saved.v !== 1 || !Array.isArray(saved.panes)) return { layout, states };
  const seen = new Set();
  for (const pane of saved.panes.slice(0, 2)) {
    if (!pane || !PANES.includes(pane.id) || !Array.isArray(pane.views)) continue;
    for (const entry of pane.views) {
      if (!entry || typeof entry.id !== "string" || !/^v\d+$/.test(entry.id) || seen.has(entry.id)) continue;
      if (checkApp(entry.app, kinds) !== null) continue;
      seen.add(entry.id);
      layout = clone(layout);
      layout.views[entry.id] = { id: entry.id, app: entry.app, kind: kindOf(entry.app), key: entry.key ?? null,
        title: entry.app, pane: null };
      layout = placeIn(layout, entry.id, layout.panes.length === 1 && pane.id === "right" && layout.panes[0].views.length === 0 ? "left" : pane.id);
      layout.seq = Math.max(layout.seq, Number(entry.id.slice(1)));
      if (entry.state !== undefined) states[entry.id] = entry.state;
    }
    const own = paneOf(layout, pane.id);
    if (own && own.views.includes(pane.active)) own.active = pane.active;
  }
  if (typeof saved.focused === "string" && layout.views[saved.focused]) layout.focused = saved.focused;
  else layout.focused = layout.panes[0].active;
  return { layout, states };
}

/// Covers of the stage: interface content (a dialog, a menu, a card) that sits above it. `take()` answers a
/// release function; `covered` is true while any cover is held. Releasing twice counts once.
export class Covers {
  constructor(onChange = () => {}) {
    this.held = new Set();
    this.seq = 0;
    this.onChange = onChange;
  }

  get covered() { return this.held.size > 0; }

  take() {
    const token = ++this.seq;
    const was = this.covered;
    this.held.add(token);
    if (!was) this.onChange(true);
    return () => {
      if (!this.held.delete(token)) return;
      if (!this.covered) this.onChange(false);
    };
  }
}
