// The terminal views: a tab per terminal of this page (hidden ones left out) and xterm.js to show and type.
// Without xterm.js (its package not installed when the page was built) a terminal shows its plain text.
import { byId, el, replace } from "./dom.js";

async function loadXterm() {
  try {
    const [{ Terminal }, { FitAddon }] = await Promise.all([import("../vendor/xterm.mjs"), import("../vendor/addon-fit.mjs")]);
    return { Terminal, FitAddon };
  } catch (e) {
    console.warn("xterm.js is not available:", e);
    return null;
  }
}

export async function showTerminals({ q7, model, terminals }) {
  const xterm = await loadXterm();
  const views = new Map();  // id → {node, term, fit, detach}
  let selected = null;

  const fit = (view, id) => {
    if (!view.fit || view.node.hidden) return;
    try {
      view.fit.fit();
      q7.invoke("pty_resize", { id, cols: view.term.cols, rows: view.term.rows }).catch(() => {});
    } catch { /* not laid out yet */ }
  };

  const makeView = (t) => {
    const node = el("div", { className: "terminal", dataset: { id: t.id } });
    byId("term-host").append(node);
    const view = { node };
    if (xterm) {
      view.term = new xterm.Terminal({ fontSize: 13, scrollback: 5000, convertEol: false,
        fontFamily: "ui-monospace, 'DejaVu Sans Mono', monospace" });
      view.fit = new xterm.FitAddon();
      view.term.loadAddon(view.fit);
      view.term.open(node);
      view.term.onData((data) => terminals.write(t.id, data).catch(() => {}));
      view.detach = terminals.attach(t.id, (data, shown) => view.term.write(data, shown));
    } else {
      const pre = el("pre", { className: "plain-terminal" });
      node.append(pre);
      view.detach = terminals.attach(t.id, (data, shown) => { pre.textContent = t.text.tail(500); shown(); });
    }
    views.set(t.id, view);
    return view;
  };

  const select = (id) => {
    selected = id;
    for (const [vid, view] of views) view.node.hidden = vid !== id;
    render();
    const view = views.get(id);
    if (view) { fit(view, id); view.term?.focus(); }
  };

  const render = () => {
    const list = terminals.visible();
    for (const [id, view] of views) {
      if (!terminals.terms.has(id)) { view.detach?.(); view.term?.dispose(); view.node.remove(); views.delete(id); }
    }
    for (const t of list) if (!views.has(t.id)) makeView(t).node.hidden = t.id !== selected;
    if (!terminals.terms.has(selected) && list.length) selected = list[0].id;
    for (const [vid, view] of views) view.node.hidden = vid !== selected;
    replace(byId("term-tabs"), list.map((t) => el("li", { className: t.id === selected ? "active" : "" },
      el("button", { type: "button", className: "link", onclick: () => select(t.id) },
        `${t.title ?? t.id}${t.exited ? " (ended)" : ""}`),
      el("button", { type: "button", className: "close", title: "Close terminal", "aria-label": `Close ${t.id}`,
        onclick: () => terminals.kill({ id: t.id }).catch((e) => model.toast(String(e), "error")) }, "×"))));
    model.changed("stage");
  };

  byId("new-terminal").addEventListener("click", async () => {
    if (!model.active) { model.toast("Open a project first: terminals start in a project's folder.", "error"); return; }
    try {
      const t = await terminals.create({ root: model.active });
      select(t.id);
    } catch (e) {
      model.toast(`Cannot start a terminal: ${e}`, "error");
    }
  });
  window.addEventListener("resize", () => { const v = views.get(selected); if (v) fit(v, selected); });
  terminals.onChange = render;
  render();
}
