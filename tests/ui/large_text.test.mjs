import { test } from "node:test";
import assert from "node:assert/strict";
import { LargeTextPager } from "../../ui/lib/large_text.js";

// The core's two commands over a text in memory, as the core answers them (windows of whole lines).
function fakeCore(file) {
  const calls = [];
  const ask = async (name, args) => {
    calls.push([name, args]);
    const text = file.text;
    const lines = text.split("\n").length - (text.endsWith("\n") ? 1 : 0);
    const count = { lines, indexedBytes: text.length, totalBytes: text.length, indexDone: true };
    if (name === "fs_text_find") {
      const at = text.indexOf(args.text, args.from);
      return { offset: at < 0 ? null : at, scannedTo: at < 0 ? text.length : at + args.text.length };
    }
    let offset = args.offset ?? 0;
    if (args.line !== undefined) {
      if (args.line >= lines) return count;
      offset = 0;
      for (let i = 0; i < args.line; ++i) offset = text.indexOf("\n", offset) + 1;
    }
    if (args.atEnd) offset = Math.max(0, text.length - args.maxBytes);
    if (offset > 0 && text[offset - 1] !== "\n") offset = text.indexOf("\n", offset) + 1 || offset;
    let end = Math.min(text.length, offset + args.maxBytes);
    if (end < text.length) end = text.lastIndexOf("\n", end - 1) + 1 || end;
    const line = text.slice(0, offset).split("\n").length - 1;
    return { text: text.slice(offset, end), offset, end, line, ...count };
  };
  return { ask, calls };
}

const numbered = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join("\n") + "\n";

test("paging from the start to the end and back holds one window", async () => {
  const file = { text: numbered(100) };
  const core = fakeCore(file);
  const pager = new LargeTextPager(core.ask, "/r", "big.log", 64);
  assert.ok(await pager.start());
  assert.ok(pager.window.text.startsWith("line 1\n"));
  let seen = pager.window.text;
  while (await pager.next()) seen += pager.window.text;
  assert.equal(seen, file.text, "the windows join to the whole file, each line once");
  assert.equal(await pager.next(), false);
  assert.ok(await pager.previous());
  assert.ok(pager.window.end <= file.text.length - 1 || pager.window.offset > 0);
  assert.ok(await pager.end());
  assert.ok(pager.window.text.endsWith("line 100\n"));
  assert.equal(pager.status(), `100 lines · from line ${pager.window.line + 1}`);
  assert.ok(core.calls.every(([, args]) => args.root === "/r" && args.path === "big.log" && args.maxBytes === 64));
});

test("go to line, find to the next match and follow a growing file", async () => {
  const file = { text: numbered(100) };
  const pager = new LargeTextPager(fakeCore(file).ask, "/r", "big.log", 64);
  assert.ok(await pager.goToLine(50));
  assert.ok(pager.window.text.startsWith("line 50\n"));
  assert.equal(await pager.goToLine(101), false, "past the last line");
  assert.ok(pager.window.text.startsWith("line 50\n"), "the window stays");
  await pager.start();
  assert.ok(await pager.find("line 7"));
  assert.equal(pager.match.offset, file.text.indexOf("line 7"));
  assert.ok(await pager.find("line 7"));
  assert.equal(pager.match.offset, file.text.indexOf("line 70"), "the next match, not the same one");
  assert.ok(pager.windowHolds(pager.match.offset));
  assert.equal(await pager.find("absent"), false);
  assert.equal(await pager.follow(), false, "nothing written since the last read");
  assert.ok(pager.window.text.endsWith("line 100\n"));
  file.text += "line 101\n";
  assert.equal(await pager.follow(), true);
  assert.ok(pager.window.text.endsWith("line 101\n"));
});
