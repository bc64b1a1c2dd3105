// Dictation's rules in the window: the shortcut (as tab pages take it too), the configuration a dictation
// starts with (from the settings document's "voice" member), where the text goes (the field that had the focus
// when it started), how it joins the text already there, and the words for its events and models.

/// Control+Shift+Space, unless the settings document's voice.shortcut names another key.
export const DEFAULT_SHORTCUT = Object.freeze({ kind: "key", code: "Space", ctrl: true, alt: false, shift: true, meta: false });

/// The shortcut from the settings document's voice member: a record {kind: "key", code, ctrl, alt, shift, meta}
/// with a code of 1 to 32 letters and digits and at least one of Control, Alt or Meta; else the default.
export function shortcutOf(voice) {
  const key = voice?.shortcut;
  const flags = ["ctrl", "alt", "shift", "meta"];
  if (!key || typeof key !== "object" || key.kind !== "key" || !/^[A-Za-z0-9]{1,32}$/.test(String(key.code ?? ""))) {
    return DEFAULT_SHORTCUT;
  }
  if (flags.some((f) => key[f] !== undefined && typeof key[f] !== "boolean")) return DEFAULT_SHORTCUT;
  const shortcut = { kind: "key", code: key.code, ctrl: !!key.ctrl, alt: !!key.alt, shift: !!key.shift, meta: !!key.meta };
  return shortcut.ctrl || shortcut.alt || shortcut.meta ? shortcut : DEFAULT_SHORTCUT;
}

/// Whether a key event is the shortcut (by the key's code, so the keyboard layout does not matter).
export function isShortcut(event, key) {
  return event.code === key.code && !!event.ctrlKey === key.ctrl && !!event.altKey === key.alt &&
    !!event.shiftKey === key.shift && !!event.metaKey === key.meta;
}

/// What a key a tab's page handed back means ({e, code, key, ctrl, alt, shift, meta, repeat}, as the browser
/// reports it): "toggle" for a press of the shortcut, "cancel" for Escape while a dictation runs, else null.
export function tabKeyAction(report, key, running) {
  if (!report || report.e !== "down" || report.repeat) return null;
  if (report.key === "Escape" || report.code === "Escape") return running ? "cancel" : null;
  const press = { code: report.code, ctrlKey: report.ctrl, altKey: report.alt, shiftKey: report.shift, metaKey: report.meta };
  return isShortcut(press, key) ? "toggle" : null;
}

/// "Ctrl+Shift+Space".
export function shortcutText(key) {
  const parts = [key.ctrl && "Ctrl", key.alt && "Alt", key.shift && "Shift", key.meta && "Super"].filter(Boolean);
  return [...parts, key.code.replace(/^Key(?=[A-Z]$)/, "").replace(/^Digit(?=\d$)/, "")].join("+");
}

const TEXT_KEYS = ["engine", "model", "language", "cloudProvider"];
const LIST_KEYS = ["languages", "vocabulary"];
const FLAG_KEYS = ["dropFillers", "partials"];
const OPTIONAL_KEYS = ["device", "cloudModel", "cloudBaseUrl"];

/// The `config` of voice_start from the settings document's voice member: the known keys of the right type
/// (anything else is left out, so a hand-edited document never makes the start fail). Partial text is on
/// unless the document turns it off.
export function dictationConfig(voice) {
  const v = voice && typeof voice === "object" && !Array.isArray(voice) ? voice : {};
  const config = { partials: true };
  for (const key of TEXT_KEYS) if (typeof v[key] === "string") config[key] = v[key];
  for (const key of LIST_KEYS) if (Array.isArray(v[key])) config[key] = v[key].filter((s) => typeof s === "string");
  for (const key of FLAG_KEYS) if (typeof v[key] === "boolean") config[key] = v[key];
  for (const key of OPTIONAL_KEYS) if (typeof v[key] === "string" && v[key]) config[key] = v[key];
  return config;
}

/// The model a local dictation uses: the chosen one, else the catalogue's recommended one when it is
/// installed, else the first installed one; null when none is installed.
export function chosenModel(voice, catalog) {
  const models = catalog?.models ?? [];
  const installed = models.filter((m) => m.installed);
  const wanted = typeof voice?.model === "string" ? installed.find((m) => m.id === voice.model) : null;
  return (wanted ?? installed.find((m) => m.id === catalog?.recommended) ?? installed[0])?.id ?? null;
}

/// Where a dictation's text goes, from the element that has the focus: the editor, a terminal (by its id), a
/// text field of the page, or nowhere (null).
export function targetOf(element) {
  if (!element || typeof element.closest !== "function") return null;
  if (element.closest(".cm-editor")) return { kind: "editor", element };
  const terminal = element.closest(".terminal[data-id]");
  if (terminal) return { kind: "terminal", id: terminal.dataset.id, element };
  const tag = String(element.tagName ?? "").toLowerCase();
  const type = String(element.type ?? "text").toLowerCase();
  if (tag === "textarea" || (tag === "input" && ["text", "search", "url", "email", ""].includes(type))) {
    if (element.readOnly || element.disabled) return null;
    return { kind: "field", element };
  }
  return null;
}

/// The dictated text as it joins what stands before the cursor: a space in between unless that is empty or
/// already ends in white space or an opening bracket.
export function joinDictated(before, text) {
  const clean = String(text ?? "").trim();
  if (!clean) return "";
  const last = String(before ?? "").slice(-1);
  return last === "" || /[\s([{"'“‘]/.test(last) ? clean : ` ${clean}`;
}

/// Puts text into a text field at its selection, as typing would (an input event follows).
export function insertIntoField(field, text) {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const joined = joinDictated(field.value.slice(0, start), text);
  if (!joined) return false;
  field.setRangeText(joined, start, end, "end");
  field.dispatchEvent(new Event("input", { bubbles: true }));
  return true;
}

/// A dictation channel message (JSON text or a value) as a record, or null.
export function readDictationEvent(message) {
  let value = message;
  if (typeof message === "string") {
    try { value = JSON.parse(message); } catch { return null; }
  }
  return value && typeof value === "object" && typeof value.type === "string" ? value : null;
}

/// "574 MB", "1.1 GB".
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${n} bytes`;
}

/// How far a model download is: "41% of 574 MB", or the bytes so far when the total is not known.
export function downloadText({ received = 0, total = 0 } = {}) {
  if (!total) return `${sizeText(received)} so far`;
  return `${Math.min(100, Math.floor((received / total) * 100))}% of ${sizeText(total)}`;
}
