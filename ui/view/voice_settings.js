// Settings › Dictation: the speech models (download with its progress, cancel, delete, the one to use), the
// microphone and the language, kept in the settings document's "voice" member.
import { chosenModel, downloadText, shortcutOf, shortcutText, sizeText } from "../lib/dictation.js";
import { settingValue } from "../lib/settings_schema.js";
import { el, replace } from "./dom.js";

const PROVIDERS = [["openai", "OpenAI"], ["groq", "Groq"], ["custom", "A server of your own"]];

export class VoiceSettings {
  constructor({ services, model }) {
    this.voice = services.voice;
    this.settings = services.settings;
    this.secrets = services.secrets;
    this.model = model;
    this.progress = new Map();  // model id → the last voice:download payload
    this.body = null;
    model.on("voice:download", (p) => {
      if (!p?.id) return;
      this.progress.set(p.id, p);
      const line = this.body?.querySelector(`[data-model="${CSS.escape(p.id)}"] .voice-progress`);
      if (line) line.textContent = p.state === "error" ? String(p.error ?? "The download failed.") : downloadText(p);
    });
  }

  async fill(body) {
    this.body = body;
    let doc = {};
    let catalog = { models: [] };
    let devices = [];
    try {
      [doc, catalog, devices] = await Promise.all([this.settings.load(),
        this.voice.catalog(), this.voice.devices().catch(() => [])]);
    } catch (e) {
      replace(body, el("p", { className: "error" }, `Dictation is not available: ${e}`));
      return;
    }
    const voice = settingValue(doc, "voice") ?? {};
    const using = chosenModel(voice, catalog);
    const models = el("ul", { className: "plain voice-models", "aria-label": "Speech models" },
      (catalog.models ?? []).map((m) => this.modelRow(m, using)));
    const mic = el("select", { id: "voice-device", "aria-label": "Microphone",
      onchange: () => this.save({ device: mic.value || null }) },
    el("option", { value: "" }, "The system’s default microphone"),
    (Array.isArray(devices) ? devices : []).map((d) => el("option", { value: String(d.id), selected: d.id === voice.device },
      `${d.name}${d.default ? " (default)" : ""}`)));
    const language = el("input", { id: "voice-language", "aria-label": "Language", placeholder: "auto",
      value: typeof voice.language === "string" ? voice.language : "", autocomplete: "off", spellcheck: "false",
      onchange: () => this.save({ language: language.value.trim() || null }) });
    replace(body,
      el("p", {}, `Press ${shortcutText(shortcutOf(voice))} or the Dictate button to dictate into the field you are in; press it again to stop, Escape to cancel.`),
      this.engineControls(voice),
      el("h4", {}, "Speech models"),
      using ? null : el("p", { className: "hint" }, "Download a model to dictate: it runs on this computer, nothing is sent away."),
      models,
      el("h4", {}, "Recording"),
      el("label", { className: "settings-row" }, "Microphone ", mic),
      el("label", { className: "settings-row" }, "Language (a code such as “en”, or empty to detect it) ", language),
      el("p", { className: "hint" }, `Models are kept in ${catalog.dir ?? "q7’s data folder"}.`));
  }

  // Where speech becomes text: a model on this computer, or a transcription service (its key in the keychain).
  engineControls(voice) {
    const cloud = voice.engine === "cloud";
    const provider = ["openai", "groq", "custom"].includes(voice.cloudProvider) ? voice.cloudProvider : "openai";
    const engine = el("select", { id: "voice-engine", "aria-label": "Recognition",
      onchange: () => this.save({ engine: engine.value === "cloud" ? "cloud" : null,
        cloudProvider: engine.value === "cloud" ? provider : voice.cloudProvider ?? null }).then(() => this.refill()) },
    el("option", { value: "local", selected: !cloud }, "A speech model on this computer"),
    el("option", { value: "cloud", selected: cloud }, "A transcription service"));
    const rows = [el("label", { className: "settings-row" }, "Recognition ", engine)];
    if (!cloud) return el("div", {}, rows);
    const service = el("select", { id: "voice-provider", "aria-label": "Service",
      onchange: () => this.save({ cloudProvider: service.value }).then(() => this.refill()) },
    PROVIDERS.map(([id, words]) => el("option", { value: id, selected: id === provider }, words)));
    const base = el("input", { id: "voice-base-url", "aria-label": "Server address", placeholder: "https://…/v1",
      value: typeof voice.cloudBaseUrl === "string" ? voice.cloudBaseUrl : "", autocomplete: "off", spellcheck: "false",
      onchange: () => this.save({ cloudBaseUrl: base.value.trim() || null }) });
    const key = el("input", { id: "voice-api-key", type: "password", "aria-label": "API key", autocomplete: "off",
      placeholder: "Kept in the keychain" });
    const saveKey = el("button", { type: "button", className: "secondary", onclick: async () => {
      try {
        const value = key.value.trim() || null;
        const note = await this.secrets.set(`voice.${provider}`, value);
        key.value = "";
        this.model.toast(typeof note === "string" && note ? note : value ? "The key is saved." : "The key is removed.");
      } catch (e) {
        this.model.toast(String(e), "error");
      }
    } }, "Save key");
    rows.push(el("label", { className: "settings-row" }, "Service ", service));
    if (provider === "custom") rows.push(el("label", { className: "settings-row" }, "Server address ", base));
    rows.push(el("label", { className: "settings-row" }, "API key ", key), saveKey,
      el("p", { className: "hint" }, "The recording is sent to the service when a dictation stops."));
    return el("div", {}, rows);
  }

  modelRow(m, using) {
    const progress = this.progress.get(m.id);
    const downloading = progress && progress.state !== "done" && progress.state !== "error" && progress.state !== "cancelled";
    const words = `${m.label} · ${sizeText(m.bytes)} · about ${m.ramMb} MB of memory${m.recommended ? " · recommended here" : ""}`;
    const buttons = [];
    if (m.installed) {
      buttons.push(el("button", { type: "button", className: "link", disabled: m.id === using,
        "aria-label": `Use ${m.label}`, onclick: () => this.use(m) }, m.id === using ? "In use" : "Use"));
      buttons.push(el("button", { type: "button", className: "link", "aria-label": `Delete ${m.label}`,
        onclick: () => this.remove(m) }, "Delete"));
    } else if (downloading) {
      buttons.push(el("button", { type: "button", className: "link", "aria-label": `Cancel the download of ${m.label}`,
        onclick: () => this.voice.cancelDownload(m.id).catch(() => {}) }, "Cancel"));
    } else {
      buttons.push(el("button", { type: "button", className: "link", "aria-label": `Download ${m.label}`,
        onclick: () => this.download(m) }, m.partial ? "Resume download" : "Download"));
    }
    return el("li", { dataset: { model: m.id }, className: m.id === using ? "current" : "" },
      el("div", {}, el("strong", {}, words), el("div", { className: "hint" }, m.summary),
        el("div", { className: "hint voice-progress", role: "status" }, downloading ? downloadText(progress) : "")),
      el("span", { className: "git-actions" }, buttons));
  }

  async download(m) {
    this.progress.set(m.id, { id: m.id, received: m.partial ?? 0, total: m.bytes, state: "downloading" });
    this.refill();
    try {
      await this.voice.download(m.id);
      this.model.toast(`${m.label} is ready for dictation.`);
    } catch (e) {
      if (!/cancel/i.test(String(e))) this.model.toast(`${m.label}: ${e}`, "error");
    }
    this.progress.delete(m.id);
    this.refill();
  }

  async remove(m) {
    try {
      await this.voice.remove(m.id);
    } catch (e) {
      this.model.toast(String(e), "error");
    }
    this.refill();
  }

  use(m) { return this.save({ model: m.id }).then(() => this.refill()); }

  // The voice member with `changes` merged in; a null value removes its key.
  async save(changes) {
    try {
      const doc = await this.settings.load();
      const voice = { ...(settingValue(doc, "voice") ?? {}) };
      for (const [key, value] of Object.entries(changes)) {
        if (value === null) delete voice[key];
        else voice[key] = value;
      }
      await this.settings.set("voice", voice);
    } catch (e) {
      this.model.toast(`The dictation settings were not saved: ${e}`, "error");
    }
  }

  refill() { if (this.body?.isConnected) this.fill(this.body); }
}
