// The settings schema (settings_schema.json, which the core embeds too): the Settings page's sections and every
// setting q7 reads, with its type, default, allowed values, label and help. The window reads settings through
// `settingValue`, so a default lives in the schema alone; `settings.set` is checked against it by the core.
import schema from "./settings_schema.json" with { type: "json" };

export const SCHEMA_SECTIONS = schema.sections;
export const SCHEMA_SETTINGS = schema.settings;

export function settingSpec(key) { return SCHEMA_SETTINGS.find((s) => s.key === key) ?? null; }

const TYPE_OF = {
  boolean: (v) => typeof v === "boolean",
  string: (v) => typeof v === "string",
  integer: (v) => Number.isInteger(v),
  array: (v) => Array.isArray(v),
  object: (v) => v !== null && typeof v === "object" && !Array.isArray(v),
};

/// The value `doc` holds at the schema's `key` ("section.member" or a top-level member) when it has the key's
/// type and is allowed, the schema's default otherwise. A key the schema lacks throws: a test holds every read.
export function settingValue(doc, key) {
  const spec = settingSpec(key);
  if (!spec) throw new Error(`settingValue: \`${key}\` is not in the settings schema`);
  const dot = key.indexOf(".");
  const top = doc && typeof doc === "object" ? doc[dot < 0 ? key : key.slice(0, dot)] : undefined;
  const value = dot < 0 ? top : top && typeof top === "object" && !Array.isArray(top) ? top[key.slice(dot + 1)] : undefined;
  const fits = value !== undefined && TYPE_OF[spec.type]?.(value) && (!spec.values || spec.values.includes(value));
  return fits ? value : spec.default;
}

/// What agents may do with a setting, as its row says: "change" (read and change it), "read" (read it only) or
/// "never" (neither: agent access, whom q7 trusts, secrets, the microphone). Every row has one; a test holds it.
export const AGENT_RULES = ["change", "read", "never"];
export function agentRule(key) { return settingSpec(key)?.agents ?? null; }

/// Why an agent may not change the setting `key`, with where the user changes it; null when agents may (or the key
/// is not in the schema, which the core refuses).
export function agentChangeRefusal(key) {
  const spec = settingSpec(key);
  if (!spec || spec.agents === "change") return null;
  const section = SCHEMA_SECTIONS.find((entry) => entry.id === spec.section);
  const where = `q7's Settings › ${section?.title ?? "General"}`;
  return spec.agents === "read"
    ? `\`${key}\` (${spec.label}) is the user's to change; agents may only read it — ask the user to change it in ${where}`
    : `\`${key}\` (${spec.label}) is the user's to change (agent access, whom q7 trusts, secrets and the microphone are the user's alone) — ask the user to change it in ${where}`;
}

/// The rows under a top-level member of the document ("browser" holds browser.searchEngine, ...).
export function settingsUnder(top) { return SCHEMA_SETTINGS.filter((s) => s.key.startsWith(`${top}.`)); }

/// `value` (the document, or one of its top-level members when `top` names it) without what agents may never
/// read. The result is a copy; members the schema does not know are kept as they are.
export function withoutHiddenSettings(value, top = null) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
  if (top !== null) {
    const hidden = new Set(settingsUnder(top).filter((s) => s.agents === "never").map((s) => s.key.slice(top.length + 1)));
    return Object.fromEntries(Object.entries(value).filter(([member]) => !hidden.has(member)));
  }
  const out = {};
  for (const [member, inner] of Object.entries(value)) {
    if (agentRule(member) === "never") continue;
    out[member] = withoutHiddenSettings(inner, member);
  }
  return out;
}

// Edits (insert, delete, replace) from `a` to `b`, letter case ignored: the core's nearest-key rule.
function editDistance(a, b) {
  const x = a.toLowerCase(), y = b.toLowerCase();
  let row = Array.from({ length: y.length + 1 }, (_, j) => j);
  for (let i = 1; i <= x.length; i++) {
    const next = [i];
    for (let j = 1; j <= y.length; j++) next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
    row = next;
  }
  return row[y.length];
}

/// The schema key closest to `key`, its member name alone counting as well ("searchSuggest").
export function nearestSettingKey(key) {
  let best = null, bestDistance = Infinity;
  for (const { key: known } of SCHEMA_SETTINGS) {
    const member = known.includes(".") ? known.slice(known.indexOf(".") + 1) : known;
    const d = Math.min(editDistance(key, known), editDistance(key, member));
    if (d < bestDistance) [best, bestDistance] = [known, d];
  }
  return best;
}
