// The window's files open with changes not saved, told to the core so that find in files and replace in every
// window (a second window, a satellite) see them: the whole list at once when a file becomes unsaved or saved
// (a replace elsewhere must never write it from then on), and at most every quarter second while its text
// changes. A text goes only when it changed: a file at the version the last list gave goes as `same`, and the
// core keeps that text; one the core no longer had at that version (an older list taken up late, a replace
// since) is named in its answer and sent again in full at once.

/// `collect()` answers the list [{root, path, raw?, version?, text}] (`text` is read only for a file sent in full:
/// it may be a getter); `send(seq, files)` hands it to the core and answers {taken, missing}. `seq` grows with
/// every list and across reloads of the page (it starts at the clock), since the core keeps the newest.
export class UnsavedLists {
  constructor({ collect, send, delay = 250, now = Date.now }) {
    this.collect = collect;
    this.send = send;
    this.delay = delay;
    this.now = now;
    this.seq = 0;
    this.timer = null;
    this.sent = new Map();  // "<root>\n<path>" -> the version last sent in full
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
    const listed = (this.collect() ?? []).filter((f) => typeof f?.root === "string" && typeof f?.path === "string");
    const sent = new Map();
    const files = listed.map((file) => {
      const key = `${file.root}\n${file.raw ?? file.path}`;
      // A name that is not UTF-8 goes by its exact form, as the file commands take it.
      const entry = { root: file.root, path: file.raw ? { raw: file.raw } : file.path };
      const version = Number.isSafeInteger(file.version) && file.version > 0 ? file.version : null;
      if (version === null) return { key, entry: { ...entry, text: file.text } };
      sent.set(key, version);
      if (this.sent.get(key) === version) return { key, version, entry: { ...entry, version, same: true } };
      return { key, version, entry: { ...entry, version, text: file.text } };
    });
    this.sent = sent;
    const forget = (which) => {
      let again = false;
      for (const file of which) {
        if (file && this.sent.get(file.key) === file.version) { this.sent.delete(file.key); again ||= !!file.entry.same; }
      }
      return again;
    };
    return Promise.resolve(this.send(this.seq, files.map((f) => f.entry))).then((answer) => {
      const missing = Array.isArray(answer?.missing) ? answer.missing.map((i) => files[i]) : [];
      if (forget(missing)) this.changed({ files: true });
    }, () => { forget(files); });
  }
}
