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
const fitsType = (value, type) => TYPE_OF[type]?.(value) ?? false;
const withArticle = (type) => (/^[aio]/.test(type) ? `an ${type}` : `a ${type}`);
const typeChoice = (types) => types.map(withArticle).reduce((out, w, i) => (i === 0 ? w : out + (i === types.length - 1 ? " or " : ", ") + w), "");
const shown = (value) => { const text = JSON.stringify(value); return text.length > 60 ? `${text.slice(0, 57)}...` : text; };
const bytes = (text) => new TextEncoder().encode(text).length;
const tooMany = (where, most, unit, count) => `\`${where}\` takes at most ${most} ${unit}, not ${count}`;

function itemProblem(items, item, where) {
  if (!items || typeof items !== "object") return null;
  const types = Array.isArray(items.type) ? items.type : items.type ? [items.type] : [];
  if (types.length && !types.some((t) => fitsType(item, t))) return `\`${where}\` takes ${typeChoice(types)}, not ${shown(item)}`;
  if (items.maxLength && typeof item === "string" && bytes(item) > items.maxLength) return tooMany(where, items.maxLength, "bytes", bytes(item));
  if (Array.isArray(item)) {
    if (!Array.isArray(items.tuple)) return null;
    if (item.length !== items.tuple.length) return `\`${where}\` holds ${items.tuple.length} items, not ${item.length}`;
    const bad = item.findIndex((v, i) => !fitsType(v, items.tuple[i]));
    return bad < 0 ? null : `\`${where}[${bad}]\` takes ${withArticle(items.tuple[bad])}, not ${shown(item[bad])}`;
  }
  if (!fitsType(item, "object")) return null;
  for (const name of items.required ?? []) if (!Object.hasOwn(item, name)) return `\`${where}\` needs \`${name}\``;
  for (const [name, type] of Object.entries(items.members ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    if (Object.hasOwn(item, name) && !fitsType(item[name], type)) return `\`${where}.${name}\` takes ${withArticle(type)}, not ${shown(item[name])}`;
  }
  return null;
}

/// Why `value` does not fit the row `spec`, in the core's words (its type, allowed values, range, size, items),
/// or null when it fits.
export function settingProblem(spec, value) {
  if (!fitsType(value, spec.type)) return `\`${spec.key}\` takes ${withArticle(spec.type)}, not ${shown(value)}`;
  if (spec.values && !spec.values.includes(value)) return `\`${spec.key}\` is one of ${spec.values.map((v) => `"${v}"`).join(", ")}, not ${shown(value)}`;
  if (spec.type === "integer" && ((spec.min !== undefined && value < spec.min) || (spec.max !== undefined && value > spec.max))) {
    const range = spec.min !== undefined && spec.max !== undefined ? `between ${spec.min} and ${spec.max}`
      : spec.min !== undefined ? `${spec.min} or more` : `${spec.max} or less`;
    return `\`${spec.key}\` is ${range}, not ${value}`;
  }
  if (spec.type === "string" && spec.maxLength && bytes(value) > spec.maxLength) return tooMany(spec.key, spec.maxLength, "bytes", bytes(value));
  if (spec.type === "object" && spec.maxMembers && Object.keys(value).length > spec.maxMembers) {
    return tooMany(spec.key, spec.maxMembers, "members", Object.keys(value).length);
  }
  if (spec.type !== "array") return null;
  if (spec.maxItems && value.length > spec.maxItems) return tooMany(spec.key, spec.maxItems, "items", value.length);
  for (let i = 0; i < value.length; i++) {
    const problem = itemProblem(spec.items, value[i], `${spec.key}[${i}]`);
    if (problem) return problem;
  }
  return null;
}

/// What `doc` stores at the schema's `key`, whatever it is: undefined when nothing is stored there.
export function storedSetting(doc, key) {
  const dot = key.indexOf(".");
  const top = doc && typeof doc === "object" ? doc[dot < 0 ? key : key.slice(0, dot)] : undefined;
  if (dot < 0) return top;
  return top && typeof top === "object" && !Array.isArray(top) ? top[key.slice(dot + 1)] : undefined;
}

/// The value `doc` holds at the schema's `key` ("section.member" or a top-level member) when the row takes it
/// (type, allowed values, range, size, items), the schema's default otherwise. A key the schema lacks throws: a
/// test holds every read.
export function settingValue(doc, key) {
  const spec = settingSpec(key);
  if (!spec) throw new Error(`settingValue: \`${key}\` is not in the settings schema`);
  const value = storedSetting(doc, key);
  return value !== undefined && value !== null && !settingProblem(spec, value) ? value : spec.default;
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
