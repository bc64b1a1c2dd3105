// The page side of agent control: answers every "control:call" the core hands this window with one reply, and
// drops the work of a call on "control:cancel" (sending nothing for it).
//
// Each call: the record is looked up (unknown and unbuilt actions answer -32002), the arguments are checked
// against its schema, the confirmation rule of the configured mode may put a card in front of the user, then
// the handler runs. Every answer carries a `Meta` (summary, target, effect), failures included.
import { ActionError, declined, invalidArgs, meta, notAvailable, refused, toRpcError, unanswered, wouldAsk } from "./rules.js";
import { checkReach, coreReach } from "./reach.js";
import { checkArgs, declaredCall, unavailableReason } from "./registry.js";

export const CARD_WAIT_MS = 120000;
// How long a page that goes waits for the answers of the calls it began.
export const LEAVE_WAIT_MS = 5000;

export class Relay {
  /// control: the control service (ui/lib/services/control.js); events: what passes the core's events on (the page
  /// model: `on(event, fn)`); registry: the action records; handlers: id → async (args, ctx); ask: shows a card,
  /// answers "allow", "deny" or "timeout" (null in background mode); mode(): the confirmation mode; dispatchers:
  /// area → async (action, by) that runs one of that area's actions in the core; rootFor: async (args, ctx) → the
  /// project a call without `root` works in (the handlers' own rule), for the gate of what a call names.
  constructor({ control, events, registry, handlers, ask = null, mode = () => "none", dispatchers = {}, rootFor = null }) {
    this.control = control;
    this.events = events;
    this.registry = registry;
    this.handlers = handlers;
    this.ask = ask;
    this.mode = mode;
    this.dispatchers = dispatchers;
    this.reach = { core: coreReach(control), rootFor };
    this.running = new Map();  // callId → AbortController
    this.unanswered = new Set();  // the handling of each call not answered yet
    this.leaving = false;
    this.taking = true;
  }

  /// Calls that come before `attached()` are left alone: they were meant for the page this one replaced (a
  /// reload), and the core hands them again once this page attaches.
  waitForAttach() { this.taking = false; }
  attached() { this.taking = !this.leaving; }

  /// The page is about to go (a reload): calls that come from now on are left to the page loaded in its place
  /// (the core hands them on), and those begun here are answered first, for at most `limitMs`.
  async beforeReload(limitMs = LEAVE_WAIT_MS) {
    this.leaving = true;
    let timer = null;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, limitMs); });
    await Promise.race([Promise.allSettled([...this.unanswered]), late]);
    clearTimeout(timer);
  }

  start() {
    this.events.on("control:call", (call) => { this.handle(call); });
    this.events.on("control:cancel", (payload) => this.cancel(payload && payload.callId));
  }

  cancel(callId) {
    const running = this.running.get(callId);
    if (!running) return;
    this.running.delete(callId);
    running.abort();
  }

  /// Runs one call and answers it (unless it was cancelled). Returns the reply it sent, for tests.
  async handle(call) {
    if (this.leaving || !this.taking) return null;
    let done = null;
    const handling = new Promise((resolve) => { done = resolve; });
    this.unanswered.add(handling);
    try {
      return await this.answer(call, () => { this.unanswered.delete(handling); done(); });
    } finally {
      this.unanswered.delete(handling);
      done();
    }
  }

  // `answered()` is called once the reply is out, before what the call does after it (which may be the leave).
  async answer(call, answered) {
    const { callId, action, args = {}, caller = {}, timeoutMs = 60000 } = call ?? {};
    if (typeof callId !== "string") return null;
    const controller = new AbortController();
    this.running.set(callId, controller);
    let reply;
    let after = null;
    try {
      const { result, meta: m, after: then } = await this.perform(action, args, { callId, caller, timeoutMs, signal: controller.signal });
      reply = { callId, ok: true, result: result === undefined ? null : result, meta: m };
      after = then ?? null;
    } catch (error) {
      const record = this.registry.get(action);
      // A refused call is entered with the effect of the call as it was given, not the most its action can do.
      const effect = record ? (await declaredCall(record, args)).effect : "read";
      reply = { callId, ok: false, error: toRpcError(error),
        meta: meta(`${record ? record.title : action}: not done`, error?.target, effect) };
    }
    if (controller.signal.aborted) return null;  // cancelled: the core answered the agent already
    this.running.delete(callId);
    try {
      await this.control.reply(reply);
    } catch {
      // The call ended on the core's side (timed out, window gone): nobody waits for this answer.
    }
    answered();
    // What the call does once its answer is out (a workspace switch reloads the page).
    if (typeof after === "function") after();
    return reply;
  }

  async perform(action, args, ctx) {
    if (action === "__list") {
      return { result: { actions: this.registry.list(this.mode()) }, meta: meta("listed the interface's actions", null, "read") };
    }
    const record = typeof action === "string" ? this.registry.get(action) : undefined;
    if (!record) throw notAvailable(String(action), unavailableReason(String(action)));
    const problem = checkArgs(record, args);
    if (problem) throw invalidArgs(action, problem);
    // The interface's own handler goes first: some dispatcher actions (browser.select) also change the window.
    const handler = this.handlers[action] ?? (record.dispatch ? this.dispatcherFor(record) : null);
    if (!handler) throw notAvailable(action, unavailableReason(action));

    // A call refused whatever the user would answer never reaches the question.
    const refusal = record.refusal?.(args);
    if (refusal) throw refused(refusal);
    // The record's declaration decides the gate's rule, the question and the effect the activity log enters.
    const { effect } = await declaredCall(record, args);
    // What the call names (files, folders, sessions) passes one gate before anything is asked or run.
    await checkReach(record, args, ctx, { ...this.reach, effect });
    // A call cancelled from here on is logged with this effect, not none.
    this.control.callEffect?.(ctx.callId, effect)?.catch?.(() => {});
    if (wouldAsk(this.mode(), effect)) await this.confirm(record, args, ctx);
    ctx.signal.throwIfAborted?.();

    const outcome = await handler(args, ctx);
    const answer = outcome && typeof outcome === "object" && "result" in outcome ? outcome : { result: outcome };
    const m = answer.meta ?? meta(record.title, answer.target);
    return { result: answer.result, meta: { ...m, effect }, after: answer.after };
  }

  async confirm(record, args, ctx) {
    if (!this.ask) throw unanswered();
    const waitMs = Math.max(1, Math.min(CARD_WAIT_MS, ctx.timeoutMs - 1000));
    const choice = await this.ask({ callId: ctx.callId, record, args, caller: ctx.caller, waitMs, signal: ctx.signal });
    if (choice === "allow") return;
    if (choice === "deny") throw declined(record.id);
    throw unanswered();
  }

  dispatcherFor(record) {
    const dispatch = this.dispatchers[record.dispatch];
    if (!dispatch) return null;
    const name = record.id.slice(record.id.indexOf(".") + 1);
    // A dispatcher's answer is the result as it stands: its own members ("tab", "result") stay the agent's.
    return async (args, ctx) => ({ result: await dispatch({ ...args, action: name }, ctx.caller?.label ?? null) });
  }
}

export { ActionError };
