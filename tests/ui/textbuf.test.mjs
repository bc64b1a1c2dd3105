import { test } from "node:test";
import assert from "node:assert/strict";
import { StringTail, TextBuffer } from "../../ui/lib/textbuf.js";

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

test("a string tail keeps exactly the last characters, whatever the sizes pushed", () => {
  const sizes = [[1, 1, 1], [3000, 3000, 3000], [5000], [20000, 1], [1, 20000, 7, 9000, 4095, 4097, 2]];
  for (const cap of [1, 4096, 10000]) {
    for (const [list, readEach] of sizes.flatMap((list) => [[list, true], [list, false]])) {
      const tail = new StringTail(cap);
      let all = "";
      list.forEach((size, i) => {
        const piece = String.fromCharCode(97 + (i % 26)).repeat(size - 1) + "|";
        tail.push(piece);
        all += piece;
        const kept = all.slice(Math.max(0, all.length - cap));
        assert.equal(tail.length, kept.length);
        assert.equal(tail.dropped + tail.length, all.length);
        if (readEach || i === list.length - 1) assert.equal(tail.value, kept, `cap ${cap}, sizes ${list}`);
      });
    }
  }
});
