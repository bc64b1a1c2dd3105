// The Browser view's tool panels: profiles (the tab's and the window's, new, rename, remove, default, site data),
// content blocking of the tab's site, the bookmarks manager, and the reader view drawn in the page box in place of
// the page. Panels sit in the view's flow above the page box, so the page makes room for them; the reader view
// hides the page while it is shown. Profile names, sites, bookmarks and the article are outside text: they reach
// the DOM only as text.
import { blockingView, bookmarkRows, effectiveProfile, moveTargets, readerBlocks, safeColor, sessionBadge } from "../lib/browser_tools.js";
import { tabTitle } from "../lib/browser_tabs.js";
import { el, replace } from "./dom.js";

// ---- profiles ----

/// The profiles panel of `view` (a BrowserView): its rows and the form for a new profile.
export function renderProfiles(view) {
  const area = view.area;
  const tab = view.current();
  const badge = tab ? sessionBadge(tab.session, area.profiles) : null;
  const windowProfile = effectiveProfile(area.windowProfile, area.profiles);
  const rows = area.profiles.map((p) => profileRow(view, p, {
    ofTab: badge?.profile === p.id,
    ofWindow: windowProfile?.id === p.id,
    canMoveTab: !!tab && badge?.kind === "profile" && badge.profile !== p.id && /^https?:|^file:|^about:blank$/.test(tab.url ?? ""),
  }));
  const name = el("input", { type: "text", className: "profile-name", placeholder: "Name", "aria-label": "New profile name", maxlength: "40" });
  const color = el("input", { type: "color", className: "profile-color", "aria-label": "New profile colour", value: "#2fb67c" });
  const add = el("form", { className: "profile-add" }, name, color, el("button", { type: "submit", className: "profile-create" }, "Add profile"));
  add.addEventListener("submit", async (event) => {
    event.preventDefault();
    const made = await view.tabCall(view.browser.addProfile(name.value, safeColor(color.value)));
    if (made) { view.model.toast(`Added the profile ${made.name}.`); await area.loadProfiles(); }
  });
  // A clean tab keeps nothing: no cookies, history or site data outlive it.
  const clean = el("button", { type: "button", className: "link profile-clean",
    onclick: () => view.newTab("about:blank", { session: { kind: "clean" } }) }, "New clean tab");
  replace(view.panelBox, view.panelHead("Profiles", clean),
    badge ? el("p", { className: "hint" }, `This tab: ${badge.name}. New tabs in this window: ${windowProfile?.name ?? "the default profile"}.`) : null,
    el("ul", { className: "plain profile-list" }, rows), add);
}

function profileRow(view, profile, { ofTab, ofWindow, canMoveTab }) {
  const area = view.area;
  const marks = [profile.isDefault ? "default" : null, ofTab ? "this tab" : null, ofWindow ? "new tabs here" : null].filter(Boolean);
  const act = (text, className, fn) => el("button", { type: "button", className: `link ${className}`, onclick: fn }, text);
  const row = el("li", { className: "profile", dataset: { profile: profile.id } });
  const show = () => replace(row,
    el("span", { className: "swatch", style: `background: ${profile.color}` }), " ",
    el("span", { className: "name" }, profile.name), " ",
    marks.length ? el("span", { className: "hint" }, `(${marks.join(", ")})`) : null, " ",
    act("New tab", "profile-tab", () => view.newTab("about:blank", { session: { kind: "profile", id: profile.id } })),
    canMoveTab ? act("Move this tab here", "profile-move", () => view.moveTabToProfile(profile.id)) : null,
    ofWindow ? null : act("Use for new tabs here", "profile-window", () => area.setWindowProfile(profile.id)),
    profile.isDefault ? null : act("Make default", "profile-default", async () => {
      if (await view.tabCall(view.browser.makeDefaultProfile(profile.id)) !== undefined) await area.loadProfiles();
    }),
    act("Rename", "profile-rename", () => rename()),
    act("Site data", "profile-data", () => siteData(view, profile, row)),
    area.profiles.length > 1 ? act("Remove", "profile-remove", () => confirmRemoval()) : null);
  const rename = () => {
    const input = el("input", { type: "text", value: profile.name, "aria-label": `New name of ${profile.name}`, maxlength: "40" });
    const form = el("form", { className: "profile-rename-form" }, input, el("button", { type: "submit" }, "Save"),
      act("Cancel", "cancel", () => show()));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (await view.tabCall(view.browser.renameProfile(profile.id, input.value)) !== undefined) await area.loadProfiles();
    });
    replace(row, form);
    input.focus();
    input.select();
  };
  // Removing a profile closes its tabs and deletes its history and site data: the person confirms it here.
  const confirmRemoval = () => {
    const open = [...area.tabs.tabs.values()].filter((t) => t.session?.kind === "profile" && t.session.id === profile.id).length;
    replace(row, el("span", { className: "question-text" },
      `Remove ${profile.name}? ${open ? `Its ${open === 1 ? "tab closes" : `${open} tabs close`}, and i` : "I"}ts history and site data are deleted.`), " ",
    el("button", { type: "button", className: "deny profile-remove-yes", onclick: async () => {
      if (await view.tabCall(view.browser.removeProfile(profile.id)) !== undefined) {
        view.model.toast(`Removed the profile ${profile.name}.`);
        await area.loadProfiles();
      }
    } }, "Remove"), " ", act("Cancel", "cancel", () => show()));
  };
  show();
  return row;
}

/// Under a profile's row: the site decisions it remembers, forgetting them, and clearing its cookies and site data
/// (after the person confirms: signed-in sites sign out, its tabs reload).
async function siteData(view, profile, row) {
  const open = row.querySelector(".profile-site-data");
  if (open) { open.remove(); return; }
  const session = { kind: "profile", id: profile.id };
  const box = el("div", { className: "profile-site-data" }, el("p", { className: "hint" }, "Reading…"));
  row.append(box);
  let decisions;
  try {
    decisions = await view.browser.permissions(session);
  } catch (e) {
    replace(box, el("p", { className: "error" }, String(e)));
    return;
  }
  const list = (Array.isArray(decisions) ? decisions : []).filter((d) => d && typeof d.origin === "string");
  const clear = el("button", { type: "button", className: "link profile-clear", onclick: () => {
    replace(clearBox, el("span", {}, `Clear the cookies and site data of ${profile.name}? Signed-in sites sign you out, and its open tabs reload. `),
      el("button", { type: "button", className: "deny profile-clear-yes", onclick: async () => {
        const reloaded = await view.tabCall(view.browser.clearData(session));
        if (reloaded === undefined) return;
        view.model.toast(`Cleared the site data of ${profile.name}${reloaded ? ` (${reloaded} ${reloaded === 1 ? "tab" : "tabs"} reloaded)` : ""}.`);
        box.remove();
      } }, "Clear"), " ",
      el("button", { type: "button", className: "link", onclick: () => replace(clearBox, clear) }, "Cancel"));
  } }, "Clear cookies and site data");
  const clearBox = el("div", {}, clear);
  replace(box,
    el("ul", { className: "plain permission-list" }, list.length ? list.map((d) => el("li", { className: "hint" },
      `${d.origin}: ${d.kind} ${d.allow ? "allowed" : "blocked"}`)) : el("li", { className: "hint" }, "No site decisions remembered.")),
    list.length ? el("button", { type: "button", className: "link profile-forget", onclick: async () => {
      if (await view.tabCall(view.browser.resetPermissions(session)) !== undefined) { box.remove(); siteData(view, profile, row); }
    } }, "Forget these decisions") : null,
    clearBox);
}

/// The toolbar's profile button: the colour and name of the tab's profile (or the window's, with no tab).
export function drawProfileButton(button, view) {
  const area = view.area;
  const tab = view.current();
  const badge = tab ? sessionBadge(tab.session, area.profiles) : null;
  const fallback = effectiveProfile(area.windowProfile, area.profiles);
  const name = badge ? badge.name : fallback?.name ?? "Profile";
  const color = badge ? badge.color : fallback?.color ?? "#8391ab";
  button.hidden = area.profiles.length === 0;
  replace(button, el("span", { className: "swatch", style: `background: ${safeColor(color) ?? "#8391ab"}` }), " ", name);
  button.title = `Profile: ${name}`;
  // The name shown is in the label as it is shown (words in parentheses count for no part of a name).
  button.setAttribute("aria-label", `Profiles, this tab: ${name}`);
}

// ---- content blocking ----

/// The blocking panel: the state for the tab's site and its switch. Reads the status each time it opens.
export async function renderBlocking(view) {
  const tab = view.current();
  const body = el("div", { className: "blocking-body" }, el("p", { className: "hint" }, "Reading…"));
  replace(view.panelBox, view.panelHead("Content blocking"), body);
  let status;
  try {
    status = await view.browser.blocking(tab ? { op: "status", tab: tab.id } : { op: "status" });
  } catch (e) {
    if (view.panel === "blocking") replace(body, el("p", { className: "error" }, String(e)));
    return;
  }
  if (view.panel !== "blocking") return;
  const shown = blockingView(status);
  const site = shown.site;
  const toggle = async (on) => {
    const answer = await view.tabCall(view.browser.blocking({ op: "site", site, on, tab: tab.id }));
    if (answer !== undefined) {
      view.model.toast(on ? `Content blocking is on for ${site}.` : `Content blocking is off for ${site}.`);
      if (view.panel === "blocking") renderBlocking(view);
    }
  };
  replace(body,
    el("p", { className: "blocking-state", dataset: { reason: status?.tab?.reason ?? "" } }, shown.text),
    site ? el("p", {}, "Site: ", el("strong", { className: "blocking-site" }, site),
      shown.blocked ? ` · ${shown.blocked} ${shown.blocked === 1 ? "load" : "loads"} blocked on this page` : "") : null,
    shown.canToggle ? el("button", { type: "button", className: "blocking-toggle", dataset: { on: String(shown.siteOn) },
      onclick: () => toggle(!shown.siteOn) }, shown.siteOn ? `Turn off for ${site}` : `Turn on for ${site}`) : null,
    shown.lists.length ? el("ul", { className: "plain blocking-lists" }, shown.lists.map((l) =>
      el("li", { className: "hint" }, `${l.title}: ${l.ready ? `${l.rules} rules` : "not loaded"}${l.error ? ` (${l.error})` : ""}`))) : null,
    shown.available ? el("button", { type: "button", className: "link blocking-update", onclick: async () => {
      if (await view.tabCall(view.browser.blocking({ op: "update" })) !== undefined && view.panel === "blocking") renderBlocking(view);
    } }, "Update the lists") : null);
}

// ---- reader view ----

/// The article of a tab's page, drawn in the page box while the page itself is hidden.
export class ReaderView {
  constructor({ box, onNavigate, onClose }) {
    this.box = box;
    this.onNavigate = onNavigate;
    this.onClose = onClose;
    this.tab = null;
    this.url = null;
    this.node = null;
  }

  get open() { return this.tab !== null; }

  show(tab, record) {
    this.close({ quiet: true });
    this.tab = tab.id;
    this.url = tab.url;
    const blocks = readerBlocks(record?.text);
    const article = el("article", { className: "reader-article" },
      el("h1", { className: "reader-title" }, String(record?.title || tabTitle(tab))),
      blocks.length ? blocks.map((b) => this.block(b)) : el("p", { className: "hint" }, "This page has no article to read."),
      record?.truncated ? el("p", { className: "hint" }, "The article is longer than the reader view shows.") : null);
    this.node = el("div", { className: "reader", role: "document", "aria-label": "Reader view" },
      el("div", { className: "reader-bar" }, el("span", { className: "hint" }, "Reader view"),
        el("button", { type: "button", className: "reader-close", onclick: () => this.close() }, "Back to the page")),
      article);
    this.box.append(this.node);
  }

  block(b) {
    const runs = (b.runs ?? []).map((r) => r.href
      ? el("a", { href: r.href, title: r.href, onclick: (event) => { event.preventDefault(); this.onNavigate(r.href); } }, r.text)
      : r.text);
    if (b.kind === "heading") return el(`h${Math.min(6, b.level + 1)}`, {}, runs);
    if (b.kind === "item") return el("p", { className: "reader-item" }, "• ", runs);
    if (b.kind === "code") return el("pre", {}, b.text);
    if (b.kind === "rule") return el("hr");
    if (b.kind === "row") return el("p", { className: "reader-row" }, runs);
    return el("p", {}, runs);
  }

  /// Whether the reader still belongs to `tab` as it is now (the same tab at the same address).
  fits(tab) { return !!tab && tab.id === this.tab && tab.url === this.url; }

  close({ quiet = false } = {}) {
    if (!this.open) return;
    this.node?.remove();
    this.node = null;
    this.tab = null;
    this.url = null;
    if (!quiet) this.onClose();
  }
}

// ---- the bookmarks manager ----

/// The bookmarks panel: the tree with rename, order, move and remove (with Undo of the last removal until the next
/// change), a filter and new folders.
export function renderBookmarkManager(view, { filter = view.bookmarkFilter ?? "" } = {}) {
  view.bookmarkFilter = filter;
  const tree = view.area.bookmarks;
  const undo = view.bookmarkUndo ?? null;
  const call = async (op) => {
    view.bookmarkUndo = null;
    const answer = await view.tabCall(view.browser.bookmarks(op));
    if (answer !== undefined) await view.area.loadBookmarks();
    return answer;
  };
  const search = el("input", { type: "search", value: filter, placeholder: "Filter", "aria-label": "Filter bookmarks", className: "bookmark-filter" });
  search.addEventListener("input", () => {
    renderBookmarkManager(view, { filter: search.value });
    const again = view.panelBox.querySelector(".bookmark-filter");
    again?.focus();
    again?.setSelectionRange(search.value.length, search.value.length);
  });
  const newFolder = el("button", { type: "button", className: "link bookmark-new-folder", onclick: () => {
    const input = el("input", { type: "text", placeholder: "Folder name", "aria-label": "New folder name" });
    const form = el("form", { className: "bookmark-folder-form" }, input, el("button", { type: "submit" }, "Add folder"));
    form.addEventListener("submit", (event) => { event.preventDefault(); call({ op: "addFolder", parent: "bar", title: input.value }); });
    newFolder.replaceWith(form);
    input.focus();
  } }, "New folder");
  const undoButton = undo ? el("button", { type: "button", className: "link bookmark-undo", onclick: () =>
    call({ op: "restore", node: undo.removed, parent: undo.parent, index: undo.index }) }, "Undo") : null;
  const rows = bookmarkRows(tree, filter).map((row) => bookmarkRow(view, row, tree, call));
  replace(view.panelBox, view.panelHead("Bookmarks", search, newFolder, undoButton),
    el("ul", { className: "plain bookmark-list" }, rows.length ? rows : el("li", { className: "hint" }, filter ? "Nothing found." : "No bookmarks.")));
}

function bookmarkRow(view, row, tree, call) {
  const li = el("li", { className: row.url ? "bookmark-row" : "folder", style: `padding-left: ${row.depth * 12}px`, dataset: { bookmark: row.id } });
  if (row.root) { replace(li, el("strong", {}, row.title)); return li; }
  const tool = (text, label, className, onclick, disabled = false) =>
    el("button", { type: "button", className: `close ${className}`, title: label, "aria-label": `${label}: ${row.title}`, onclick, disabled }, text);
  const move = el("select", { className: "bookmark-move", "aria-label": `Move ${row.title} to` },
    el("option", { value: "" }, "Move to…"),
    moveTargets(tree, row.id).filter((f) => f.id !== row.parent).map((f) => el("option", { value: f.id }, `${"  ".repeat(f.depth)}${f.title}`)));
  move.addEventListener("change", () => { if (move.value) call({ op: "move", id: row.id, parent: move.value }); });
  const show = () => replace(li,
    row.url ? el("button", { type: "button", className: "link", title: row.url, onclick: () => view.navigate(row.url) }, row.title)
      : el("span", { className: "folder-title" }, row.title), " ",
    tool("✎", "Rename", "bookmark-rename", () => rename()),
    tool("↑", "Move up", "bookmark-up", () => call({ op: "move", id: row.id, parent: row.parent, index: row.index - 1 }), row.index === 0),
    tool("↓", "Move down", "bookmark-down", () => call({ op: "move", id: row.id, parent: row.parent, index: row.index + 1 }), row.last),
    move,
    tool("×", "Remove", "bookmark-remove", async () => {
      const removed = await view.tabCall(view.browser.bookmarks({ op: "remove", id: row.id }));
      if (removed === undefined) return;
      view.bookmarkUndo = removed;
      await view.area.loadBookmarks();
    }));
  const rename = () => {
    const title = el("input", { type: "text", value: row.title, "aria-label": "Title" });
    const address = row.url ? el("input", { type: "text", value: row.url, "aria-label": "Address" }) : null;
    const form = el("form", { className: "bookmark-edit" }, title, address, el("button", { type: "submit" }, "Save"),
      el("button", { type: "button", className: "link", onclick: () => show() }, "Cancel"));
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const op = { op: "update", id: row.id, title: title.value };
      if (address && address.value !== row.url) op.url = address.value;
      call(op);
    });
    replace(li, form);
    title.focus();
    title.select();
  };
  show();
  return li;
}
