import { test } from "node:test";
import assert from "node:assert/strict";
import { TextBuffer } from "../../ui/lib/textbuf.js";

test("plain text: escapes removed across chunks, line ends made LF, cursor counts characters", () => {
  const cases = [
    { chunks: ["\x1b[1;32mok\x1b[0m\r\n"], text: "ok\n" },
    { chunks: ["\x1b", "[31", "mred\x1b[", "0m\r", "\n"], text: "red\n" },
    { chunks: ["\x1b]0;title\x07$ ", "\x1b]133;A\x1b\\x"], text: "$ x" },
    { chunks: ["50%\r100%\r\n"], text: "50%\n100%\n" },
    { chunks: ["ab\bc\tok\x00"], text: "ac\tok" },
    { chunks: ["\x1b(Bé😀"], text: "é😀" },
    // A shell's sequences after a command's output end in a lone CR at the start of a line: no empty line.
    { chunks: ["ok\r\n\x1b[?2004h\x1b]133;A\x07\r$ "], text: "ok\n$ " },
    { chunks: ["$ echo ok\r\n\x1b[?2004l\rok\r\n"], text: "$ echo ok\nok\n" },  // bash as it runs a line
    { chunks: ["ok\r\n", "\x1b[0m", "\r", "\x1b[K$ "], text: "ok\n$ " },
    { chunks: ["\r\x1b[K$ "], text: "$ " },
    { chunks: ["50%\x1b[K\r\x1b[K100%\r\n"], text: "50%\n100%\n" },
  ];
  for (const c of cases) {
    const b = new TextBuffer();
    for (const chunk of c.chunks) b.push(chunk);
    assert.equal(b.text, c.text, JSON.stringify(c.chunks));
    assert.equal(b.end, c.text.length);
  }
});

test("a cursor stays valid when the front is cut; tail gives whole lines", () => {
  const b = new TextBuffer(10);
  b.push("one\ntwo\n");
  const cursor = b.end;
  b.push("three\n");
  const later = b.end;
  b.push("four\n");
  assert.equal(b.end, 19);
  assert.equal(b.text, "hree\nfour\n");
  assert.equal(b.since(later), "four\n");
  assert.equal(b.since(cursor), b.text, "older than what is kept: everything kept");
  assert.equal(b.since(99), "");
  const t = new TextBuffer();
  t.push("a\nb\nc\n");
  assert.equal(t.tail(2), "b\nc\n");
  assert.equal(t.tail(9), "a\nb\nc\n");
  t.push("prompt$ ");
  assert.equal(t.tail(1), "prompt$ ");
});
