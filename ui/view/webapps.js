// Web apps: the list in the side bar (badges, open, remove, clear data), installing from the catalogue or from the
// page of the current browser tab, and the stage kind "web": an app's page drawn in its view ("web:<id>"). An app
// the person keeps in a window of its own (the interface's record "webapps.own-window") opens there instead: a
// new q7 window whose stage shows the app, or the window that already shows it.
// Names, addresses and badges come from outside: they reach the DOM only as text.
import { el, replace } from "./dom.js";
import { PageArea } from "./page_area.js";
import { firstCharacter } from "../lib/text_cut.js";

const OWN_WINDOW_KEY = "webapps.own-window";

// The app's own icon (a data image the core kept from its manifest or page), else its first letter.
function appIcon(app) {
  if (typeof app.icon === "string" && /^data:image\//.test(app.icon)) {
    return el("img", { className: "app-icon", src: app.icon, alt: "" });
  }
  return el("span", { className: "app-icon", style: app.themeColor && /^#[0-9a-f]{3,8}$/i.test(app.themeColor) ? `background: ${app.themeColor}` : null },
    firstCharacter(app.label || app.name || "?").toUpperCase());
}

export class WebApps {
  /// services: the window's (ui/lib/services/).
  constructor({ services, model, stage, browser }) {
    this.services = services;
    this.webapps = services.webapps;
    this.windows = services.windows;
    this.model = model;
    this.stage = stage;
    this.browser = browser;  // the BrowserArea: the current tab is an install candidate
    this.apps = [];
    this.catalog = [];
    this.badges = new Map();
    this.available = null;
    this.views = new Set();
    this.ownWindow = new Set();  // ids of the apps that open in a window of their own
  }

  app(id) { return this.apps.find((a) => a.id === id) ?? null; }
  label(id) { const a = this.app(id); return a ? a.label || a.name || id : id; }

  async start() {
    const model = this.model;
    try {
      const kept = await this.services.workspace.kvLoad(OWN_WINDOW_KEY);
      this.ownWindow = new Set((Array.isArray(kept) ? kept : []).filter((id) => typeof id === "string"));
    } catch { /* none kept yet */ }
    if (!(await this.load())) return;
    model.on("webapps:changed", () => this.load());
    model.on("webapps:badge", (p) => {
      if (typeof p?.app !== "string") return;
      if (p.count === null || p.count === undefined) this.badges.delete(p.app);
      else this.badges.set(p.app, p.count);
      this.render();
    });
    model.on("webapps:open", (p) => {
      if (typeof p?.app === "string" && p.reveal) this.stage.open(`web:${p.app}`, { focus: false }).catch((e) => this.model.toast(String(e), "error"));
    });
    model.on("webapps:close", (p) => {
      const found = typeof p?.app === "string" ? this.stage.find(`web:${p.app}`) : null;
      if (found) this.stage.close(found.view.id);
    });
    model.on("webapps:error", (p) => this.model.toast(`${this.label(p?.app)}: ${p?.error ?? p?.message ?? "the page failed"}`, "error"));
  }

  async load() {
    try {
      const list = await this.webapps.list();
      this.apps = Array.isArray(list?.apps) ? list.apps : [];
      this.catalog = Array.isArray(list?.catalog) ? list.catalog : [];
      this.problem = list?.problem ?? null;
      for (const a of this.apps) if (a.badge !== null && a.badge !== undefined) this.badges.set(a.id, a.badge);
      this.available = true;
    } catch {
      this.available = false;
    }
    this.render();
    for (const view of this.views) view.appChanged();
    return this.available;
  }

  /// The side bar's "Web apps" panel: the installed apps and the install form.
  panel() {
    return {
      title: () => "Web apps",
      mount: (section) => {
        this.host = el("div", { id: "webapps" });
        section.append(this.host);
      },
    };
  }

  render() {
    const host = this.host;
    if (!host) return;
    if (this.available === false) {
      replace(host, el("p", { className: "hint" }, "Web apps are not part of this version of q7."));
      return;
    }
    const items = this.apps.map((app) => {
      const badge = this.badges.get(app.id);
      return el("li", { dataset: { app: app.id } },
        el("button", { type: "button", className: "link app-open", title: app.startUrl,
          onclick: () => this.open(app).catch((e) => this.model.toast(String(e), "error")) },
        appIcon(app),
        " ", app.label || app.name,
        badge !== undefined ? el("span", { className: "badge", title: "Unread" }, badge === 0 ? "•" : String(badge)) : null),
        el("button", { type: "button", className: "close", title: `More for ${app.name}`, "aria-label": `More for ${app.name}`,
          onclick: (e) => this.appMenu(app, e.currentTarget.parentNode) }, "⋯"));
    });
    replace(host,
      this.problem ? el("p", { className: "error" }, String(this.problem)) : null,
      el("ul", { className: "plain webapp-list" }, items.length ? items : el("li", { className: "hint" }, "No web apps installed.")),
      el("button", { type: "button", className: "link install-toggle", onclick: () => this.installForm(host) }, "+ Install a web app"));
  }

  // The actions of one app, in the list under its row.
  appMenu(app, row) {
    const open = row.querySelector(".app-menu");
    if (open) { open.remove(); return; }
    const act = (text, fn) => el("button", { type: "button", className: "link", onclick: async () => {
      try { await fn(); } catch (e) { this.model.toast(String(e), "error"); }
      menu.remove();
    } }, text);
    const own = this.ownWindow.has(app.id);
    const menu = el("div", { className: "app-menu" },
      act("Open", () => this.open(app)),
      act("Open in a new window", () => this.openInWindow(app)),
      act(own ? "Open on the stage from now on" : "Always open in its own window", () => this.keepInOwnWindow(app, !own)),
      act("Clear its data", async () => {
        await this.webapps.clear(app.id);
        this.model.toast(`Cleared the data of ${app.name}.`);
      }),
      act("Remove", async () => {
        const found = this.stage.find(`web:${app.id}`);
        if (found) await this.stage.close(found.view.id);
        await this.webapps.uninstall(app.id);
        this.model.toast(`Removed ${app.name}.`);
      }));
    row.append(menu);
  }

  /// Opens the app where the person keeps it: its own window, or a view of this window's stage.
  async open(app) {
    if (this.ownWindow.has(app.id)) return this.openInWindow(app);
    return this.stage.open(`web:${app.id}`);
  }

  /// The window that shows the app's page already comes to the front; else a new window opens with the app.
  async openInWindow(app) {
    const page = [...(this.browser?.tabs.tabs.values() ?? [])].find((t) => t.session?.kind === "app" && t.session.id === app.id);
    if (page && page.window !== this.model.label) {
      try {
        await this.windows.focus(page.window);
        return;
      } catch { /* that window is gone: a new one takes the app */ }
    }
    const found = this.stage.find(`web:${app.id}`);
    if (found) await this.stage.close(found.view.id);
    await this.windows.open({ init: { open: `web:${app.id}` } });
  }

  async keepInOwnWindow(app, on) {
    const next = new Set(this.ownWindow);
    if (on) next.add(app.id);
    else next.delete(app.id);
    await this.services.workspace.kvSave(OWN_WINDOW_KEY, [...next]);
    this.ownWindow = next;
    this.model.toast(on ? `${app.name} opens in its own window.` : `${app.name} opens on the stage.`);
  }

  /// A window opened for an app (its init data names "web:<id>") shows it alone, titled with its name and with
  /// its icon.
  async openFromInit(init) {
    const id = appOfInit(init);
    if (!id) return;
    const app = this.app(id);
    const name = app ? app.label || app.name || id : id;
    document.title = name;
    await this.windows.setTitle(name).catch(() => {});
    if (app?.icon) await this.windows.setIcon(app.icon).catch(() => {});
    await this.stage.open(`web:${id}`).catch((e) => this.model.toast(String(e), "error"));
  }

  installForm(host) {
    const existing = host.querySelector(".install-form");
    if (existing) { existing.remove(); return; }
    const pick = el("select", { "aria-label": "From the catalogue" }, el("option", { value: "" }, "From the catalogue…"),
      this.catalog.map((c) => el("option", { value: c.id }, c.name)));
    const site = el("input", { type: "text", placeholder: "Your site", hidden: true, "aria-label": "Site" });
    pick.addEventListener("change", () => {
      const entry = this.catalog.find((c) => c.id === pick.value);
      site.hidden = !entry?.siteLabel;
      site.placeholder = entry?.siteHint ?? entry?.siteLabel ?? "";
    });
    const status = el("p", { className: "hint" });
    const fromCatalog = el("button", { type: "button", onclick: () => this.install({ catalog: pick.value || null, site: site.hidden ? null : site.value.trim() || null }, status) }, "Install");
    const name = el("input", { type: "text", placeholder: "Name", "aria-label": "Name", hidden: true });
    const fromTab = el("button", { type: "button", className: "from-tab", onclick: () => this.fromCurrentTab(name, status) }, "From the current tab");
    const form = el("div", { className: "install-form" }, el("div", {}, pick, site, fromCatalog), el("div", {}, fromTab, name), status);
    host.append(form);
  }

  async install(args, status) {
    if (!args.catalog && !args.startUrl) { status.textContent = "Pick an app of the catalogue, or install from a tab."; return null; }
    status.textContent = "Installing…";
    try {
      const app = await this.webapps.install(args);
      status.textContent = `Installed ${app.name}.`;
      await this.load();
      return app;
    } catch (e) {
      status.textContent = String(e);
      return null;
    }
  }

  // The page of the current browser tab as the install candidate: its head and manifest, then a name to confirm.
  async fromCurrentTab(name, status) {
    const views = [...(this.browser?.views ?? [])];
    const tab = views.map((v) => v.current()).find((t) => t && /^https?:/.test(t.url ?? ""));
    if (!tab) { status.textContent = "Open the site in a browser tab first."; return; }
    if (!name.hidden && this.candidate?.tab === tab.id) {
      const args = { ...this.candidate.args, name: name.value.trim() || this.candidate.args.name };
      await this.install(args, status);
      return;
    }
    status.textContent = "Reading the page…";
    try {
      const s = await this.webapps.inspect(tab.url, tab.id);
      this.candidate = { tab: tab.id, args: { name: s.name, startUrl: s.startUrl, scope: s.scope, icon: s.icon ?? null,
        themeColor: s.themeColor ?? null, backgroundColor: s.backgroundColor ?? null, manifestUrl: s.manifestUrl ?? null } };
      name.hidden = false;
      name.value = s.name ?? "";
      status.textContent = `Install ${s.startUrl} as a web app? Check the name, then press the button again.`;
    } catch (e) {
      status.textContent = String(e);
    }
  }
}

/// The app a window was opened for: its start-up data names "web:<id>"; none for an ordinary window.
export function appOfInit(init) {
  return typeof init?.open === "string" && init.open.startsWith("web:") && init.open.length > 4 ? init.open.slice(4) : null;
}

/// A window's name in the list of windows: its title, else its label.
export function windowName({ label, title } = {}) {
  return title && title.trim() ? title : String(label ?? "");
}

/// The stage kind "web": `web:<id>` shows the app's page.
export function webKind(apps) {
  return {
    title: ({ app }) => apps.label(String(app).slice(4)),
    mount: async (container, options, ctx) => {
      const view = new WebAppView({ apps, id: String(options.app).slice(4), container, ctx });
      try {
        await view.start();
      } catch (e) {
        view.unmount();
        throw e;
      }
      return view;
    },
  };
}

class WebAppView {
  constructor({ apps, id, container, ctx }) {
    this.apps = apps;
    this.browser = apps.services.browser;
    this.id = id;
    this.ctx = ctx;
    this.tab = null;
    const button = (text, title, what) => el("button", { type: "button", className: "tool", title, "aria-label": title,
      onclick: () => this.tab && this.browser.go(this.tab, what).catch((e) => apps.model.toast(String(e), "error")) }, text);
    this.name = el("strong", { className: "app-name" });
    this.note = el("p", { className: "hint", hidden: true });
    this.box = el("div", { className: "browser-page" });
    container.append(el("div", { className: "webapp" },
      el("div", { className: "browser-toolbar" }, button("←", "Back", "back"), button("→", "Forward", "forward"),
        button("⟳", "Reload", "reload"), this.name),
      this.note, this.box));
    this.page = new PageArea({ browser: this.browser, box: this.box, covered: () => ctx.covered(),
      onError: (e, args) => { if (args.visible) this.say(`The page cannot be shown: ${e}`); } });
    this.offClosed = null;
    apps.views.add(this);
  }

  say(text) { this.note.hidden = !text; this.note.textContent = text ?? ""; }

  async start() {
    this.appChanged();
    if (!this.apps.app(this.id)) await this.apps.load();
    if (!this.apps.app(this.id)) throw `no web app ${this.id} — webapps.list lists them`;
    const tab = await this.apps.webapps.open(this.id, true);
    this.tab = tab.id;
    this.listen();
    await this.page.show(this.tab);
  }

  listen() {
    if (this.listening) return;
    this.listening = true;
    this.apps.model.on("browser:tab-closed", (p) => {
      if (p?.id !== this.tab || !this.apps.views.has(this)) return;
      this.tab = null;
      this.page.show(null);
      this.say("The app's page was closed.");
      this.box.replaceChildren(el("button", { type: "button", onclick: () => this.reopen() }, "Open it again"));
    });
  }

  async reopen() {
    this.box.replaceChildren();
    this.say("");
    try {
      const tab = await this.apps.webapps.open(this.id, true);
      this.tab = tab.id;
      await this.page.show(this.tab);
    } catch (e) {
      this.say(String(e));
    }
  }

  appChanged() {
    const app = this.apps.app(this.id);
    this.name.textContent = app ? app.label || app.name : this.id;
    this.ctx.setTitle(app ? app.label || app.name : this.id);
  }

  // ---- stage hooks ----
  async shown() { await this.page.setOnScreen(true); }
  async hidden() { await this.page.setOnScreen(false); }
  resized() { return this.page.sync(); }
  covered() { return this.page.sync(); }
  focus() { if (this.tab) this.page.show(this.tab, { focus: true }); }
  unmount() {
    this.apps.views.delete(this);
    this.page.dispose();
  }
}
