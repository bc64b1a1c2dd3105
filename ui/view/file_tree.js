// The active project's file tree: folders listed when opened and listed again when the project changes on disk
// ("fs:changed"), keeping what was open, selected and focused; new files and folders, rename, move to the
// trash, reveal in the file manager and "open with"; files dropped from the file manager are copied into the
// folder they land on, and an entry dragged onto a folder of the tree moves there (with Ctrl held, a copy goes).
// A file opens in the editor. Keys on an entry: arrows move, F2 renames, Delete trashes. A rename or a move says
// so with an Undo, and the open tabs of what moved follow it.
import {
  DropPairing, OUTSIDE_EDITORS, absoluteArg, answeredPath, baseName, dragPlan, dropProjectFolder, entryArg, folderWords,
  nameProblem, parentOf, placed, renamedPath, targetFolder, within,
} from "../lib/file_tree.js";
import { filePathArg } from "../lib/editor_docs.js";
import { el, replace } from "./dom.js";

// A file manager's drag shows as files or as a list of addresses; which of them are local files the window
// learns from the drop's own report.
function carriesFiles(transfer) {
  const types = [...(transfer?.types ?? [])];
  return types.includes("Files") || types.includes("text/uri-list");
}

const DRAG_START_PX = 5;  // how far the pointer goes with the button down before a press becomes a drag

/// The side bar's "Files" panel: the tree builds inside the section it is handed.
export function fileTreePanel({ services, model }) {
  return {
    title: () => "Files",
    mount: (section) => {
      const host = el("div", { id: "tree" });
      section.append(host);
      const tree = new FileTree({ services, model, host });
      tree.start();
      return tree;
    },
  };
}

export class FileTree {
  constructor({ services, model, host }) {
    this.files = services.files;
    this.model = model;
    this.host = host;
    this.root = null;
    this.expanded = new Set();
    this.selected = null;  // {path, isDir}
    this.timer = null;
    this.drops = new DropPairing();
  }

  start() {
    this.tools = this.toolbar();
    this.form = el("div", { className: "tree-form" });
    this.list = el("div", { className: "tree-root" });
    replace(this.host, this.tools, this.form, this.list);
    this.model.onChange((what) => { if (what === "projects") this.show(this.model.active); });
    this.model.on("fs:changed", (p) => { if (p?.root === this.root && (p.paths?.length || p.rescan)) this.soon(); });
    this.model.on("files:dropped", (p) => this.dropped(this.drops.reported(Array.isArray(p?.paths) ? p.paths : [])));
    this.host.addEventListener("dragover", (e) => this.dragOver(e));
    this.host.addEventListener("dragleave", () => this.markDrop(null));
    this.host.addEventListener("drop", (e) => this.drop(e));
    this.followDrags();
    this.show(this.model.active);
  }

  show(root) {
    if (root !== this.root) {
      this.root = root;
      this.expanded.clear();
      this.selected = null;
      replace(this.form);
    }
    this.render();
  }

  soon() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.render(), 150);
  }

  // ---- the tree ----

  async render() {
    // Not under a drag: the rows it is over stay until it ends.
    if (this.drag?.moving) { this.renderAfterDrag = true; return; }
    this.updateTools();
    const root = this.root;
    if (!root) { replace(this.list, el("p", { className: "hint" }, "Open a project to see its files.")); return; }
    const tree = await this.folder(root, "");
    if (root !== this.root) return;
    // What has the focus now, not when the read began: a key may have moved it meanwhile.
    const focused = this.list.contains(document.activeElement) ? document.activeElement.dataset.path : null;
    replace(this.list, tree);
    if (focused !== null && focused !== undefined) this.entryButton(focused)?.focus();
  }

  // One folder's entries, with its open sub-folders listed too; `named`: how the core is told the folder (a name
  // that is not UTF-8 by its exact form).
  async folder(root, path, named = path) {
    // An open folder's entries are a list inside its row: a list of its own, so that its rows stay list items.
    const list = el("ul", { className: "tree" });
    let listing;
    try {
      listing = await this.files.list(root, named);
    } catch (e) {
      list.append(el("li", { className: "error" }, String(e)));
      return list;
    }
    const entries = listing.entries ?? [];
    if (!path && entries.length === 0) list.append(el("li", { className: "hint" }, "This folder is empty."));
    const items = await Promise.all(entries.map((entry) => this.entry(root, entry)));
    list.append(...items);
    if (listing.truncated) list.append(el("li", { className: "hint" }, "(more entries not shown)"));
    return list;
  }

  async entry(root, entry) {
    const isDir = entry.isDir ?? entry.kind === "dir";
    // A name that is not UTF-8 keeps its exact form (`raw`) beside the text, for every action on it.
    const raw = entry.rawPath ?? null;
    const selected = this.isSelected(entry.path, raw);
    const rawData = raw ? { raw } : {};
    // What the ignore rules leave out is listed dimmed, as the git view leaves it out.
    const props = { type: "button", className: `link ${isDir ? "dir" : "file"}${entry.ignored ? " ignored" : ""}`, title: entry.path,
      "aria-current": selected ? "true" : null, dataset: { path: entry.path, ...rawData },
      onkeydown: (e) => this.entryKey(e, entry.path, isDir, raw),
      onpointerdown: (e) => this.pointerDown(e, entry.path, isDir, raw) };
    if (!isDir) {
      return el("li", { className: selected ? "selected" : "" }, el("button", { ...props,
        // The file opens beside the tree, which keeps the keyboard: F2 and Delete act on the row just clicked.
        onclick: () => {
          this.select(entry.path, false, raw);
          this.model.showFile(root, entry.path, { keepFocus: true, raw });
        } }, entry.name));
    }
    const open = this.expanded.has(entry.path);
    const item = el("li", { className: `dir${selected ? " selected" : ""}`, dataset: { dir: entry.path, ...rawData } },
      el("button", { ...props, "aria-expanded": String(open), onclick: () => this.toggle(entry.path) }, entry.name));
    if (open) item.append(await this.folder(root, entry.path, filePathArg(entry)));
    return item;
  }

  // The row of an entry; `raw` tells apart two names shown alike (undefined: the first row of that text).
  entryButton(path, raw = undefined) {
    return [...this.list.querySelectorAll("button[data-path]")]
      .find((b) => b.dataset.path === path && (raw === undefined || (b.dataset.raw ?? null) === raw)) ?? null;
  }

  isSelected(path, raw) { return this.selected?.path === path && (this.selected.raw ?? null) === raw; }

  select(path, isDir, raw = null) {
    this.selected = path === null ? null : { path, isDir, raw };
    for (const button of this.list.querySelectorAll("button[data-path]")) {
      const on = this.isSelected(button.dataset.path, button.dataset.raw ?? null);
      if (on) button.setAttribute("aria-current", "true");
      else button.removeAttribute("aria-current");
      button.parentElement.classList.toggle("selected", on);
    }
    this.updateTools();
  }

  async toggle(path) {
    this.select(path, true, this.entryButton(path)?.dataset.raw ?? null);
    if (this.expanded.has(path)) this.expanded.delete(path);
    else this.expanded.add(path);
    await this.render();
    this.entryButton(path)?.focus();
  }

  entryKey(event, path, isDir, raw) {
    const buttons = [...this.list.querySelectorAll("button[data-path]")];
    const at = buttons.findIndex((b) => b.dataset.path === path);
    const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: buttons.length - 1 };
    if (event.key in moves) {
      event.preventDefault();
      buttons[Math.max(0, Math.min(buttons.length - 1, moves[event.key]))]?.focus();
      return;
    }
    if (isDir && (event.key === "ArrowRight" || event.key === "ArrowLeft")) {
      const open = this.expanded.has(path);
      if ((event.key === "ArrowRight") !== open) { event.preventDefault(); this.toggle(path); }
      return;
    }
    if (event.key === "F2") { event.preventDefault(); this.select(path, isDir, raw); this.askName("rename"); }
    if (event.key === "Delete") { event.preventDefault(); this.select(path, isDir, raw); this.trash(); }
  }

  // ---- the actions ----

  // A pick of the right-click menu on a row: the row is selected first, as a click would.
  menuAction({ action, path, isDir, raw = null }) {
    if (typeof path !== "string") return;
    this.select(path, Boolean(isDir), raw);
    this.entryButton(path, raw)?.focus();
    if (action === "new-file") this.askName("file");
    else if (action === "new-folder") this.askName("folder");
    else if (action === "rename") this.askName("rename");
    else if (action === "trash") this.trash();
  }

  toolbar() {
    const button = (action, words, fn) => el("button", { type: "button", className: "link", dataset: { action }, onclick: fn }, words);
    // A list of buttons, not a select: a select's arrow keys would start a program at every step.
    this.openWithList = el("ul", { className: "plain tree-open-with", hidden: true, "aria-label": "Open with",
      onkeydown: (e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        this.showOpenWith(false);
        this.openWithButton.focus();
      } },
    [["q7", "q7’s editor"], ...OUTSIDE_EDITORS].map(([editor, words]) => el("li", {},
      el("button", { type: "button", className: "link", dataset: { editor }, onclick: () => this.openWith(editor) }, words))));
    this.openWithButton = button("open-with", "Open with…", () => this.showOpenWith(this.openWithList.hidden));
    this.openWithButton.setAttribute("aria-expanded", "false");
    return el("div", { className: "tree-tools", role: "toolbar", "aria-label": "Files" },
      button("new-file", "New file", () => this.askName("file")),
      button("new-folder", "New folder", () => this.askName("folder")),
      button("rename", "Rename", () => this.askName("rename")),
      button("trash", "Trash", () => this.trash()),
      button("reveal", "Reveal", () => this.reveal()),
      this.openWithButton, this.openWithList);
  }

  updateTools() {
    if (!this.tools) return;
    const none = !this.root;
    const nothing = !this.selected;
    for (const b of this.tools.querySelectorAll("button[data-action]")) {
      b.disabled = none || (["rename", "trash", "reveal"].includes(b.dataset.action) && nothing);
    }
    this.openWithButton.disabled = none || nothing || this.selected.isDir;
    if (this.openWithButton.disabled) this.showOpenWith(false);
  }

  showOpenWith(on) {
    this.openWithList.hidden = !on;
    this.openWithButton.setAttribute("aria-expanded", String(on));
    if (on) this.openWithList.querySelector("button")?.focus();
  }

  // The name form for a new file or folder, or a rename, above the tree.
  askName(what) {
    if (!this.root || (what === "rename" && !this.selected)) return;
    const back = document.activeElement;
    const dir = this.folderOf(what);
    const folder = dir.path;
    const label = { file: "New file name", folder: "New folder name", rename: "New name" }[what];
    const input = el("input", { "aria-label": label, value: what === "rename" ? baseName(this.selected.path) : "",
      autocomplete: "off", spellcheck: "false",
      onkeydown: (e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); } } });
    const why = el("p", { className: "hint", "aria-live": "polite" },
      folder ? `In ${folder}/` : "In the project’s top folder");
    // After a change the focus stays on the new entry; a cancel takes it back where it was.
    const close = (restore = true) => { replace(this.form); if (restore) back?.focus?.(); };
    const form = el("form", { className: "tree-name", onsubmit: async (e) => {
      e.preventDefault();
      const problem = nameProblem(input.value);
      if (problem) { why.textContent = problem; input.focus(); return; }
      if (await this.create(what, placed(dir, input.value))) close(false);
    } }, input, el("button", { type: "submit" }, what === "rename" ? "Rename" : "Create"),
    el("button", { type: "button", className: "secondary", onclick: () => close() }, "Cancel"), why);
    replace(this.form, form);
    input.focus();
    if (what === "rename") input.setSelectionRange(0, input.value.replace(/\.[^.]*$/, "").length || input.value.length);
  }

  // The folder a name typed for `what` goes into, {path, raw}: the selected entry's own for a rename, else the
  // selected folder or the folder of the selected file.
  folderOf(what) {
    const sel = this.selected;
    if (!sel) return { path: "", raw: null };
    const inside = what !== "rename" && sel.isDir;
    return { path: inside ? sel.path : parentOf(sel.path), raw: sel.raw ? (inside ? sel.raw : parentOf(sel.raw)) : null };
  }

  // `to`: {path, raw} of the new entry or of the renamed one.
  async create(what, to) {
    const root = this.root;
    if (what === "rename") {
      const from = { path: this.selected.path, raw: this.selected.raw ?? null };
      if (!(await this.move(from, to, this.selected.isDir, "Renamed"))) return false;
      await this.render();
      this.entryButton(to.path, to.raw)?.focus();
      return true;
    }
    try {
      if (what === "file") await this.files.createFile(root, entryArg(to));
      else await this.files.createDir(root, entryArg(to));
    } catch (e) {
      this.model.toast(String(e), "error");
      return false;
    }
    const folder = parentOf(to.path);
    if (folder) this.expanded.add(folder);
    this.selected = { path: to.path, isDir: what === "folder", raw: to.raw };
    await this.render();
    this.entryButton(to.path, to.raw)?.focus();
    if (what === "file") this.model.showFile(root, to.path, { raw: to.raw });
    return true;
  }

  // Renames or moves an entry of the project (`from`, `to`: {path, raw}; the core refuses a name that is taken, or
  // a folder into itself), takes the open tabs and folders along and offers Undo; false when it did not move.
  async move(from, to, isDir, verb) {
    const root = this.root;
    try {
      await this.files.rename(root, entryArg(from), entryArg(to));
    } catch (e) {
      this.model.toast(String(e), "error");
      return false;
    }
    this.moved(root, from, to, isDir);
    this.model.toast(`${verb} ${from.path} to ${to.path}.`, "info", { label: "Undo", act: () => this.moveBack(root, from, to, isDir) });
    return true;
  }

  moved(root, from, to, isDir) {
    this.model.changed("renamed", { root, from: from.path, to: to.path, fromRaw: from.raw, toRaw: to.raw });
    if (root !== this.root) return;
    this.expanded = new Set([...this.expanded].map((p) => renamedPath(p, from.path, to.path)));
    if (parentOf(to.path)) this.expanded.add(parentOf(to.path));
    this.selected = { path: to.path, isDir, raw: to.raw };
  }

  async moveBack(root, from, to, isDir) {
    try {
      await this.files.rename(root, entryArg(to), entryArg(from));
    } catch (e) {
      this.model.toast(String(e), "error");
      return;
    }
    this.moved(root, to, from, isDir);
    this.model.toast(`Put ${baseName(from.path)} back at ${from.path}.`);
    if (root === this.root) await this.render();
  }

  async trash() {
    if (!this.root || !this.selected) return;
    const { path, isDir, raw = null } = this.selected;
    try {
      await this.files.trash(this.root, entryArg({ path, raw }));
    } catch (e) {
      this.model.toast(String(e), "error");
      return;
    }
    const root = this.root;
    this.model.toast(`Moved ${path} to the trash.`, "info", { label: "Undo", act: () => this.untrash(root, path, isDir, raw) });
    this.model.changed("trashed", { root, path, raw, isDir });
    for (const open of [...this.expanded]) if (within(open, path)) this.expanded.delete(open);
    this.selected = null;
    await this.render();
    this.list.querySelector("button[data-path]")?.focus();
  }

  /// Puts back what the last trash of `path` took; q7 refuses when that name is taken again.
  async untrash(root, path, isDir, raw = null) {
    try {
      await this.files.untrash(root, entryArg({ path, raw }));
    } catch (e) {
      this.model.toast(String(e), "error");
      return;
    }
    this.model.toast(`Put ${path} back.`);
    this.model.changed("untrashed", { root, path, raw, isDir });
    if (root !== this.root) return;
    const folder = parentOf(path);
    if (folder) this.expanded.add(folder);
    this.selected = { path, isDir, raw };
    await this.render();
  }

  async reveal() {
    if (!this.root || !this.selected) return;
    try {
      await this.files.reveal(this.root, entryArg(this.selected));
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }

  async openWith(editor) {
    this.showOpenWith(false);
    this.openWithButton.focus();
    if (!this.root || !this.selected || this.selected.isDir) return;
    if (editor === "q7") { this.model.showFile(this.root, this.selected.path, { raw: this.selected.raw ?? null }); return; }
    try {
      await this.files.openInEditor(this.root, entryArg(this.selected), editor);
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }

  // ---- dragging an entry onto a folder ----

  // The pointer's road: a press on an entry becomes a drag once it has moved a few pixels; the folder under the
  // pointer is marked; letting go there moves the entry (copies it with Ctrl held); Escape drops the drag.
  followDrags() {
    document.addEventListener("pointermove", (e) => this.pointerMove(e));
    document.addEventListener("pointerup", (e) => this.pointerUp(e));
    document.addEventListener("pointercancel", () => this.endDrag());
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || !this.drag?.moving) return;
      e.preventDefault();
      e.stopPropagation();
      this.endDrag();
    }, true);
    // The click that ends a drag is not a click on the entry.
    this.host.addEventListener("click", (e) => {
      if (!this.dragEnded) return;
      this.dragEnded = false;
      e.preventDefault();
      e.stopPropagation();
    }, true);
  }

  pointerDown(event, path, isDir, raw = null) {
    if (event.button !== 0 || !this.root || event.pointerType === "touch") return;
    this.dragEnded = false;
    this.drag = { path, isDir, raw, x: event.clientX, y: event.clientY, pointer: event.pointerId, moving: false };
  }

  pointerMove(event) {
    const drag = this.drag;
    if (!drag || event.pointerId !== drag.pointer) return;
    if (!drag.moving) {
      if (Math.hypot(event.clientX - drag.x, event.clientY - drag.y) < DRAG_START_PX) return;
      drag.moving = true;
      document.body.classList.add("tree-dragging");
      drag.label = el("div", { className: "tree-drag-label", role: "status", "aria-live": "polite" });
      document.body.append(drag.label);
    }
    const target = this.dragTarget(event.clientX, event.clientY);
    this.markDrop(target?.node ?? null);
    const copy = event.ctrlKey;
    const plan = target ? dragPlan(drag.path, drag.isDir, target.dir, copy) : null;
    drag.label.textContent = !plan ? baseName(drag.path)
      : plan.refused ?? (plan.stays ? `${baseName(drag.path)} is in ${folderWords(target.dir)}`
        : `${copy ? "Copy" : "Move"} ${baseName(drag.path)} to ${folderWords(target.dir)}`);
    drag.label.style.left = `${event.clientX + 14}px`;
    drag.label.style.top = `${event.clientY + 10}px`;
  }

  async pointerUp(event) {
    const drag = this.drag;
    if (!drag || event.pointerId !== drag.pointer) return;
    const target = drag.moving ? this.dragTarget(event.clientX, event.clientY) : null;
    const moving = drag.moving;
    this.endDrag();
    if (!moving) return;
    this.dragEnded = true;
    setTimeout(() => { this.dragEnded = false; }, 0);
    if (target) await this.dropEntry(drag, target.dir, event.ctrlKey, target.dirRaw);
  }

  endDrag() {
    const drag = this.drag;
    this.drag = null;
    if (!drag) return;
    drag.label?.remove();
    document.body.classList.remove("tree-dragging");
    this.markDrop(null);
    if (this.renderAfterDrag) { this.renderAfterDrag = false; this.render(); }
  }

  // The folder under a point of the window: the folder row there, the folder that holds the file row there, the
  // project's top below the rows; null outside the tree's rows.
  dragTarget(x, y) {
    const node = document.elementFromPoint(x, y);
    if (!node || !this.list.contains(node)) return null;
    const item = node.closest("li[data-dir]");
    return item && this.list.contains(item) ? { dir: item.dataset.dir, dirRaw: item.dataset.raw ?? null, node: item }
      : { dir: "", dirRaw: null, node: this.list };
  }

  // `dirRaw`: the exact form of the folder `dir` when its name is not UTF-8.
  async dropEntry({ path, isDir, raw = null }, dir, copy, dirRaw = null) {
    const root = this.root;
    if (!root) return;
    const plan = dragPlan(path, isDir, dir, copy);
    if (plan.refused) { this.model.toast(plan.refused, "error"); return; }
    if (plan.stays) return;
    if (!copy) {
      const to = placed({ path: dir, raw: dirRaw }, baseName(path), raw ? baseName(raw) : null);
      if (await this.move({ path, raw }, to, isDir, "Moved")) await this.render();
      this.entryButton(this.selected?.path)?.focus();
      return;
    }
    let copied;
    try {
      const [answer] = await this.files.importInto(root, entryArg({ path: dir, raw: dirRaw }), [absoluteArg(root, { path, raw })]);
      copied = answeredPath(answer);
    } catch (e) {
      this.model.toast(String(e), "error");
      return;
    }
    if (dir) this.expanded.add(dir);
    this.selected = { path: copied.path, isDir, raw: copied.raw };
    this.model.toast(`Copied ${path} to ${copied.path}.`, "info", { label: "Undo", act: async () => {
      try {
        await this.files.trash(root, entryArg(copied));
        this.model.toast(`Moved the copy ${copied.path} to the trash.`);
      } catch (e) {
        this.model.toast(String(e), "error");
      }
    } });
    await this.render();
    this.entryButton(copied.path, copied.raw)?.focus();
  }

  // ---- drops from the file manager ----

  // The folder a drop at `target` goes into: {dir, dirRaw} (its exact form when its name is not UTF-8).
  dropFolderAt(target) {
    const item = target?.closest?.("li[data-dir]");
    if (item && this.list.contains(item)) return { dir: item.dataset.dir, dirRaw: item.dataset.raw ?? null };
    const folder = this.selected?.isDir ? this.selected : null;
    return { dir: targetFolder(folder), dirRaw: folder?.raw ?? null };
  }

  dragOver(event) {
    if (!carriesFiles(event.dataTransfer)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    this.markDrop(event.target?.closest?.("li[data-dir]") ?? this.list);
  }

  markDrop(node) {
    for (const marked of this.host.querySelectorAll(".drop-here")) marked.classList.remove("drop-here");
    node?.classList?.add("drop-here");
  }

  drop(event) {
    if (!carriesFiles(event.dataTransfer)) return;
    event.preventDefault();
    this.markDrop(null);
    this.dropped(this.drops.landed({ root: this.root, ...(this.root ? this.dropFolderAt(event.target) : { dir: "" }) }));
  }

  // With no project open, a dropped folder (or the repository or folder around a dropped file) opens as one.
  async openDropped(path) {
    try {
      const target = await this.files.dropTarget(path);
      const folder = dropProjectFolder(path, target);
      if (!folder) { this.model.toast(`${baseName(path)} cannot be opened as a project: its folder is too broad.`, "error"); return; }
      const project = await this.model.openProject(folder);
      this.model.setActive(project.root);
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }

  async dropped(drop) {
    if (!drop || !drop.paths.length) return;
    const { root, dir, dirRaw = null } = drop.target;
    if (!root) { await this.openDropped(drop.paths[0]); return; }
    try {
      const copies = await this.files.importInto(root, entryArg({ path: dir, raw: dirRaw }), drop.paths);
      if (dir) this.expanded.add(dir);
      this.model.toast(copies.length === 1 ? `Copied ${answeredPath(copies[0]).path} into the project.` : `Copied ${copies.length} entries into the project.`);
      if (root === this.root) this.render();
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }
}
