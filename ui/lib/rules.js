// The relay's fixed rules: error answers and the confirmation rule of the agent-control settings.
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

/// Whether a call of this effect is destructive: it changes something and does more than add to it or change
/// what the user sees (a write that replaces, a removal, what leaves this computer or cannot be undone).
export function isDestructive(effect, additive = false) {
  if (effect === "read" || effect === "view") return false;
  return effect === "irreversible" || !additive;
}

/// Whether a card asks the user before a call runs, from the confirmation mode and the call's declared effect.
/// "external" asks for what leaves this computer, cannot be undone or runs commands: the declaration makes every
/// call whose loss Undo cannot bring back (data removed, a kept log emptied, script run in a page) "irreversible".
/// "changes" asks for everything but reads.
export function wouldAsk(mode, effect) {
  if (mode === "none" || mode === undefined) return false;
  if (effect === "read") return false;
  if (mode === "external") return effect === "external" || effect === "irreversible";
  return mode === "changes";
}

/// The `Meta` of an answer: summary cut to one line of at most 240 units (never inside a character), effect one of
/// the five words.
export function meta(summary, target, effect) {
  const m = { summary: cutText(String(summary ?? "").split("\n")[0], 240) };
  if (target !== undefined && target !== null) m.target = target;
  m.effect = EFFECTS.includes(effect) ? effect : "change";
  return m;
}
