// The terminal view of the stage: a tab per terminal of this page (hidden ones left out) and xterm.js to show and
// type. Without xterm.js (its package not installed when the page was built) a terminal shows its plain text.
import { copyText, el, replace } from "./dom.js";
import { releaseMemorySoon } from "../lib/release_memory.js";
import { RAW_CAP, terminalName } from "../lib/terminals.js";
import { SequenceBounds } from "../lib/term_bounds.js";
import { COLOUR_CODES, TerminalColours } from "../lib/terminal_colours.js";
import { TextBuffer } from "../lib/textbuf.js";
import { passesTerminal } from "../lib/window_keys.js";

let xtermLoad = null;
function loadXterm() {
  xtermLoad ??= (async () => {
    try {
      const [{ Terminal }, { FitAddon }, unicode] = await Promise.all([import("../vendor/xterm.mjs"),
        import("../vendor/addon-fit.mjs"), import("../vendor/addon-unicode11.mjs").catch((e) => {
          console.warn("xterm.js's wide-character widths are not available:", e);
          return {};
        })]);
      return { Terminal, FitAddon, Unicode11Addon: unicode.Unicode11Addon ?? null };
    } catch (e) {
      console.warn("xterm.js is not available:", e);
      return null;
    }
  })();
  return xtermLoad;
}

/// The stage kind "terminal": one view holds every terminal of the window; `{id}` picks one.
export function terminalKind({ model, terminals }) {
  return {
    title: () => "Terminals",
    offers: () => [["Terminal", "terminal"]],
    mount: async (container, options) => {
      const view = new TerminalView({ model, terminals, container, xterm: await loadXterm() });
      if (options?.id) view.select(options.id);
      return view;
    },
  };
}

class TerminalView {
  constructor({ model, terminals, container, xterm }) {
    Object.assign(this, { model, terminals, xterm });
    this.views = new Map();  // id → {node, term, fit, detach}
    this.selected = null;
    this.tabs = el("ul", { className: "plain tabs term-tabs" });
    this.host = el("div", { className: "term-host" });
    const add = el("button", { type: "button", className: "new-terminal", title: "New terminal in the active project",
      onclick: () => this.create() }, "+ Terminal");
    container.append(el("div", { className: "tabbar" }, this.tabs, add), this.host);
    this.previous = terminals.onChange;
    terminals.onChange = () => this.render();
    // The shown terminal fills its pane whatever changes the pane's size (the window, a split, a side bar).
    this.resizeWatch = typeof ResizeObserver === "function" ? new ResizeObserver(() => this.fitSoon()) : null;
    this.resizeWatch?.observe(this.host);
    this.render();
    this.naming = setInterval(() => this.terminals.refreshPrograms?.().then((changed) => changed && this.render()), 1500);
  }

  async create() {
    if (!this.model.active) { this.model.toast("Open a project first: terminals start in a project's folder.", "error"); return; }
    try {
      const t = await this.terminals.create({ root: this.model.active });
      this.select(t.id);
    } catch (e) {
      this.model.toast(`Cannot start a terminal: ${e}`, "error");
    }
  }

  // Asks for the size that fits the terminal to its box: the program's pty takes it now, the view where the
  // core's copy of the screen takes it in the output (Terminals.resize). A box without a size yet (the view not
  // laid out) changes nothing.
  fit(view, id) {
    if (!view.fit || view.node.hidden || !view.node.isConnected) return;
    try {
      const size = view.fit.proposeDimensions();
      if (!size?.cols || !size?.rows) return;
      this.terminals.resize(id, size.cols, size.rows).catch(() => {});
    } catch { /* not laid out yet */ }
  }

  // After the next layout: the terminal shown now fits the pane as it is drawn.
  fitSoon() {
    if (this.fitFrame) return;
    this.fitFrame = requestAnimationFrame(() => {
      this.fitFrame = null;
      const view = this.views.get(this.selected);
      if (view) this.fit(view, this.selected);
    });
  }

  // A view is made at the size its program was last told, also one that stays hidden (and so never fitted): the
  // core brings a view that fell behind a flood up to date with its screen as written for that size, and a view of
  // other rows would keep the screen's first rows twice in its scrollback, or lose them.
  makeView(t) {
    const node = el("div", { className: "terminal", dataset: { id: t.id } });
    this.host.append(node);
    const view = { node };
    if (this.xterm) {
      // A view made taller adds blank rows below its screen, as the core's copy of the screen does, instead of
      // taking lines back from its scrollback: the core writes the screen it has over the view's when it catches
      // the view up after a flood, and would erase lines the view had taken back. (xterm.js does so for a pty
      // that draws the screen again itself, the same way; nothing else of that option applies without a build.)
      view.term = new this.xterm.Terminal({ fontSize: 13, scrollback: 10000, convertEol: false, allowProposedApi: true,
        fontFamily: "ui-monospace, 'DejaVu Sans Mono', monospace", windowsPty: { backend: "conpty" },
        ...(t.size ?? {}) });
      view.fit = new this.xterm.FitAddon();
      view.term.loadAddon(view.fit);
      // Wide characters (emoji) take the two cells programs give them, so a glyph never covers the next cell.
      if (this.xterm.Unicode11Addon) {
        view.term.loadAddon(new this.xterm.Unicode11Addon());
        view.term.unicode.activeVersion = "11";
      }
      view.term.open(node);
      keepColours(view);
      // The size the program is told, on the terminal's element (what agents and the tests read).
      const size = () => { node.dataset.cols = String(view.term.cols); node.dataset.rows = String(view.term.rows); };
      size();
      view.term.onResize(size);
      view.term.onData((data) => this.terminals.write(t.id, data).catch(() => {}));
      // Mouse reports in the default encoding (a program that asked for ?1000h without ?1006h) come as bytes, one
      // a character. Those of the first 95 columns and rows are ASCII and go as they are; beyond that a byte goes
      // as its UTF-8 form, as the UTF-8 mouse encoding has it (a single byte cannot travel as text).
      view.term.onBinary((data) => this.terminals.write(t.id, data).catch(() => {}));
      // Copy goes to the clipboard (the selection alone reaches only the primary one); the page's own copy sees no
      // terminal selection.
      // A program that reads the mouse (mc, htop, vim's mouse=a) gets the right button alone; Shift+right-click
      // opens q7's menu, as terminals do.
      node.q7MouseTaken = () => (view.term.modes?.mouseTrackingMode ?? "none") !== "none";
      // What the view holds, scrollback then screen, a line of text per row (what agents and the tests read).
      node.q7Lines = () => {
        const buffer = view.term.buffer.active;
        const lines = [];
        for (let i = 0; i < buffer.length; ++i) lines.push(buffer.getLine(i)?.translateToString(true) ?? "");
        return lines;
      };
      // Text typed on someone else's behalf (a dictation), already without control characters: a paste, bracketed
      // when the program asked for it, so it waits at the prompt for the user's Enter.
      node.q7Paste = (text) => view.term.paste(text);
      // The xterm.js terminal itself: the benchmarks time what the view parses and draws through it.
      node.q7Term = view.term;
      node.q7Copy = () => {
        const text = view.term.getSelection();
        if (text) copyText(text);
        view.term.focus();
      };
      view.term.attachCustomKeyEventHandler((event) => {
        // The menu's quit, Settings and new-window keys pass to the window (the key table's own were taken before
        // the terminal saw them); the keys the program uses (Ctrl+C, Ctrl+D, Ctrl+N …) stay with it.
        if (passesTerminal(event)) return false;
        if (event.type !== "keydown" || !event.ctrlKey || !event.shiftKey || event.altKey || event.code !== "KeyC") return true;
        event.preventDefault();
        node.q7Copy();
        return false;
      });
      // xterm.js gets the output with the counts that cost it work once per count clamped to the screen, in pieces
      // it yields the page between; the output is shown once its last piece is.
      view.bounds = new SequenceBounds();
      // A new size is taken once what came before it has been parsed, before what comes after.
      const resize = (cols, rows) => view.term.write("", () => {
        if (!view.gone && (view.term.cols !== cols || view.term.rows !== rows)) view.term.resize(cols, rows);
      });
      view.detach = this.terminals.attach(t.id, (data, shown) => {
        const pieces = view.bounds.pieces(data, view.term.cols, view.term.rows);
        pieces.forEach((piece, i) => view.term.write(piece, i === pieces.length - 1 ? shown : undefined));
      }, resize);
    } else {
      // The plain text is made here, for this view alone: with xterm.js no part of the page reads it, and making it
      // of every chunk cost a flood's frames a second pass.
      const pre = el("pre", { className: "plain-terminal" });
      node.append(pre);
      const plain = new TextBuffer(RAW_CAP);
      view.detach = this.terminals.attach(t.id, (data, shown) => {
        plain.push(data);
        pre.textContent = plain.tail(500);
        shown();
      });
    }
    this.views.set(t.id, view);
    return view;
  }

  select(id) {
    this.selected = id;
    this.render();
    const view = this.views.get(id);
    if (view) { this.fit(view, id); view.term?.focus(); }
  }

  render() {
    const list = this.terminals.visible();
    for (const [id, view] of this.views) {
      if (!this.terminals.terms.has(id)) {
        view.gone = true;
        view.detach?.();
        view.term?.dispose();
        view.node.remove();
        this.views.delete(id);
        releaseMemorySoon();
      }
    }
    if (!this.terminals.terms.has(this.selected) && list.length) this.selected = list[0].id;
    for (const t of list) if (!this.views.has(t.id)) this.makeView(t);
    for (const [vid, view] of this.views) view.node.hidden = vid !== this.selected;
    // The terminal shown first (the list's first one, an agent's that arrived later) is fitted like a picked one.
    this.fitSoon();
    replace(this.tabs, list.length === 0 ? el("li", { className: "hint" }, "No terminals.") : list.map((t) =>
      el("li", { className: t.id === this.selected ? "active" : "" },
        el("button", { type: "button", className: "link", onclick: () => this.select(t.id) },
          `${terminalName(t)}${t.exited ? " (ended)" : ""}`),
        el("button", { type: "button", className: "close", title: "Close terminal", "aria-label": `Close ${t.id}`,
          onclick: () => this.terminals.kill({ id: t.id }).catch((e) => this.model.toast(String(e), "error")) }, "×"))));
    this.model.changed("stage");
  }

  // ---- stage hooks ----
  open(options) {
    // The header's "+ Terminal" asks for another terminal, also while this view is already open.
    if (options?.offered) { this.create(); return { changed: true }; }
    if (options?.id && options.id !== this.selected) { this.select(options.id); return { changed: true }; }
    return { changed: false };
  }
  shown() { const v = this.views.get(this.selected); if (v) this.fit(v, this.selected); }
  resized() { this.shown(); }
  focus() { this.views.get(this.selected)?.term?.focus(); }
  unmount() {
    clearInterval(this.naming);
    this.resizeWatch?.disconnect();
    if (this.fitFrame) cancelAnimationFrame(this.fitFrame);
    for (const view of this.views.values()) { view.gone = true; view.detach?.(); view.term?.dispose(); }
    this.views.clear();
    this.terminals.onChange = this.previous ?? (() => {});
  }
}

// The colours the program sets go to xterm.js as its theme, at most once a frame: carried out one by one, each
// restyled every row (a flood of them held the page for seconds). A query is xterm.js's to answer, from the
// theme as it then stands.
function keepColours(view) {
  const colours = new TerminalColours();
  let frame = 0;
  const apply = () => {
    cancelAnimationFrame(frame);
    frame = 0;
    if (!view.gone) view.term.options.theme = colours.theme();
  };
  for (const code of COLOUR_CODES) {
    view.term.parser.registerOscHandler(code, (data) => {
      if (!colours.take(code, data)) {
        if (frame) apply();
        return false;
      }
      frame ||= requestAnimationFrame(apply);
      return true;
    });
  }
}
