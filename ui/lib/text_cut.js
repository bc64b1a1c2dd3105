// Cuts of text that never split a character. A cut by UTF-16 units can fall between the halves of a surrogate
// pair (an emoji, a CJK extension letter), which leaves a lone surrogate: shown as a replacement box, and a text
// the core's JSON reader refuses. Cuts here fall between graphemes (what a person sees as one character: a letter
// with its combining marks, an emoji with its modifiers and joiners) where Intl.Segmenter is there, else between
// code points.

const graphemes = typeof Intl !== "undefined" && typeof Intl.Segmenter === "function"
  ? new Intl.Segmenter(undefined, { granularity: "grapheme" })
  : null;

const isHigh = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

/// `at` (0 … text.length), moved back by one where it falls between the halves of a surrogate pair.
export function codePointBoundary(text, at) {
  const end = Math.max(0, Math.min(at, text.length));
  return end > 0 && end < text.length && isLow(text.charCodeAt(end)) && isHigh(text.charCodeAt(end - 1)) ? end - 1 : end;
}

/// `text` cut to at most `max` UTF-16 units at the last grapheme boundary that fits, or at the last code point
/// boundary when the first grapheme alone is longer (a letter under hundreds of marks).
export function cutText(text, max) {
  const s = String(text ?? "");
  const limit = Math.max(0, Math.floor(max));
  if (s.length <= limit) return s;
  const byCodePoint = codePointBoundary(s, limit);
  if (!graphemes) return s.slice(0, byCodePoint);
  // Only the start is segmented: what follows the unit at `limit` (and the other half of its pair) cannot move a
  // boundary before it.
  const head = s.slice(0, limit + 2);
  const start = graphemes.segment(head).containing(limit)?.index ?? limit;
  return s.slice(0, start > 0 ? start : byCodePoint);
}

/// `cutText` to `max` with "…" after it when something was cut; the whole stays within `max` units.
export function shortened(text, max) {
  const s = String(text ?? "");
  return s.length <= max ? s : `${cutText(s, Math.max(0, max - 1))}…`;
}

/// The first character a person sees in `text` (a whole emoji, a letter with its marks); "" for an empty text.
export function firstCharacter(text) {
  const s = String(text ?? "");
  if (!s) return "";
  if (graphemes) {
    for (const { segment } of graphemes.segment(s)) return segment;
  }
  return String.fromCodePoint(s.codePointAt(0));
}
