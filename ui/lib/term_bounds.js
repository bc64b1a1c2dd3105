// What one control sequence may cost the page. xterm.js repeats some work once per count, whatever the screen:
// "repeat the last character" (CSI Ps b) builds and prints Ps characters, and scrolling, inserting or deleting
// lines (CSI Ps S, T, L, M) and tab moves (CSI Ps I, Z) loop Ps times. One `ESC[2147483647b` held the page for
// minutes. Beyond the screen these counts change nothing that shows, so they are clamped to it, as terminals do:
// a repeat to the screen's cells, line counts to its rows, tab moves to its columns.
//
// xterm.js's parser API cannot do this: a handler registered for a sequence cannot change the counts its default
// handler then sees, and a sequence written again from the handler would come after the rest of the output. So
// the output is rewritten before it reaches the terminal, following xterm.js's parser where it matters: a CSI
// starts with ESC [ (C0 controls between them are carried out as usual) or with the 8-bit CSI anywhere; its
// parameters and intermediates are held until its final byte; C0 controls inside it are carried out at once (so
// they go on ahead of it); ESC, CAN, SUB, another C1 control or a non-ASCII character ends it unfinished.
//
// Clamped, a flood of such sequences still costs work far past its length: six thousand screen-sized repeats are
// eleven million cells from 54 kB of output, which xterm.js would carry out as one piece, the page held for a second
// or more. xterm.js yields between the pieces it is given, so the output is handed over in pieces of bounded work.
//
// A CSI whose parameters run past 256 characters (xterm.js keeps 32 parameters at most) is no sequence a program
// means: it is cancelled (CAN) and the rest of it dropped.

const ESC = 0x1b;
const CSI8 = 0x9b;
const START = /[\x1b\x9b]/g;

// The final bytes whose first parameter counts repetitions: the count's limit on a screen of cols × rows, and the
// cells one count costs (a character, a line, a tab move).
const REPEATS = {
  b: { most: (cols, rows) => cols * rows, cells: () => 1 },
  S: { most: (cols, rows) => rows, cells: (cols) => cols },
  T: { most: (cols, rows) => rows, cells: (cols) => cols },
  L: { most: (cols, rows) => rows, cells: (cols) => cols },
  M: { most: (cols, rows) => rows, cells: (cols) => cols },
  I: { most: (cols) => cols, cells: () => 1 },
  Z: { most: (cols) => cols, cells: () => 1 },
};
// About as many cells as xterm.js carries out in a few milliseconds.
export const CELLS_A_PIECE = 100_000;
const MOST_HELD = 256;
const CAN = "\x18";
const PLAIN = /^[\d;:]*$/;  // parameters only: no private prefix, no intermediates

// Carried out by xterm.js inside an escape or control sequence without ending it (C0 but ESC, CAN, SUB; DEL).
const executes = (c) => (c <= 0x17 && c !== ESC) || c === 0x19 || (c >= 0x1c && c <= 0x1f) || c === 0x7f;
const parameterOrIntermediate = (c) => c >= 0x20 && c <= 0x3f;
const isFinal = (c) => c >= 0x40 && c <= 0x7e;
// The state after a byte that ends a sequence unfinished.
const after = (c) => (c === ESC ? "esc" : c === CSI8 ? "csi" : "ground");

// `held` with its first parameter clamped to `limit`.
function clampFirst(held, limit) {
  const digits = /^\d+/.exec(held);
  return digits && Number(digits[0]) > limit ? String(limit) + held.slice(digits[0].length) : held;
}

// The count a clamped sequence's parameters ask for: 0 or none is one.
function countOf(held) {
  const digits = /^\d+/.exec(held);
  return Math.max(1, digits ? Number(digits[0]) : 1);
}

export class SequenceBounds {
  constructor() {
    this.state = "ground";  // "esc" after ESC; "csi" in a CSI's parameters; "dropping" the rest of an overlong one
    this.held = "";
  }

  /// The output of `data` to write now for a screen of `cols` × `rows`; the parameters of a CSI still unfinished
  /// at the end wait for the next chunk.
  pass(data, cols, rows) { return this.pieces(data, cols, rows).join(""); }

  /// The same output in pieces to write one after another, each costing the terminal about `CELLS_A_PIECE` cells
  /// at most (one plain run of text may cost more); at least one piece, maybe empty.
  pieces(data, cols, rows) {
    const width = Math.max(1, cols | 0);
    const height = Math.max(1, rows | 0);
    const pieces = [];
    let out = "";
    let cells = 0;
    const spend = (more) => {
      cells += more;
      if (cells < CELLS_A_PIECE) return;
      pieces.push(out);
      out = "";
      cells = 0;
    };
    for (let i = 0; i < data.length;) {
      if (this.state === "ground") {
        START.lastIndex = i;
        const found = START.exec(data);
        const at = found ? found.index : data.length;
        out += data.slice(i, at);
        spend(at - i);
        if (found) {
          out += data[at];
          this.state = after(data.charCodeAt(at));
        }
        this.held = "";
        i = at + 1;
        continue;
      }
      const c = data.charCodeAt(i);
      const ch = data[i++];
      if (this.state === "esc") {
        out += ch;
        if (c === 0x5b || c === CSI8) this.state = "csi";
        else if (!executes(c) && c !== ESC) this.state = "ground";
        this.held = "";
        continue;
      }
      if (executes(c)) {
        out += ch;
        continue;
      }
      if (this.state === "dropping") {
        if (isFinal(c)) this.state = "ground";
        else if (!parameterOrIntermediate(c)) {
          out += ch;
          this.state = after(c);
        }
        continue;
      }
      if (parameterOrIntermediate(c)) {
        this.held += ch;
        if (this.held.length > MOST_HELD) {
          out += CAN;
          this.held = "";
          this.state = "dropping";
        }
        continue;
      }
      if (!isFinal(c)) {
        // ESC, CAN, SUB, a C1 control or a non-ASCII character: the sequence ends unfinished, as it was.
        out += this.held + ch;
        this.state = after(c);
        this.held = "";
        continue;
      }
      const repeat = PLAIN.test(this.held) ? REPEATS[ch] : undefined;
      const held = repeat ? clampFirst(this.held, repeat.most(width, height)) : this.held;
      out += held + ch;
      this.state = "ground";
      if (repeat) spend(countOf(held) * repeat.cells(width));
    }
    if (out || !pieces.length) pieces.push(out);
    return pieces;
  }
}
