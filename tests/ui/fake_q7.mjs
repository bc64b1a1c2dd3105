// A stand-in for the page bridge `window.__q7`: commands answered by test functions, events delivered by the
// test, channels that the test feeds, and a log of every call.
// The gate of what agents' calls name lets everything through unless a test says otherwise.
const allowAll = ({ paths, sessions } = {}) => (paths ?? sessions ?? []).map(() => null);
const PASSING = { fs_agent_reach: allowAll, browser_agent_reach: allowAll };

export class FakeQ7 {
  constructor(commands = {}) {
    this.commands = commands;
    this.calls = [];
    this.listeners = new Map();
    this.channels = [];
    const fake = this;
    this.Channel = class {
      constructor(onmessage) { this.onmessage = onmessage; this.closed = false; fake.channels.push(this); }
      close() { this.closed = true; }
      send(message) { if (!this.closed) this.onmessage(message); }
    };
  }

  async invoke(cmd, args = {}) {
    this.calls.push({ cmd, args });
    const body = this.commands[cmd] ?? PASSING[cmd];
    if (!body) throw `command ${cmd} not found`;
    return body(args);
  }

  listen(event, fn) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(fn);
    return () => this.listeners.get(event).delete(fn);
  }

  emit(event, payload) {
    for (const fn of this.listeners.get(event) ?? []) fn(payload);
  }

  called(cmd) { return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args); }
}

/// Resolves once `test()` is truthy (checked every few milliseconds), failing after `ms`.
export async function until(test, what = "a condition", ms = 3000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = await test();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`timed out waiting for ${what}`);
}
