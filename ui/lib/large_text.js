// The large-file view's paging: a file of any size is read a window at a time (`fs_text_window`) and searched
// from an offset (`fs_text_find`), so the page holds one window however large the file is. Pure: `ask(name,
// args)` is the core's command call; the view draws `pager.window` and `pager.status()`.

/// Bytes per window the view asks for.
export const WINDOW_BYTES = 262_144;

export class LargeTextPager {
  constructor(ask, root, path, windowBytes = WINDOW_BYTES) {
    Object.assign(this, { ask, root, path, windowBytes });
    this.window = null;  // the last answer with text: {text, offset, end, line, lines, totalBytes, indexDone}
    this.count = null;   // the latest line count: {lines, indexedBytes, totalBytes, indexDone}
    this.match = null;   // {offset, length} of the last text found
  }

  async read(args) {
    const answer = await this.ask("fs_text_window", { root: this.root, path: this.path, maxBytes: this.windowBytes, ...args });
    this.count = { lines: answer.lines, indexedBytes: answer.indexedBytes, totalBytes: answer.totalBytes,
      indexDone: answer.indexDone };
    if (typeof answer.text === "string") this.window = answer;
    return typeof answer.text === "string";
  }

  /// The line count again, the window kept (the count is built in the background).
  async recount() {
    const answer = await this.ask("fs_text_window", { root: this.root, path: this.path, maxBytes: 1,
      offset: this.window?.offset ?? 0 });
    this.count = { lines: answer.lines, indexedBytes: answer.indexedBytes, totalBytes: answer.totalBytes,
      indexDone: answer.indexDone };
    return this.count;
  }

  start() { return this.read({ offset: 0 }); }
  end() { return this.read({ atEnd: true }); }
  next() { return this.window && this.window.end < this.count.totalBytes ? this.read({ offset: this.window.end }) : false; }
  previous() {
    if (!this.window || this.window.offset === 0) return false;
    return this.read({ offset: Math.max(0, this.window.offset - this.windowBytes) });
  }

  /// Line `number` (from 1); false while the line count has not reached it or past the last line.
  goToLine(number) {
    const line = Math.max(1, Math.floor(Number(number) || 1)) - 1;
    return this.read({ line });
  }

  /// The next `text` after the last match (or the window's start), read in stretches to the file's end; the
  /// window moves to it. False when it is not there.
  async find(text) {
    if (!text) return false;
    let from = this.match ? this.match.offset + 1 : (this.window?.offset ?? 0);
    for (;;) {
      const found = await this.ask("fs_text_find", { root: this.root, path: this.path, text, from });
      if (found.offset !== null && found.offset !== undefined) {
        this.match = { offset: found.offset, length: new TextEncoder().encode(text).length };
        // A window from a little before: the core starts it at the next line start, the match's own line or one
        // before it, and never after the match (a line longer than the window is shown from where it was cut).
        if (!this.windowHolds(found.offset)) {
          await this.read({ offset: Math.max(0, found.offset - this.windowBytes / 4), hold: found.offset });
        }
        return true;
      }
      if (found.scannedTo >= (this.count?.totalBytes ?? 0) || found.scannedTo <= from) {
        this.match = null;
        return false;
      }
      from = found.scannedTo;
    }
  }

  windowHolds(offset) { return Boolean(this.window) && offset >= this.window.offset && offset < this.window.end; }

  /// Following the end: the last window again when the file has grown (a log being written); true when it had.
  async follow() {
    const before = this.count?.totalBytes ?? -1;
    await this.read({ atEnd: true });
    return this.count.totalBytes !== before;
  }

  /// "12,345 lines" once counted, "at least 12,345 lines (40%)" while the index is being built; the window's
  /// first line and the byte range beside it.
  status() {
    const c = this.count;
    if (!c) return "";
    const lines = c.lines.toLocaleString("en-US");
    const counted = c.indexDone ? `${lines} lines`
      : `at least ${lines} lines (${Math.floor((100 * c.indexedBytes) / Math.max(1, c.totalBytes))}% counted)`;
    const w = this.window;
    if (!w) return counted;
    const at = w.line === null || w.line === undefined ? `byte ${w.offset.toLocaleString("en-US")}`
      : `line ${(w.line + 1).toLocaleString("en-US")}`;
    return `${counted} · from ${at}`;
  }
}
