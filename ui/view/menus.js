// q7's own menus: the application menu behind the header's Menu button (`app_menu_items`, `app_menu_pick`), and
// right-click menus for the file tree, tabs, the editor and terminals. The web engine's own menu (Back, Reload,
// Inspect) never shows: a reload there would drop the page's state while its terminals keep running.
import { appMenuEntries, contextItems, MENU_ROUTES, shortcutOf } from "../lib/menus.js";
import { byId, copyText, el } from "./dom.js";

export class AppMenus {
  /// services: the window's (ui/lib/services/); menu: its MenuCommands, where the picks carried out here go; tree:
  /// the side bar's FileTree; activity: the activity list; palette: the command palette, offered first.
  constructor({ services, menu, model, stage, session, tree, activity, palette = null }) {
    Object.assign(this, { menu, model, stage, session, tree, activity, palette });
    this.windows = services.windows;
    this.files = services.files;
    this.open = null;  // {node, owner, returnFocus}
  }

  start() {
    const pick = (id) => this.pick(id).catch((e) => this.model.toast(String(e), "error"));
    for (const id of Object.keys(MENU_ROUTES)) this.menu.on(id, pick);
    document.addEventListener("contextmenu", (event) => this.onContextMenu(event), true);
    byId("app-menu-button").addEventListener("click", (event) => {
      event.stopPropagation();
      if (this.open?.owner === "app") { this.dismiss(); return; }
      this.showAppMenu();
    });
    document.addEventListener("mousedown", (event) => {
      if (!this.open || this.open.node.contains(event.target)) return;
      if (this.open.owner === "app" && byId("app-menu-button").contains(event.target)) return;  // its click closes it
      this.dismiss();
    }, true);
    // Escape closes a menu wherever the focus went (a terminal takes it back on its own right-click).
    document.addEventListener("keydown", (event) => {
      if (!this.open || event.key !== "Escape" || this.open.node.contains(event.target)) return;
      event.preventDefault();
      event.stopPropagation();
      this.dismiss();
    }, true);
    window.addEventListener("blur", () => this.dismiss());
    window.addEventListener("resize", () => this.dismiss());
  }

  // ---- the application menu ----

  async showAppMenu() {
    let items = [];
    try {
      items = await this.windows.menuItems();
    } catch (e) {
      this.model.toast(`The menu could not be read: ${e}`, "error");
      return;
    }
    const button = byId("app-menu-button");
    const box = button.getBoundingClientRect();
    const entries = [];
    if (this.palette) {
      entries.push({ id: "commandPalette", label: "Show All Commands…", shortcut: this.palette.shortcut(),
        run: () => this.palette.open() });
    }
    for (const item of appMenuEntries(items)) {
      if (item.heading !== undefined) {
        entries.push(item);
        continue;
      }
      entries.push({ id: item.id, label: item.label, checked: item.checked, shortcut: shortcutOf(item.id),
        run: () => (item.id === "quit" ? this.session.quit()
          : this.windows.menuPick(item.id).catch((e) => this.model.toast(String(e), "error"))) });
    }
    this.show(entries, { x: box.left, y: box.bottom + 2 }, "app", button);
    button.setAttribute("aria-expanded", "true");
  }

  /// An application-menu pick forwarded to this window.
  async pick(id) {
    const route = MENU_ROUTES[id];
    if (!route) return;
    const focused = this.stage.views().find((v) => v.focused);
    if (route.open) await this.stage.open(route.open, {});
    else if (route.split) await this.stage.split({});
    else if (route.closeFocused && focused) await this.stage.close(focused.id);
    else if (route.focusPane) {
      const target = this.stage.views().find((v) => v.pane === route.focusPane && v.visible);
      if (target) await this.stage.activate(target.id);
    } else if (route.activity) {
      const panel = this.activity;
      panel.setAttribute("tabindex", "-1");
      panel.scrollIntoView({ block: "nearest" });
      panel.focus();
    } else if (route.settings) {
      await this.windows.sendMenu(this.model.label, `settings:${route.settings}`);
    } else if (route.newFile) {
      if (!this.model.active) this.model.toast("Open a project first: a new file goes into the active project.", "error");
      else await this.stage.open("editor", { untitled: true });
    }
  }

  // ---- right-click menus ----

  onContextMenu(event) {
    event.preventDefault();
    const target = event.target instanceof Element ? event.target : null;
    const place = describeTarget(target, this.tree.root);
    if (place.kind === "terminal" && !event.shiftKey && place.terminal?.q7MouseTaken?.()) return;
    const entries = contextItems(place).map((entry) => (entry.heading ? entry : { ...entry, run: () => this.runContext(entry.id, place, target) }));
    if (entries.length === 0) return;
    this.show(entries, { x: event.clientX, y: event.clientY }, "context", target);
  }

  runContext(id, place, target) {
    switch (id) {
      case "open": (place.tab?.querySelector("button") ?? target.closest("button"))?.click(); break;
      case "reveal": this.files.reveal(place.root, place.raw ? { raw: place.raw } : place.path).catch((e) => this.model.toast(String(e), "error")); break;
      case "new-file": case "new-folder": case "rename": case "trash":
        // The tree carries out its own changes, on the row that was right-clicked.
        // (by its path: the tree may have been drawn again since the right-click).
        this.tree.menuAction({ action: id, path: place.path, isDir: place.kind === "folder", raw: place.raw });
        break;
      case "copy-path": copyText(place.path ? `${place.root}/${place.path}` : place.root); break;
      case "close-tab": place.tab?.querySelector("button.close, .close, [aria-label^='Close']")?.click(); break;
      case "cut": case "copy": case "paste": case "selectAll":
        // A terminal's selection is its own, not the page's: it copies it itself.
        if (id === "copy" && place.kind === "terminal" && place.terminal?.q7Copy) { place.terminal.q7Copy(); break; }
        place.focus?.focus?.();
        document.execCommand(id);
        break;
      case "new-terminal": this.stage.open("terminal", {}).then(() => document.querySelector(".new-terminal")?.click()); break;
      case "open-folder": this.session.chooseFolder(); break;
      case "close-project": this.session.closeActiveProject(); break;
      case "settings": this.windows.menuPick("settings").catch(() => {}); break;
      default: break;
    }
  }

  // ---- one menu on screen ----

  show(entries, { x, y }, owner, returnFocus) {
    this.dismiss();
    const list = el("ul", { className: "q7-menu plain", role: "menu", dataset: { coversStage: "1", owner } });
    for (const entry of entries) {
      if (entry.heading !== undefined) {
        list.append(el("li", { role: "presentation", className: "menu-heading" }, entry.heading));
        continue;
      }
      const item = el("li", { role: "presentation" }, el("button", { type: "button", role: entry.checked === true || entry.checked === false ? "menuitemcheckbox" : "menuitem",
        "aria-checked": entry.checked === true ? "true" : entry.checked === false ? "false" : undefined,
        disabled: entry.disabled, dataset: entry.id ? { id: entry.id } : undefined,
        // The focus goes back where it was before the pick runs: a question the pick asks gives it back there.
        onclick: () => { this.dismiss(true); entry.run(); } },
      el("span", { className: "menu-label" }, entry.checked === true ? `✓ ${entry.label}` : entry.label),
      entry.shortcut ? el("span", { className: "menu-shortcut" }, entry.shortcut) : null));
      list.append(item);
    }
    list.addEventListener("keydown", (event) => this.onMenuKey(event, list));
    document.body.append(list);
    const width = list.offsetWidth;
    const height = list.offsetHeight;
    list.style.left = `${Math.max(0, Math.min(x, window.innerWidth - width - 4))}px`;
    list.style.top = `${Math.max(0, Math.min(y, window.innerHeight - height - 4))}px`;
    this.open = { node: list, owner, returnFocus };
    // After the event's other handlers, which may move the focus themselves.
    setTimeout(() => { if (this.open?.node === list) list.querySelector("button:not([disabled])")?.focus(); }, 0);
  }

  onMenuKey(event, list) {
    const buttons = [...list.querySelectorAll("button:not([disabled])")];
    const at = buttons.indexOf(document.activeElement);
    if (event.key === "Escape") { event.preventDefault(); this.dismiss(true); return; }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length]?.focus();
    }
    if (event.key === "Tab") this.dismiss();
  }

  dismiss(restoreFocus = false) {
    if (!this.open) return;
    const { node, owner, returnFocus } = this.open;
    this.open = null;
    node.remove();
    if (owner === "app") byId("app-menu-button").setAttribute("aria-expanded", "false");
    if (restoreFocus) returnFocus?.focus?.();
  }
}

// What was right-clicked, as plain facts for the menu's items; `treeRoot`: the project the file tree shows.
function describeTarget(target, treeRoot) {
  if (!target) return { kind: "window" };
  const fileButton = target.closest("#tree button.file, #tree button.dir");
  if (fileButton) {
    // A name that is not UTF-8 keeps its exact form beside the text it shows.
    return { kind: fileButton.classList.contains("dir") ? "folder" : "file", root: treeRoot ?? null, path: fileButton.title,
      raw: fileButton.dataset.raw ?? null };
  }
  const tab = target.closest(".view-tabs li, .term-tabs li, .ed-tab");
  if (tab) return { kind: "tab", tab };
  if (target.closest(".q7-editor .cm-editor")) return { kind: "editor", focus: target.closest(".cm-editor").querySelector(".cm-content") };
  if (target.closest(".terminal")) {
    const terminal = target.closest(".terminal[data-id]") ?? target.closest(".terminal");  // xterm's own element is one too
    return { kind: "terminal", terminal, focus: terminal.querySelector("textarea") };
  }
  if (target.closest("input, textarea, [contenteditable='true']")) return { kind: "field", focus: target.closest("input, textarea, [contenteditable='true']") };
  if (target.closest("#projects li")) return { kind: "project" };
  return { kind: "window" };
}
