// CodeMirror for the editor and the diffs: the bundled module (null when this build has none), the editing
// extensions the editor uses, the find panel with its count of matches, and a theme that follows the page's
// own colours.
import { matchCountText, matchIndex } from "../lib/match_count.js";
import { el } from "./dom.js";

let loading = null;

/// The CodeMirror module, or null when the page was built without it.
export function loadCodeMirror() {
  loading ??= import("../vendor/codemirror.js").catch((e) => {
    console.warn("CodeMirror is not available:", e);
    return null;
  });
  return loading;
}

/// True when the page around the editor is dark (its background's luminance), whatever made it so.
export function pageIsDark() {
  const colour = getComputedStyle(document.body).backgroundColor;
  const [r, g, b] = (colour.match(/[\d.]+/g) ?? ["255", "255", "255"]).map(Number);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 128;
}

/// The theme of the page's colours (one dark theme, or the default light one).
export function themeExtension(cm) {
  return pageIsDark() ? cm.oneDark : cm.syntaxHighlighting(cm.defaultHighlightStyle, { fallback: true });
}

/// Calls `fn` when the desktop's light or dark preference changes; the remover.
export function onSchemeChange(fn) {
  const query = window.matchMedia?.("(prefers-color-scheme: dark)");
  if (!query) return () => {};
  // The page restyles itself on the same change; read its colours after that.
  const later = () => requestAnimationFrame(() => fn());
  query.addEventListener("change", later);
  return () => query.removeEventListener("change", later);
}

/// The editor's commands that rows of the window's key table bind (ui/lib/window_keys.js), by the rows' ids.
export function tableCommands(cm) {
  return { goToLine: cm.gotoLine, addNextOccurrence: cm.selectNextOccurrence, addCursorAbove: cm.addCursorAbove,
    addCursorBelow: cm.addCursorBelow, singleCursor: cm.simplifySelection };
}

/// What every editable text gets: line numbers, highlighting of the current line and matches, brackets,
/// folding, history, search, several cursors (Ctrl+click or Alt+click adds one), and the usual keys. `keys` come
/// first (the view's own Save and so on); CodeMirror's own keys for the commands the key table binds are left
/// out, so that a key moved in the table no longer runs its command.
export function editingExtensions(cm, keys = []) {
  const owned = new Set(Object.values(tableCommands(cm)));
  const free = (bindings) => bindings.filter((b) => !owned.has(b.run));
  return [
    cm.lineNumbers(), cm.foldGutter(), cm.highlightActiveLineGutter(), cm.highlightSpecialChars(), cm.history(),
    cm.drawSelection(), cm.dropCursor(), cm.indentOnInput(), cm.bracketMatching(), cm.closeBrackets(),
    cm.EditorState.allowMultipleSelections.of(true), cm.EditorView.clickAddsSelectionRange.of((e) => e.altKey || e.ctrlKey),
    cm.rectangularSelection(), cm.highlightActiveLine(), cm.highlightSelectionMatches(),
    searchExtensions(cm),
    cm.keymap.of([...keys, ...cm.closeBracketsKeymap, ...free(cm.defaultKeymap), ...free(cm.searchKeymap),
      ...cm.historyKeymap, ...cm.foldKeymap, cm.indentWithTab]),
  ];
}

const MATCH_LIMIT = 10000;  // counting stops here ("10000+")
const BIG_TEXT = 1 << 20;  // texts past this are counted a moment after the last change, not on every key

/// The find panel (at the top), which says how many matches there are and which one is selected.
export function searchExtensions(cm) {
  return [cm.search({ top: true }), matchCounter(cm)];
}

function matchCounter(cm) {
  return cm.ViewPlugin.fromClass(class {
    constructor(view) {
      this.view = view;
      this.node = el("span", { className: "cm-search-count", role: "status", "aria-live": "polite" });
      this.counted = null;  // {doc, query} the matches below were counted for
      this.starts = [];
      this.ends = [];
      this.capped = false;
      this.schedule();
    }
    update(update) {
      if (update.docChanged || update.selectionSet || update.transactions.length || update.focusChanged) this.schedule();
    }
    destroy() { clearTimeout(this.timer); }
    // The panel is drawn after the plugins' update: the count goes in once the view has written the DOM.
    schedule() { this.view.requestMeasure({ key: this, read: () => null, write: () => this.show() }); }
    show() {
      const { state } = this.view;
      const panel = cm.searchPanelOpen(state) ? this.view.dom.querySelector(".cm-search") : null;
      if (!panel) return;
      if (this.node.parentNode !== panel) {
        const field = panel.querySelector("input[name=search]");
        if (field) field.after(this.node);
        else panel.append(this.node);
      }
      const query = cm.getSearchQuery(state);
      if (!query.search) { this.node.textContent = ""; return; }
      if (!query.valid) { this.node.textContent = "Not a valid pattern"; return; }
      const fresh = this.counted && this.counted.doc === state.doc && this.counted.query.eq(query);
      if (!fresh) {
        clearTimeout(this.timer);
        if (state.doc.length > BIG_TEXT) {
          this.node.textContent = "Counting…";
          this.timer = setTimeout(() => { this.count(cm.getSearchQuery(this.view.state)); this.show(); }, 200);
          return;
        }
        this.count(query);
      }
      const { from, to } = state.selection.main;
      const current = matchIndex(this.starts, this.ends, from, to);
      this.node.textContent = matchCountText({ count: this.starts.length, current, capped: this.capped });
    }
    count(query) {
      const { state } = this.view;
      this.starts = [];
      this.ends = [];
      this.capped = false;
      const cursor = query.getCursor(state);
      for (let next = cursor.next(); !next.done; next = cursor.next()) {
        if (this.starts.length === MATCH_LIMIT) { this.capped = true; break; }
        this.starts.push(next.value.from);
        this.ends.push(next.value.to);
      }
      this.counted = { doc: state.doc, query };
    }
  });
}
