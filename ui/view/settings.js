// The Settings page: an overlay above the stage with one page per section. Connect agents holds the agent-control
// switches and the coding agents q7 can connect; the other sections show what the window knows of their area and
// the settings document's values for it. While the page is open the stage is covered, so no browser page sits
// over it. Outside text (setting values, account names, messages) reaches the page only as text.
import { CONFIRM_MODES } from "../lib/control_config.js";
import { searchSettings, SECTIONS, sectionById, settingsIndex, unknownSettings, userIsTyping } from "../lib/settings_sections.js";
import { SCHEMA_SETTINGS, settingProblem, settingValue, storedSetting } from "../lib/settings_schema.js";
import { chordText, FIXED_KEYS, POINTER_WAYS, resolveKeys } from "../lib/window_keys.js";
import { byId, el, replace } from "./dom.js";
import { holdKeyboard } from "./modal.js";
import { CodeHostingSettings } from "./pulls_settings.js";
import { VoiceSettings } from "./voice_settings.js";

// What a section reads from the core besides the settings document: a title, the read, and the rows it draws.
const AREA_READS = {
  defaultApps: ["Default apps", (services) => services.files.defaultApps(), defaultAppsRows],
  webapps: ["Installed web apps", (services) => services.webapps.list(), webAppsRows],
};

// A short text of a stored value, for a note or a list (never HTML).
function valueText(value) {
  const text = JSON.stringify(value) ?? String(value);
  return text.length > 80 ? `${text.slice(0, 77)}...` : text;
}

// Which apps open each kind of file, and whether q7 can be made the default from here.
function defaultAppsRows(read) {
  const categories = Array.isArray(read?.categories) ? read.categories : [];
  return [
    read?.supported === false && read.reason ? el("p", { className: "hint" }, String(read.reason)) : null,
    el("ul", { className: "plain settings-list", "aria-label": "Kinds of files" }, categories.map((c) =>
      el("li", { className: "settings-row", dataset: { category: String(c.id ?? "") } },
        el("strong", {}, String(c.label ?? c.id ?? "")), " ",
        el("span", { className: "hint" }, String(c.examples ?? "")), " — ",
        el("span", {}, c.isQ7 ? "opens in q7" : c.current ? `opens with ${c.current}` : "no default app set")))),
  ];
}

// The installed web apps, each with its address and state, and how many more install in one click.
function webAppsRows(read) {
  const apps = Array.isArray(read?.apps) ? read.apps : [];
  const catalog = Array.isArray(read?.catalog) ? read.catalog : [];
  const state = (app) => [app.running ? "running" : null, Number.isInteger(app.unread) && app.unread > 0 ? `${app.unread} unread` : null,
    app.account ? `account ${app.account}` : null].filter(Boolean).join(", ");
  return [
    apps.length === 0 ? el("p", { className: "hint" }, "No web apps are installed.")
      : el("ul", { className: "plain settings-list", "aria-label": "Installed web apps" }, apps.map((app) =>
        el("li", { className: "settings-row", dataset: { app: String(app.id ?? "") } },
          el("strong", {}, String(app.name ?? app.id ?? "")), " ",
          el("span", { className: "hint" }, String(app.startUrl ?? app.url ?? "")),
          state(app) ? el("span", {}, ` — ${state(app)}`) : null))),
    catalog.length ? el("p", { className: "hint" }, `${catalog.length} services install in one click from the Web apps panel.`) : null,
  ];
}

// The note of a row whose stored value the schema refuses: what the file holds, why it is not taken, and that
// the default is in use.
function refusedNote(spec, stored) {
  const why = settingProblem(spec, stored);
  if (!why) return null;
  // The row's type alone: a value of another type is named by the type it is not.
  const ofAnotherType = settingProblem({ key: spec.key, type: spec.type }, stored) !== null;
  const article = /^[aio]/.test(spec.type) ? "an" : "a";
  const reason = ofAnotherType ? `which is not ${article} ${spec.type}` : `which this setting does not take (${why})`;
  return `settings.json holds ${valueText(stored)}, ${reason}, so the default is in use.`;
}

export class SettingsPage {
  /// control: the ControlConfig; stage(): the window's stage or null.
  /// updates: the window's Updates (its section is drawn there).
  /// menu: the window's MenuCommands, where the page takes the settings links.
  constructor({ services, model, control, menu, stage = () => null, root = byId("settings-page"), updates = null }) {
    this.services = services;
    this.menu = menu;
    this.model = model;
    this.control = control;
    this.stage = stage;
    this.root = root;
    this.section = null;
    this.release = null;
    this.lastKeyAt = 0;
    this.pages = new Map();  // section id → {page, body}
    this.codeHosting = new CodeHostingSettings({ services, model });
    this.voice = new VoiceSettings({ services, model });
    this.updates = updates;
    this.doc = null;  // the settings document as last read
  }

  get isOpen() { return !this.root.hidden; }

  start() {
    this.build();
    document.addEventListener("keydown", () => { this.lastKeyAt = Date.now(); }, true);
    this.control.onChange(() => this.renderControl());
    this.renderControl();
    // Settings links and the menu: "settings", "settings:<id>", "settings-agent:<id>" (an agent asked: polite).
    this.menu.on("settings", () => this.open("general"));
    this.menu.on(/^settings(-agent)?:(.+)$/, (payload) => {
      const found = /^settings(-agent)?:(.+)$/.exec(payload);
      return this.open(sectionById(found[2]) ? found[2] : "general", { polite: !!found[1], by: "An agent" });
    });
  }

  build() {
    const nav = el("ul", { className: "plain settings-nav" }, SECTIONS.map((s) =>
      el("li", {}, el("button", { type: "button", className: "link", dataset: { section: s.id }, onclick: () => this.show(s.id) }, s.title))));
    const pages = SECTIONS.map((s) => {
      const body = el("div", { className: "settings-area" });
      const values = el("dl", { className: "settings-values" });
      const unknown = el("div", { className: "settings-unknown", hidden: true }, el("h4", {}, "Not read by q7"),
        el("p", { className: "hint" }, "settings.json holds these, which no setting of q7 reads; q7 keeps them as they are."), values);
      const rows = el("div", { className: "settings-rows" });
      const page = el("section", { className: "settings-section", hidden: true, dataset: { section: s.id } },
        el("h3", {}, s.title), s.id === "agentControl" ? this.agentControls() : null, rows, body, unknown);
      this.pages.set(s.id, { page, body, values, rows, unknown });
      return page;
    });
    this.search = el("input", { type: "search", id: "settings-search", placeholder: "Search settings",
      "aria-label": "Search settings", autocomplete: "off", spellcheck: "false" });
    this.search.addEventListener("input", () => this.showFound());
    this.search.addEventListener("keydown", (event) => {
      if (event.key === "Enter") { event.preventDefault(); this.found.querySelector("button")?.click(); }
    });
    this.found = el("section", { className: "settings-found", hidden: true, "aria-label": "Settings found", role: "region" });
    replace(this.root,
      el("div", { className: "settings-box" },
        el("div", { className: "settings-head" }, el("h2", { id: "settings-title" }, "Settings"), this.search,
          el("span", { className: "spacer" }),
          el("button", { type: "button", id: "settings-close", className: "close", title: "Close (Esc)", onclick: () => this.close() }, "Close")),
        el("div", { className: "settings-body" }, el("nav", {}, nav), el("div", { className: "settings-pages" }, this.found, pages))));
  }

  // Every key of the shortcut list, as the search finds them.
  shortcutEntries() {
    const rows = this.shortcuts?.keys?.rows ?? resolveKeys();
    return [...rows.map((r) => ({ title: r.label, group: r.where, keys: r.chord ? [chordText(r.chord)] : [] })),
      ...[...FIXED_KEYS, ...POINTER_WAYS].map((f) => ({ title: f.label, group: f.where, keys: [f.keys] }))];
  }

  // The settings whose title or description hold every word typed, in place of the section's page; a pick shows
  // the section.
  async showFound() {
    const query = this.search.value;
    if (!query.trim()) {
      this.found.hidden = true;
      for (const [sid, { page }] of this.pages) page.hidden = sid !== this.section;
      return;
    }
    if (!this.doc) this.doc = await this.services.settings.load().catch(() => null);
    if (this.search.value !== query) return;
    const hits = searchSettings(settingsIndex({ doc: this.doc, shortcuts: this.shortcutEntries() }), query);
    for (const { page } of this.pages.values()) page.hidden = true;
    this.found.hidden = false;
    replace(this.found, el("h3", {}, hits.length ? `${hits.length} found` : "Nothing found"),
      hits.length === 0 ? el("p", { className: "hint" }, "No setting's name or description holds all of these words.")
        : el("ul", { className: "plain settings-hits" }, hits.map((hit) => el("li", {},
          el("button", { type: "button", className: "link settings-hit", dataset: { section: hit.section },
            onclick: () => this.showHit(hit).catch((e) => console.error(e)) },
          el("strong", {}, hit.title), " ", el("span", { className: "hint" }, `${sectionById(hit.section)?.title ?? ""} — ${hit.description}`))))));
  }

  /// The agent-control switches: changed by the user alone, here.
  agentControls() {
    const form = el("form", { id: "agent-settings" },
      el("label", {}, el("input", { id: "control-enabled", type: "checkbox" }), " Agent control"),
      el("label", {}, el("input", { id: "control-external", type: "checkbox" }), " Allow agents outside q7"),
      el("label", {}, "Ask before ", el("select", { id: "confirm-mode" }, CONFIRM_MODES.map(([value, text]) => el("option", { value }, text)))),
      el("p", { id: "control-state", className: "hint" }));
    form.addEventListener("submit", (e) => e.preventDefault());
    form.addEventListener("change", () => this.control.configure({ enabled: byId("control-enabled").checked,
      external: byId("control-external").checked, confirm: byId("confirm-mode").value }));
    return el("div", {}, form, el("h4", {}, "Coding agents"), el("ul", { id: "coding-agents", className: "plain" }));
  }

  renderControl() {
    const config = this.control.config;
    if (!byId("control-enabled")) return;
    byId("control-enabled").checked = !!config.enabled;
    byId("control-external").checked = !!config.external;
    byId("confirm-mode").value = config.confirm ?? "none";
    const status = this.control.status;
    byId("control-state").textContent = !config.enabled ? "Agents cannot reach q7."
      : status?.endpoint ? `Agents reach q7 at ${status.endpoint}.` : "";
  }

  /// Shows the page at `section`. `polite`: an agent asked, so while the user is typing the page waits as an
  /// offer in the Activity panel. Answers {section, shown, offered, changed}.
  async open(section = "general", { polite = false, by = "An agent" } = {}) {
    const id = sectionById(section) ? section : "general";
    if (polite && userIsTyping({ lastKeyAt: this.lastKeyAt, focused: document.activeElement })) {
      const label = sectionById(id).label;
      this.model.offer({ id: `settings:${id}`, text: `${by} offers Settings › ${label}.`, label: "Show",
        act: () => this.open(id) });
      return { section: id, shown: false, offered: true, changed: false };
    }
    const changed = !this.isOpen || this.section !== id;
    if (!this.isOpen) {
      this.returnFocus = document.activeElement;
      this.root.hidden = false;
      this.release = this.stage()?.cover?.() ?? null;
      this.releaseKeys = holdKeyboard(this.root, { onEscape: () => this.close() });
    }
    this.show(id);
    this.model.dismissOffer(`settings:${id}`);
    return { section: id, shown: true, offered: false, changed };
  }

  close() {
    if (!this.isOpen) return;
    this.root.hidden = true;
    this.releaseKeys?.();
    this.releaseKeys = null;
    const release = this.release;
    this.release = null;
    if (typeof release === "function") release();
    if (this.returnFocus?.isConnected) this.returnFocus.focus();
    this.returnFocus = null;
  }

  /// Shows one section; what it reads from the core arrives after.
  show(id) {
    this.section = id;
    if (this.search && !this.search.value.trim()) this.found.hidden = true;
    for (const [sid, { page }] of this.pages) page.hidden = sid !== id || !this.found.hidden;
    for (const button of this.root.querySelectorAll(".settings-nav button")) {
      button.setAttribute("aria-current", String(button.dataset.section === id));
    }
    this.root.dataset.section = id;
    byId("settings-close")?.focus();
    this.filling = this.fill(id).catch((e) => console.error(e));
  }

  // A search hit opens its page at its row: the row is brought into view and its control takes the focus.
  async showHit(hit) {
    this.search.value = "";
    this.found.hidden = true;
    this.show(hit.section);
    await this.filling;
    if (this.section !== hit.section) return;
    const page = this.pages.get(hit.section).page;
    const row = (hit.key && page.querySelector(`[data-setting="${CSS.escape(hit.key)}"]`)) || settingRow(page, hit.title);
    if (!row) return;
    row.scrollIntoView({ block: "center" });
    const controls = "input, select, textarea, button";
    (row.matches(controls) ? row : row.querySelector(controls) ?? row.closest("li, tr, .settings-row")?.querySelector(controls))?.focus();
  }

  // A row per setting of the schema that the section shows: its label, a control for its type set to the value
  // in force, and its help. Arrays and objects are shown as they stand; their own pages change them. A value the
  // file holds that the schema refuses is named on its row, beside the default that is in use.
  drawRows(rows, id, doc) {
    replace(rows, SCHEMA_SETTINGS.filter((spec) => spec.section === id).map((spec) => {
      const value = settingValue(doc, spec.key);
      const label = el("label", {});
      const row = el("div", { className: "settings-row", dataset: { setting: spec.key } }, label,
        el("p", { className: "hint" }, `${spec.help} (${spec.key})`));
      // The note follows the value the file holds: a value saved from here ends it.
      const noteFrom = (held) => {
        const stored = storedSetting(held, spec.key);
        const text = stored === undefined || stored === null ? null : refusedNote(spec, stored);
        let note = row.querySelector(".settings-note");
        if (!text) { note?.remove(); return; }
        note ??= label.insertAdjacentElement("afterend", el("p", { className: "settings-note", role: "note" }));
        note.textContent = text;
      };
      const control = this.settingControl(spec, value, noteFrom);
      label.append(...(control.type === "checkbox" ? [control, " ", spec.label] : [spec.label, " ", control]));
      noteFrom(doc);
      return row;
    }));
  }

  /// `saved(doc)`: told the settings document once a value is saved.
  settingControl(spec, value, saved = () => {}) {
    const save = (next) => this.services.settings.set(spec.key, next)
      .then((doc) => { this.doc = doc; saved(doc); })
      .catch((e) => this.model.toast(`${spec.label}: ${e}`, "error"));
    if (spec.type === "boolean") {
      const box = el("input", { type: "checkbox", checked: value === true });
      box.addEventListener("change", () => save(box.checked));
      return box;
    }
    if (spec.type === "string" && spec.values) {
      const pick = el("select", {}, [el("option", { value: "" }, "(q7's default)"),
        ...spec.values.map((v) => el("option", { value: v }, v))]);
      pick.value = value ?? "";
      pick.addEventListener("change", () => save(pick.value || null));
      return pick;
    }
    if (spec.type === "string" || spec.type === "integer") {
      const field = el("input", { type: spec.type === "integer" ? "number" : "text", value: value ?? "",
        autocomplete: "off", spellcheck: "false" });
      field.addEventListener("change", () => {
        const text = field.value.trim();
        save(text === "" ? null : spec.type === "integer" ? Number(text) : text);
      });
      return field;
    }
    return el("code", {}, value === null || value === undefined ? "not set" : valueText(value));
  }

  // Reads what the section shows: the settings document's values, the area's own state, the coding agents.
  async fill(id) {
    const { body, values, rows, unknown } = this.pages.get(id);
    let doc = null;
    try {
      doc = await this.services.settings.load();
    } catch (e) {
      replace(rows, el("p", { className: "error" }, `The settings cannot be read: ${e}`));
    }
    this.doc = doc;
    if (doc !== null) this.drawRows(rows, id, doc);
    const pairs = unknownSettings(doc, id);
    unknown.hidden = pairs.length === 0;
    // A page with no setting of its own says so, rather than standing empty.
    if (doc !== null && rows.childElementCount === 0 && !AREA_READS[id] && !["agentControl", "codeHosting", "voice", "updates", "shortcuts"].includes(id)) {
      replace(rows, el("p", { className: "hint" }, pairs.length ? "q7 has no setting of its own here." : "Nothing is set here: q7's defaults apply."));
    }
    replace(values, pairs.flatMap(([key, value]) => [el("dt", {}, key), el("dd", {}, el("code", {}, valueText(value)))]));
    if (id === "agentControl") await this.fillAgents();
    if (id === "codeHosting") await this.codeHosting.fill(body);
    if (id === "voice") await this.voice.fill(body);
    if (id === "updates") await this.updates?.fill(body);
    if (id === "shortcuts") await this.shortcuts?.fill(body);
    const read = AREA_READS[id];
    if (read) {
      const [title, reader, draw] = read;
      let drawn;
      try { drawn = draw(await reader(this.services)); } catch (e) { drawn = [el("p", { className: "error" }, `Not available: ${e}`)]; }
      replace(body, el("h4", {}, title), ...drawn);
    }
  }

  async fillAgents() {
    const list = byId("coding-agents");
    let agents;
    try { agents = await this.services.control.agents(); } catch (e) {
      replace(list, el("li", { className: "hint" }, `The coding agents cannot be read: ${e}`));
      return;
    }
    replace(list, (Array.isArray(agents) ? agents : []).map((a) => el("li", { dataset: { agent: String(a.id) } },
      el("strong", {}, String(a.name ?? a.id)), " ",
      el("span", { className: "hint" }, a.connected ? "connected" : a.installed ? "installed, not connected" : "not installed"), " ",
      el("button", { type: "button", className: "link", onclick: () => this.agentStep("setupAgent", a) }, a.connected ? "Connect again" : "Connect"),
      a.connected ? el("button", { type: "button", className: "link", onclick: () => this.agentStep("removeAgent", a) }, "Remove") : null)));
  }

  /// `step`: "setupAgent" or "removeAgent".
  async agentStep(step, agent) {
    try {
      const answer = await this.services.control[step](agent.id);
      this.model.toast(typeof answer === "string" ? answer : answer?.message ?? "Done.");
    } catch (e) {
      this.model.toast(`${agent.name ?? agent.id}: ${e}`, "error");
    }
    await this.fillAgents();
  }
}

// The row of a setting in its page: the first label, heading or term whose words begin with the setting's name.
function settingRow(page, title) {
  const want = title.toLowerCase();
  const words = (node) => node.textContent.replace(/\s+/g, " ").trim().toLowerCase();
  return [...page.querySelectorAll("label, legend, h3, h4, dt, th, summary")].find((node) => words(node).startsWith(want)) ?? null;
}
