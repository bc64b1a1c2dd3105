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
