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

test("a text goes only at a new version; one the core did not have goes again in full at once", async () => {
  const big = "x".repeat(1 << 20);
  let reads = 0;
  const file = (version, text = big) => ({ root: "/p", path: "big.txt", version, get text() { ++reads; return text; } });
  let texts = [file(1), { root: "/p", path: "plain.txt", text: "no version" }];
  const sent = [];
  let answer = () => ({ taken: true, missing: [] });
  const lists = new UnsavedLists({ collect: () => texts, send: (seq, files) => { sent.push(files); return answer(files); },
    delay: 5, now: () => 0 });
  await lists.flush();
  assert.equal(sent[0][0].text, big);
  assert.equal(sent[0][1].text, "no version", "a file without a version always goes in full");
  // Idle, or another file typed: the large text is named, not sent, and not even read.
  reads = 0;
  await lists.flush();
  assert.deepEqual(sent[1][0], { root: "/p", path: "big.txt", version: 1, same: true });
  assert.equal(reads, 0);
  // Typed in: the new version goes in full.
  texts = [file(2, "changed")];
  await lists.flush();
  assert.deepEqual(sent[2], [{ root: "/p", path: "big.txt", version: 2, text: "changed" }]);

  // The core no longer had it (an older list taken up late): the list goes again at once, with the text.
  answer = (files) => ({ taken: true, missing: files.flatMap((f, i) => (f.same ? [i] : [])) });
  await lists.flush();
  assert.equal(sent[3][0].same, true);
  answer = () => ({ taken: true, missing: [] });
  while (sent.length < 5) await settle(1);
  assert.deepEqual(sent[4], [{ root: "/p", path: "big.txt", version: 2, text: "changed" }]);

  // A list that did not reach the core: the next sends the text again. A file closed and opened again is new.
  answer = () => Promise.reject(new Error("gone"));
  await lists.flush();
  answer = () => ({ taken: true, missing: [] });
  await lists.flush();
  assert.equal(sent[6][0].text, "changed");
  texts = [];
  await lists.flush();
  texts = [file(2, "changed")];
  await lists.flush();
  assert.equal(sent[8][0].text, "changed");
});
