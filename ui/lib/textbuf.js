// A terminal's output kept as plain text for agents: escape sequences removed, line ends made "\n", at most
// `cap` characters kept. Positions ("cursors") count the characters of plain text emitted since the terminal
// started, so a cursor stays valid when old text is dropped from the front.

import { codePointBoundary } from "./text_cut.js";

const ESC = 0x1b;
const BEL = 0x07;
const CONTROL = /[\x00-\x08\x0a-\x1f]/g;  // what ends a run of plain text (a tab does not)

/// The last `cap` characters of a stream of strings. Kept as pieces joined when read, so that a stream of large
/// chunks is not copied whole on every chunk.
export class StringTail {
  constructor(cap) {
    this.cap = cap;
    this.parts = [];
    this.length = 0;
    this.dropped = 0;  // characters cut from the front
  }

  push(text) {
    if (!text) return;
    const last = this.parts.length - 1;
    if (last >= 0 && this.parts[last].length < 4096) this.parts[last] += text;  // small pieces are merged
    else this.parts.push(text);
    this.length += text.length;
    while (this.length > this.cap) {
      // Never between the halves of a character's surrogate pair: the kept text starts with a whole one.
      const first = this.parts[0];
      const over = Math.min(this.length - this.cap, first.length);
      const cut = over < first.length && codePointBoundary(first, over) < over ? over + 1 : over;
      if (cut === this.parts[0].length) this.parts.shift();
      else this.parts[0] = this.parts[0].slice(cut);
      this.length -= cut;
      this.dropped += cut;
    }
  }

  get value() {
    if (this.parts.length > 1) this.parts = [this.parts.join("")];
    return this.parts[0] ?? "";
  }
}

export class TextBuffer {
  constructor(cap = 1 << 20) {
    this.kept = new StringTail(cap);
    this.state = "text";  // where the escape-sequence reader stands between chunks
    this.lastCr = false;
    this.lineHasText = false;  // a lone carriage return starts a fresh line only when this one holds text
  }

  /// The cursor: characters emitted so far.
  get end() { return this.kept.dropped + this.kept.length; }

  get text() { return this.kept.value; }

  /// Adds raw terminal output; answers the plain text it added.
  push(chunk) {
    let out = "";
    const n = chunk.length;
    for (let i = 0; i < n;) {
      if (this.state === "text") {
        // A run of plain characters goes in as one slice: bulk output costs a scan, not a string per character.
        CONTROL.lastIndex = i;
        const j = CONTROL.test(chunk) ? CONTROL.lastIndex - 1 : n;
        if (j > i) {
          if (this.lastCr) {
            // A lone carriage return rewrites the line (progress bars): start a fresh line for readers. At the
            // start of a line (a shell's prompt sequences after a command's output) it moves nothing.
            if (this.lineHasText) out += "\n";
            this.lastCr = false;
          }
          out += chunk.slice(i, j);
          this.lineHasText = true;
          i = j;
          continue;
        }
        const c = chunk.charCodeAt(i++);
        if (c === ESC) this.state = "esc";
        else if (c === 0x0d) this.lastCr = true;
        else if (c === 0x0a) { out += "\n"; this.lastCr = false; this.lineHasText = false; }
        else if (c === 0x08 && !this.lastCr && this.lineHasText) out = out.slice(0, codePointBoundary(out, out.length - 1));
        continue;
      }
      const c = chunk.charCodeAt(i++);
      switch (this.state) {
        case "esc":
          if (c === 0x5b) this.state = "csi";          // ESC [
          else if (c === 0x5d || c === 0x50 || c === 0x5f || c === 0x5e) this.state = "osc";  // ] P _ ^: strings
          else if (c >= 0x20 && c <= 0x2f) this.state = "escint";  // ESC ( B and the like
          else this.state = "text";
          break;
        case "escint":
          if (c >= 0x30) this.state = "text";
          break;
        case "csi":
          if (c >= 0x40 && c <= 0x7e) this.state = "text";
          break;
        case "osc":
          if (c === BEL) this.state = "text";
          else if (c === ESC) this.state = "oscesc";
          break;
        case "oscesc":
          this.state = c === 0x5c ? "text" : "osc";
          break;
      }
    }
    this.kept.push(out);
    return out;
  }

  /// The text from `cursor` on (everything kept when the cursor is older than the kept text).
  since(cursor) {
    const text = this.text;
    const at = Math.max(0, Math.min(text.length, cursor - this.kept.dropped));
    return text.slice(at);
  }

  /// The last `lines` lines.
  tail(lines) { return lastLines(this.text, lines); }
}

/// The last `lines` lines of `text` (all of it for none).
export function lastLines(text, lines) {
  if (!(lines > 0)) return text;
  let at = text.length;
  if (text.endsWith("\n")) at--;
  for (let n = 0; n < lines && at > 0; n++) at = text.lastIndexOf("\n", at - 1);
  return at <= 0 ? text : text.slice(at + 1);
}
