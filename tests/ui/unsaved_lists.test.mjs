import { test } from "node:test";
import assert from "node:assert/strict";
import { UnsavedLists } from "../../ui/lib/unsaved_lists.js";

const settle = (ms) => new Promise((r) => setTimeout(r, ms));

test("a window's unsaved list goes to the core at once when its files change, and at most every delay while typed", async () => {
  let texts = [{ root: "/p", path: "a.txt", text: "a" }];
  const sent = [];
  let clock = 1000;
  const lists = new UnsavedLists({ collect: () => texts, send: (seq, files) => sent.push({ seq, files }), delay: 30,
    now: () => clock });
  lists.changed({ files: true });
  await settle(5);
  assert.deepEqual(sent, [{ seq: 1000, files: texts }]);

  // Typing: many changes, one list after the delay with the latest text.
  for (const text of ["ab", "abc", "abcd"]) {
    texts = [{ root: "/p", path: "a.txt", text }];
    lists.changed();
  }
  await settle(5);
  assert.equal(sent.length, 1);
  await settle(40);
  assert.deepEqual(sent.at(-1), { seq: 1001, files: [{ root: "/p", path: "a.txt", text: "abcd" }] });

  // Saved or closed while a typed list waits: the empty list goes at once and the wait is over. A page loaded
  // again later numbers its lists from the clock, past the old ones; a text of no project is not sent.
  texts = [{ root: null, path: "Untitled-1", text: "x" }];
  lists.changed();
  lists.changed({ files: true });
  await settle(45);
  assert.deepEqual(sent.slice(2), [{ seq: 1002, files: [] }]);
  clock = 5000;
  await new UnsavedLists({ collect: () => [], send: (seq) => sent.push({ seq }), now: () => clock }).flush();
  assert.equal(sent.at(-1).seq, 5000);
});
