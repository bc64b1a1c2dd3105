import { test } from "node:test";
import assert from "node:assert/strict";
import { CELLS_A_PIECE, SequenceBounds } from "../../ui/lib/term_bounds.js";

// 80 × 24: 1920 cells.
const through = (chunks, cols = 80, rows = 24) => {
  const bounds = new SequenceBounds();
  return chunks.map((chunk) => bounds.pass(chunk, cols, rows)).join("");
};

test("counts beyond the screen are clamped to it; everything else goes as it came", () => {
  const cases = [
    // [output of the program, what reaches the terminal]
    ["a\x1b[2147483647b", "a\x1b[1920b"],                  // repeat: at most the screen's cells
    ["a\x1b[99999999999999999999999b", "a\x1b[1920b"],
    ["a\x1b[0001920b", "a\x1b[0001920b"],                  // not more than the screen: as written
    ["a\x1b[5b", "a\x1b[5b"],
    ["a\x1b[b", "a\x1b[b"],
    ["\x1b[2147483647S\x1b[2147483647T", "\x1b[24S\x1b[24T"],  // scrolls: the rows
    ["\x1b[2147483647L\x1b[2147483647M", "\x1b[24L\x1b[24M"],  // lines inserted, deleted
    ["\x1b[2147483647I\x1b[2147483647Z", "\x1b[80I\x1b[80Z"],  // tab moves: the columns
    ["a\x1b[2147483647:5b", "a\x1b[1920:5b"],              // sub-parameters stay
    ["a\x1b[2147483647;9b", "a\x1b[1920;9b"],
    ["a\x9b2147483647b", "a\x9b1920b"],                    // the 8-bit CSI
    ["a\x1b\n[2147483647b", "a\x1b\n[1920b"],              // a C0 control between ESC and [
    ["a\x1b[21\n47483647b", "a\x1b[\n1920b"],              // ... or inside: carried out first, as xterm.js does
    ["a\x1b[2147483647\x7fb", "a\x1b[\x7f1920b"],          // DEL is ignored inside
    ["\x1b]0;t\x1b[2147483647b", "\x1b]0;t\x1b[1920b"],    // ESC ends a title string and starts a CSI
    // Not a repeat, or a repeat xterm.js does not carry out: as it came.
    ["\x1b[?2147483647b", "\x1b[?2147483647b"],
    ["\x1b[2147483647 b", "\x1b[2147483647 b"],
    ["\x1b[2147483647H\x1b[2147483647X\x1b[2147483647@", "\x1b[2147483647H\x1b[2147483647X\x1b[2147483647@"],
    ["\x1b[2147483647\x1bM", "\x1b[2147483647\x1bM"],      // ended by ESC before its final byte
    ["\x1b[2147483647\x18b", "\x1b[2147483647\x18b"],      // cancelled
    ["\x1b[2147483647éb", "\x1b[2147483647éb"],            // ended by a non-ASCII character
    ["\x1b(B\x1b[2147483647b", "\x1b(B\x1b[1920b"],
    ["plain text 😀 \x1b[1;31mred\x1b[0m", "plain text 😀 \x1b[1;31mred\x1b[0m"],
    // A sequence of hundreds of parameters is no sequence a program means: cancelled, the rest dropped.
    [`x\x1b[${"9".repeat(300)}by`, "x\x1b[\x18y"],
    [`x\x1b[${";".repeat(300)}\x1b[3b`, "x\x1b[\x18\x1b[3b"],
  ];
  for (const [written, shown] of cases) assert.equal(through([written]), shown, JSON.stringify(written));
});

test("a sequence split across chunks is clamped all the same", () => {
  const written = "ab\x1b[2147483647bcd\x1b[999999Lx";
  for (let cut = 0; cut <= written.length; cut++) {
    assert.equal(through([written.slice(0, cut), written.slice(cut)]), "ab\x1b[1920bcd\x1b[24Lx", `cut at ${cut}`);
  }
  // Byte by byte, and on another screen.
  assert.equal(through([..."a\x1b[2147483647b"], 200, 50), "a\x1b[10000b");
});

test("an unfinished sequence waits for the rest of it", () => {
  const bounds = new SequenceBounds();
  assert.equal(bounds.pass("plain", 80, 24), "plain");
  assert.equal(bounds.pass("\x1b[12", 80, 24), "\x1b[");
  assert.equal(bounds.pass("34", 80, 24), "");
  assert.equal(bounds.pass("b", 80, 24), "1234b");
});

test("a flood of repeats comes in pieces of bounded work that make up the whole output", () => {
  const flood = "y\x1b[1919b".repeat(6000);
  const bounds = new SequenceBounds();
  const pieces = bounds.pieces(flood, 80, 24);
  assert.equal(pieces.join(""), flood);
  const cells = (piece) => 1920 * (piece.split("\x1b[1919b").length - 1);
  assert.ok(pieces.length >= 6000 * 1920 / (2 * CELLS_A_PIECE), `${pieces.length} pieces`);
  for (const piece of pieces) assert.ok(cells(piece) <= CELLS_A_PIECE + 2 * 1920, `${cells(piece)} cells`);
  // Clamped counts are weighed as clamped; a line moved costs a row; plain text goes whole.
  assert.ok(bounds.pieces("a\x1b[2147483647b".repeat(60), 80, 24).length >= 2);
  assert.equal(bounds.pieces("\x1b[24S".repeat(50), 80, 24).length, 1);
  assert.ok(bounds.pieces("\x1b[24S".repeat(60), 80, 24).length >= 2);
  assert.deepEqual(bounds.pieces("x".repeat(200_000), 80, 24), ["x".repeat(200_000)]);
  assert.deepEqual(bounds.pieces("\x1b[12", 80, 24), ["\x1b["], "held parameters: one piece");
  assert.deepEqual(bounds.pieces("", 80, 24), [""], "nothing: still one piece to be shown by");
});
