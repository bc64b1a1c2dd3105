// What the editor and the git views take from CodeMirror 6. The build bundles this file and the packages it
// imports (pinned in ui/package-lock.json) into one module, served as /vendor/codemirror.js: CodeMirror's
// packages import one another by bare names, which the page could only resolve through an inline import map,
// and the page's content policy allows no inline script.
import { StreamLanguage } from "@codemirror/language";

export { Compartment, EditorSelection, EditorState, Prec, RangeSet, StateEffect, StateField } from "@codemirror/state";
export {
  Decoration, EditorView, GutterMarker, ViewPlugin, WidgetType, drawSelection, dropCursor, gutter, highlightActiveLine,
  highlightActiveLineGutter, highlightSpecialChars, keymap, lineNumbers, rectangularSelection,
} from "@codemirror/view";
export {
  addCursorAbove, addCursorBelow, defaultKeymap, history, historyKeymap, indentWithTab, simplifySelection,
} from "@codemirror/commands";
export {
  bracketMatching, defaultHighlightStyle, foldGutter, foldKeymap, indentOnInput, syntaxHighlighting,
} from "@codemirror/language";
export {
  SearchQuery, closeSearchPanel, findNext, getSearchQuery, gotoLine, highlightSelectionMatches, openSearchPanel, search,
  searchKeymap, searchPanelOpen, selectNextOccurrence, setSearchQuery,
} from "@codemirror/search";
export { closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
export { MergeView, getChunks, goToNextChunk, goToPreviousChunk, unifiedMergeView } from "@codemirror/merge";
export { oneDark } from "@codemirror/theme-one-dark";

// Each language's code is a module of its own (the build splits at every import() below), loaded when a text of
// that language is first shown: most of a session's files are of a few languages, and a language's parser
// tables cost the page's memory from the moment they load. Each row: the module, the highlighting from it.
const js = () => import("@codemirror/lang-javascript");
const legacy = (load, name) => [load, (module) => StreamLanguage.define(module[name])];
const LANGUAGES = {
  javascript: [js, (m) => m.javascript()],
  jsx: [js, (m) => m.javascript({ jsx: true })],
  typescript: [js, (m) => m.javascript({ typescript: true })],
  tsx: [js, (m) => m.javascript({ jsx: true, typescript: true })],
  cpp: [() => import("@codemirror/lang-cpp"), (m) => m.cpp()],
  python: [() => import("@codemirror/lang-python"), (m) => m.python()],
  rust: [() => import("@codemirror/lang-rust"), (m) => m.rust()],
  json: [() => import("@codemirror/lang-json"), (m) => m.json()],
  markdown: [() => import("@codemirror/lang-markdown"), (m) => m.markdown()],
  html: [() => import("@codemirror/lang-html"), (m) => m.html()],
  css: [() => import("@codemirror/lang-css"), (m) => m.css()],
  shell: legacy(() => import("@codemirror/legacy-modes/mode/shell"), "shell"),
  toml: legacy(() => import("@codemirror/legacy-modes/mode/toml"), "toml"),
  go: legacy(() => import("@codemirror/legacy-modes/mode/go"), "go"),
  diff: legacy(() => import("@codemirror/legacy-modes/mode/diff"), "diff"),
  yaml: legacy(() => import("@codemirror/legacy-modes/mode/yaml"), "yaml"),
  dockerfile: legacy(() => import("@codemirror/legacy-modes/mode/dockerfile"), "dockerFile"),
  cmake: legacy(() => import("@codemirror/legacy-modes/mode/cmake"), "cmake"),
};

const modules = new Map();  // language id -> its loaded module
const loads = new Map();  // language id -> the promise of its module

/// Loads the code of a language id of ui/lib/languages.js; resolves to whether it is there (false for an unknown
/// id or a module that failed to load, which leaves the text plain).
export function loadLanguage(id) {
  const row = Object.hasOwn(LANGUAGES, id ?? "") ? LANGUAGES[id] : null;
  if (!row) return Promise.resolve(false);
  if (!loads.has(id)) {
    loads.set(id, row[0]().then((module) => { modules.set(id, module); return true; }, (e) => {
      console.warn(`The highlighting of ${id} is not available:`, e);
      loads.delete(id);
      return false;
    }));
  }
  return loads.get(id);
}

/// True when the code of a language id is loaded (languageExtension gives its highlighting).
export function languageLoaded(id) {
  return modules.has(id);
}

/// The highlighting of a language id whose code is loaded (loadLanguage); no extension for an unknown id or one
/// not loaded yet.
export function languageExtension(id) {
  const module = modules.get(id);
  return module ? LANGUAGES[id][1](module) : [];
}

export const LANGUAGE_IDS = Object.keys(LANGUAGES);
