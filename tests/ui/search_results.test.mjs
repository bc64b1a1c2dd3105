import { test } from "node:test";
import assert from "node:assert/strict";
import {
  SearchResults, cursorOf, lineSegments, replaceQuestion, replacedText, resultKey, samePathArg, splitGlobs, statusText, undoneText, unsavedEditText,
  unsavedIn, skippedText,
} from "../../ui/lib/search_results.js";

test("the globs of a field", () => {
  assert.deepEqual(splitGlobs(" *.ts, src/  docs/**/*.md,,"), ["*.ts", "src/", "docs/**/*.md"]);
  assert.deepEqual(splitGlobs(""), []);
});

test("files stream in once each, counted, and become the replace's targets", () => {
  const results = new SearchResults();
  assert.deepEqual(results.add([{ path: "a", matches: 2 }, { path: "b", matches: 1 }]).map((f) => f.file.path), ["a", "b"]);
  assert.deepEqual(results.add([{ path: "a", matches: 2 }, { path: "c", matches: 3 }, { nothing: 1 }]).map((f) => f.file.path), ["c"]);
  assert.equal(results.matches, 6);
  assert.deepEqual(results.targets(), [{ path: "a", matches: 2 }, { path: "b", matches: 1 }, { path: "c", matches: 3 }]);
});

test("two names that are not UTF-8, shown alike, stay two files, each replaced by its exact form", () => {
  const results = new SearchResults();
  const shown = "caf\uFFFD.txt";
  results.add([{ path: shown, rawPath: "caf%E9.txt", matches: 1 }, { path: shown, rawPath: "caf%E8.txt", matches: 2 }]);
  assert.equal(results.add([{ path: shown, rawPath: "caf%E9.txt", matches: 1 }]).length, 0);
  assert.deepEqual(results.targets().map((t) => t.path).sort((a, b) => a.raw.localeCompare(b.raw)),
    [{ raw: "caf%E8.txt" }, { raw: "caf%E9.txt" }]);
  assert.notEqual(resultKey(results.files[0]), resultKey(results.files[1]));
  assert.notEqual(resultKey({ path: "caf%E9.txt" }), resultKey({ path: shown, rawPath: "caf%E9.txt" }));
  assert.ok(samePathArg({ raw: "caf%E9.txt" }, { raw: "caf%E9.txt" }) && samePathArg("a", "a"));
  assert.ok(!samePathArg({ raw: "caf%E9.txt" }, "caf%E9.txt") && !samePathArg({ raw: "a" }, { raw: "b" }));
});

test("the status line", () => {
  const cases = [
    [{ matches: 0, files: 0, running: true }, "Searching…"],
    [{ matches: 3, files: 1, running: true }, "Searching… 3 results in 1 file"],
    [{ matches: 1, files: 1 }, "1 result in 1 file"],
    [{ matches: 0, files: 0 }, "No results"],
    [{ matches: 20000, files: 12, truncated: true }, "20,000 results in 12 files (the first 20,000; narrow the search to see the rest)"],
    [{ matches: 4, files: 2, cancelled: true }, "4 results in 2 files (stopped)"],
    [{ matches: 5, files: 1, costly: 1 }, "5 results in 1 file (1 line was too costly to search to the end)"],
    [{ matches: 5, files: 1, truncated: true, costly: 2 },
      "5 results in 1 file (the first 5; narrow the search to see the rest; 2 lines were too costly to search to the end)"],
  ];
  for (const [state, text] of cases) assert.equal(statusText(state), text, JSON.stringify(state));
});

test("a line in pieces, and where a click on it goes", () => {
  assert.deepEqual(lineSegments({ text: "a word, a word", ranges: [[2, 6], [10, 14]] }), [
    { text: "a ", match: false }, { text: "word", match: true, with: undefined }, { text: ", a ", match: false },
    { text: "word", match: true, with: undefined }]);
  assert.deepEqual(lineSegments({ text: "x=1", ranges: [[0, 3]], with: ["1:x"] }), [{ text: "x=1", match: true, with: "1:x" }]);
  assert.deepEqual(lineSegments({ text: "context" }), [{ text: "context", match: false }]);
  assert.deepEqual(lineSegments({ text: "" }), [{ text: "", match: false }]);
  // Ranges out of order or past the text are left out rather than shown wrong.
  assert.deepEqual(lineSegments({ text: "abc", ranges: [[1, 2], [0, 1], [2, 9]] }),
    [{ text: "a", match: false }, { text: "b", match: true, with: undefined }, { text: "c", match: false }]);
  assert.deepEqual(cursorOf({ n: 12, text: "..hit", ranges: [[2, 5]], cut: 300 }), { line: 12, column: 303, length: 3 });
  assert.deepEqual(cursorOf({ n: 3, text: "context" }), { line: 3, column: 1, length: 0 });
});

test("the unsaved texts of one project, each file once, from every editor", () => {
  const lists = [
    [{ root: "/p/", path: "a.txt", text: "first" }, { root: "/q", path: "a.txt", text: "other project" }],
    [{ root: "/p", path: "a.txt", text: "second editor" }, { root: "/p", path: "b/c.txt", text: "c" }],
    [{ root: null, path: "Untitled-1", text: "no project" }],
  ];
  assert.deepEqual(unsavedIn(lists, "/p"), [{ path: "a.txt", text: "first" }, { path: "b/c.txt", text: "c" }]);
  assert.deepEqual(unsavedIn([], "/p"), []);
  // A name that is not UTF-8 goes by its exact form, as the core takes it.
  const shown = "caf\uFFFD.txt";
  assert.deepEqual(unsavedIn([[{ root: "/p", path: shown, raw: "caf%E9.txt", text: "e9" },
    { root: "/p", path: shown, raw: "caf%E8.txt", text: "e8" }]], "/p"),
  [{ path: { raw: "caf%E9.txt" }, text: "e9" }, { path: { raw: "caf%E8.txt" }, text: "e8" }]);
});

test("the question before a replace says which files change only in their tabs", () => {
  for (const [args, want] of [
    [{ matches: 4, files: 3 }, "Replace 4 matches in 3 files with “pin”?"],
    [{ matches: 1, files: 1, unsaved: 1 },
      "Replace 1 match in 1 file with “pin”? The file has unsaved changes: it changes only in its tab, not on disk."],
    [{ matches: 5, files: 3, unsaved: 1 },
      "Replace 5 matches in 3 files with “pin”? 1 of the files has unsaved changes: it changes only in its tab, not on disk."],
    [{ matches: 5, files: 3, unsaved: 2 },
      "Replace 5 matches in 3 files with “pin”? 2 of the files have unsaved changes: they change only in their tabs, not on disk."],
    [{ matches: 2, files: 2, unsaved: 2 },
      "Replace 2 matches in 2 files with “pin”? All of the files have unsaved changes: they change only in their tabs, not on disk."],
  ]) assert.equal(replaceQuestion({ ...args, replace: "pin" }), want);
});

test("the words after a replace", () => {
  assert.equal(replacedText({ replacements: 4, written: 3 }), "Replaced 4 in 3 files.");
  assert.equal(replacedText({ replacements: 5, written: 1, edited: 1 }),
    "Replaced 5 in 2 files (1 file with unsaved changes: changed in the editor, not saved).");
  assert.equal(replacedText({ replacements: 6, written: 1, edited: 1, elsewhere: 1 }),
    "Replaced 6 in 3 files (2 files with unsaved changes: changed in the editor, not saved, 1 of them in another window).");
  assert.equal(unsavedEditText({ path: "a.txt", replacements: 2, taken: true }),
    "Replace in files changed a.txt here: 2 replacements, not saved.");
  assert.equal(unsavedEditText({ path: "a.txt", replacements: 2, taken: false }),
    "Replace in files left a.txt as it was here: its text changed meanwhile.");
  assert.equal(replacedText({ replacements: 1, written: 1, skipped: [{ reason: "b changed since the search" }] }),
    "Replaced 1 in 1 file; left as they were: b changed since the search.");
});

test("the words after the Undo of a replace: the files, the unsaved tabs, and what stayed", () => {
  for (const [args, want] of [
    [{ restored: 2 }, "Put back 2 files as they were."],
    [{ restored: 1, tabs: 1 }, "Put back 1 file and took the replacements back in 1 unsaved tab as they were."],
    [{ tabs: 2 }, "Took the replacements back in 2 unsaved tabs as they were."],
    [{ restored: 1, kept: [{ reason: "b.txt changed since the replace" }] },
      "Put back 1 file; not put back: b.txt changed since the replace."],
    [{ restored: 2, tabs: 1, tabsLeft: ["a.txt"] },
      "Put back 2 files and took the replacements back in 1 unsaved tab; not put back: a.txt changed in the editor since."],
    [{ restored: 2, elsewhere: 1 },
      "Put back 2 files; not put back: the replacements in 1 unsaved tab of another window stay (undo them there)."],
  ]) assert.equal(undoneText(args), want, JSON.stringify(args));
});

test("files are kept in path order whatever order they came in, each placed before the one that follows it", () => {
  const results = new SearchResults();
  const placed = results.add([{ path: "src/m.c" }, { path: "README.md" }, { path: "src/a.c" }, { path: "zz/z.txt" }]);
  assert.deepEqual(placed.map(({ file, before }) => [file.path, before?.path ?? null]),
    [["src/m.c", null], ["README.md", "src/m.c"], ["src/a.c", "src/m.c"], ["zz/z.txt", null]]);
  assert.deepEqual(results.files.map((f) => f.path), ["README.md", "src/a.c", "src/m.c", "zz/z.txt"]);
});

test("what a search left out is said in words", () => {
  const cases = [
    [{}, ""],
    [{ large: 1 }, "1 file over 20 MB was not searched"],
    [{ binary: 2 }, "2 binary files were not searched"],
    [{ large: 1, binary: 2 }, "1 file over 20 MB and 2 binary files were not searched"],
    [{ large: 3, binary: 1 }, "3 files over 20 MB and 1 binary file were not searched"],
    [{ changed: 1 }, "1 file changed while it was searched and was left out"],
    [{ binary: 1, changed: 2 }, "1 binary file was not searched; 2 files changed while they were searched and were left out"],
  ];
  for (const [counts, words] of cases) assert.equal(skippedText(counts), words, JSON.stringify(counts));
});
