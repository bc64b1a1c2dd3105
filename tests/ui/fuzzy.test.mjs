import { test } from "node:test";
import assert from "node:assert/strict";
import { fuzzyScore, fuzzyFilter, fuzzyRank, FuzzyIndex } from "../../ui/lib/fuzzy.js";

const order = (query, texts, options) => fuzzyFilter(query, texts, options).map((r) => r.text);

test("the best match comes first", () => {
  // [query, texts, the expected order of those that match]
  const cases = [
    ["utpy", ["src/utils/python/a.txt", "docs/utopia.py.md", "src/out/type.py", "src/util.py", "src/butter.py"],
      ["src/util.py", "docs/utopia.py.md", "src/utils/python/a.txt", "src/butter.py", "src/out/type.py"]],
    // the file's own name weighs more than its folder
    ["main", ["src/main/readme.txt", "ui/remain.js", "ui/main.js"], ["ui/main.js", "src/main/readme.txt", "ui/remain.js"]],
    // a camelCase hump and a path segment start beat letters in the middle of a word
    ["fb", ["src/afb.js", "src/fooBar.js"], ["src/fooBar.js", "src/afb.js"]],
    // letters in a run beat the same letters apart; a word start beats the middle of a word
    ["abc", ["xabc.txt", "a_b_c.txt", "aXbXc", "abc.txt"], ["abc.txt", "a_b_c.txt", "aXbXc", "xabc.txt"]],
    // equal scores: the shorter text
    ["readme", ["docs/README.md", "README.md", "src/read/me.txt"], ["README.md", "docs/README.md", "src/read/me.txt"]],
    // a "/" in the query matches folders, no name bonus then
    ["s/m", ["main/s.txt", "src/main.c"], ["src/main.c"]],
    // command titles: word starts after ": " and spaces
    ["gtl", ["Git: Toggle blame", "Go to line", "Settings"], ["Go to line", "Git: Toggle blame"]],
    // case and spaces in the query do not matter
    ["Go Li", ["go to line", "GOLD"], ["go to line"]],
    ["zz", ["src/util.py"], []],
  ];
  for (const [query, texts, expected] of cases) assert.deepEqual(order(query, texts), expected, query);
});

test("the matched letters' positions are those of the best placement", () => {
  const cases = [
    ["utpy", "src/util.py", [4, 5, 9, 10]],
    ["fb", "src/fooBar.js", [4, 7]],
    ["main", "src/main/main.js", [9, 10, 11, 12]],
    ["sml", "src/main_lib.c", [0, 4, 9]],
    ["e", "tests/one.txt", [8]],
    ["", "anything", []],
  ];
  for (const [query, text, positions] of cases) assert.deepEqual(fuzzyScore(query, text)?.positions, positions, query);
  assert.equal(fuzzyScore("xyz", "src/util.py"), null);
  assert.equal(fuzzyScore("utpy", "src/yptu"), null);
  // A text too long for the full programme still matches, letter by letter.
  const long = `${"a".repeat(40000)}/util.py`;
  assert.deepEqual(fuzzyScore("utpy", long).positions, [40001, 40002, 40006, 40007]);
});

test("among equal matches the most recently used comes first", () => {
  const texts = ["b/x.js", "a/x.js", "c/x.js"];
  assert.deepEqual(order("x", texts), ["b/x.js", "a/x.js", "c/x.js"]);
  assert.deepEqual(order("x", texts, { recent: ["c/x.js", "a/x.js"] }), ["c/x.js", "a/x.js", "b/x.js"]);
  assert.deepEqual(order("x", texts, { recent: new Map([["a/x.js", 0]]) }), ["a/x.js", "b/x.js", "c/x.js"]);
  // recency does not beat a better match
  assert.deepEqual(order("x", ["x.js", "ab/cx.js"], { recent: ["ab/cx.js"] }), ["x.js", "ab/cx.js"]);
  // an empty query keeps everything, recent first
  assert.deepEqual(order("", texts, { recent: ["c/x.js"] }), ["c/x.js", "b/x.js", "a/x.js"]);
});

test("items with a key, a limit, and a longer query narrowed to the earlier matches", () => {
  const items = ["src/util.py", "src/main.c", "ui/util.js", "README.md"].map((path, n) => ({ path, n }));
  const results = fuzzyFilter("util", items, { key: "path", limit: 1 });
  assert.equal(results.length, 1);
  assert.deepEqual(results[0].item, items[2]);  // the shorter of two equal matches
  assert.deepEqual(results[0].positions, [3, 4, 5, 6]);
  assert.deepEqual(fuzzyFilter("md", items, { key: (item) => item.path }).map((r) => r.item.n), [3]);

  const index = new FuzzyIndex(items, { key: "path" });
  const wide = fuzzyRank("i", index);
  assert.deepEqual([...wide.matched], [0, 1, 2]);
  const narrow = fuzzyRank("il", index, { within: wide.matched });
  assert.deepEqual([...narrow.matched], [0, 2]);
  assert.deepEqual(narrow.results.map((r) => r.index).sort(), [0, 2]);
  assert.deepEqual(fuzzyRank("il", index, { within: [1, 3] }).results, []);
});
