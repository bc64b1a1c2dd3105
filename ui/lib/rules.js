// The relay's fixed rules: error answers, the confirmation rule of the agent-control settings, and the settings
// an agent may never change.
import { cutText } from "./text_cut.js";

export const CODE = Object.freeze({
  invalidArgs: -32602,
  failed: -32000,
  notAvailable: -32002,
  refused: -32003,
  unanswered: -32008,
});

export class ActionError extends Error {
  constructor(code, message, data) {
    super(message);
    this.code = code;
    if (data !== undefined) this.data = data;
  }
  toRpc() {
    const error = { code: this.code, message: this.message };
    if (this.data !== undefined) error.data = this.data;
    return error;
  }
}

export const notAvailable = (id, reason) =>
  new ActionError(CODE.notAvailable, `\`${id}\` is not available in this interface (${reason})`);
export const declined = (id) => new ActionError(CODE.refused, `the q7 user declined \`${id}\``);
export const unanswered = () => new ActionError(CODE.unanswered, "the q7 user did not answer");
export const invalidArgs = (id, message) => new ActionError(CODE.invalidArgs, `${id}: ${message}`);
export const refused = (message) => new ActionError(CODE.refused, message);

/// Turns anything thrown into an RpcError object. Errors of core commands arrive as plain texts.
export function toRpcError(error) {
  if (error instanceof ActionError) return error.toRpc();
  if (error && typeof error === "object" && Number.isInteger(error.code) && typeof error.message === "string") {
    return { code: error.code, message: error.message };
  }
  const message = typeof error === "string" ? error : (error && error.message) || String(error);
  return { code: CODE.failed, message };
}

export const EFFECTS = ["read", "view", "change", "external", "irreversible"];

/// Whether a card asks the user before an action runs. `declaresDestructive`: the action tells, for these
/// arguments, whether it is destructive (then only `destructive` counts among the risky cases).
export function wouldAsk(mode, effect, destructive, declaresDestructive = false) {
  if (mode === "none" || mode === undefined) return false;
  if (effect === "read") return false;
  if (destructive) return true;
  if (mode === "external") return !declaresDestructive && (effect === "external" || effect === "irreversible");
  if (mode === "changes") return true;
  return false;
}

// Settings words an agent may not change: agent access, secrets, the microphone.
const GUARDED_WORDS = new Set(["agent", "agents", "control", "secret", "secrets", "token", "tokens", "password",
  "passwords", "credential", "credentials", "apikey", "key", "keys", "microphone", "mic", "voice", "dictation",
  "audio", "mcp"]);

function words(key) {
  return String(key).replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase().split(/[^a-z0-9]+/).filter(Boolean);
}

/// The first guarded settings key in `value` (checked at every depth: a patch replaces whole members), or null.
export function guardedSettingsKey(key, value) {
  const ws = words(key);
  if (ws.some((w) => GUARDED_WORDS.has(w)) || ws.join("").includes("apikey")) return key;
  if (value && typeof value === "object") {
    for (const [inner, innerValue] of Object.entries(value)) {
      const hit = guardedSettingsKey(inner, innerValue);
      if (hit) return `${key}.${hit}`;
    }
  }
  return null;
}

/// The `Meta` of an answer: summary cut to one line of at most 240 units (never inside a character), effect one of
/// the five words.
export function meta(summary, target, effect) {
  const m = { summary: cutText(String(summary ?? "").split("\n")[0], 240) };
  if (target !== undefined && target !== null) m.target = target;
  m.effect = EFFECTS.includes(effect) ? effect : "change";
  return m;
}
