// The file commands of a project (`fs_*`, `project_list_dir`) and the desktop's own ways with files (the file
// manager, another editor, Save As, dropped files), as the editor, the file tree and the agents' actions call them.

export class FilesService {
  constructor(q7) {
    this.q7 = q7;
    this.textRoute = true;  // until the core shows it has no text route
  }

  // `path`: a text, or {raw} for a name that is not UTF-8 (a result's `rawPath`), for every command on one file.
  list(root, path) { return this.q7.invoke("project_list_dir", { root, path }); }
  exists(root, path) { return this.q7.invoke("fs_exists", { root, path }); }
  sniff(root, path) { return this.q7.invoke("fs_sniff", { root, path }); }
  readText(root, path) { return this.q7.invoke("fs_read_text", { root, path }); }
  /// The text as the editor shows it: {text, truncated, encoding, ...}.
  readTextView(root, path) { return this.q7.invoke("fs_read_text_view", { root, path }); }
  /// The text view of a file as the editor opens it: the text comes as the body of a request to the interface's
  /// own origin rather than inside a JSON answer, so a large file's text is neither escaped nor parsed again; a
  /// core without that route is asked by `fs_read_text_view` from then on.
  async openText(root, path) {
    if (this.textRoute && typeof path === "string") {  // a name that is not UTF-8 ({raw}) goes by the command
      let response = null;
      try {
        response = await fetch(`/fs/text-view?root=${encodeURIComponent(root)}&path=${encodeURIComponent(path)}`,
          { cache: "no-store" });
      } catch {
        this.textRoute = false;
      }
      if (response) {
        const body = new TextDecoder("utf-8", { ignoreBOM: true }).decode(await response.arrayBuffer());
        if (!response.ok) throw body;
        const header = (name) => response.headers.get(name);
        return { text: body, encoding: header("X-Q7-Encoding"), truncated: header("X-Q7-Truncated") === "true",
          totalBytes: Number(header("X-Q7-Total-Bytes")), editable: header("X-Q7-Editable") === "true" };
      }
    }
    return this.readTextView(root, path);
  }
  /// The large-file view's window of a file of any size: `args` {root, path, offset | line | atEnd, maxBytes}.
  textWindow(args) { return this.q7.invoke("fs_text_window", args); }
  /// The next `text` from `from` in a file of any size: {offset | null, scannedTo}.
  textFind(args) { return this.q7.invoke("fs_text_find", args); }
  writeText(root, path, content) { return this.q7.invoke("fs_write_text", { root, path, content }); }
  createFile(root, path, content = "") { return this.q7.invoke("fs_create_file", { root, path, content }); }
  createDir(root, path) { return this.q7.invoke("fs_create_dir", { root, path }); }
  rename(root, from, to) { return this.q7.invoke("fs_rename", { root, from, to }); }
  trash(root, path) { return this.q7.invoke("fs_trash", { root, path }); }
  untrash(root, path) { return this.q7.invoke("fs_untrash", { root, path }); }
  /// Copies dropped files into `dir` of the project.
  importInto(root, dir, sources) { return this.q7.invoke("fs_import", { root, dir, sources }); }
  /// `args`: {root, path, startRow, maxRows, requestId, sheet?}; `cancelSheet(requestId)` ends it early.
  readSheet(args) { return this.q7.invoke("fs_read_sheet", args); }
  cancelSheet(requestId) { return this.q7.invoke("sheet_cancel", { requestId }); }

  /// Every file of the project, the ignore rules honoured unless `ignored`: {files: [path], truncated}.
  projectFiles(root, { ignored = false } = {}) { return this.q7.invoke("project_files", { root, ignored }); }
  /// Quick open's search of the whole project in the core (past the listing's cap): {files, total, indexed}.
  findFiles(root, query, { limit = 1000, fresh = false } = {}) {
    return this.q7.invoke("project_files_find", { root, query, limit, fresh });
  }
  /// Find in files (`fs_search`): results come to `onFiles(files)` batch by batch while it runs; answers its
  /// summary {files, matches, searched, truncated, cancelled, ...} once every result has come. `args`: {root, query,
  /// regex, matchCase, wholeWord, include, exclude, ignored, context, maxResults, replace, id}.
  async search(args, onFiles) {
    const channel = new this.q7.Channel((message) => {
      if (message?.type === "files" && Array.isArray(message.files)) onFiles(message.files);
    });
    try {
      return await this.q7.invoke("fs_search", { ...args, onResult: channel });
    } finally {
      channel.close();
    }
  }
  cancelSearch(id) { return this.q7.invoke("fs_search_cancel", { id }); }
  /// Replaces in the files shown ([{path, matches}]): {token, replaced, skipped, replacements}.
  replace(args) { return this.q7.invoke("fs_replace", args); }
  /// This window's files open with changes not saved, its whole list ([{root, path, text}]), numbered `seq`.
  putUnsaved(seq, files) { return this.q7.invoke("fs_unsaved_set", { seq, files }); }
  /// What the core held for this window when its last page ended (crashed, killed): null, or {files: [{root, path,
  /// rawPath?, text}]}; `releaseHeld()` once they are back in the editors.
  heldUnsaved() { return this.q7.invoke("fs_unsaved_held", {}); }
  releaseHeld() { return this.q7.invoke("fs_unsaved_release", {}); }
  undoReplace(token) { return this.q7.invoke("fs_replace_undo", { token }); }

  reveal(root, path) { return this.q7.invoke("reveal_in_finder", { root, path }); }
  openInEditor(root, path, editor) { return this.q7.invoke("open_in_editor", { root, path, editor }); }
  /// The files and folders handed to this window from outside (a launch, a second launch), each once:
  /// [{path, dir, rawPath?}] (`rawPath`: the exact form of a path that is not UTF-8).
  takeHanded() { return this.q7.invoke("openfile_take", {}); }
  /// Where the viewer shows the file at `path` (a text, or {raw} for a name that is not UTF-8): {root, path,
  /// rawPath?, loose}; a file outside this window's projects is shown loose, under its own folder, when q7
  /// opened, saved or was handed it.
  resolve(path) { return this.q7.invoke("openfile_resolve", { path }); }
  /// Where a dropped path opens: as a project, or in the project it lies in.
  dropTarget(path) { return this.q7.invoke("drop_open_target", { path }); }
  /// The desktop's Save As chooser; answers {root, path} or null when the user cancelled.
  saveAs(name, content) { return this.q7.invoke("openfile_save_as", { name, content }); }
  defaultApps() { return this.q7.invoke("openfile_defaults", {}); }
}
