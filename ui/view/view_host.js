// A small stand-in for the stage while the window has none: the registered kinds of view (the editor, git) as
// tabs in the centre, one view per kind. It speaks the stage's interface (`registerKind`, `open`, `views`), so a
// stage can take its place; a reused view gets the new options through its own `open`, when it has one.
import { el, replace } from "./dom.js";

export class ViewHost {
  constructor({ root }) {
    this.root = root;
    this.kinds = new Map();
    this.mounted = new Map();  // app -> {app, title, node, handle}
    this.visible = null;
    this.bar = el("div", { className: "view-tabs", role: "tablist", "aria-label": "Views" });
    this.body = el("div", { className: "view-body" });
    replace(root, this.bar, this.body);
    root.hidden = true;
  }

  registerKind(kind, spec) { this.kinds.set(kind, spec); }

  async open(app, options = {}) {
    const kind = this.kinds.get(app.split(":")[0]);
    if (!kind) throw new Error(`no view of kind ${app}`);
    let view = this.mounted.get(app);
    const changed = this.visible !== app || !view;
    if (!view) {
      const node = el("div", { className: "view", dataset: { app } });
      this.body.append(node);
      view = { app, title: kind.title(options), node, handle: null };
      this.mounted.set(app, view);
      view.handle = await kind.mount(node, options, { host: this });
    } else if (view.handle?.open && Object.keys(options).length) {
      await view.handle.open(options);
    }
    this.showView(app);
    return { view: { id: app, app, pane: "left", title: view.title }, changed };
  }

  views() {
    return [...this.mounted.values()].map((v) => ({ id: v.app, app: v.app, title: v.title, pane: "left",
      visible: v.app === this.visible, focused: v.app === this.visible }));
  }

  async close(app) {
    const view = this.mounted.get(app);
    if (!view) return;
    if (view.handle?.release && !(await view.handle.release())) return;  // unsaved work, and the user kept it
    view.handle?.unmount();
    view.node.remove();
    this.mounted.delete(app);
    if (this.visible === app) this.showView(this.mounted.keys().next().value ?? null);
  }

  showView(app) {
    const before = this.visible;
    this.visible = app;
    for (const v of this.mounted.values()) v.node.hidden = v.app !== app;
    if (before && before !== app) this.mounted.get(before)?.handle?.hidden?.();
    if (app) this.mounted.get(app)?.handle?.shown?.();
    this.root.hidden = this.mounted.size === 0;
    this.renderBar();
  }

  renderBar() {
    replace(this.bar, [...this.mounted.values()].map((v) => el("span", { className: v.app === this.visible ? "view-tab active" : "view-tab" },
      el("button", { type: "button", role: "tab", "aria-selected": String(v.app === this.visible), className: "link",
        "aria-keyshortcuts": "Delete", dataset: { app: v.app }, onclick: () => { this.showView(v.app); v.handle?.focus?.(); },
        onkeydown: (e) => { if (e.key === "Delete") { e.preventDefault(); this.close(v.app); } } }, v.title),
      // A tab list holds tabs alone: the close button is the pointer's, Delete on the tab the keyboard's.
      el("button", { type: "button", className: "close", tabindex: "-1", "aria-hidden": "true", title: `Close ${v.title}`,
        onclick: () => this.close(v.app) }, "×"))));
  }
}
