// The registry of every action agents can call through this window: the window's own (RECORDS, each declared
// beside its body in ui/lib/actions.js) and those of the browser and web-app dispatchers' schemas. It answers
// `__list` and `app.help`. A record holds id, title, description, group, params (its JSON schema), tool (a typed
// MCP tool) and its declaration: the effect word of a call (read, view, change, external, irreversible) and
// whether it is destructive, from which readOnly, the window's question (`confirm`, per listing from the
// configured mode), the activity log's effect and the MCP annotations are all derived (`declaredCall`, `list`).
import { EFFECTS, isDestructive, wouldAsk } from "./rules.js";
import { AREAS, NAME_KINDS, NAMING_WORDS, schema } from "./action_records.js";
import { RECORDS } from "./actions.js";

export { AREAS, RECORDS };

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// Unavailable actions by id prefix, with why.
export const UNAVAILABLE = [
  ["board.", "no boards yet"],
  ["canvas.", "no canvases yet"],
  ["ai.", "no AI features yet"],
];

// Areas whose actions come from a dispatcher's schema: why they are missing when it did not answer.
const DISPATCHED = { browser: "the browser's commands did not answer", webapps: "the web apps' commands did not answer" };

export function unavailableReason(id) {
  for (const [prefix, reason] of UNAVAILABLE) if (id.startsWith(prefix)) return reason;
  return "unknown action; `q7 actions` lists what exists";
}

/// What one call does, from its record's declaration: {effect, destructive}. A call the declaration cannot judge
/// (its dispatcher did not answer) counts as the most a call of the action does, so that the user is asked.
export async function declaredCall(record, args) {
  const listed = { effect: record.effect, destructive: record.destructive };
  if (typeof record.effectFor !== "function") return listed;
  try {
    const call = await record.effectFor(args);
    if (!EFFECTS.includes(call?.effect)) return listed;
    return { effect: call.effect, destructive: typeof call.destructive === "boolean" ? call.destructive : isDestructive(call.effect) };
  } catch {
    return listed;
  }
}

// A dispatcher's declaration of one call ({effect, destructive}), for the actions whose effect depends on their
// arguments.
function callEffect(name, effectOf) {
  return async (args) => effectOf({ ...args, action: name });
}

/// The records of this interface: its own, then those of the browser and web-app dispatchers when present.
export class Registry {
  constructor(records = RECORDS) {
    this.records = new Map(records.map((r) => [r.id, r]));
    this.extra = [];  // browser.* and webapps.* records from their schemas
    this.natives = [];  // the actions the core answers itself, as app.help lists them
    this.starts = {};  // per dispatched area, the ids its schema says to start with
  }

  /// The core's own actions (`control_native_actions`): [{id, summary, args, tool}], listed with the app area.
  setNatives(natives) { this.natives = Array.isArray(natives) ? natives : []; }

  get(id) { return this.records.get(id) ?? this.extra.find((r) => r.id === id); }

  /// Adds records from a dispatcher's schema (`browser_agent_schema {flags: true}`): each of its actions as
  /// `<prefix><name>`, read-only and a typed tool where the entry says so, and among the area's starting points
  /// in app.help's map where it says `start`. `effectOf(action)`: the dispatcher's effect of one call, asked for
  /// the entries whose effect depends on their arguments (`effectByArguments`); without it they count as changes.
  addSchema(area, prefix, actions, effectOf = null) {
    const group = AREAS.find((a) => a.area === area).title;
    this.extra = this.extra.filter((r) => r.area !== area);
    this.starts[area] = [];
    for (const a of actions ?? []) {
      const name = a.action ?? a.name ?? a.id;
      if (typeof name !== "string" || !name || this.records.has(prefix + name)) continue;  // the interface's own wins
      // The dispatcher declares each action: its effect (the most a call can do), whether it is destructive.
      const effect = EFFECTS.includes(a.effect) ? a.effect : a.readOnly === true ? "read" : "change";
      const readOnly = effect === "read";
      const names = entryNames(prefix + name, a);
      if (!names) continue;
      this.extra.push({ id: prefix + name, title: a.title ?? name, description: a.description ?? "", group, area,
        params: a.params ?? a.inputSchema ?? schema(), readOnly,
        destructive: typeof a.destructive === "boolean" ? a.destructive : isDestructive(effect, false),
        additive: a.additive === true, idempotent: a.idempotent === true,
        tool: a.tool === true, ...(isObject(a.output) ? { output: a.output } : {}),
        effect, names, dispatch: area,
        ...(a.effectByArguments === true && effectOf ? { effectFor: callEffect(name, effectOf) } : {}) });
      if (a.start === true) this.starts[area].push(prefix + name);
    }
  }

  all() { return [...this.records.values(), ...this.extra]; }

  /// The `__list` answer's records: everything but the relay's own fields, `confirm` for this mode. An action
  /// whose effect depends on its arguments lists the most a call can do, so `confirm` says it may ask.
  list(mode) {
    return this.all().map((r) => {
      const { effectFor, refusal, area, dispatch, names, ...rest } = r;
      return { ...rest, confirm: wouldAsk(mode, r.effect) };
    });
  }

  /// The answer of `app.help`: the map of areas, one area's actions, or the error form.
  help(area) {
    const toolName = (id) => id.replace(/[^A-Za-z0-9_-]/g, "_").slice(0, 64);
    const of = (name) => this.all().filter((r) => r.area === name);
    if (area === undefined || area === null || area === "") {
      return {
        areas: AREAS.map((a) => {
          const own = of(a.area);
          const natives = a.area === "app" ? this.natives.length : 0;
          return { area: a.area, title: a.title, summary: areaSummary(a, own), actions: own.length + natives,
            start: [...a.start, ...(this.starts[a.area] ?? [])], typedTools: [...own.filter((r) => r.tool).map((r) => toolName(r.id)),
              ...(a.area === "app" ? this.natives.filter((n) => n.tool).map((n) => toolName(n.id)) : [])] };
        }),
        next: "Next: `q7 help <area>` (MCP: `q7_actions {area}`) lists an area's actions; `q7 describe <id>` shows one action's arguments.",
      };
    }
    const entry = AREAS.find((a) => a.area === area);
    if (!entry) return { error: `No area \`${area}\``, areas: AREAS.map((a) => a.area) };
    const own = of(area);
    const actions = own.map((r) => ({ id: r.id, args: synopsis(r.params), summary: r.description,
      ...(r.readOnly ? {} : { flags: r.destructive ? `${r.effect}, destructive` : r.effect }), tool: r.tool }));
    if (area === "app") {
      for (const { id, summary, args, tool } of this.natives) actions.push({ id, args, summary, flags: "answered by q7 itself", tool });
    }
    // The window's palette commands are the person's: no agent's road runs them, so none is offered here.
    return { area, title: entry.title, summary: areaSummary(entry, own), tips: entry.tips, actions, commands: [] };
  }
}

// What a dispatcher's entry says its arguments name ({argument: kind}), or null — and the entry is left out, as
// unsafe to offer — when an argument whose name says it names something is not declared, or a kind is unknown.
export function entryNames(id, entry) {
  const declared = isObject(entry.names) ? entry.names : {};
  const params = entry.params ?? entry.inputSchema;
  for (const [key, kind] of Object.entries(declared)) {
    if (!NAME_KINDS.includes(kind)) return refuseEntry(id, `argument \`${key}\` names an unknown kind \`${kind}\``);
  }
  for (const key of Object.keys(params?.properties ?? {})) {
    if (NAMING_WORDS.includes(key) && !Object.hasOwn(declared, key)) {
      return refuseEntry(id, `argument \`${key}\` does not say what it names`);
    }
  }
  return { ...declared };
}

function refuseEntry(id, why) {
  console.error(`${id} is not offered: ${why}`);
  return null;
}

function areaSummary(area, own) {
  if (area.reason) return `${area.summary} Not available in this interface (${area.reason}).`;
  if (DISPATCHED[area.area] && !own.some((r) => r.dispatch)) {
    return `${area.summary} Not available in this interface (${DISPATCHED[area.area]}).`;
  }
  return area.summary;
}

/// "id, lines?, since?": the argument names, `?` after the optional ones.
export function synopsis(params) {
  const props = Object.keys(params?.properties ?? {});
  const required = new Set(params?.required ?? []);
  return props.map((p) => (required.has(p) ? p : p + "?")).join(", ");
}

// The argument check of every road: the core's own (src/util/arg_schema.h) follows the same rules with the same
// texts. Unknown top-level arguments first, then the required ones, then each value (keys in code-unit order): a
// `type` (one name or a list), an `enum`, array `items`, nested `properties` and `required`, `minimum` and
// `maximum`. A null value counts as absent; a nested object may hold members its schema does not name.
const typeWord = (t) => (/^[aeiou]/.test(t) ? `an ${t}` : `a ${t}`);
const typeWords = (types) => types.map(typeWord).reduce((out, w, i) => (i === 0 ? w : out + (i === types.length - 1 ? " or " : ", ") + w), "");
const hasType = (value, t) => {
  switch (t) {
    case "string": return typeof value === "string";
    case "boolean": return typeof value === "boolean";
    case "integer": return Number.isInteger(value);
    case "number": return typeof value === "number" && Number.isFinite(value);
    case "array": return Array.isArray(value);
    case "object": return value !== null && typeof value === "object" && !Array.isArray(value);
    case "null": return value === null;
    default: return true;
  }
};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const sortedKeys = (object) => Object.keys(object).sort();

function membersProblem(schema, value, path) {
  const props = schema.properties;
  if (!props || typeof props !== "object") return null;
  for (const key of Array.isArray(schema.required) ? schema.required : []) {
    if (typeof key === "string" && (value[key] === undefined || value[key] === null)) return `missing argument \`${path}${key}\``;
  }
  for (const key of sortedKeys(value)) {
    if (value[key] === null || value[key] === undefined || !Object.hasOwn(props, key)) continue;
    const problem = valueProblem(props[key], value[key], path + key);
    if (problem) return problem;
  }
  return null;
}

// A word of `words` once blanks around `text` are trimmed and ASCII case is ignored.
function anyCaseMember(words, text) {
  const folded = asciiLower(text.trim());
  return words.some((word) => typeof word === "string" && asciiLower(word) === folded);
}
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

function valueProblem(schema, value, path) {
  if (!schema || typeof schema !== "object") return null;
  const types = (Array.isArray(schema.type) ? schema.type : schema.type === undefined ? [] : [schema.type]).filter((t) => typeof t === "string");
  if (types.length && !types.some((t) => hasType(value, t))) return `\`${path}\` must be ${typeWords(types)}`;
  if (Array.isArray(schema.enum) && !schema.enum.some((e) => same(e, value))) {
    return `\`${path}\` must be one of ${schema.enum.map((e) => (typeof e === "string" ? e : JSON.stringify(e))).join(", ")}`;
  }
  if (Array.isArray(schema.enumAnyCase) && typeof value === "string" && !anyCaseMember(schema.enumAnyCase, value)) {
    return `\`${path}\` must be one of ${schema.enumAnyCase.join(", ")} (in any case)`;
  }
  if (typeof value === "number") {
    const { minimum: min, maximum: max } = schema;
    const below = typeof min === "number" && value < min, above = typeof max === "number" && value > max;
    return below || above ? `\`${path}\` must be between ${min ?? "-∞"} and ${max ?? "∞"}` : null;
  }
  if (Array.isArray(value)) {
    if (schema.items === undefined) return null;
    for (let i = 0; i < value.length; i++) {
      const problem = valueProblem(schema.items, value[i], `${path}[${i}]`);
      if (problem) return problem;
    }
    return null;
  }
  if (value !== null && typeof value === "object") return membersProblem(schema, value, path + ".");
  return null;
}

/// Checks arguments against a record's schema. An error text or null.
export function checkArgs(record, args) {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return "args must be an object";
  const props = record.params?.properties;
  if (!props || typeof props !== "object") return null;
  for (const key of sortedKeys(args)) {
    if (Object.hasOwn(props, key)) continue;
    const known = Object.keys(props);
    return `unknown argument \`${key}\` (expected: ${known.length ? known.join(", ") : "no arguments"})`;
  }
  return membersProblem(record.params, args, "");
}
