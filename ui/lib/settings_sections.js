// The sections of the Settings page, in their order (from the settings schema, shared with the core): id, the label
// the command line and the Activity panel name them by, the page's own heading, and the top-level keys of the
// settings document each one shows (General shows the keys no other section claims).
import { SCHEMA_SECTIONS, SCHEMA_SETTINGS, settingSpec, settingsUnder } from "./settings_schema.js";

export const SECTIONS = SCHEMA_SECTIONS;

export function sectionById(id) { return SECTIONS.find((s) => s.id === id) ?? null; }

/// The section id a person or an agent means ("agents", "default-apps", "Voice"), or null. "-" and "_" are
/// dropped and case is ignored.
export function settingsSectionId(text) {
  const word = String(text ?? "").replace(/[-_]/g, "").toLowerCase();
  if (word === "agent" || word === "agents" || word === "connectagents") return "agentControl";
  return SECTIONS.find((s) => s.id.toLowerCase() === word)?.id ?? null;
}

/// The members of the settings document that `sectionId` shows, as [key, value] pairs in the document's order.
export function sectionValues(doc, sectionId) {
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return [];
  const claimed = new Set(SECTIONS.flatMap((s) => s.keys));
  const keys = sectionById(sectionId)?.keys ?? [];
  return Object.entries(doc).filter(([key]) => (sectionId === "general" ? !claimed.has(key) : keys.includes(key)));
}

/// What the settings document holds that q7 does not read, shown on `sectionId`'s page as [key, value] pairs: a
/// member of a section the schema has rows for that is not one of them ("browser.oldThing"), or a whole
/// top-level member no row reads (on the page of the section that claims it, else on General). q7 keeps them in
/// the file: the page only writes the settings of the schema, one at a time.
export function unknownSettings(doc, sectionId) {
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return [];
  const out = [];
  for (const [top, value] of Object.entries(doc)) {
    if (settingSpec(top)) continue;
    const section = SECTIONS.find((s) => s.keys.includes(top))?.id ?? "general";
    const rows = settingsUnder(top);
    if (rows.length && value && typeof value === "object" && !Array.isArray(value)) {
      for (const [member, inner] of Object.entries(value)) {
        const spec = settingSpec(`${top}.${member}`);
        if (!spec && section === sectionId) out.push([`${top}.${member}`, inner]);
      }
    } else if (section === sectionId) {
      out.push([top, value]);
    }
  }
  return out;
}

/// Whether the user is typing: a key went down within `quietMs` and the focus is in a text field, an editable
/// element or a terminal. Offers wait instead of taking the focus from them.
export function userIsTyping({ lastKeyAt, now = Date.now(), focused, quietMs = 2000 }) {
  if (!lastKeyAt || now - lastKeyAt > quietMs || !focused) return false;
  const tag = String(focused.tagName ?? "").toLowerCase();
  if (tag === "textarea" || focused.isContentEditable === true) return true;
  if (tag !== "input") return false;
  const type = String(focused.type ?? "text").toLowerCase();
  return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(type);
}

// What each section holds, in words a person searches with: [section id, title, description].
const SETTINGS = [
  ["general", "Other settings", "Values of q7's settings document that no other page shows."],
  ["defaultApps", "Default apps", "Which program opens each kind of file; whether q7 is the system's web browser."],
  ["dock", "Dock", "The dock's values in the settings document."],
  ["agentControl", "Agent control", "Let AI coding agents reach q7 through its local control endpoint."],
  ["agentControl", "Allow agents outside q7", "Agents that do not run in a q7 terminal may connect: only you turn this on."],
  ["agentControl", "Ask before", "When q7 asks you before an agent's action: nothing, risky things, or any change."],
  ["agentControl", "Coding agents", "Connect Claude Code, Codex, OpenCode, Gemini, Cursor or VS Code: MCP server, skill and hook."],
  ["codeHosting", "Connected accounts", "The code-host accounts q7 reads pull requests with; check or remove one."],
  ["codeHosting", "Sign in with a token", "GitHub, GitLab, Gitea, Bitbucket or Azure DevOps, with a personal access token."],
  ["codeHosting", "Sign in in the browser", "A device sign-in for the hosts that offer one."],
  ["codeHosting", "Where tokens are kept", "The desktop's keyring, or q7's encrypted secrets file when no keyring answers."],
  ["codeHosting", "Diagnostics", "What q7 found out about each sign-in and the GitHub command line."],
  ["voice", "Speech models", "Download a model to dictate on this computer; nothing is sent away."],
  ["voice", "Recognition", "Where speech becomes text: a model on this computer or a transcription service."],
  ["voice", "Transcription service and API key", "The service a recording is sent to, its address, and its key (kept in the keyring)."],
  ["voice", "Microphone", "The microphone dictation records from."],
  ["voice", "Language", "The language you dictate in, or detect it."],
  ["voice", "Dictation shortcut", "The key that starts and stops a dictation (Ctrl+Shift+Space unless you set another)."],
  ["projects", "Projects, files, editor and terminals", "Their values in the settings document."],
  ["browser", "Browser", "The search engine, links and the built-in browser's values in the settings document."],
  ["webapps", "Installed web apps", "The web apps installed in q7 and their sessions."],
  ["updates", "Updates", "Check for a new version of q7, its notes, download and install it; the update channel."],
  ["shortcuts", "Keyboard shortcuts", "Every key of the window and its views; change the window's keys."],
];

/// Everything Settings can be searched for: the sections' settings, every setting of the schema (with its `key`),
/// each shortcut (`shortcuts`: rows of the
/// shortcut table), and the settings document's own top-level keys (`doc`). Entries: {section, title, description}.
export function settingsIndex({ doc = null, shortcuts = [] } = {}) {
  const entries = SETTINGS.map(([section, title, description]) => ({ section, title, description }));
  for (const spec of SCHEMA_SETTINGS) {
    entries.push({ section: spec.section, title: spec.label, description: `${spec.help} (${spec.key})`, key: spec.key });
  }
  for (const row of shortcuts) {
    entries.push({ section: "shortcuts", title: row.title, description: `${row.group} key: ${row.keys.join(" or ") || "off"}` });
  }
  if (doc && typeof doc === "object" && !Array.isArray(doc)) {
    const claimed = new Map(SECTIONS.flatMap((s) => s.keys.map((k) => [k, s.id])));
    for (const key of Object.keys(doc)) {
      entries.push({ section: claimed.get(key) ?? "general", title: key, description: "A value in your settings document." });
    }
  }
  return entries;
}

/// The entries whose words hold every word of `query` (case ignored), those matched by their title first.
export function searchSettings(index, query) {
  const words = String(query ?? "").toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const scored = [];
  for (const entry of index) {
    const title = entry.title.toLowerCase();
    const all = `${title} ${entry.description.toLowerCase()} ${(sectionById(entry.section)?.title ?? "").toLowerCase()}`;
    if (!words.every((w) => all.includes(w))) continue;
    scored.push({ entry, score: words.filter((w) => title.includes(w)).length });
  }
  return scored.sort((a, b) => b.score - a.score).map((s) => s.entry);
}
