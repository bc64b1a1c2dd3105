import { test } from "node:test";
import assert from "node:assert/strict";
import { fuzzyScore, fuzzyFilter, fuzzyRank, FuzzyIndex, mergeRanked } from "../../ui/lib/fuzzy.js";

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

// Every placement of the query's letters scored by the rules, the best kept: what the programme must find.
function bestByTryingAll(query, text) {
  const kind = (c) => (/[a-z]/.test(c) ? 1 : /[A-Z]/.test(c) ? 2 : /[0-9]/.test(c) ? 3 : c === "/" ? 4 : "_-.: ".includes(c) ? 5 : 0);
  const bonusAt = (j) => {
    const before = j === 0 ? 4 : kind(text[j - 1]);
    const own = kind(text[j]);
    if (own === 4 || own === 5 || own === 0) return 0;
    if (before === 4) return 10;
    if (before === 5 || before === 0) return 8;
    return (before === 1 && own === 2) || (before !== 3 && own === 3) ? 7 : 0;
  };
  const lower = text.toLowerCase();
  // Letters in the file's own name weigh more, unless the query names folders.
  const name = query.includes("/") ? Infinity : text.lastIndexOf("/") + 1;
  let best = null;
  const place = (i, previous, opening, score) => {
    if (i === query.length) { best = best === null ? score : Math.max(best, score); return; }
    for (let j = previous + 1; j < text.length; ++j) {
      if (lower[j] !== query[i]) continue;
      const bonus = bonusAt(j);
      const weight = 16 + (j >= name ? 6 : 0);
      if (i === 0) place(1, j, bonus, weight + 2 * bonus);
      else if (j === previous + 1) place(i + 1, j, Math.max(bonus, opening), score + weight + Math.max(bonus, opening, 4));
      else place(i + 1, j, bonus, score + weight + bonus - 3 - (j - previous - 2));
    }
  };
  place(0, -1, 0, 0);
  return best;
}

test("the programme finds the best placement of all (checked against trying every one)", () => {
  let seed = 7;
  const pick = (text) => text[(seed = (seed * 1103515245 + 12345) & 0x7fffffff) % text.length];
  for (let trial = 0; trial < 1500; ++trial) {
    const text = Array.from({ length: 3 + (trial % 14) }, () => pick("abAB/_.1c")).join("");
    const query = Array.from({ length: 1 + (trial % 4) }, () => pick("ab/_.1c")).join("");
    const found = fuzzyScore(query, text);
    assert.equal(found?.score ?? null, bestByTryingAll(query, text), `${query} in ${text}`);
    if (found) assert.equal(found.positions.map((p) => text[p].toLowerCase()).join(""), query);
  }
});

test("two rankings of one query merge in the ranking's own order", () => {
  const index = new FuzzyIndex(["a/x.js", "x.js", "b/cx.js", "y/x.js"]);
  const left = fuzzyRank("x", index, { within: Int32Array.of(0, 1), recent: ["y/x.js"] }).results;
  const right = fuzzyRank("x", index, { within: Int32Array.of(2, 3), recent: ["y/x.js"] }).results;
  const whole = fuzzyRank("x", index, { recent: ["y/x.js"] }).results;
  assert.deepEqual(mergeRanked(left, right).map((r) => r.text), whole.map((r) => r.text));
  assert.deepEqual(mergeRanked(right, left, 2).map((r) => r.text), whole.slice(0, 2).map((r) => r.text));
});
