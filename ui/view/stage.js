// The stage: the centre of the window, one or two panes of views side by side. Each view is of a kind that a
// view module registers ("files", "terminal", "browser", "web", …); the layout itself is plain data
// (lib/stage.js), and this module turns its changes into DOM and into the views' shown/hidden/resized calls.
//
// A view's kind gives: title(options), mount(container, options, ctx) → instance, and optionally key(options)
// (which views of one app differ), apps() (what "+" offers). The instance may answer: unmount, focus, shown,
// hidden, resized, state, unsaved() and release(root) (the work it would lose, and the question about it: see
// release below), and two hooks the page views use: open(options) when the view is opened again with
// new options (answers {changed}), and covered(on) when interface content starts or stops covering the stage; a
// page view keeps its PageArea as `page`.
//
// Safety: page views (browser tabs, web apps) are native views above this page. Whenever interface content sits
// above the stage (a <dialog> that is open, an element marked data-covers-stage that is not hidden, or a cover
// taken with cover()), every page view is hidden, and shown again once the last cover goes.
import { activate as activateView, checkApp, closeView, Covers, emptyLayout, fromSaved, kindOf, listViews, openView, retitle, savedForm,
  screenChanges, split, unsplit, visibleIds } from "../lib/stage.js";
import { releaseMemorySoon } from "../lib/release_memory.js";
import { el, replace, typingElsewhere } from "./dom.js";

const SAVE_DELAY_MS = 1000;
const COVERING = "dialog[open], [data-covers-stage]:not([hidden])";

export class Stage {
  constructor({ model, root }) {
    this.model = model;
    this.root = root;
    this.kinds = new Map();
    this.layout = emptyLayout();
    this.live = new Map();  // view id → {container, instance|null, mounting: Promise, options}
    this.listeners = new Map();
    this.saved = {};  // view id → state kept from a restored session, handed to the view's mount
    this.covers = new Covers((on) => this.coverChanged(on));
    this.paneNodes = new Map();
    this.watchCoveringContent();
    this.onResize = () => this.resized();
    window.addEventListener("resize", this.onResize);
    this.render();
  }

  // ---- the contract ----

  registerKind(kind, spec) {
    this.kinds.set(kind, spec);
    this.render();
  }

  /// Shows the view of `app` (reusing an open one unless options.new), in options.pane.
  async open(app, options = {}) {
    const { pane = null, new: fresh = false, focus = true, ...rest } = options ?? {};
    const focusedAtStart = document.activeElement;
    const problem = checkApp(app, [...this.kinds.keys()]);
    if (problem) throw problem;
    const spec = this.kinds.get(kindOf(app));
    const key = spec.key ? spec.key(app, rest) : null;
    const answer = openView(this.layout, { app, key, pane, fresh, title: this.titleOf(spec, app, rest) });
    const existed = this.live.has(answer.view.id);
    await this.apply(answer.layout, { options: { [answer.view.id]: { app, ...rest } } });
    const live = this.live.get(answer.view.id);
    await live?.mounting;
    if (!existed && live?.error !== undefined) {
      // A view that cannot be shown (an app that is not installed) does not stay on the stage.
      await this.close(answer.view.id);
      throw live.error;
    }
    let changed = answer.changed;
    if (existed && live?.instance?.open) {
      const inner = await live.instance.open({ app, ...rest });
      changed = changed || !!inner?.changed;
    }
    if (focus && !typingElsewhere(focusedAtStart, live?.container)) live?.instance?.focus?.();
    const view = this.layout.views[answer.view.id];
    return { view: view ? { id: view.id, app: view.app, pane: view.pane, title: view.title } : null, changed };
  }

  views() { return listViews(this.layout); }

  async split({ app = null, pane = null, ...options } = {}) {
    if (app !== null) {
      const problem = checkApp(app, [...this.kinds.keys()]);
      if (problem) throw problem;
    }
    if (pane !== null && pane !== "left" && pane !== "right") throw `pane must be "left" or "right" (got ${JSON.stringify(pane)})`;
    const spec = app ? this.kinds.get(kindOf(app)) : null;
    const key = spec?.key ? spec.key(app, options) : null;
    const answer = split(this.layout, { app, key, pane, title: spec ? this.titleOf(spec, app, options) : "" });
    const opts = answer.view ? { [answer.view.id]: { app, ...options } } : {};
    await this.apply(answer.layout, { options: opts });
    if (answer.view) await this.live.get(answer.view.id)?.mounting;
    return { panes: this.layout.panes.length, changed: answer.changed };
  }

  async unsplit() {
    await this.apply((layout) => unsplit(layout));
  }

  /// Closes a view; false when it holds unsaved work the user kept.
  async close(viewId) {
    return this.apply((layout) => closeView(layout, viewId));
  }

  /// The one check before unsaved work goes, on every road that drops it: a view closed or unmounted by a new
  /// layout (apply), a project closed (`root`: its files alone), the page left for another workspace or reloaded
  /// (`ask`: one question over every view, as quitting asks). Each view of `ids` holding unsaved work asks
  /// about it as closing its tabs does; false when the user kept any of it.
  async release(ids, { root = null, ask = null } = {}) {
    const holding = ids.filter((id) => (this.instance(id)?.unsaved?.() ?? []).some((doc) => root === null || doc.root === root));
    if (holding.length === 0) return true;
    if (ask) return ask(holding.map((id) => this.instance(id)));
    for (const id of holding) {
      // The question is the view's own: it is shown while the user answers it.
      if (this.layout.views[id] && !visibleIds(this.layout).has(id)) await this.activate(id);
      if ((await this.instance(id)?.release?.(root)) === false) return false;
    }
    return true;
  }

  /// Shows an open view (the user picked its tab) and gives it the keyboard.
  async activate(viewId) {
    if (!this.layout.views[viewId]) return;
    await this.apply(activateView(this.layout, viewId));
    this.live.get(viewId)?.instance?.focus?.();
  }

  /// Gives the keyboard to the focused view.
  focusCurrent() {
    if (this.layout.focused) this.live.get(this.layout.focused)?.instance?.focus?.();
  }

  /// Where a view lies in the page (CSS px: {x, y, w, h}), or null when it is not on screen.
  viewBounds(viewId) {
    const box = this.live.get(viewId)?.container?.getBoundingClientRect?.();
    return box && box.width > 0 && box.height > 0 ? { x: box.left, y: box.top, w: box.width, h: box.height } : null;
  }

  /// The tabs whose pages the views have on screen now (browser tabs, web apps).
  shownPages() {
    return [...this.live.values()].map((live) => live.instance?.page?.shownTab).filter((tab) => typeof tab === "string");
  }

  /// Interface content sits above the stage until the answered function is called.
  cover() { return this.covers.take(); }

  get covered() { return this.covers.covered; }

  on(event, fn) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(fn);
    return () => this.listeners.get(event).delete(fn);
  }

  /// A view tells its new title (a browser view follows its tab).
  setTitle(viewId, title) {
    const next = retitle(this.layout, viewId, String(title ?? ""));
    if (next === this.layout) return;
    this.layout = next;
    this.renderTabs();
    this.emit("views");
  }

  /// The instance of an open view, or null; `find(app)` the instance of the view of `app`.
  instance(viewId) { return this.live.get(viewId)?.instance ?? null; }

  find(app) {
    for (const pane of this.layout.panes) {
      for (const id of pane.views) if (this.layout.views[id].app === app) return { view: this.layout.views[id], instance: this.instance(id) };
    }
    return null;
  }

  // ---- restoring and keeping the layout ----

  /// Brings back a layout of the workspace session. Views opened before it (an agent's call while the window
  /// started) open again after it under ids of their own: a restored view never takes over another's instance.
  async restore(saved) {
    const early = Object.values(this.layout.views).map((v) => ({ app: v.app, options: this.live.get(v.id)?.options ?? {} }));
    if (early.length && !(await this.apply(emptyLayout(), { keep: false }))) return;
    await this.restoreSaved(saved);
    for (const { app, options } of early) {
      const { app: _, ...rest } = options;
      await this.open(app, { ...rest, focus: false }).catch((e) => console.warn(`the view ${app} could not open again:`, e));
    }
  }

  async restoreSaved(saved) {
    let { layout, states } = fromSaved(saved, [...this.kinds.keys()]);
    // The saved form keeps no titles: a view comes back under its kind's, as it was first opened.
    for (const view of Object.values(layout.views)) {
      layout = retitle(layout, view.id, this.titleOf(this.kinds.get(view.kind), view.app, {}));
    }
    this.saved = states;
    await this.apply(layout, { keep: false });
    // Views that cannot come back (a web app removed since) go.
    await Promise.all([...this.live.values()].map((live) => live.mounting));
    for (const [id, live] of [...this.live]) if (live.error !== undefined) await this.close(id);
  }

  savedForm() {
    const states = {};
    for (const [id, live] of this.live) {
      try {
        const state = live.instance?.state?.();
        if (state !== undefined) states[id] = state;
      } catch { /* a view that cannot say its state is kept without it */ }
    }
    return savedForm(this.layout, states);
  }

  /// Calls `fn(savedForm)` a little after each change of the layout or of a view's state.
  keepWith(fn) {
    this.keeper = fn;
  }

  /// `force`: keep it even when the layout is the same (what else the window entry holds changed).
  changedState({ force = false } = {}) {
    if (!this.keeper) return;
    if (force) this.lastKept = null;
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      const form = this.savedForm();
      const text = JSON.stringify(form);
      if (text === this.lastKept) return;  // a page that only loaded changes nothing kept
      this.lastKept = text;
      this.keeper(form);
    }, SAVE_DELAY_MS);
  }

  // ---- internals ----

  titleOf(spec, app, options) {
    try {
      return String(spec.title?.({ app, ...options }) ?? app);
    } catch {
      return app;
    }
  }

  emit(event, detail) {
    for (const fn of this.listeners.get(event) ?? []) {
      try { fn(detail); } catch (e) { console.error(e); }
    }
  }

  /// Moves to a new layout (or to what `next(layout)` makes of the current one): views that went are unmounted,
  /// new ones mounted, and the ones that came on screen or left it are told so. Views that would go holding
  /// unsaved work ask first (release); false when the user kept them, and the layout stays.
  async apply(next, { options = {}, keep = true } = {}) {
    const make = typeof next === "function" ? next : () => next;
    let layout = make(this.layout);
    const gone = Object.keys(this.layout.views).filter((id) => !layout.views[id]);
    if (gone.length) {
      if (!(await this.release(gone))) return false;
      // What changed while the question was open stays.
      if (typeof next === "function") layout = make(this.layout);
    }
    const before = this.layout;
    this.layout = layout;
    const changes = screenChanges(before, layout);
    for (const id of changes.gone) this.unmount(id);
    const fresh = new Set();
    for (const id of Object.keys(layout.views)) {
      if (this.live.has(id)) continue;
      fresh.add(id);
      this.mount(id, options[id] ?? { app: layout.views[id].app });
    }
    this.render();
    const visible = visibleIds(layout);
    const waits = [];
    for (const id of changes.hidden) waits.push(this.tell(id, "hidden"));
    // A view mounted now is told once its mount is done.
    for (const id of changes.shown) waits.push(fresh.has(id) ? this.live.get(id).mounting : this.tell(id, "shown"));
    // The other visible views may have moved or changed size (a split, a pane that went).
    if (before.panes.length !== layout.panes.length) {
      for (const id of visible) if (!changes.shown.includes(id)) waits.push(this.tell(id, "resized"));
    }
    await Promise.all(waits);
    if (before.focused !== layout.focused) this.emit("focus", layout.focused);
    if (before !== layout) this.emit("views");
    if (keep) this.changedState();
    return true;
  }

  mount(id, options) {
    const view = this.layout.views[id];
    const spec = this.kinds.get(view.kind);
    const container = el("div", { className: `view view-${view.kind}`, dataset: { view: id, app: view.app } });
    const live = { container, instance: null, options, mounting: null };
    this.live.set(id, live);
    const state = this.saved[id];
    delete this.saved[id];
    const ctx = {
      viewId: id,
      stage: this,
      cover: () => this.cover(),
      covered: () => this.covered,
      visible: () => visibleIds(this.layout).has(id),
      setTitle: (title) => this.setTitle(id, title),
      changedState: () => this.changedState(),
      close: () => this.close(id),
      state,
    };
    live.mounting = (async () => {
      try {
        live.instance = await spec.mount(container, options, ctx);
      } catch (e) {
        replace(container, el("p", { className: "error" }, `This view cannot be shown: ${e}`));
        live.instance = null;
        live.error = e;
        return;
      }
      if (!this.live.has(id)) {
        live.instance?.unmount?.();
        return;
      }
      if (visibleIds(this.layout).has(id)) await this.call(live.instance, "shown");
    })();
  }

  unmount(id) {
    const live = this.live.get(id);
    if (!live) return;
    this.live.delete(id);
    live.container.remove();
    if (live.instance) {
      try { live.instance.unmount?.(); } catch (e) { console.error(e); }
    }
    releaseMemorySoon();
  }

  async tell(id, hook) {
    const live = this.live.get(id);
    if (!live) return;
    await live.mounting;
    if (this.live.get(id) === live) await this.call(live.instance, hook);
  }

  async call(instance, hook, ...args) {
    try {
      await instance?.[hook]?.(...args);
    } catch (e) {
      console.error(`stage: ${hook} failed`, e);
    }
  }

  resized() {
    for (const id of visibleIds(this.layout)) this.tell(id, "resized");
  }

  coverChanged(on) {
    this.root.classList.toggle("covered", on);
    for (const live of this.live.values()) {
      if (live.instance?.covered) this.call(live.instance, "covered", on);
    }
  }

  // Interface content that sits above the stage covers it: open <dialog>s and elements marked
  // data-covers-stage, whoever shows them.
  watchCoveringContent() {
    let release = null;
    const check = () => {
      const covering = document.querySelector(COVERING) !== null;
      if (covering && !release) release = this.cover();
      else if (!covering && release) { release(); release = null; }
    };
    // Attributes anywhere (a dialog's `open`), children of the body only: terminal output changes the DOM often.
    new MutationObserver(check).observe(document.documentElement, { subtree: true, attributes: true,
      attributeFilter: ["open", "hidden", "data-covers-stage"] });
    new MutationObserver(check).observe(document.body, { childList: true });
    check();
  }

  render() {
    const layout = this.layout;
    this.root.dataset.panes = String(layout.panes.length);
    const wanted = layout.panes.map((p) => p.id);
    for (const [id, node] of this.paneNodes) {
      if (!wanted.includes(id)) { node.pane.remove(); this.paneNodes.delete(id); }
    }
    for (const pane of layout.panes) {
      let node = this.paneNodes.get(pane.id);
      if (!node) {
        const tabs = el("ul", { className: "plain tabs view-tabs", "aria-label": `Views of the ${pane.id} pane` });
        const buttons = el("span", { className: "pane-buttons" });
        // A strip too narrow for its views fades at the cut edge, and this button brings the hidden ones in.
        const more = el("button", { type: "button", className: "link view-tabs-more", hidden: true,
          title: "More views", "aria-label": `More views of the ${pane.id} pane`, onclick: () => moreViews(tabs) }, "»");
        const bar = el("div", { className: "pane-bar" }, tabs, more, buttons);
        tabs.addEventListener("scroll", () => stripCut(tabs, more), { passive: true });
        new ResizeObserver(() => stripCut(tabs, more)).observe(tabs);
        const body = el("div", { className: "pane-body" });
        const empty = el("p", { className: "hint pane-empty" }, "Nothing here yet: open a view with the buttons above.");
        node = { pane: el("section", { className: "pane", dataset: { pane: pane.id } }, bar, body, empty), tabs, body, empty, buttons,
          more };
        this.paneNodes.set(pane.id, node);
      }
      if (node.kindCount !== this.kinds.size) {
        node.kindCount = this.kinds.size;
        replace(node.buttons, this.paneButtons(pane.id));
      }
      this.root.append(node.pane);  // keeps left before right
      for (const id of pane.views) {
        const live = this.live.get(id);
        if (live && live.container.parentNode !== node.body) node.body.append(live.container);
      }
      node.empty.hidden = pane.views.length > 0;
    }
    for (const [id, live] of this.live) live.container.hidden = !visibleIds(layout).has(id);
    this.renderTabs();
  }

  paneButtons(paneId) {
    const buttons = [];
    const offers = [];
    for (const [kind, spec] of this.kinds) {
      for (const [label, app] of spec.offers?.() ?? []) offers.push([label, app ?? kind]);
    }
    for (const [label, app] of offers) {
      buttons.push(el("button", { type: "button", className: "link", title: `Open ${label} in this pane`,
        dataset: { open: app }, onclick: () => this.open(app, { pane: paneId, offered: true }).catch((e) => this.model.toast(String(e), "error")) }, `+ ${label}`));
    }
    buttons.push(el("button", { type: "button", className: "link split", dataset: { pane: paneId },
      title: paneId === "left" ? "Two panes side by side" : "One pane",
      onclick: () => (this.layout.panes.length === 2 ? this.unsplit() : this.split()).catch((e) => this.model.toast(String(e), "error")) },
    "⇆"));
    return buttons;
  }

  renderTabs() {
    for (const pane of this.layout.panes) {
      const node = this.paneNodes.get(pane.id);
      if (!node) continue;
      node.pane.querySelector("button.split").textContent = this.layout.panes.length === 2 ? "Unsplit" : "Split";
      replace(node.tabs, pane.views.map((id) => {
        const view = this.layout.views[id];
        const active = pane.active === id;
        return el("li", { className: active ? "active" : "", dataset: { view: id, app: view.app } },
          // A list of buttons rather than a tab list: each row holds a close button too, which a tab list may not.
          el("button", { type: "button", className: "link", "aria-current": active ? "true" : null, title: view.title,
            onclick: () => this.activate(id).catch((e) => this.model.toast(String(e), "error")) }, view.title),
          el("button", { type: "button", className: "close", title: `Close ${view.title}`, "aria-label": `Close ${view.title}`,
            onclick: () => this.close(id) }, "×"));
      }));
      stripCut(node.tabs, node.more);
    }
  }
}

// Marks the edges where a view strip cuts views off (a fade there), and shows its "More views" button while it does.
function stripCut(tabs, more) {
  const hiddenWidth = tabs.scrollWidth - tabs.clientWidth;
  const cut = hiddenWidth > 1;
  more.hidden = !cut;
  tabs.classList.toggle("cut-start", cut && tabs.scrollLeft > 1);
  tabs.classList.toggle("cut-end", cut && tabs.scrollLeft < hiddenWidth - 1);
}

// Scrolls a cut strip on by most of its width, and back to its start from its end.
function moreViews(tabs) {
  const atEnd = tabs.scrollLeft >= tabs.scrollWidth - tabs.clientWidth - 1;
  tabs.scrollTo({ left: atEnd ? 0 : tabs.scrollLeft + Math.max(40, tabs.clientWidth * 0.8) });
}
