import { test } from "node:test";
import assert from "node:assert/strict";
import { installAnswerText, updateStateText, updateSteps, whatsNewNote } from "../../ui/lib/updates.js";

const base = { version: "1.2.0", active: true, phase: "idle", available: null, progress: null, whenIdle: false };

test("each phase in words, with the steps it allows", () => {
  const offered = { available: { version: "1.3.0" } };
  const table = [
    [{ active: false, inactiveReason: "built from source" }, "q7 does not update itself here: built from source", []],
    [{ phase: "upToDate" }, "q7 1.2.0 is the newest version.", ["check"]],
    [{ phase: "available", ...offered }, "q7 1.3.0 is available.", ["download", "check"]],
    [{ phase: "downloading", ...offered, progress: { done: 50e6, total: 200e6 } }, "Downloading q7 1.3.0: 25% of 200 MB.", []],
    [{ phase: "ready", ...offered }, "q7 1.3.0 is ready: restart q7 to use it.", ["restart", "whenIdle"]],
    [{ phase: "ready", ...offered, whenIdle: true }, "q7 1.3.0 installs once no terminal runs a program.", ["restart", "cancelIdle"]],
    [{ phase: "error", error: "signature does not match" }, "The update failed: signature does not match", ["check"]],
  ];
  for (const [change, words, steps] of table) {
    const status = { ...base, ...change };
    assert.equal(updateStateText(status), words);
    assert.deepEqual(updateSteps(status), steps, status.phase);
  }
});

test("an install held back by busy terminals says which programs, and the What's New note", () => {
  assert.equal(installAnswerText({ busy: 0, programs: [], scheduled: false }), null);
  assert.equal(installAnswerText({ busy: 2, programs: ["sleep", ""], scheduled: false }),
    "2 terminals run sleep, a program: end them first, or install when they are idle.");
  assert.equal(installAnswerText({ busy: 1, programs: ["vim"], scheduled: true }), "1 terminal runs vim: q7 updates once they are done.");
  assert.deepEqual(whatsNewNote({ whatsNew: { version: "1.3.0", notes: " Faster start.\n" } }),
    { title: "What’s new in q7 1.3.0", notes: "Faster start." });
  assert.equal(whatsNewNote({ whatsNew: null }), null);
});
