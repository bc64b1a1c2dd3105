import { test } from "node:test";
import assert from "node:assert/strict";
import { matchCountText, matchIndex } from "../../ui/lib/match_count.js";

test("the find panel's words for its matches", () => {
  const cases = [
    [{ count: 0 }, "No results"],
    [{ count: 1 }, "1 result"],
    [{ count: 17 }, "17 results"],
    [{ count: 17, current: 3 }, "3 of 17"],
    [{ count: 10000, capped: true }, "10000+ results"],
    [{ count: 10000, current: 2, capped: true }, "2 of 10000+"],
  ];
  for (const [args, words] of cases) assert.equal(matchCountText(args), words, JSON.stringify(args));
});

test("the selected match is the one that starts and ends where the selection does", () => {
  const starts = [0, 10, 20, 30];
  const ends = [5, 15, 25, 35];
  const cases = [[0, 5, 1], [30, 35, 4], [20, 25, 3], [10, 10, 0], [11, 15, 0], [10, 14, 0], [40, 45, 0]];
  for (const [from, to, index] of cases) assert.equal(matchIndex(starts, ends, from, to), index, `${from}-${to}`);
  assert.equal(matchIndex([], [], 0, 0), 0);
});
