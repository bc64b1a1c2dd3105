// The fuzzy match of the command palette and quick open: the query's letters, in order and case-insensitively,
// anywhere in the text. Among the ways the letters can be placed the best one counts: a letter at the start of a
// word (after "/", "_", "-", ".", ":", a space, or a camelCase hump) earns a bonus, letters that follow each other
// keep their run's opening bonus, and letters skipped between two matches cost a little. In a path, letters in the
// file's own name (after the last "/") weigh more than letters in its folders.
//
// Scoring is a small dynamic programme over the query × the part of the text between the first place the first
// letter can go and the last place the last letter can go. Ranking many items scores each without positions and
// computes positions only for the items it returns; `fuzzyIndex` prepares a list once (lowercase texts and each
// letter's word-start bonus), so that each key costs only the scoring.

const SCORE_MATCH = 16;
const GAP_START = -3;
const GAP_EXTEND = -1;
const BONUS_SEGMENT = 10;  // first letter of the text or of a path segment (after "/")
const BONUS_WORD = 8;  // after "_", "-", ".", ":", a space
const BONUS_HUMP = 7;  // a camelCase hump, or the first digit after letters
const BONUS_RUN = 4;  // the least a letter right after the previous match earns
const BONUS_BASENAME = 6;  // a letter inside the file's own name, when the query has no "/"
const FIRST_LETTER_WEIGHT = 2;  // the first letter's word-start bonus counts twice
const DYNAMIC_LIMIT = 1 << 16;  // query × window cells beyond which the greedy placement is used

const NONE = -1e9;

const KIND_OTHER = 0;
const KIND_LOWER = 1;
const KIND_UPPER = 2;
const KIND_DIGIT = 3;
const KIND_SLASH = 4;
const KIND_SEPARATOR = 5;

function kindOf(code) {
  if (code >= 97 && code <= 122) return KIND_LOWER;
  if (code >= 65 && code <= 90) return KIND_UPPER;
  if (code >= 48 && code <= 57) return KIND_DIGIT;
  if (code === 47 || code === 92) return KIND_SLASH;
  if (code === 95 || code === 45 || code === 46 || code === 58 || code === 32 || code === 9) return KIND_SEPARATOR;
  if (code > 127) {
    const ch = String.fromCharCode(code);
    if (ch !== ch.toUpperCase()) return KIND_LOWER;
    if (ch !== ch.toLowerCase()) return KIND_UPPER;
  }
  return KIND_OTHER;
}

/// The bonus a letter of kind `kind` earns after one of kind `before` (KIND_SLASH for the first letter).
function startBonus(before, kind) {
  if (kind === KIND_SLASH || kind === KIND_SEPARATOR || kind === KIND_OTHER) return 0;
  if (before === KIND_SLASH) return BONUS_SEGMENT;
  if (before === KIND_SEPARATOR || before === KIND_OTHER) return BONUS_WORD;
  if (before === KIND_LOWER && kind === KIND_UPPER) return BONUS_HUMP;
  if (before !== KIND_DIGIT && kind === KIND_DIGIT) return BONUS_HUMP;
  return 0;
}

function writeBonuses(text, into, offset) {
  let before = KIND_SLASH;
  for (let j = 0; j < text.length; ++j) {
    const kind = kindOf(text.charCodeAt(j));
    into[offset + j] = startBonus(before, kind);
    before = kind;
  }
}

/// The text in lowercase, letter for letter (a letter whose lowercase is longer than one unit stays as it is, so
/// that positions in the lowercase text are positions in the text).
function lowerOf(text) {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return lower;
  let out = "";
  for (const unit of text) {
    const low = unit.toLowerCase();
    out += low.length === unit.length ? low : unit;
  }
  return out;
}

function normalQuery(query) {
  return lowerOf(String(query ?? "").replace(/\s+/g, ""));
}

/// Where the file's own name starts in `text` (0 without a "/").
function basenameStartOf(text) {
  return Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1;
}

/// Rows reused between scorings: ranking scores up to one item per project file per key, and fresh arrays for
/// each would be mostly garbage.
class Scratch {
  constructor() {
    this.size = 0;
    this.cells = 0;
    this.letters = 0;
    this.grow(256, 0, 64);
  }

  grow(width, cells, letters) {
    if (this.size < width) {
      const size = Math.max(width, this.size * 2);
      this.size = size;
      this.matchA = new Int32Array(size);
      this.matchB = new Int32Array(size);
      this.gapA = new Int32Array(size);
      this.gapB = new Int32Array(size);
      this.runA = new Int32Array(size);
      this.runB = new Int32Array(size);
      this.gapFromA = new Int32Array(size);
      this.gapFromB = new Int32Array(size);
    }
    if (this.cells < cells) {
      this.cells = Math.max(cells, this.cells * 2);
      this.from = new Int32Array(this.cells);
    }
    if (this.letters < letters) {
      this.letters = Math.max(letters, this.letters * 2);
      this.codes = new Int32Array(this.letters);
      this.earliest = new Int32Array(this.letters);
      this.latest = new Int32Array(this.letters);
    }
  }
}

const scratch = new Scratch();

/// Scores the lowercase `query` against one text: `lower` its lowercase, `bonuses[offset + j]` the word-start
/// bonus of its letter j, `basenameStart` where the letters weigh more. With `withPositions`, `{score, positions}`;
/// without, the score alone. Null when the query is not a subsequence of the text.
function scoreText(query, lower, bonuses, offset, basenameStart, withPositions) {
  const n = query.length;
  if (n === 0) return withPositions ? { score: 0, positions: [] } : 0;
  if (scratch.letters < n) scratch.grow(0, 0, n);
  // Where each letter can go at all: no earlier than the placement taking every letter as early as it can, no
  // later than the one taking every letter as late as it can (none: not a subsequence). Only those cells of the
  // programme are worked out.
  const { earliest, latest } = scratch;
  for (let i = 0, at = -1; i < n; ++i) {
    at = lower.indexOf(query[i], at + 1);
    if (at < 0) return null;
    earliest[i] = at;
  }
  const first = earliest[0];
  if (n === 1) return single(query, lower, bonuses, offset, first, basenameStart, withPositions);
  for (let i = n - 1, at = lower.length; i >= 0; --i) {
    at = lower.lastIndexOf(query[i], at - 1);
    latest[i] = at;
  }
  const last = latest[n - 1];
  const width = last - first + 1;
  if (n * width > DYNAMIC_LIMIT) return greedy(query, lower, bonuses, offset, first, basenameStart, withPositions);
  if (scratch.size < width || (withPositions && scratch.cells < n * width)) scratch.grow(width, withPositions ? n * width : 0, n);
  const { from, codes } = scratch;
  for (let i = 0; i < n; ++i) {
    codes[i] = query.charCodeAt(i);
    earliest[i] -= first;
    latest[i] -= first;
  }
  let match = scratch.matchA, prevMatch = scratch.matchB;
  let gap = scratch.gapA, prevGap = scratch.gapB;
  let run = scratch.runA, prevRun = scratch.runB;
  let gapFrom = scratch.gapFromA, prevGapFrom = scratch.gapFromB;
  const base = offset + first;
  for (let i = 0; i < n; ++i) {
    const code = codes[i];
    const row = i * width;
    const lo = earliest[i];
    // The next row reads this one's cells up to its own last place, one before.
    const hi = i + 1 < n ? latest[i + 1] - 1 : latest[i];
    const matchEnd = latest[i];
    for (let k = lo; k <= hi; ++k) {
      const j = first + k;
      let best = NONE;
      let bestRun = 0;
      let origin = -1;
      if (k <= matchEnd && lower.charCodeAt(j) === code) {
        const bonus = bonuses[base + k];
        const weight = j >= basenameStart ? SCORE_MATCH + BONUS_BASENAME : SCORE_MATCH;
        if (i === 0) {
          best = weight + bonus * FIRST_LETTER_WEIGHT;
          bestRun = bonus;
        } else {
          // Right after the previous letter: the run keeps its opening bonus if that was bigger.
          const before = prevMatch[k - 1];
          if (before > NONE) {
            const opening = prevRun[k - 1];
            bestRun = bonus > opening ? bonus : opening;
            best = before + weight + (bestRun > BONUS_RUN ? bestRun : BONUS_RUN);
            origin = k - 1;
          }
          // After a gap: a fresh run.
          const skipped = prevGap[k - 1];
          if (skipped > NONE && skipped + weight + bonus > best) {
            best = skipped + weight + bonus;
            bestRun = bonus;
            origin = prevGapFrom[k - 1];
          }
        }
      }
      match[k] = best;
      run[k] = bestRun;
      if (withPositions) from[row + k] = origin;
      // The best earlier place of this letter with the letters from there up to here skipped.
      if (k === lo) {
        gap[k] = NONE;
        gapFrom[k] = -1;
      } else {
        const opened = match[k - 1] > NONE ? match[k - 1] + GAP_START : NONE;
        const extended = gap[k - 1] > NONE ? gap[k - 1] + GAP_EXTEND : NONE;
        if (opened >= extended) {
          gap[k] = opened;
          gapFrom[k] = k - 1;
        } else {
          gap[k] = extended;
          gapFrom[k] = gapFrom[k - 1];
        }
      }
    }
    let swap = match; match = prevMatch; prevMatch = swap;
    swap = gap; gap = prevGap; prevGap = swap;
    swap = run; run = prevRun; prevRun = swap;
    swap = gapFrom; gapFrom = prevGapFrom; prevGapFrom = swap;
  }
  let score = NONE;
  let end = -1;
  for (let k = earliest[n - 1]; k <= latest[n - 1]; ++k) {
    if (prevMatch[k] > score) {
      score = prevMatch[k];
      end = k;
    }
  }
  if (!withPositions) return score;
  const positions = new Array(n);
  for (let i = n - 1, k = end; i >= 0; --i) {
    positions[i] = first + k;
    k = from[i * width + k];
  }
  return { score, positions };
}

/// A one-letter query: its best place alone.
function single(query, lower, bonuses, offset, first, basenameStart, withPositions) {
  let score = NONE;
  let position = first;
  for (let at = first; at >= 0; at = lower.indexOf(query, at + 1)) {
    const weight = at >= basenameStart ? SCORE_MATCH + BONUS_BASENAME : SCORE_MATCH;
    const here = weight + bonuses[offset + at] * FIRST_LETTER_WEIGHT;
    if (here > score) {
      score = here;
      position = at;
    }
  }
  return withPositions ? { score, positions: [position] } : score;
}

/// The placement that takes each letter at its first possible place, for texts too long for the programme.
function greedy(query, lower, bonuses, offset, first, basenameStart, withPositions) {
  const positions = [];
  let score = 0;
  let at = first;
  let previous = -2;
  let opening = 0;
  for (let i = 0; i < query.length; ++i) {
    at = lower.indexOf(query[i], at);
    const bonus = bonuses[offset + at];
    const weight = at >= basenameStart ? SCORE_MATCH + BONUS_BASENAME : SCORE_MATCH;
    if (at === previous + 1) {
      score += weight + Math.max(bonus, opening, BONUS_RUN);
      opening = Math.max(bonus, opening);
    } else {
      if (i > 0) score += GAP_START + GAP_EXTEND * (at - previous - 2);
      score += weight + bonus * (i === 0 ? FIRST_LETTER_WEIGHT : 1);
      opening = bonus;
    }
    positions.push(at);
    previous = at;
    ++at;
  }
  return withPositions ? { score, positions } : score;
}

/// How well `query` matches `text`: `{score, positions}` (higher is better; `positions` are the indexes in
/// `text` of the matched letters, ascending), or null when the query's letters are not all in the text in order.
/// Spaces in the query are ignored; an empty query matches everything with score 0.
export function fuzzyScore(query, text) {
  const wanted = normalQuery(query);
  const bonuses = new Int8Array(text.length);
  writeBonuses(text, bonuses, 0);
  const basenameStart = wanted.includes("/") ? Infinity : basenameStartOf(text);
  return scoreText(wanted, lowerOf(text), bonuses, 0, basenameStart, true);
}

function keyReader(key) {
  if (typeof key === "function") return key;
  if (typeof key === "string") return (item) => String(item?.[key] ?? "");
  return (item) => String(item ?? "");
}

/// A list prepared for ranking many times: each item's text, lowercase text and letter bonuses, computed once.
/// `key`: a property name or a function giving an item's text (the item itself by default).
export class FuzzyIndex {
  constructor(items, { key } = {}) {
    const textOf = keyReader(key);
    this.items = items;
    this.texts = items.map((item) => textOf(item));
    this.lowers = this.texts.map(lowerOf);
    this.offsets = new Int32Array(items.length + 1);
    this.basenames = new Int32Array(items.length);
    for (let i = 0; i < items.length; ++i) {
      this.offsets[i + 1] = this.offsets[i] + this.texts[i].length;
      this.basenames[i] = basenameStartOf(this.texts[i]);
    }
    this.bonuses = new Int8Array(this.offsets[items.length]);
    this.texts.forEach((text, i) => writeBonuses(text, this.bonuses, this.offsets[i]));
  }

  get length() {
    return this.items.length;
  }

  /// Recency by text (text → rank) as recency by index (index → rank), for every item of that text.
  recencyByIndex(ranks) {
    const out = new Map();
    if (ranks.size === 0) return out;
    if (!this.byText) {
      this.byText = new Map();
      this.texts.forEach((text, i) => {
        const known = this.byText.get(text);
        if (known) known.push(i);
        else this.byText.set(text, [i]);
      });
    }
    for (const [text, rank] of ranks) {
      for (const i of this.byText.get(text) ?? []) out.set(i, rank);
    }
    return out;
  }
}

/// Recency as a rank per text (0 the most recent): `recent` is an array of texts, most recent first, or a Map from
/// text to rank.
function recencyRanks(recent) {
  if (!recent) return new Map();
  if (recent instanceof Map) return recent;
  const ranks = new Map();
  recent.forEach((text, index) => {
    if (!ranks.has(text)) ranks.set(text, index);
  });
  return ranks;
}

/// Ranks a prepared list: `{results, matched}` where `results` are the best `limit` matches, best first, as
/// `{item, index, text, score, rank, positions}` (`rank`: the item's place among the recent ones, Infinity for
/// one that is not), and `matched` the indexes of every item that matched (in list order), which a longer query
/// can narrow with `within` (only those indexes are tried).
export function fuzzyRank(query, index, { recent, limit = Infinity, within = null } = {}) {
  const wanted = normalQuery(query);
  const ranks = index.recencyByIndex(recencyRanks(recent));
  const useBasename = !wanted.includes("/");
  const count = within ? within.length : index.length;
  const matched = new Int32Array(count);
  const scores = new Float64Array(count);
  let found = 0;
  for (let c = 0; c < count; ++c) {
    const i = within ? within[c] : c;
    const basenameStart = useBasename ? index.basenames[i] : Infinity;
    const score = scoreText(wanted, index.lowers[i], index.bonuses, index.offsets[i], basenameStart, false);
    if (score === null) continue;
    matched[found] = i;
    scores[found] = score;
    ++found;
  }
  const order = bestFirst(index, matched, scores, found, ranks, limit);
  const results = order.map((c) => {
    const i = matched[c];
    const basenameStart = useBasename ? index.basenames[i] : Infinity;
    const { score, positions } = scoreText(wanted, index.lowers[i], index.bonuses, index.offsets[i], basenameStart, true);
    return { item: index.items[i], index: i, text: index.texts[i], score, rank: ranks.get(i) ?? Infinity, positions };
  });
  return { results, matched: matched.subarray(0, found) };
}

/// The order of results: the higher score, then the more recent, then the shorter text, then the earlier item.
export function compareRanked(a, b) {
  return b.score - a.score || compareNumbers(a.rank, b.rank) || a.text.length - b.text.length || a.index - b.index;
}

/// The best `limit` of two lists of results of one query over one index (each best first), best first.
export function mergeRanked(a, b, limit = Infinity) {
  const out = [];
  let i = 0;
  let j = 0;
  while (out.length < limit && (i < a.length || j < b.length)) {
    if (j >= b.length || (i < a.length && compareRanked(a[i], b[j]) <= 0)) out.push(a[i++]);
    else out.push(b[j++]);
  }
  return out;
}

/// The positions in `matched` of the best `limit` of its first `found` entries, best first (`compareRanked`'s
/// order); `ranks`: index → recency.
function bestFirst(index, matched, scores, found, ranks, limit) {
  const texts = index.texts;
  const compare = ranks.size === 0
    ? (a, b) => scores[b] - scores[a] || texts[matched[a]].length - texts[matched[b]].length || matched[a] - matched[b]
    : (a, b) => scores[b] - scores[a] ||
      compareNumbers(ranks.get(matched[a]) ?? Infinity, ranks.get(matched[b]) ?? Infinity) ||
      texts[matched[a]].length - texts[matched[b]].length || matched[a] - matched[b];
  if (limit >= found) return Array.from({ length: found }, (_, c) => c).sort(compare);
  // Keep the best `limit` in a sorted window; most items fall below its worst and cost one comparison.
  const kept = [];
  for (let c = 0; c < found; ++c) {
    if (kept.length === limit && compare(c, kept[limit - 1]) >= 0) continue;
    let low = 0;
    let high = kept.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (compare(kept[mid], c) <= 0) low = mid + 1;
      else high = mid;
    }
    kept.splice(low, 0, c);
    if (kept.length > limit) kept.pop();
  }
  return kept;
}

function compareNumbers(a, b) {
  return a === b ? 0 : a < b ? -1 : 1;
}

/// The items that match `query`, best first: `[{item, index, text, score, positions}]`. Among equal scores the
/// most recently used comes first (`recent`: texts most recent first, or a Map text → rank), then the shorter
/// text, then the items' own order. An empty query keeps every item: the recent ones first, in recency order.
/// `items`: an array (with `key`: a property name or a function giving an item's text) or a FuzzyIndex.
/// `limit`: at most this many results (positions are computed only for those).
export function fuzzyFilter(query, items, { key, recent, limit = Infinity } = {}) {
  const index = items instanceof FuzzyIndex ? items : new FuzzyIndex(items, { key });
  return fuzzyRank(query, index, { recent, limit }).results;
}
