// Dictation from the window: the microphone button in the header and the dictation shortcut (also from inside a
// tab's page, which hands the key back) start and stop it; Escape cancels. The text goes where the focus was
// when it started: the editor, a terminal, a field of the page (the address bar, the commit message, ...) or
// the focused field of a tab's page.
import {
  chosenModel, dictationConfig, insertIntoField, isShortcut, joinDictated, readDictationEvent, shortcutOf, shortcutText,
  tabKeyAction, targetOf,
} from "../lib/dictation.js";
import { settingValue } from "../lib/settings_schema.js";
import { pasted, typedForOthers } from "../lib/terminals.js";
import { loadCodeMirror } from "./codemirror.js";
import { byId, el } from "./dom.js";

export class Dictation {
  constructor({ services, model, headless = false }) {
    this.services = services;
    this.model = model;
    this.headless = headless;
    this.shortcut = shortcutOf(null);
    this.running = null;  // {id, target, channel, since} while recording; {stopping: true} while recognising
  }

  start() {
    this.level = el("span", { className: "dictate-level", "aria-hidden": "true" });
    this.button = el("button", { type: "button", id: "dictate", className: "secondary", "aria-pressed": "false",
      // Keep the focus where the text is to go: a click must not take it to the button.
      onmousedown: (e) => e.preventDefault(), onclick: () => this.toggle() }, this.level, "Dictate");
    this.note = el("span", { id: "dictate-note", className: "hint", role: "status", "aria-live": "polite" });
    byId("open-settings")?.before(this.button, this.note);
    document.addEventListener("keydown", (e) => this.key(e), true);
    this.model.on("browser:dictation-key", (p) => {
      const action = p?.tab ? tabKeyAction(p.key, this.shortcut, Boolean(this.running?.id)) : null;
      if (action === "cancel") this.cancel();
      if (action === "toggle") this.toggle({ kind: "tab", tab: String(p.tab) });
    });
    this.model.on("settings:changed", () => this.loadShortcut());
    this.loadShortcut();
  }

  async loadShortcut() {
    try {
      const doc = await this.services.settings.load();
      this.shortcut = shortcutOf(settingValue(doc, "voice"));
    } catch { /* the default shortcut */ }
    this.button.title = `Dictate (${shortcutText(this.shortcut)})`;
    this.tellTabs();
  }

  // Tab pages keep the shortcut's presses (and Escape while a dictation runs) from the page and hand them back.
  tellTabs() {
    const key = { ...this.shortcut, esc: Boolean(this.running) };
    this.services.browser.dictationKey(key).catch(() => {});
  }

  key(event) {
    if (isShortcut(event, this.shortcut)) {
      event.preventDefault();
      event.stopPropagation();
      this.toggle();
    } else if (event.key === "Escape" && this.running?.id) {
      event.preventDefault();
      event.stopPropagation();
      this.cancel();
    }
  }

  toggle(target) {
    if (this.running?.stopping) return;
    if (this.running) this.stop();
    else this.begin(target ?? targetOf(document.activeElement));
  }

  async begin(target) {
    if (this.headless) { this.say("Dictation is not available in background mode.", true); return; }
    this.running = { stopping: false };
    let config;
    try {
      const [doc, catalog] = await Promise.all([this.services.settings.load(), this.services.voice.catalog()]);
      config = dictationConfig(settingValue(doc, "voice"));
      if (config.engine !== "cloud") config.model = chosenModel(settingValue(doc, "voice"), catalog);
    } catch (e) {
      this.running = null;
      this.say(String(e), true);
      return;
    }
    if (config.engine !== "cloud" && !config.model) {
      this.running = null;
      this.say("Download a speech model in Settings › Dictation first.", true);
      return;
    }
    const channel = this.services.voice.channel((message) => this.event(readDictationEvent(message)));
    const since = Date.now();
    try {
      const started = await this.services.voice.start(config, channel);
      this.running = { id: started.id, target, channel, since };
      this.show(true);
      this.say(`Listening (${started.device}). Press ${shortcutText(this.shortcut)} or the button to stop, Escape to cancel.`);
      this.tellTabs();
    } catch (e) {
      channel.close?.();
      this.running = null;
      this.say(String(e), true);
    }
  }

  event(message) {
    if (!message || !this.running?.id) return;
    if (message.type === "level") this.level.style.setProperty("--level", String(Math.max(0, Math.min(1, Number(message.level) || 0))));
    else if (message.type === "partial") this.say(`“${message.text}”`);
    else if (message.type === "warning") this.say(String(message.message ?? ""), true);
  }

  async stop() {
    const running = this.running;
    if (!running?.id) return;
    this.running = { stopping: true };
    this.say("Transcribing…");
    this.button.disabled = true;
    let result = null;
    try {
      result = await this.services.voice.stop(running.id);
    } catch (e) {
      this.say(String(e), true);
    } finally {
      running.channel.close?.();
      this.running = null;
      this.button.disabled = false;
      this.show(false);
      this.tellTabs();
    }
    const text = String(result?.text ?? "").trim();
    if (!result) return;
    if (!text) { this.say("Nothing was heard."); return; }
    const put = await this.insert(running, text).catch((e) => { this.say(String(e), true); return null; });
    if (put === false) {
      let copied = false;
      try {
        if (navigator.clipboard?.writeText) { await navigator.clipboard.writeText(text); copied = true; }
      } catch { /* the text stays in the note */ }
      this.say(copied ? `No field had the focus; the text is on the clipboard: “${text}”` : `No field had the focus: “${text}”`);
    } else if (put) {
      this.say("");
    }
  }

  async cancel() {
    const running = this.running;
    if (!running?.id) return;
    this.running = null;
    running.channel.close?.();
    this.show(false);
    this.tellTabs();
    await this.services.voice.cancel(running.id).catch(() => {});
    this.say("Dictation cancelled.");
  }

  // True when the text went in, false when there was nowhere to put it.
  async insert({ target, since }, text) {
    if (!target) return false;
    if (target.kind === "tab") {
      const field = await this.services.browser.dictationTarget(target.tab).catch(() => null);
      if (!field) return false;
      return this.services.browser.dictationInsert(target.tab, joinDictated(field.prev, text), since);
    }
    if (target.kind === "terminal") {
      // Whoever answers the transcription request must not type commands into the user's shell: no control
      // character passes, and the rest goes in as a paste that waits at the prompt for the user's Enter.
      const clean = typedForOthers(text);
      if (!clean) return false;
      const view = target.element.closest?.(".terminal[data-id]");
      if (typeof view?.q7Paste === "function") view.q7Paste(clean);
      else await this.services.pty.write(target.id, pasted(clean, false));
      target.element.focus?.();
      return true;
    }
    if (!target.element.isConnected) return false;
    if (target.kind === "editor") {
      const cm = await loadCodeMirror();
      const view = cm?.EditorView.findFromDOM(target.element.closest(".cm-editor"));
      if (!view || view.state.readOnly) return false;
      const { from } = view.state.selection.main;
      const joined = joinDictated(view.state.sliceDoc(Math.max(0, from - 1), from), text);
      view.dispatch(view.state.replaceSelection(joined), { scrollIntoView: true, userEvent: "input.dictation" });
      view.focus();
      return true;
    }
    target.element.focus();
    return insertIntoField(target.element, text);
  }

  show(on) {
    this.button.setAttribute("aria-pressed", String(on));
    this.button.lastChild.textContent = on ? "Stop dictation" : "Dictate";
    this.level.style.setProperty("--level", "0");
  }

  say(text, error = false) {
    this.note.textContent = text;
    this.note.title = text;  // the whole text where the header shortens it
    this.note.classList.toggle("error", error);
  }
}
