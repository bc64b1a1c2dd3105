// The Browser view of the stage: a strip of this window's tabs (pins, sound, sleep, crash and agent marks from
// "browser:tab"), an address bar with suggestions, back/forward/reload/stop, zoom, find in page, the bookmarks
// bar, and panels for downloads, history and bookmarks. The visible tab's page is drawn in the view's page box
// (PageArea), kept in place as the layout changes and hidden whenever the view leaves the screen or interface
// content covers the stage. Panels and questions sit in the view's own flow above the page box, so they shrink
// the page instead of lying over it; the suggestion list, which does lie over it, covers the stage while open.
// Profiles, content blocking and the reader view are in browser_tools.js.
//
// `BrowserArea` holds what every Browser view of the window shares: the tab list, downloads, bookmarks, the open
// permission and outside-link questions, and the browser events. Outside text (titles, addresses, names, origins)
// reaches the DOM only as text.
import { barBookmarks, downloadRows, findBookmark, memoryActedText, memoryStuckText, nextSelected, stripTitle, suggestionRows, tabMarks,
  TabList, tabTitle } from "../lib/browser_tabs.js";
import { newTabSession, profileList } from "../lib/browser_tools.js";
import { drawProfileButton, ReaderView, renderBlocking, renderBookmarkManager, renderProfiles } from "./browser_tools.js";
import { releaseMemorySoon } from "../lib/release_memory.js";
import { el, replace, timeText } from "./dom.js";
import { PageArea } from "./page_area.js";

const ZOOMS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 5];
const SUGGEST_DELAY_MS = 120;
// Marks the strip shows as buttons of their own (the sound, camera and microphone switches) or as the pin.
const BUTTON_MARKS = new Set(["pinned", "muted", "audible", "camera", "camera off", "microphone", "microphone off"]);
const MEDIA = [["camera", "📷"], ["microphone", "🎙"]];
const permissionKey = (p) => `p:${p?.tab}:${p?.origin}:${p?.kind}:${p?.top ?? ""}`;

export class BrowserArea {
  /// services: the window's (ui/lib/services/); the browser's events reach it as changes of `model`.
  constructor({ services, model, stage }) {
    this.browser = services.browser;
    this.workspaceStore = services.workspace;
    this.model = model;
    this.stage = stage;
    this.tabs = new TabList(model.label);
    this.views = new Set();
    this.downloads = [];
    this.bookmarks = null;
    this.questions = [];  // {key, type: "permission"|"external", …the event's members}
    this.available = null;  // null: not known yet; false: this build has no browser
    this.profiles = [];  // {id, name, color, isDefault}
    this.windowProfile = null;  // the profile the window's workspace names for its new tabs
    this.typed = new Map();  // tab id → the address asked for it, kept while its page could not be opened there
  }

  /// What the address field and the strip show for a tab whose load failed: the address that was asked for, not
  /// an empty field and "New tab", nor the address of the page shown before.
  typedFor(tab) {
    if (!tab) return null;
    if (tab.loadError && this.typed.has(tab.id)) return this.typed.get(tab.id);
    if (tab.url && tab.url !== "about:blank") {
      // Forgotten once a page of its own has loaded there, which its title tells: the address a load is under way
      // to can still fail and go back to none, and the blank page's load that the navigation cut short ends
      // quietly, with the new address already shown.
      if (!tab.loading && !tab.loadError && tab.title) this.typed.delete(tab.id);
      return null;
    }
    return tab.loadError ? this.typed.get(tab.id) ?? null : null;
  }

  async start() {
    const model = this.model;
    try {
      const snapshot = await this.browser.state();
      this.tabs.reset(snapshot);
      this.profiles = profileList(snapshot);
      this.available = true;
    } catch {
      this.available = false;
      return;
    }
    model.on("browser:tab", (tab) => { this.tabs.put(tab); this.changed("tab", tab?.id); });
    model.on("browser:tab-closed", (payload) => this.closed(payload?.id));
    model.on("browser:open", (payload) => this.opened(payload ?? {}));
    model.on("browser:select-tab", (payload) => {
      if (typeof payload?.tab === "string") this.show(payload.tab).catch(() => {});
    });
    for (const event of ["browser:download", "browser:download-item", "browser:downloads-cleared"]) {
      model.on(event, (payload) => this.refreshDownloads(event === "browser:download" ? payload : null));
    }
    model.on("browser:permission", (p) => this.ask({ ...p, key: permissionKey(p), type: "permission" }));
    // Answered anywhere (this banner, another window's, an agent's call): the question is closed.
    model.on("browser:permission-answered", (p) => this.settled(permissionKey(p)));
    model.on("browser:external", (p) => this.ask({ ...p, key: `x:${p?.id}`, type: "external" }));
    model.on("browser:external-failed", (p) => this.model.toast(`The link could not be opened: ${p?.error ?? p?.url ?? "no program took it"}`, "error"));
    model.on("browser:bookmarks", (tree) => { if (Array.isArray(tree?.roots)) this.bookmarks = tree; else this.loadBookmarks(); this.changed("bookmarks"); });
    model.on("browser:history", () => this.changed("history"));
    model.on("browser:profiles", () => { this.loadProfiles(); this.loadWindowProfile(); });
    // Links handed over wait until the window's layout is back (`acceptIncoming`).
    model.on("browser:incoming", () => { if (this.incomingOpen) this.takeIncoming(); });
    // The page asked for the focus (`window.focus()`, a notification's click): its tab comes to the front.
    model.on("browser:focus", (p) => {
      if (typeof p?.tab === "string" && this.tabs.get(p.tab)) this.show(p.tab, { focus: true }).catch(() => {});
    });
    model.on("browser:window-blocked", (p) => this.popupBlocked(p));
    model.on("browser:memory-acted", (p) => this.model.toast(memoryActedText(p)));
    model.on("browser:memory-stuck", (p) => this.model.toast(memoryStuckText(p), "error"));
    this.model.onChange((what) => { if (what === "workspace") this.loadWindowProfile(); });
    this.refreshDownloads();
    this.loadBookmarks();
    this.profileLoaded = this.loadWindowProfile();
  }

  /// From here on the links the desktop hands to q7 (the first launch's `q7-desktop <address>` too) open as tabs,
  /// in the window's profile. Called once the window's layout is back: a link taken before would open a Browser
  /// view under an id the restored layout gives to another view, which then took over that view's place.
  async acceptIncoming() {
    if (this.available !== true || this.incomingOpen) return;
    this.incomingOpen = true;
    await this.profileLoaded?.catch(() => {});
    await this.takeIncoming();
  }

  /// Opens the links the desktop handed to q7 for this window as tabs of the Browser view, the last one shown in
  /// front; one take after another.
  takeIncoming() {
    this.incoming = (this.incoming ?? Promise.resolve()).then(() => this.takeIncomingNow());
    return this.incoming;
  }

  async takeIncomingNow() {
    let items;
    try {
      items = await this.browser.takeIncoming();
    } catch (e) {
      this.model.toast(`The links handed to q7 could not be taken: ${e}`, "error");
      return;
    }
    let last = null;
    for (const url of Array.isArray(items?.links) ? items.links : []) {
      try {
        const tab = await this.browser.openTab({ url: String(url), session: this.newTabSession(), openedBy: "user" });
        this.tabs.put(tab);
        this.changed("tab", tab.id);
        last = tab;
      } catch (e) {
        this.model.toast(`${url} could not be opened: ${e}`, "error");
      }
    }
    if (last) await this.show(last.id, { focus: true }).catch((e) => this.model.toast(String(e), "error"));
  }

  // A page opened a window without the person's click: say so, and offer to open it as a tab.
  popupBlocked(p) {
    if (typeof p?.url !== "string" || !this.tabs.get(p.tab)) return;
    this.model.toast(`A pop-up was blocked: ${p.url}`, "info", {
      label: "Open",
      act: () => this.browser.openTab({ url: p.url, session: this.tabs.get(p.tab)?.session ?? this.newTabSession(), openedBy: "user" })
        .then((tab) => { this.tabs.put(tab); this.changed("tab", tab.id); return this.show(tab.id, { focus: true }); })
        .catch((e) => this.model.toast(`The pop-up could not be opened: ${e}`, "error")),
    });
  }

  async loadProfiles() {
    try {
      this.profiles = profileList(await this.browser.state());
    } catch {
      return;
    }
    this.changed("profiles");
  }

  async loadWindowProfile() {
    const workspace = this.model.workspace?.id;
    if (!workspace) return;
    try {
      const catalog = await this.workspaceStore.catalog();
      const named = catalog?.items?.[workspace]?.browserProfile;
      this.windowProfile = typeof named === "string" ? named : null;
    } catch {
      this.windowProfile = null;
    }
    this.changed("profiles");
  }

  /// New tabs of this window (the person's and an agent's) open in `profile`: kept with the window's workspace.
  async setWindowProfile(profile) {
    const workspace = this.model.workspace?.id;
    if (!workspace) { this.model.toast("This window shows no workspace to keep the profile with.", "error"); return; }
    try {
      await this.workspaceStore.patch(workspace, { browserProfile: profile });
      this.windowProfile = profile;
      this.changed("profiles");
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }

  /// The session of a new tab the person opens here.
  newTabSession() { return newTabSession(this.windowProfile, this.profiles); }

  changed(what, detail) {
    for (const view of this.views) view.areaChanged(what, detail);
  }

  async loadBookmarks() {
    try {
      this.bookmarks = await this.browser.bookmarks({ op: "get" });
    } catch {
      this.bookmarks = null;
    }
    this.changed("bookmarks");
  }

  async refreshDownloads(event = null) {
    try {
      this.downloads = await this.browser.downloads();
    } catch {
      return;
    }
    // A download that waits for the user's decision, or that just started, opens the panel.
    const state = event?.state;
    this.changed("downloads", state === "confirm" || state === "started" ? "open" : null);
  }

  closed(id) {
    if (typeof id !== "string") return;
    const strip = this.tabs.strip();
    this.tabs.remove(id);
    this.typed.delete(id);
    for (const view of this.views) view.tabClosed(id, strip);
    this.questions = this.questions.filter((q) => q.tab !== id);
    this.changed("tab", id);
    releaseMemorySoon();
  }

  // A tab that a link, the page or an agent opened: into the strip after its opener; shown when the payload asks.
  opened({ tab, select = false, reveal = false, openerTab = null }) {
    if (!tab || typeof tab.id !== "string") return;
    this.tabs.put(tab, openerTab);
    this.changed("tab", tab.id);
    if (tab.session?.kind === "app") return;
    if (select || reveal) {
      const viewOfOpener = [...this.views].find((v) => v.selected === openerTab);
      if (viewOfOpener && !reveal) viewOfOpener.select(tab.id, { focus: false });
      else this.show(tab.id, { focus: false }).catch((e) => this.model.toast(String(e), "error"));
    }
  }

  /// Shows `tab` in a Browser view of the stage (opening one when none is open).
  async show(tab, { focus = false } = {}) {
    return this.stage.open("browser", { tabId: tab, focus });
  }

  /// The view (other than `except`) that shows `tab`, or null.
  shownBy(tab, except = null) {
    return [...this.views].find((v) => v !== except && v.selected === tab) ?? null;
  }

  ask(question) {
    if (this.questions.some((q) => q.key === question.key)) return;
    this.questions.push(question);
    this.changed("questions");
  }

  settled(key) {
    if (!this.questions.some((q) => q.key === key)) return;
    this.questions = this.questions.filter((q) => q.key !== key);
    this.changed("questions");
  }

  /// `answering()`: the service's call that answers the page.
  async answer(question, answering) {
    this.questions = this.questions.filter((q) => q !== question);
    this.changed("questions");
    try {
      await answering();
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }

  /// Brings back the tabs a restored view lists that the browser no longer knows (asleep until shown).
  async restoreTabs(list) {
    const unknown = (Array.isArray(list) ? list : []).filter((t) => t && typeof t.id === "string" && !this.tabs.get(t.id) &&
      typeof t.url === "string" && t.session && typeof t.session === "object");
    if (!unknown.length) return;
    try {
      const back = await this.browser.restoreTabs(unknown.map((t) => {
        const r = { id: t.id, url: t.url, title: String(t.title ?? ""), session: t.session };
        if (t.pinned === true) r.pinned = true;
        return r;
      }));
      for (const tab of back ?? []) this.tabs.put(tab);
      this.changed("tab", null);
    } catch (e) {
      this.model.toast(`Browser tabs could not be brought back: ${e}`, "error");
    }
  }
}

/// The stage kind "browser". `{tabId}` shows that tab.
export function browserKind(area) {
  return {
    title: () => "Browser",
    offers: () => (area.available === false ? [] : [["Browser", "browser"]]),
    mount: async (container, options, ctx) => {
      if (area.available === false) {
        container.append(el("p", { className: "hint" }, "The built-in browser is not part of this version of q7."));
        return { unmount() {} };
      }
      const view = new BrowserView({ area, container, ctx });
      await view.start(options);
      return view;
    },
  };
}

class BrowserView {
  constructor({ area, container, ctx }) {
    this.area = area;
    this.browser = area.browser;
    this.model = area.model;
    this.ctx = ctx;
    this.selected = null;
    this.panel = null;  // "find" | "downloads" | "history" | "bookmarks" | "more" | "profiles" | "blocking" | null
    this.editing = false;
    this.build(container);
    this.page = new PageArea({ browser: this.browser, box: this.pageBox, covered: () => ctx.covered(),
      onError: (e, args) => { if (args.visible) this.note(`This page cannot be shown: ${e}`); } });
    this.reader = new ReaderView({ box: this.pageBox, onNavigate: (url) => this.navigate(url), onClose: () => this.readerChanged() });
    area.views.add(this);
  }

  async start(options) {
    const saved = this.ctx.state;
    if (saved && Array.isArray(saved.tabs)) await this.area.restoreTabs(saved.tabs);
    const first = options?.tabId ?? (typeof saved?.selected === "string" ? saved.selected : null);
    const strip = this.area.tabs.strip();
    const pick = first && this.area.tabs.get(first) ? first
      : strip.find((t) => !this.area.shownBy(t.id, this))?.id ?? null;
    this.selected = pick;
    this.render();
  }

  // ---- DOM ----

  build(container) {
    const button = (text, title, onclick, extra = {}) => el("button", { type: "button", className: "tool", title, "aria-label": title, onclick, ...extra }, text);
    this.strip = el("ul", { className: "plain tabs browser-tabs", role: "tablist", "aria-label": "Browser tabs" });
    // A strip too narrow for its tabs scrolls sideways with the wheel.
    this.strip.addEventListener("wheel", (event) => {
      if (!event.deltaY || event.deltaX || this.strip.scrollWidth <= this.strip.clientWidth) return;
      this.strip.scrollLeft += event.deltaY;
      event.preventDefault();
    }, { passive: false });
    const stripBar = el("div", { className: "browser-strip" }, this.strip,
      button("+", "New tab", () => this.newTab()),
      button("↶", "Reopen closed tab", () => this.reopenClosed(), { className: "tool reopen" }));

    this.back = button("←", "Back", () => this.go("back"));
    this.forward = button("→", "Forward", () => this.go("forward"));
    this.reload = button("⟳", "Reload", () => this.go(this.current()?.loading ? "stop" : "reload"));
    this.address = el("input", { className: "address", type: "text", placeholder: "Search or type an address",
      autocomplete: "off", spellcheck: "false", "aria-label": "Address", name: "address" });
    this.goButton = el("button", { type: "submit", className: "go" }, "Go");
    this.suggestions = el("ul", { className: "plain suggestions", role: "listbox", hidden: true, "aria-label": "Suggestions" });
    const form = el("form", { className: "address-form" }, el("div", { className: "address-box" }, this.address, this.suggestions), this.goButton);
    form.addEventListener("submit", (event) => { event.preventDefault(); this.submitAddress(); });
    this.address.addEventListener("input", () => this.typed());
    this.address.addEventListener("keydown", (event) => this.addressKey(event));
    // A click into the field selects the whole address, as a keyboard focus does; the click's own mouseup would
    // put the caret down instead.
    this.address.addEventListener("focus", () => { this.editing = true; this.address.select(); this.selectOnUp = true; });
    this.address.addEventListener("mouseup", (event) => {
      if (!this.selectOnUp) return;
      this.selectOnUp = false;
      event.preventDefault();
      this.address.select();
    });
    this.address.addEventListener("blur", () => { this.editing = false; this.selectOnUp = false; setTimeout(() => this.closeSuggestions(), 150); });
    this.star = button("☆", "Bookmark this page", () => this.toggleBookmark(), { className: "tool star" });
    this.zoomText = el("button", { type: "button", className: "tool zoom", title: "Reset zoom", onclick: () => this.zoom(0) }, "100%");
    this.downloadsButton = button("↓", "Downloads", () => this.togglePanel("downloads"), { className: "tool downloads" });
    this.profileButton = button("", "Profiles", () => this.togglePanel("profiles"), { className: "tool profile" });
    const toolbar = el("div", { className: "browser-toolbar" }, this.back, this.forward, this.reload, form, this.star,
      button("−", "Zoom out", () => this.zoom(-1)), this.zoomText, button("+", "Zoom in", () => this.zoom(1)),
      button("⌕", "Find in page", () => this.togglePanel("find"), { className: "tool find" }),
      this.downloadsButton,
      button("☰", "History", () => this.togglePanel("history"), { className: "tool history" }),
      button("★", "Bookmarks", () => this.togglePanel("bookmarks"), { className: "tool bookmarks" }),
      button("⛨", "Content blocking", () => this.togglePanel("blocking"), { className: "tool blocking" }),
      this.profileButton,
      button("⋯", "More for this tab", () => this.togglePanel("more"), { className: "tool more" }));

    this.bar = el("div", { className: "bookmarks-bar", "aria-label": "Bookmarks bar" });
    this.questionsBox = el("div", { className: "browser-questions" });
    this.panelBox = el("div", { className: "browser-panel", hidden: true });
    this.noteBox = el("p", { className: "browser-note hint", hidden: true });
    this.pageBox = el("div", { className: "browser-page" });
    this.empty = el("div", { className: "browser-empty" }, el("p", { className: "hint" }, "No tab is open here."),
      el("button", { type: "button", onclick: () => this.newTab() }, "New tab"));
    this.pageBox.append(this.empty);
    this.root = el("div", { className: "browser" }, stripBar, toolbar, this.bar, this.questionsBox, this.panelBox, this.noteBox, this.pageBox);
    container.append(this.root);
  }

  current() { return this.selected ? this.area.tabs.get(this.selected) : null; }

  note(text) {
    this.noteBox.hidden = !text;
    this.noteBox.textContent = text ?? "";
  }

  render() {
    const tab = this.current();
    this.renderStrip();
    this.renderToolbar(tab);
    this.renderBar();
    this.renderQuestions();
    if (this.panel === "downloads") this.renderDownloads();
    this.empty.hidden = !!tab;
    // The reader view stands in for the page until its tab goes elsewhere.
    if (this.reader.open && !this.reader.fits(tab)) {
      this.reader.close({ quiet: true });
      if (this.panel === "more") this.renderMore();
    }
    this.page.show(tab && !this.reader.open ? tab.id : null);
  }

  renderStrip() {
    const strip = this.area.tabs.strip();
    const focused = this.strip.contains(document.activeElement);
    // One tab is reached by Tab (the shown one, else the first); the arrow keys go on from there.
    const reached = strip.some((tab) => tab.id === this.selected) ? this.selected : strip[0]?.id;
    // A tab list holds tabs alone: each row's other buttons are the pointer's, and the keyboard's road to them is
    // the tab's own keys (Delete closes) and the "This tab" panel.
    const pointerOnly = { tabindex: "-1", "aria-hidden": "true" };
    replace(this.strip, strip.map((tab) => {
      const marks = tabMarks(tab);
      const active = tab.id === this.selected;
      return el("li", { role: "none", className: active ? "active" : "", dataset: { tab: tab.id, marks: marks.join(" ") } },
        // The whole title and the address on hover; a long title is cut at its end.
        el("button", { type: "button", className: "link tab", role: "tab", "aria-selected": String(active), dataset: { url: tab.url },
          title: [stripTitle(tab, this.area.typedFor(tab)), tab.url && tab.url !== "about:blank" ? tab.url : ""].filter(Boolean).join("\n"),
          tabindex: tab.id === reached ? "0" : "-1", "aria-keyshortcuts": "Delete",
          onkeydown: (event) => this.stripKeys(event, tab.id),
          onclick: () => this.select(tab.id, { focus: true }) },
        el("span", { className: "tab-title" }, tab.pinned ? "📌 " : "", stripTitle(tab, this.area.typedFor(tab))),
        marks.filter((m) => !BUTTON_MARKS.has(m)).map((m) => el("span", { className: `mark mark-${m.replace(/\s+/g, "-")}` }, m))),
        MEDIA.filter(([kind]) => tab[kind]).map(([kind, icon]) => el("button", { type: "button", className: `tool sound ${kind}`, ...pointerOnly,
          title: tab[kind] === "muted" ? `Turn the ${kind} back on` : `Turn the ${kind} off`, dataset: { mark: kind, state: tab[kind] },
          onclick: () => this.tabCall(this.browser.mute(tab.id, { [kind]: tab[kind] !== "muted" })) }, icon, tab[kind] === "muted" ? " off" : "")),
        tab.muted || tab.audible ? el("button", { type: "button", className: `tool sound ${tab.muted ? "muted" : "audible"}`, ...pointerOnly,
          title: tab.muted ? "Unmute this tab" : "Mute this tab", "aria-label": `${tab.muted ? "Unmute" : "Mute"} ${tabTitle(tab)}`,
          dataset: { mark: tab.muted ? "muted" : "audible" },
          onclick: () => this.tabCall(this.browser.mute(tab.id, { audio: !tab.muted })) }, tab.muted ? "🔇" : "🔊") : null,
        el("button", { type: "button", className: "close", title: `Close ${tabTitle(tab)}`, ...pointerOnly,
          onclick: () => this.closeTab(tab.id) }, "×"));
    }));
    if (focused) this.strip.querySelector("[role=tab][tabindex='0']")?.focus();
    this.revealShownTab();
  }

  // The tab list's keys: the arrows, Home and End show the tab they move to, Delete closes the tab.
  async stripKeys(event, id) {
    const strip = this.area.tabs.strip();
    const at = strip.findIndex((tab) => tab.id === id);
    const moves = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: strip.length - 1 };
    if (event.key === "Delete") {
      event.preventDefault();
      await this.closeTab(id);
    } else if (event.key in moves) {
      event.preventDefault();
      const next = strip[Math.max(0, Math.min(strip.length - 1, moves[event.key]))];
      if (next && next.id !== this.selected) await this.select(next.id);
    } else {
      return;
    }
    this.strip.querySelector("[role=tab][tabindex='0']")?.focus();
  }

  // The shown tab is kept in sight in a strip that scrolls.
  revealShownTab() {
    const shown = this.strip.querySelector("li.active");
    if (!shown) return;
    const strip = this.strip.getBoundingClientRect();
    const tab = shown.getBoundingClientRect();
    if (tab.left < strip.left) this.strip.scrollLeft -= strip.left - tab.left;
    else if (tab.right > strip.right) this.strip.scrollLeft += tab.right - strip.right;
  }

  renderToolbar(tab) {
    this.back.disabled = !tab?.canGoBack;
    this.forward.disabled = !tab?.canGoForward;
    this.reload.textContent = tab?.loading ? "✕" : "⟳";
    this.reload.title = tab?.loading ? "Stop" : "Reload";
    this.reload.setAttribute("aria-label", this.reload.title);
    this.reload.disabled = !tab;
    if (!this.editing) this.address.value = this.area.typedFor(tab) ?? (tab && tab.url !== "about:blank" ? tab.url : "");
    this.zoomText.textContent = `${Math.round((tab?.zoom ?? 1) * 100)}%`;
    const marked = !!(tab && findBookmark(this.area.bookmarks, tab.url));
    this.star.textContent = marked ? "★" : "☆";
    this.star.title = marked ? "Remove the bookmark" : "Bookmark this page";
    this.star.setAttribute("aria-label", this.star.title);
    this.star.disabled = !tab || !/^https?:|^file:/.test(tab.url ?? "");
    const waiting = this.area.downloads.filter((d) => d.state === "confirm" || d.state === "downloading").length;
    this.downloadsButton.textContent = waiting ? `↓ ${waiting}` : "↓";
    drawProfileButton(this.profileButton, this);
    this.ctx.setTitle(tab ? `Browser · ${stripTitle(tab, this.area.typedFor(tab))}` : "Browser");
  }

  renderBar() {
    const links = barBookmarks(this.area.bookmarks);
    this.bar.hidden = links.length === 0;
    replace(this.bar, links.map((b) => el("button", { type: "button", className: "link bookmark", title: b.url,
      dataset: { bookmark: b.id }, onclick: () => this.navigate(b.url) }, b.title)));
  }

  renderQuestions() {
    const rows = [];
    const tab = this.current();
    for (const q of this.area.questions) {
      if (q.type === "permission") {
        const who = q.top ? `${q.origin} (in ${q.top})` : q.origin;
        const asking = this.area.tabs.get(q.tab);
        rows.push(el("div", { className: "question", role: "alert", dataset: { question: "permission" } },
          el("span", {}, `${who} wants to use: ${q.kind}`, asking && asking.id !== this.selected ? ` — tab “${tabTitle(asking)}”` : ""),
          el("button", { type: "button", onclick: () => this.area.answer(q, () => this.browser.answerPermission(
            { tab: q.tab, origin: q.origin, kind: q.kind, allow: true, top: q.top ?? null, remember: true })) }, "Allow"),
          el("button", { type: "button", className: "deny", onclick: () => this.area.answer(q, () => this.browser.answerPermission(
            { tab: q.tab, origin: q.origin, kind: q.kind, allow: false, top: q.top ?? null, remember: true })) }, "Block")));
      } else if (q.type === "external") {
        const program = q.missing ? "another program (none is set up for this kind of link)" : q.app ?? "another program";
        rows.push(el("div", { className: "question", role: "alert", dataset: { question: "external" } },
          el("span", {}, `${q.origin ?? "This page"} wants to open ${q.scheme}: link in ${program}: `, el("code", {}, q.url)),
          el("button", { type: "button", disabled: !!q.missing, onclick: () => this.area.answer(q, () => this.browser.answerExternal(q.id, true, false)) }, "Open"),
          q.origin && q.canRemember ? el("button", { type: "button", onclick: () => this.area.answer(q, () => this.browser.answerExternal(q.id, true, true)) }, "Always open") : null,
          el("button", { type: "button", className: "deny", onclick: () => this.area.answer(q, () => this.browser.answerExternal(q.id, false, false)) }, "Cancel")));
      }
    }
    // The engine shows no error page of its own: a load that failed says why here.
    if (tab?.loadError && !tab.loading && !tab.crashed) {
      rows.push(el("div", { className: "question", role: "alert", dataset: { question: "load-error" } },
        el("span", {}, `This page could not be loaded: ${tab.loadError}`),
        el("button", { type: "button", onclick: () => this.tabCall(this.browser.go(tab.id, "reload")) }, "Try again")));
    }
    if (tab?.crashed) {
      rows.push(el("div", { className: "question", role: "alert" }, el("span", {}, "This page stopped working."),
        el("button", { type: "button", onclick: () => this.tabCall(this.browser.restart(tab.id)) }, "Reload it")));
    }
    if (tab?.passkey) {
      const where = tab.passkey.browser ? `Open in ${tab.passkey.browser}` : "Open in another browser";
      rows.push(el("div", { className: "question", dataset: { question: "passkey" } },
        el("span", {}, `${tab.passkey.origin} asked for a passkey, which this browser cannot use.`),
        el("button", { type: "button", onclick: () => this.tabCall(this.browser.answerPasskey(tab.id, true)) }, where),
        el("button", { type: "button", className: "link", onclick: () => this.tabCall(this.browser.answerPasskey(tab.id, false)) }, "Dismiss")));
    }
    const agent = tab?.agent;
    const who = agent?.by || "An agent";
    if (typeof agent?.handoff === "string") {
      // The agent waits for the person to do a step in the page (a sign-in, a choice) and to say when it is done.
      rows.push(el("div", { className: "question agent-note", role: "alert", dataset: { question: "handoff" } },
        el("span", {}, `${who} asks you: ${agent.handoff}`),
        el("button", { type: "button", className: "handoff-done", onclick: () => this.tabCall(this.browser.handOff(tab.id, true)) }, "Done"),
        el("button", { type: "button", className: "link handoff-dismiss", onclick: () => this.tabCall(this.browser.handOff(tab.id, false)) }, "Dismiss")));
    } else if (agent?.active) {
      rows.push(el("div", { className: "question agent-note", dataset: { question: "agent" } },
        el("span", {}, `${who} is using this tab${agent.last ? `: ${agent.last}` : ""}.`),
        el("button", { type: "button", className: "agent-takeover", onclick: () => this.tabCall(this.browser.takeOver(tab.id, true)) }, "Take over")));
    } else if (agent?.paused) {
      rows.push(el("div", { className: "question agent-note", dataset: { question: "taken-over" } },
        el("span", {}, `You took this tab over${agent.by ? ` from ${agent.by}` : ""}: the agent waits.`),
        el("button", { type: "button", className: "agent-resume", onclick: () => this.tabCall(this.browser.takeOver(tab.id, false)) }, "Let agent continue")));
    }
    replace(this.questionsBox, rows);
    this.questionsBox.hidden = rows.length === 0;
  }

  // ---- the area's events ----

  areaChanged(what, detail) {
    if (what === "tab") {
      if (detail === null || detail === this.selected || !this.area.tabs.get(detail)) this.render();
      else this.renderStrip();
      if (!this.selected && detail) {
        const tab = this.area.tabs.get(detail);
        if (tab && tab.window === this.area.tabs.label && tab.session?.kind !== "app" && !tab.agent?.active && tab.openedBy === "user" && !this.area.shownBy(detail, this)) {
          this.select(detail);
        }
      }
      this.ctx.changedState();
    } else if (what === "downloads") {
      if (detail === "open" && this.ctx.visible() && this.panel !== "downloads") this.togglePanel("downloads");
      else if (this.panel === "downloads") this.renderDownloads();
      this.renderToolbar(this.current());
    } else if (what === "bookmarks") {
      this.renderBar();
      this.renderToolbar(this.current());
      if (this.panel === "bookmarks") renderBookmarkManager(this);
    } else if (what === "questions") {
      this.renderQuestions();
    } else if (what === "history" && this.panel === "history") {
      this.renderHistory();
    } else if (what === "profiles") {
      this.renderToolbar(this.current());
      if (this.panel === "profiles") renderProfiles(this);
    }
  }

  tabClosed(id, stripBefore) {
    if (this.selected !== id) return;
    const rest = stripBefore.filter((t) => t.id !== id && !this.area.shownBy(t.id, this));
    const next = nextSelected(stripBefore.filter((t) => t.id === id || rest.includes(t)), id);
    this.selected = next;
    this.render();
  }

  // ---- tabs ----

  /// Shows `tab` here; a view that showed it lets it go. Resolves once the page is placed.
  async select(tab, { focus = false } = {}) {
    const other = this.area.shownBy(tab, this);
    if (other) {
      other.selected = null;
      await other.page.show(null);
      other.render();
    }
    const changed = this.selected !== tab;
    this.selected = tab;
    this.render();
    // The panels that tell of the shown tab follow it.
    if (changed && this.panel === "profiles") renderProfiles(this);
    if (changed && this.panel === "blocking") renderBlocking(this);
    await this.page.show(tab, { focus });
    this.ctx.changedState();
    return { changed };
  }

  async newTab(url = "about:blank", { session = this.area.newTabSession() } = {}) {
    try {
      const tab = await this.browser.openTab({ url, session, openedBy: "user" });
      if (url !== "about:blank") this.area.typed.set(tab.id, url);
      this.area.tabs.put(tab);
      await this.select(tab.id);
      if (url === "about:blank") this.address.focus();
      return tab;
    } catch (e) {
      this.model.toast(`Cannot open a tab: ${e}`, "error");
      return null;
    }
  }

  async closeTab(id) {
    const strip = this.area.tabs.strip();
    const index = strip.findIndex((t) => t.id === id);
    try {
      await this.browser.closeTab(id, index >= 0 ? { view: this.ctx.viewId, index } : null);
    } catch (e) {
      this.model.toast(`Cannot close the tab: ${e}`, "error");
    }
  }

  async reopenClosed() {
    try {
      const closed = await this.browser.closedTabs();
      const last = (closed ?? []).find((c) => !this.area.tabs.get(c.id));
      if (!last) { this.model.toast("No closed tab to reopen."); return; }
      await this.reopen(last);
    } catch (e) {
      this.model.toast(`Cannot reopen the tab: ${e}`, "error");
    }
  }

  async reopen(closed) {
    const tab = await this.browser.openTab({ url: closed.url, session: closed.session ?? null,
      openedBy: "user", restoreFrom: closed.id });
    this.area.tabs.put(tab);
    if (closed.pinned) await this.browser.pin(tab.id, true).catch(() => {});
    await this.select(tab.id);
  }

  /// A tab's profile cannot change under its page: the page opens again in `profile` in its place.
  async moveTabToProfile(profile) {
    const tab = this.current();
    if (!tab) return;
    try {
      const moved = await this.browser.openTab({ url: tab.url, session: { kind: "profile", id: profile }, openedBy: "user" });
      this.area.tabs.put(moved, tab.id);
      await this.select(moved.id);
      if (tab.pinned) await this.browser.pin(moved.id, true).catch(() => {});
      await this.browser.closeTab(tab.id, null);
    } catch (e) {
      this.model.toast(`The tab could not move to that profile: ${e}`, "error");
    }
  }

  async go(what) {
    const tab = this.current();
    if (!tab) return;
    await this.tabCall(this.browser.go(tab.id, what));
  }

  /// Waits for a call of the browser service; a refusal is told as a toast and answers undefined.
  async tabCall(pending) {
    try {
      return await pending;
    } catch (e) {
      this.model.toast(String(e), "error");
      return undefined;
    }
  }

  async navigate(input, { focusPage = true } = {}) {
    const text = String(input ?? "").trim();
    if (!text) return;
    this.closeSuggestions();
    this.editing = false;
    const tab = this.current();
    if (!tab) {
      await this.newTab(text);
      return;
    }
    try {
      const url = await this.browser.navigate(tab.id, text);
      this.area.typed.set(tab.id, typeof url === "string" ? url : text);
      // A load that failed at once may have been drawn before the address was kept for it: draw it again.
      if (this.current()?.loadError) this.render();
      this.address.value = typeof url === "string" ? url : text;
      if (focusPage) { this.address.blur(); await this.page.show(tab.id, { focus: true }); }
    } catch (e) {
      // A refused address stays in the field, to be mended.
      this.address.value = text;
      this.address.focus();
      this.model.toast(String(e), "error");
    }
  }

  async zoom(step) {
    const tab = this.current();
    if (!tab) return;
    const now = tab.zoom ?? 1;
    let next = 1;
    if (step > 0) next = ZOOMS.find((z) => z > now + 0.001) ?? ZOOMS[ZOOMS.length - 1];
    if (step < 0) next = [...ZOOMS].reverse().find((z) => z < now - 0.001) ?? ZOOMS[0];
    await this.tabCall(this.browser.zoom(tab.id, next));
  }

  async toggleBookmark() {
    const tab = this.current();
    if (!tab) return;
    const existing = findBookmark(this.area.bookmarks, tab.url);
    const op = existing ? { op: "remove", id: existing.id } : { op: "add", url: tab.url, title: tabTitle(tab) };
    const done = await this.tabCall(this.browser.bookmarks(op));
    if (done !== undefined) {
      this.model.toast(existing ? "Bookmark removed." : "Bookmarked on the bookmarks bar.");
      await this.area.loadBookmarks();
    }
  }

  // ---- the address bar ----

  typed() {
    this.editing = true;
    this.selectOnUp = false;
    clearTimeout(this.suggestTimer);
    const input = this.address.value;
    this.highlight = -1;
    try {
      // Whether Enter searches or opens an address: the same rule the browser uses.
      Promise.resolve(this.browser.isSearch(input)).then((search) => {
        if (this.address.value === input) { this.goButton.textContent = search ? "Search" : "Go"; this.goButton.title = ""; }
      }, (e) => { if (this.address.value === input) { this.goButton.textContent = "Go"; this.goButton.title = String(e); } });
    } catch { /* older core */ }
    if (!input.trim()) { this.closeSuggestions(); return; }
    this.suggestTimer = setTimeout(async () => {
      const [history, search] = await Promise.all([
        this.browser.historySuggest(input, 8).catch(() => null),
        this.browser.searchSuggest(input).catch(() => []),
      ]);
      if (this.address.value !== input || document.activeElement !== this.address) return;
      this.showSuggestions(suggestionRows({ history, search }));
    }, SUGGEST_DELAY_MS);
  }

  showSuggestions(rows) {
    this.rows = rows;
    if (!rows.length) { this.closeSuggestions(); return; }
    replace(this.suggestions, rows.map((row, i) => el("li", { role: "option", className: `suggestion ${row.kind}`, dataset: { index: String(i) },
      onmousedown: (event) => { event.preventDefault(); this.navigate(row.url ?? row.text); } },
    row.kind === "search" ? "Search: " : "", row.text, row.title ? el("span", { className: "hint" }, ` — ${row.title}`) : null)));
    this.suggestions.hidden = false;
    // The list lies over the page: the page hides while it is open.
    this.releaseCover ??= this.ctx.cover();
  }

  closeSuggestions() {
    this.suggestions.hidden = true;
    this.rows = [];
    this.highlight = -1;
    if (this.releaseCover) { this.releaseCover(); this.releaseCover = null; }
  }

  addressKey(event) {
    const rows = this.rows ?? [];
    if (event.key === "Escape") {
      this.closeSuggestions();
      this.editing = false;
      this.renderToolbar(this.current());
      return;
    }
    if ((event.key === "ArrowDown" || event.key === "ArrowUp") && rows.length) {
      event.preventDefault();
      this.highlight = ((this.highlight ?? -1) + (event.key === "ArrowDown" ? 1 : rows.length - 1 + (this.highlight < 0 ? 1 : 0))) % rows.length;
      [...this.suggestions.children].forEach((li, i) => li.classList.toggle("highlight", i === this.highlight));
    }
  }

  submitAddress() {
    const row = this.highlight >= 0 ? this.rows?.[this.highlight] : null;
    this.navigate(row ? row.url ?? row.text : this.address.value);
  }

  // ---- panels ----

  togglePanel(name) {
    this.panel = this.panel === name ? null : name;
    this.panelBox.hidden = this.panel === null;
    this.panelBox.dataset.panel = this.panel ?? "";
    replace(this.panelBox);
    if (this.panel === "find") this.renderFind();
    if (this.panel === "downloads") this.renderDownloads();
    if (this.panel === "history") this.renderHistory();
    if (this.panel === "bookmarks") renderBookmarkManager(this);
    if (this.panel === "more") this.renderMore();
    if (this.panel === "profiles") renderProfiles(this);
    if (this.panel === "blocking") renderBlocking(this);
    if (this.panel === null && this.findQuery) {
      const tab = this.current();
      if (tab) this.browser.find(tab.id, "").catch(() => {});
      this.findQuery = "";
    }
  }

  panelHead(title, ...extra) {
    return el("div", { className: "panel-head" }, el("strong", {}, title), ...extra,
      el("button", { type: "button", className: "close", title: "Close", "aria-label": `Close ${title}`, onclick: () => this.togglePanel(null) }, "×"));
  }

  renderFind() {
    const input = el("input", { type: "search", className: "find-input", placeholder: "Find in page", "aria-label": "Find in page" });
    const count = el("span", { className: "hint find-count" });
    const find = async (backwards = false) => {
      const tab = this.current();
      if (!tab) return;
      this.findQuery = input.value;
      try {
        const found = await this.browser.find(tab.id, input.value, backwards);
        count.textContent = input.value ? (found.count ? `${found.count} found` : "Not found") : "";
      } catch (e) {
        count.textContent = String(e);
      }
    };
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") { event.preventDefault(); find(event.shiftKey); }
      if (event.key === "Escape") this.togglePanel(null);
    });
    replace(this.panelBox, this.panelHead("Find in page", input,
      el("button", { type: "button", onclick: () => find(true) }, "Previous"),
      el("button", { type: "button", onclick: () => find(false) }, "Next"), count));
    input.focus();
  }

  renderDownloads() {
    const rows = downloadRows(this.area.downloads);
    const act = (row, action) => {
      this.tabCall(this.browser.download(action, row.id)).then(() => this.area.refreshDownloads());
    };
    replace(this.panelBox, this.panelHead("Downloads",
      el("button", { type: "button", className: "link", onclick: () => this.tabCall(this.browser.clearDownloads()).then(() => this.area.refreshDownloads()) }, "Clear finished")),
    rows.length === 0 ? el("p", { className: "hint" }, "No downloads.") : el("ul", { className: "plain download-list" }, rows.map((row) =>
      el("li", { className: `download state-${row.state}`, dataset: { download: row.id, state: row.state } },
        el("span", { className: "name", title: row.path ?? "" }, row.name), " ",
        el("span", { className: "hint" }, row.state === "confirm" ? "waits for you: keep it?" : row.state, " · ", row.size), " ",
        row.actions.map((a) => el("button", { type: "button", className: `download-${a}`, dataset: { action: a }, onclick: () => act(row, a) },
          a[0].toUpperCase() + a.slice(1))),
        row.where ? el("div", { className: "hint download-where", title: row.path }, row.where) : null))));
  }

  async renderHistory(query = this.historyQuery ?? "") {
    this.historyQuery = query;
    const input = el("input", { type: "search", value: query, placeholder: "Search history", "aria-label": "Search history" });
    input.addEventListener("change", () => this.renderHistory(input.value));
    const list = el("ul", { className: "plain history-list" });
    const closedList = el("ul", { className: "plain closed-list" });
    replace(this.panelBox, this.panelHead("History", input), el("h3", {}, "Recently closed"), closedList, el("h3", {}, "Visited"), list);
    const [history, closed] = await Promise.all([
      this.browser.history({ text: query || null, limit: 100 }).catch((e) => ({ error: String(e) })),
      this.browser.closedTabs().catch(() => []),
    ]);
    if (this.panel !== "history") return;
    const reopenable = (closed ?? []).filter((c) => !this.area.tabs.get(c.id)).slice(0, 10);
    replace(closedList, reopenable.length === 0 ? el("li", { className: "hint" }, "None.") : reopenable.map((c) =>
      el("li", {}, el("button", { type: "button", className: "link", title: c.url,
        onclick: () => this.reopen(c).catch((e) => this.model.toast(String(e), "error")) }, c.title || c.url))));
    if (history.error) { replace(list, el("li", { className: "error" }, history.error)); return; }
    replace(list, (history.visits ?? []).length === 0 ? el("li", { className: "hint" }, "Nothing found.") : history.visits.map((v) =>
      el("li", { dataset: { url: v.url } },
        el("span", { className: "when" }, timeText(v.at)), " ",
        el("button", { type: "button", className: "link", title: v.url, onclick: () => this.navigate(v.url) }, v.title || v.url), " ",
        el("button", { type: "button", className: "close", title: "Remove from history", "aria-label": `Remove ${v.url} from history`,
          onclick: () => this.forget(history.profile, v.url) }, "×"))));
  }

  async forget(profile, url) {
    try {
      const removed = await this.browser.deleteHistory(profile, { urls: [url] });
      this.model.toast(`Removed ${url} from the history.`);
      this.lastRemoved = { profile: removed.profile, entries: removed.entries };
      if (this.panel === "history") {
        this.panelBox.querySelector(".panel-head").append(el("button", { type: "button", className: "link undo",
          onclick: () => this.browser.restoreHistory(this.lastRemoved).then(() => this.renderHistory()) }, "Undo"));
      }
    } catch (e) {
      this.model.toast(String(e), "error");
    }
  }

  renderMore() {
    const tab = this.current();
    if (!tab) { replace(this.panelBox, this.panelHead("This tab"), el("p", { className: "hint" }, "No tab.")); return; }
    const act = (text, call, then) => el("button", { type: "button", className: `more-${text.toLowerCase().replace(/[^a-z]+/g, "-").replace(/-$/, "")}`, onclick: async () => {
      const answer = await this.tabCall(call());
      if (answer !== undefined) then?.(answer);
    } }, text);
    replace(this.panelBox, this.panelHead("This tab"), el("div", { className: "more-buttons" },
      act(tab.pinned ? "Unpin" : "Pin", () => this.browser.pin(tab.id, !tab.pinned)),
      act(tab.muted ? "Unmute" : "Mute", () => this.browser.mute(tab.id, { audio: !tab.muted })),
      act(tab.keepAwake ? "Let it sleep" : "Keep awake", () => this.browser.keepAwake(tab.id, !tab.keepAwake)),
      act("Sleep now", () => this.browser.sleep(tab.id)),
      this.reader.fits(tab) ? el("button", { type: "button", className: "reader-toggle", onclick: () => this.reader.close() }, "Close reader view")
        : act("Reader view", () => this.browser.reader(tab.id), (answer) => this.showReader(tab.id, answer)),
      act("Print…", () => this.browser.print(tab.id)),
      act("Save page", () => this.browser.save(tab.id, "webarchive"), (saved) => this.saved(saved)),
      act("Save as HTML", () => this.browser.save(tab.id, "html"), (saved) => this.saved(saved)),
      act("Screenshot", () => this.browser.screenshot(tab.id, "visible", "downloads"), () => this.model.toast("Screenshot saved to Downloads.")),
      act("Copy screenshot", () => this.browser.screenshot(tab.id, "visible", "clipboard"), () => this.model.toast("Screenshot copied.")),
      act("Developer tools", () => this.browser.devtools(tab.id, true)),
      act("Duplicate", () => this.browser.openTab({ url: tab.url, session: tab.session, openedBy: "user", duplicateOf: tab.id }),
        (copy) => { this.area.tabs.put(copy, tab.id); this.select(copy.id); })));
    this.panelBox.addEventListener("click", () => setTimeout(() => { if (this.panel === "more") this.renderMore(); }, 300), { once: true });
  }

  showReader(id, record) {
    const tab = this.current();
    if (!tab || tab.id !== id) return;
    this.reader.show(tab, record);
    this.readerChanged();
  }

  // The tab's panel offers to open or close the reader: it follows the reader's state.
  readerChanged() {
    this.render();
    if (this.panel === "more") this.renderMore();
  }

  saved(answer) {
    this.model.toast(answer?.name ? `Saved ${answer.name} to Downloads.` : "Saved to Downloads.");
    this.area.refreshDownloads();
  }

  // ---- stage hooks ----

  async open(options) {
    if (typeof options?.tabId !== "string") return { changed: false };
    if (!this.area.tabs.get(options.tabId)) {
      // A tab this window has not heard of yet (just opened elsewhere): read the list again.
      try { this.area.tabs.reset(await this.browser.state()); } catch { /* keep what is known */ }
    }
    const tab = this.area.tabs.get(options.tabId);
    if (!tab) throw `no tab ${options.tabId} — list them with browser.tabs`;
    if (tab.session?.kind === "app") throw `tab ${options.tabId} is a web app's page: show it with stage.open {app: "web:${tab.session.id}"}`;
    return this.select(options.tabId, { focus: !!options.focus });
  }

  async shown() {
    this.render();
    await this.page.setOnScreen(true);
  }

  async hidden() {
    this.closeSuggestions();
    await this.page.setOnScreen(false);
  }

  resized() { return this.page.sync(); }
  covered() { return this.page.sync(); }
  focus() { if (!this.current()) this.address.focus(); }

  state() {
    const tabs = this.area.tabs.strip().filter((t) => t.session?.kind !== "clean").map((t) => {
      const entry = { id: t.id, url: t.url, title: t.title, session: t.session };
      if (t.pinned) entry.pinned = true;
      return entry;
    });
    return { tabs, selected: this.selected };
  }

  unmount() {
    this.closeSuggestions();
    this.reader.close({ quiet: true });
    this.area.views.delete(this);
    this.page.dispose();
  }
}
