import { test } from "node:test";
import assert from "node:assert/strict";
import { codePointBoundary, cutText, firstCharacter, shortened } from "../../ui/lib/text_cut.js";
import { meta } from "../../ui/lib/rules.js";
import { StringTail, TextBuffer } from "../../ui/lib/textbuf.js";

const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

test("a cut falls between graphemes and never leaves half a character", () => {
  const family = "👨‍👩‍👧";  // three emoji joined by ZWJ: one grapheme of 8 units
  const cases = [
    // [text, max, cut]
    ["plain text", 5, "plain"],
    ["short", 240, "short"],
    ["x😀", 2, "x"],                   // the cut would fall inside the pair
    ["x😀y", 3, "x😀"],
    ["e\u0301e\u0301", 3, "e\u0301"],  // a letter keeps its combining mark
    [`a${family}b`, 5, "a"],           // a joined emoji goes whole or not at all
    [`a${family}b`, 9, `a${family}`],
    ["🇫🇷🇩🇪", 6, "🇫🇷"],                // flags are pairs of regional indicators
    ["שלום עולם", 4, "שלום"],          // right-to-left text cuts by units like any other
    ["a\u0000b", 2, "a\u0000"],
    ["", 10, ""],
    ["abc", 0, ""],
  ];
  for (const [text, max, cut] of cases) {
    assert.equal(cutText(text, max), cut, JSON.stringify([text, max]));
  }
  // A first grapheme longer than the limit (an emoji with its skin tone) is cut at a code point, not to nothing.
  assert.equal(cutText("👍🏽ok", 3), "👍");
  assert.equal(cutText("a" + "\u0301".repeat(300), 10), "a" + "\u0301".repeat(9));
});

test("every cut of hostile text is well-formed and within the limit", () => {
  const texts = [
    "x".repeat(10) + "😀".repeat(200),
    "😀".repeat(300),
    "\ud83d" + "x".repeat(300),              // a lone surrogate already there stays the only one
    "e" + "\u0301".repeat(500),
    "‮" + "abc".repeat(100),                // right-to-left override
    "a\u0000".repeat(200),
    "🏳️‍🌈".repeat(60),
    "x".repeat(100000),
  ];
  for (const text of texts) {
    for (const max of [0, 1, 2, 3, 239, 240, 241]) {
      const cut = cutText(text, max);
      assert.ok(cut.length <= max, `${max}: ${cut.length}`);
      assert.ok(text.startsWith(cut));
      if (!loneSurrogate.test(text.slice(0, max + 1))) assert.ok(!loneSurrogate.test(cut), JSON.stringify(cut));
    }
  }
  // The relay's summaries: one line, at most 240 units, no half emoji.
  const summary = meta(`read ${"x".repeat(10)}${"😀".repeat(200)}\nsecond line`, null, "read").summary;
  assert.ok(!loneSurrogate.test(summary) && !summary.includes("\n"), summary);
  assert.equal(summary.length, 239, "one unit short of the limit rather than inside an emoji");
});

test("shortened, firstCharacter and codePointBoundary", () => {
  assert.equal(shortened("abcdef", 4), "abc…");
  assert.equal(shortened("ab😀def", 4), "ab…");
  assert.equal(shortened("abc", 4), "abc");
  assert.equal(firstCharacter("😀 smile"), "😀");
  assert.equal(firstCharacter("e\u0301clair"), "e\u0301");
  assert.equal(firstCharacter(""), "");
  assert.equal(codePointBoundary("a😀", 2), 1);
  assert.equal(codePointBoundary("a😀", 3), 3);
  assert.equal(codePointBoundary("a😀", 99), 3);
});

test("a terminal's kept text never starts or ends with half an emoji", () => {
  const tail = new StringTail(3);
  tail.push("😀😀");  // one unit too many, and it is half of the first emoji: that one goes whole
  assert.equal(tail.value, "😀");
  const b = new TextBuffer();
  b.push("ok😀\b!");
  assert.equal(b.text, "ok!");
});
