// The window's files open with changes not saved, told to the core so that find in files and replace in every
// window (a second window, a satellite) see them: the whole list at once when a file becomes unsaved or saved
// (a replace elsewhere must never write it from then on), and at most every quarter second while its text
// changes.

/// `collect()` answers the list [{root, path, text}]; `send(seq, files)` hands it to the core. `seq` grows with
/// every list and across reloads of the page (it starts at the clock), since the core keeps the newest.
export class UnsavedLists {
  constructor({ collect, send, delay = 250, now = Date.now }) {
    this.collect = collect;
    this.send = send;
    this.delay = delay;
    this.now = now;
    this.seq = 0;
    this.timer = null;
  }

  /// The texts changed; `files` when a file became unsaved or saved, or its tab closed: sent at once.
  changed({ files = false } = {}) {
    if (files) {
      // Once the change that caused it is done (a tab closing, a view going), not in its midst.
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.flush(), 0);
      return;
    }
    this.timer ??= setTimeout(() => this.flush(), this.delay);
  }

  /// Sends the list now.
  flush() {
    clearTimeout(this.timer);
    this.timer = null;
    this.seq = Math.max(this.seq + 1, this.now());
    // A name that is not UTF-8 goes by its exact form, as the file commands take it.
    const files = (this.collect() ?? []).filter((f) => typeof f?.root === "string" && typeof f?.path === "string")
      .map(({ root, path, raw, text }) => ({ root, path: raw ? { raw } : path, text }));
    return Promise.resolve(this.send(this.seq, files)).catch(() => {});
  }
}
