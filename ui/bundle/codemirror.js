// What the editor and the git views take from CodeMirror 6. The build bundles this file and the packages it
// imports (pinned in ui/package-lock.json) into one module, served as /vendor/codemirror.js: CodeMirror's
// packages import one another by bare names, which the page could only resolve through an inline import map,
// and the page's content policy allows no inline script.
import { StreamLanguage } from "@codemirror/language";
import { cpp } from "@codemirror/lang-cpp";
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { python } from "@codemirror/lang-python";
import { rust } from "@codemirror/lang-rust";
import { cmake } from "@codemirror/legacy-modes/mode/cmake";
import { diff } from "@codemirror/legacy-modes/mode/diff";
import { dockerFile } from "@codemirror/legacy-modes/mode/dockerfile";
import { go } from "@codemirror/legacy-modes/mode/go";
import { shell } from "@codemirror/legacy-modes/mode/shell";
import { toml } from "@codemirror/legacy-modes/mode/toml";
import { yaml } from "@codemirror/legacy-modes/mode/yaml";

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

const legacy = (parser) => () => StreamLanguage.define(parser);
const LANGUAGES = {
  javascript: () => javascript(),
  jsx: () => javascript({ jsx: true }),
  typescript: () => javascript({ typescript: true }),
  tsx: () => javascript({ jsx: true, typescript: true }),
  cpp: () => cpp(),
  python: () => python(),
  rust: () => rust(),
  json: () => json(),
  markdown: () => markdown(),
  html: () => html(),
  css: () => css(),
  shell: legacy(shell),
  toml: legacy(toml),
  go: legacy(go),
  diff: legacy(diff),
  yaml: legacy(yaml),
  dockerfile: legacy(dockerFile),
  cmake: legacy(cmake),
};

/// The highlighting of a language id of ui/lib/languages.js; no extension for an unknown id.
export function languageExtension(id) {
  const make = LANGUAGES[id];
  return make ? make() : [];
}

export const LANGUAGE_IDS = Object.keys(LANGUAGES);
