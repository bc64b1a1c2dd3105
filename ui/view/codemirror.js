// CodeMirror for the editor and the diffs: the bundled module (null when this build has none), the editing
// extensions the editor uses, and a theme that follows the page's own colours.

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

/// What every editable text gets: line numbers, highlighting of the current line and matches, brackets,
/// folding, history, search, and the usual keys. `keys` come first (the view's own Save and so on).
export function editingExtensions(cm, keys = []) {
  return [
    cm.lineNumbers(), cm.foldGutter(), cm.highlightActiveLineGutter(), cm.highlightSpecialChars(), cm.history(),
    cm.drawSelection(), cm.dropCursor(), cm.indentOnInput(), cm.bracketMatching(), cm.closeBrackets(),
    cm.rectangularSelection(), cm.highlightActiveLine(), cm.highlightSelectionMatches(),
    cm.search({ top: true }),
    cm.keymap.of([...keys, ...cm.closeBracketsKeymap, ...cm.defaultKeymap, ...cm.searchKeymap, ...cm.historyKeymap,
      ...cm.foldKeymap, cm.indentWithTab]),
  ];
}
