// Files and folders the desktop hands to q7 (`q7-desktop <path>`, a file manager's Open With, a second launch
// while q7 runs) wait in the core until this window takes them: once when the page starts, since the first
// launch's paths are queued before any page listens, and again on each "openfile:incoming". Folders open as
// projects before the files of the same take, so that a file handed with its folder opens under that project;
// a file outside every project opens loose, under its own folder.

export const INCOMING_EVENT = "openfile:incoming";

export class HandedFiles {
  /// `files`: the files service (`takeHanded`, `resolve`); `model`: the page model (projects, the file on view,
  /// toasts).
  constructor({ files, model }) {
    this.files = files;
    this.model = model;
    this.queue = Promise.resolve();
  }

  /// Takes what waits now and whatever is handed later; answers when the first take has opened its entries.
  start() {
    this.model.on(INCOMING_EVENT, () => this.take());
    return this.take();
  }

  /// One take after another: the entries of a later take open after those of an earlier one.
  take() {
    this.queue = this.queue.then(() => this.takeNow());
    return this.queue;
  }

  async takeNow() {
    let handed;
    try {
      handed = await this.files.takeHanded();
    } catch (e) {
      this.model.toast(`The files handed to q7 could not be taken: ${e}`, "error");
      return;
    }
    const entries = (Array.isArray(handed) ? handed : []).filter((h) => typeof h?.path === "string" && h.path);
    for (const folder of entries.filter((h) => h.dir === true)) await this.openFolder(folder.path);
    for (const file of entries.filter((h) => h.dir !== true)) await this.openFile(file);
  }

  async openFolder(path) {
    try {
      const project = await this.model.openProject(path);
      this.model.setActive(project.root);
    } catch (e) {
      this.model.toast(`${path} could not be opened as a project: ${e}`, "error");
    }
  }

  /// A file handed as {path, rawPath?}: a name that is not UTF-8 is asked for, and shown, by its exact form
  /// (`rawPath`), so that it opens its own file and not one its text (with U+FFFD) names.
  async openFile({ path, rawPath = null }) {
    try {
      const shown = await this.files.resolve(rawPath ? { raw: rawPath } : path);
      const raw = typeof shown.rawPath === "string" && shown.rawPath ? shown.rawPath : null;
      this.model.showFile(shown.root, shown.path, { raw });
    } catch (e) {
      this.model.toast(`${path} could not be opened: ${e}`, "error");
    }
  }
}
