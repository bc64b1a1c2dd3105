// The diff of two texts as the git view shows it, in a module of its own so that the diff benchmark's bare page
// mounts the very same views.
import { languageOfName } from "../lib/languages.js";
import { searchExtensions, themeExtension } from "./codemirror.js";
import { el } from "./dom.js";

// A read-only diff of two texts: side by side (MergeView) or inline (the new text with the old lines above
// each change), with the hunks' bars (`hunkBars`) in the new side; `setBars` puts others in their place. Without
// CodeMirror, the two texts as plain columns below the bars.
export function mountDiff(cm, parent, diff, inline, bars) {
  const { sides } = diff;
  if (!cm) {
    const plain = el("div", { className: "git-plain-diff" }, el("pre", {}, sides.a), el("pre", {}, sides.b));
    let shown = bars.map((bar) => bar.make());
    parent.append(...shown, plain);
    const setBars = (list) => {
      for (const bar of shown) bar.remove();
      shown = list.map((bar) => bar.make());
      plain.before(...shown);
    };
    return { destroy() {}, refresh() {}, setBars };
  }
  const barSlot = new cm.Compartment();
  const barsIn = (view) => (list) => view.dispatch({ effects: barSlot.reconfigure(hunkBarField(cm, list)) });
  // The text's language colours the diff now when its code is loaded, else once it is.
  const languageId = languageOfName(diff.path ?? "");
  const languageSlot = new cm.Compartment();
  const language = languageSlot.of(cm.languageExtension(languageId));
  const colourLater = (views) => {
    let live = true;
    if (!cm.languageLoaded(languageId)) {
      cm.loadLanguage(languageId).then((loaded) => {
        if (!loaded || !live) return;
        for (const view of views) view.dispatch({ effects: languageSlot.reconfigure(cm.languageExtension(languageId)) });
      });
    }
    return () => { live = false; };
  };
  const numbers = (list) => (list ? cm.lineNumbers({ formatNumber: (n) => String(list[n - 1] ?? "") }) : cm.lineNumbers());
  const base = (label, list) => [numbers(list), cm.EditorState.readOnly.of(true), cm.EditorView.editable.of(false),
    themeExtension(cm), language, cm.highlightSpecialChars(), searchExtensions(cm),
    cm.keymap.of([...cm.searchKeymap, ...cm.defaultKeymap]),
    // A side is read-only, yet the keyboard reaches it: to scroll a line wider than the side, to select, to find.
    cm.EditorView.contentAttributes.of({ "aria-label": label, tabindex: "0" })];
  const collapse = sides.whole ? { margin: 3, minSize: 6 } : undefined;
  if (inline) {
    const view = new cm.EditorView({ parent, doc: sides.b, extensions: [
      base("Changes", sides.whole ? null : sides.numbersB), barSlot.of(hunkBarField(cm, bars)),
      cm.unifiedMergeView({ original: sides.a, mergeControls: false, gutter: true, collapseUnchanged: collapse }),
    ] });
    const stopColouring = colourLater([view]);
    return { destroy: () => { stopColouring(); view.destroy(); }, refresh: () => view.requestMeasure(),
      setBars: barsIn(view) };
  }
  const merge = new cm.MergeView({ parent, orientation: "a-b", gutter: true, collapseUnchanged: collapse,
    a: { doc: sides.a, extensions: base("Before", sides.whole ? null : sides.numbersA) },
    b: { doc: sides.b, extensions: [base("After", sides.whole ? null : sides.numbersB), barSlot.of(hunkBarField(cm, bars))] } });
  const stopColouring = colourLater([merge.a, merge.b]);
  return { destroy: () => { stopColouring(); merge.destroy(); },
    refresh: () => { merge.a.requestMeasure(); merge.b.requestMeasure(); },
    setBars: barsIn(merge.b) };
}

// The hunks' bars as block widgets above the lines they name (after the last line for a line past the end).
function hunkBarField(cm, bars) {
  class HunkBar extends cm.WidgetType {
    constructor(index, make) { super(); this.index = index; this.make = make; }
    eq(other) { return other.index === this.index; }
    toDOM() { return this.make(); }
    ignoreEvent() { return true; }
  }
  const build = (doc) => cm.Decoration.set(bars.map((bar, index) => {
    const past = bar.line > doc.lines;
    return cm.Decoration.widget({ widget: new HunkBar(index, bar.make), block: true, side: past ? 1 : -1 })
      .range(past ? doc.length : doc.line(Math.max(1, bar.line)).from);
  }), true);
  return cm.StateField.define({
    create: (state) => build(state.doc),
    update: (value, tr) => value.map(tr.changes),
    provide: (field) => cm.EditorView.decorations.from(field),
  });
}
