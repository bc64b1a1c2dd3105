// The sections of the Settings page, in their order: id, the label the command line and the Activity panel name
// them by, the page's own heading, and the top-level keys of the settings document each one shows (General shows
// the keys no other section claims).

export const SECTIONS = [
  { id: "general", label: "general", title: "General", keys: [] },
  { id: "defaultApps", label: "Default apps", title: "Default apps", keys: ["defaultApps", "openWith", "fileAssociations"] },
  { id: "dock", label: "dock", title: "Dock", keys: ["dock"] },
  { id: "agentControl", label: "Connect agents", title: "Connect agents", keys: ["agentControl", "agents"] },
  { id: "codeHosting", label: "Code hosting", title: "Code hosting", keys: ["codeHosting", "pulls", "forge"] },
  { id: "voice", label: "Dictation", title: "Dictation", keys: ["voice", "dictation"] },
  { id: "projects", label: "projects", title: "Projects", keys: ["projects", "files", "editor", "terminal", "terminals"] },
  { id: "browser", label: "browser", title: "Browser", keys: ["browser", "links"] },
  { id: "webapps", label: "Web apps", title: "Web apps", keys: ["webapps", "webApps"] },
  { id: "updates", label: "updates", title: "Updates", keys: ["updates"] },
  { id: "shortcuts", label: "shortcuts", title: "Shortcuts", keys: ["shortcuts", "keys", "keybindings"] },
];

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
