// The page's terminals: each one a pty session of the core (`pty_*` commands) whose output this page receives
// on a channel, for its views (the last 256 KiB of it kept for a view that opens later). What agents read is the
// core's text of every byte (`pty_text`, with its cursor), never what this page was sent: a page that falls behind
// a flood gets the screen in place of most of it.
import { StringTail, lastLines } from "./textbuf.js";
import { ActionError, invalidArgs } from "./rules.js";
import { codePointBoundary } from "./text_cut.js";
import { finalNewline, runForm } from "./run_forms.js";

// The output kept for a view that opens later, and for a plain view's own text.
export const RAW_CAP = 256 * 1024;
const TEXT_CAP = 1 << 20;
const QUIET_MS = 1000;
const ACK_AT_ONCE = 64 * 1024;  // far below the core's pause mark, so that bulk output never waits on a turn
export const RUN_DEFAULT_MS = 120000;
export const RUN_MAX_MS = 900000;

const KEYS = {
  enter: "\r", tab: "\t", escape: "\x1b", esc: "\x1b", backspace: "\x7f", delete: "\x1b[3~", space: " ",
  up: "\x1b[A", down: "\x1b[B", right: "\x1b[C", left: "\x1b[D", home: "\x1b[H", end: "\x1b[F",
  pageup: "\x1b[5~", pagedown: "\x1b[6~",
};

/// The bytes of one key name ("Enter", "Ctrl+C"); null for an unknown name.
export function keyBytes(name) {
  const lower = String(name).toLowerCase();
  const ctrl = /^(?:ctrl|control)\+([a-z@\[\]\\^_])$/.exec(lower);
  if (ctrl) return String.fromCharCode(ctrl[1].toUpperCase().charCodeAt(0) & 0x1f);
  return KEYS[lower] ?? null;
}

/// What `terminal.send` types: line ends as Enter; a final "\n" written as two characters counts as one
/// (a shell word like text="echo ok\n" arrives that way).
export function typedText(text) {
  return finalNewline(text).replace(/\r?\n/g, "\r");
}

// Control characters (C0, DEL, C1) and the marks that turn text around unseen (bidirectional marks, embeddings,
// overrides and isolates).
const CONTROLS = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;

/// Text the window types into a terminal on someone else's behalf (a dictation's transcript): every control
/// character taken out, so that nothing in it presses Enter, runs a key binding or starts an escape sequence.
/// What is left goes in as a paste (`pasted`), which a shell that asked for bracketed paste never runs either.
export function typedForOthers(text) {
  return String(text ?? "").replace(CONTROLS, "");
}

/// The bytes of a paste of `text` (already without control characters): marked as a bracketed paste when the
/// program asked for it (mode 2004), as it is otherwise.
export function pasted(text, bracketed) {
  return bracketed ? `\x1b[200~${text}\x1b[201~` : text;
}

function runNonce() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const sleep = (ms, signal) => new Promise((resolve) => {
  const timer = setTimeout(resolve, ms);
  signal?.addEventListener("abort", () => { clearTimeout(timer); resolve(); }, { once: true });
});

// The members of an answer whose text leaves out `bytes` of what was asked for, as `terminal.run` says it.
const leftOut = (bytes) => (bytes > 0 ? { truncated: true, truncatedBytes: bytes } : {});

function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit >= 0xd800 && unit <= 0xdfff ? 2 : 3;  // a pair: 4 in all
  }
  return bytes;
}

const baseName = (path) => String(path ?? "").replace(/\/+$/, "").split("/").pop() || String(path ?? "");

/// A terminal's name in its tab, as `pty_list` knows it: the title its program set, else the program running in
/// it, else the shell; with the folder it runs in ("vim — demo", "bash — demo").
export function terminalName({ id, title, program, shell, cwd, root } = {}) {
  if (title) return title;
  const folder = baseName(cwd ?? root);
  const what = baseName(program) || baseName(shell) || "Terminal";
  const name = folder ? `${what} — ${folder}` : what;
  return name || String(id ?? "");
}

class Term {
  constructor(fields) {
    Object.assign(this, fields);
    this.raw = new StringTail(RAW_CAP);
    this.exited = false;
    this.exitCode = null;
    this.lastOutput = Date.now();
    this.views = new Set();
    this.resizers = new Set();  // each view's way of taking a new size
    this.sizing = null;  // the resize on its way: {size, marked, answered}
    this.wanted = null;  // a size asked for meanwhile, to follow it
    this.wakers = new Set();
  }
  wake() { for (const w of this.wakers) w(); }
}

export class Terminals {
  /// pty: the core's terminals (ui/lib/services/pty.js); workspace(): the workspace id new terminals belong to;
  /// onChange(): the list changed.
  constructor({ pty, workspace = () => null, onChange = () => {} }) {
    this.pty = pty;
    this.workspace = workspace;
    this.onChange = onChange;
    this.terms = new Map();
  }

  get(id) {
    const term = this.terms.get(id);
    if (!term) throw new ActionError(-32602, `no terminal ${id} in this window; terminal.list lists them`);
    return term;
  }

  /// The terminals this window shows: not the hidden ones of runs, nor those held for another workspace.
  visible() { return [...this.terms.values()].filter((t) => !t.hidden && !t.away); }

  /// Reads the running program of each terminal from the core; answers whether a tab's name changed.
  async refreshPrograms() {
    const infos = await this.pty.list().catch(() => []);
    let changed = false;
    for (const info of Array.isArray(infos) ? infos : []) {
      const term = this.terms.get(info.id);
      if (!term) continue;
      const program = info.program ?? null;
      if (term.program !== program || (info.cwd && term.cwd !== info.cwd)) changed = true;
      term.program = program;
      if (info.cwd) term.cwd = info.cwd;
    }
    return changed;
  }

  async create({ root, cwd, title, hidden = false, cols = 120, rows = 32 }) {
    const term = new Term({ id: null, root, title: title ?? null, hidden, size: { cols, rows } });
    const ack = this.acknowledger(term);
    term.ack = ack;
    const channel = this.pty.channel((message) => this.received(term, message));
    const args = { root, cols, rows, onData: channel };
    if (cwd) args.cwd = cwd;
    const workspace = this.workspace();
    if (workspace) args.workspace = workspace;
    let info;
    try {
      info = await this.pty.spawn(args);
    } catch (error) {
      channel.close?.();
      throw error;
    }
    term.id = info.id;
    term.cwd = info.cwd;
    term.shell = info.shell;
    term.channel = channel;
    this.terms.set(term.id, term);
    ack(0);
    this.onChange();
    return term;
  }

  /// Takes back a terminal the core kept for this window (the page was reloaded): its output since the
  /// hand-off comes first on the new channel. `away`: it belongs to another workspace of this window; it is
  /// held out of sight with its workspace tag, so that it keeps running and is handed off with the others.
  async adopt(info, { away = false } = {}) {
    const term = new Term({ id: info.id, root: info.root, title: info.title ?? null, hidden: false, away,
      replayDue: true });
    term.cwd = info.cwd;
    term.shell = info.shell ?? null;
    term.program = info.program ?? null;
    term.ack = this.acknowledger(term);
    const channel = this.pty.channel((message) => this.received(term, message));
    const args = { id: info.id, onData: channel };
    const workspace = this.workspace();
    if (workspace && !away) args.workspace = workspace;
    try {
      const record = await this.pty.adopt(args);
      if (record?.alive === false) term.exited = true;
      // The size of the screen it sends first, which a view parses it at before fitting it to its pane.
      if (Number.isInteger(record?.cols) && Number.isInteger(record?.rows)) term.size = { cols: record.cols, rows: record.rows };
    } catch (error) {
      channel.close?.();
      throw error;
    }
    term.channel = channel;
    this.terms.set(term.id, term);
    this.onChange();
    return term;
  }

  /// The terminal's acknowledgements of shown output (`pty_ack`). A batch of bulk output is acknowledged at once;
  /// small output (a key's echo) is acknowledged with whatever else was shown in the same turn of the page, after
  /// it, so that the acknowledgement never goes to the core before the next key written in that turn.
  acknowledger(term) {
    let unacked = 0;
    let later = null;
    const send = () => {
      later = null;
      if (!term.id || unacked <= 0) return;
      const bytes = unacked;
      unacked = 0;
      this.pty.ack(term.id, bytes).catch(() => {});
    };
    return (units) => {
      unacked += units;
      if (unacked >= ACK_AT_ONCE) send();
      else if (unacked > 0 && later === null) later = setTimeout(send, 0);
    };
  }

  /// Hands this page's terminals to the core before the page goes, so that a reloaded page takes them back
  /// with the output they wrote meanwhile.
  handOffAll() {
    for (const term of this.terms.values()) {
      if (!term.hidden && !term.exited) this.pty.handOff(term.id).catch(() => {});
    }
  }

  received(term, message) {
    if (!message || typeof message !== "object") return;
    if (message.type === "data" && message.data === "") {
      this.marked(term);
    } else if (message.type === "data" && typeof message.data === "string") {
      this.output(term, message.data);
      term.wake();
    } else if (message.type === "exit") {
      this.marked(term);  // no mark comes after the output's end
      term.exited = true;
      term.exitCode = Number.isInteger(message.code) ? message.code : null;
      term.wake();
      this.onChange();
    }
  }

  output(term, data) {
    if (!data) return;
    term.lastOutput = Date.now();
    // What the core sends first to a page that takes a terminal back (the screen and the scrollback it kept, as
    // many rows as a view keeps) is kept whole for the views made later, not cut to the tail of the output.
    if (term.replayDue && term.views.size === 0) term.replay = data;
    else term.raw.push(data);
    term.replayDue = false;
    // Output past the tail's room since then leaves a gap after it: the tail alone is kept from there on.
    if (term.replay && term.raw.dropped > 0) term.replay = null;
    if (term.views.size === 0) term.ack(data.length);
    for (const view of term.views) view(data, () => term.ack(data.length));
  }

  /// A view of a terminal: gets the kept raw output now, then each chunk with a callback to call once shown, and
  /// `resize(cols, rows)` between the chunks where it is to take a new size (see `resize`).
  attach(id, write, resize = () => {}) {
    const term = this.get(id);
    const kept = (term.replay ?? "") + term.raw.value;
    if (kept) write(kept, () => {});
    term.views.add(write);
    term.resizers.add(resize);
    return () => {
      term.views.delete(write);
      term.resizers.delete(resize);
    };
  }

  async write(id, data) {
    this.get(id);
    await this.pty.write(id, data);
  }

  /// The core's list of every terminal (`pty_list`), as it answers it.
  listAll() { return this.pty.list(); }

  /// Tells a terminal's program its new size (the size a view of it is made at from then on). Its views take it
  /// where the core's copy of the screen took it in the output, at the empty data event the core sends for the
  /// resize (or at the output's end): a view behind a flood parses the catch-ups still on their way at the size
  /// they were made for, as parsed at another, they would leave lines on its screen that the next catch-up erases.
  /// One resize of a terminal is on its way at a time; the last size asked for meanwhile follows it. A size it
  /// has is not asked for again.
  resize(id, cols, rows) {
    const term = this.terms.get(id);
    if (!term) return this.pty.resize(id, cols, rows);
    const same = term.size?.cols === cols && term.size?.rows === rows;
    term.size = { cols, rows };
    if (term.sizing) {
      term.wanted = { cols, rows };
      return Promise.resolve(null);
    }
    return same ? Promise.resolve(null) : this.askSize(term, { cols, rows });
  }

  askSize(term, size) {
    const sizing = { size, marked: false, answered: false };
    term.sizing = sizing;
    const answered = () => {
      sizing.answered = true;
      this.sized(term, sizing);
    };
    return this.pty.resize(term.id, size.cols, size.rows).then((answer) => {
      if (term.exited && !sizing.marked) this.mark(term, sizing);  // the output ended before the core took it
      answered();
      return answer;
    }, (error) => {
      // Refused: no mark comes, and the views take the size at once.
      if (!sizing.marked) this.mark(term, sizing);
      answered();
      throw error;
    });
  }

  /// The core's mark of the size: the views take it here, between the output before it and the output after.
  marked(term) {
    const sizing = term.sizing;
    if (!sizing || sizing.marked) return;
    this.mark(term, sizing);
    this.sized(term, sizing);
  }

  mark(term, sizing) {
    sizing.marked = true;
    for (const resize of term.resizers) resize(sizing.size.cols, sizing.size.rows);
  }

  // Once the resize is marked and answered, the size asked for meanwhile goes.
  sized(term, sizing) {
    if (term.sizing !== sizing || !sizing.marked || !sizing.answered) return;
    term.sizing = null;
    const wanted = term.wanted;
    term.wanted = null;
    if (wanted && (wanted.cols !== sizing.size.cols || wanted.rows !== sizing.size.rows)) {
      this.askSize(term, wanted).catch(() => {});
    }
  }

  /// pty_list, with this page's state of each terminal.
  async list(root) {
    const infos = await this.pty.list();
    const shown = infos.filter((info) => {
      const term = this.terms.get(info.id);
      return !(term && term.hidden) && (!root || info.root === root);
    });
    return Promise.all(shown.map((info) => this.describe(info)));
  }

  async describe(info) {
    const term = this.terms.get(info.id);
    const exited = !info.alive || (term && term.exited);
    const out = { id: info.id, title: info.title ?? (term && term.title) ?? null, root: info.root, cwd: info.cwd,
      state: exited ? "exited" : info.busy ? "running" : "idle", program: info.program ?? null,
      workspace: info.workspace ?? null, window: info.windowLabel };
    if (term) out.cursor = await this.cursor(info.id).catch(() => null);
    if (term && term.exitCode !== null) out.exitCode = term.exitCode;
    return out;
  }

  async info(id) {
    const infos = await this.pty.list();
    const info = infos.find((i) => i.id === id);
    return info ? this.describe(info) : null;
  }

  /// The cursor after all the terminal has printed so far.
  async cursor(id) {
    return (await this.pty.text({ id })).cursor;
  }

  async read({ id, lines = 200, since }) {
    const term = this.get(id);
    const info = await this.info(id);
    const asked = since !== undefined && since !== null ? { id, since } : { id, lines };
    const { text, cursor, truncated } = await this.pty.text(asked);
    return { id, text, cursor, status: info ? info.state : "exited", program: info?.program ?? null,
      title: info?.title ?? term.title, ...leftOut(truncated) };
  }

  async send({ id, text }) {
    this.get(id);
    const cursor = await this.cursor(id);
    await this.write(id, typedText(text));
    return { id, cursor };
  }

  async keys({ id, keys }) {
    this.get(id);
    let data = "";
    for (const name of keys) {
      const bytes = keyBytes(name);
      if (bytes === null) throw invalidArgs("terminal.keys", `unknown key \`${name}\``);
      data += bytes;
    }
    await this.write(id, data);
    return { id, cursor: await this.cursor(id) };
  }

  /// Waits for output (matching `pattern`), quiet, the end or a question; answers before `limitMs`.
  async wait({ id, since, until = "output", pattern, timeoutMs = 30000 }, { signal, limitMs = Infinity } = {}) {
    const term = this.get(id);
    let regex = null;
    if (pattern !== undefined && pattern !== null) {
      if (String(pattern).length > 1000) throw invalidArgs("terminal.wait", "`pattern` is longer than 1000 characters");
      try { regex = new RegExp(pattern, "m"); } catch (e) { throw invalidArgs("terminal.wait", `bad pattern: ${e.message}`); }
    }
    const end = Date.now() + Math.min(timeoutMs, limitMs);
    // The core's text is read on from `since` as it comes, every line in order: the core holds this reader's place
    // while it reads, so that a flood that outruns it loses nothing before it has been looked at.
    const first = await this.pty.text({ id, lines: 1 });
    let last = first.text;  // the text's last line, for a question at its end
    let read = since ?? first.cursor;
    const reader = Number.parseInt(runNonce().slice(0, 12), 16);
    let text = "";
    let more = false;
    let dropped = 0;  // bytes after `since` the text leaves out: older than the core kept, or past the text's cap
    const readOn = async () => {
      const got = await this.pty.text({ id, since: read, reader });
      read = got.cursor;
      more = got.more === true;
      dropped += got.truncated > 0 ? got.truncated : 0;
      if (!got.text) return false;
      text += got.text;
      last = lastLines(last + got.text, 1);
      term.lastOutput = Math.max(term.lastOutput, Date.now());
      return true;
    };
    let busy = null;
    let busyAt = 0;
    const isBusy = async () => {
      if (Date.now() - busyAt > 300) {
        busy = (await this.info(id))?.state === "running";
        busyAt = Date.now();
      }
      return busy;
    };
    while (true) {
      const exited = term.exited;  // taken before the last read, so that the read holds all the output
      const grew = await readOn();
      const quiet = Date.now() - term.lastOutput >= QUIET_MS;
      let matched = false;
      if (until === "output") matched = regex ? regex.test(text) : text.length > 0;
      else if (until === "done") matched = exited;
      else if (until === "idle") matched = exited || (quiet && !(await isBusy()));
      else if (until === "attention") matched = quiet && /(\?|\(y\/n\)|\[y\/n\]|password:|:)\s*$/i.test(last);
      if (matched || (exited && !more) || signal?.aborted || Date.now() >= end) {
        const answer = { id, matched, text, cursor: read };
        if (!matched && exited) answer.exited = true;
        if (!matched && !exited && Date.now() >= end) answer.timedOut = true;
        return { ...answer, ...leftOut(dropped) };
      }
      // What has been looked at is kept to the last MiB or so, from a line's start (a match may span lines, not
      // megabytes).
      if (text.length > 2 * TEXT_CAP) {
        let cut = codePointBoundary(text, text.length - TEXT_CAP);
        const line = text.indexOf("\n", cut - 1);
        if (line !== -1 && line + 1 < text.length) cut = line + 1;
        dropped += utf8Length(text.slice(0, cut));
        text = text.slice(cut);
      }
      if (more) continue;  // the rest of what has come
      // While output comes, the next look is soon.
      await new Promise((resolve) => {
        const waker = () => resolve();
        term.wakers.add(waker);
        sleep(grew ? 10 : 100, signal).then(() => { term.wakers.delete(waker); resolve(); });
      });
    }
  }

  /// Runs one command in a hidden terminal (`runForm`) and answers when it has ended: at its end mark, or when the
  /// shell ends first (the command ran `exit`). The output is what the command printed after its start mark (the
  /// core notes the marks in the text of every byte); a shell that never printed one (of unknown syntax, or still
  /// reading a line) answers its whole transcript. Output past 1 MiB keeps its end, from a line's start, and says
  /// how many bytes it left out.
  async run({ command, root, cwd, timeoutMs = RUN_DEFAULT_MS }, { signal, limitMs = Infinity } = {}) {
    const limit = Math.min(timeoutMs, RUN_MAX_MS, limitMs);
    const term = await this.create({ root, cwd, hidden: true, title: command.slice(0, 80) });
    try {
      const nonce = runNonce();
      await this.write(term.id, runForm(command, term.shell, nonce));
      const end = Date.now() + limit;
      let state = null;
      while (!signal?.aborted && Date.now() < end) {
        const exited = term.exited;  // taken before the look, so that an exit's last output is in it
        state = await this.pty.runResult(term.id, nonce);
        if (state?.ended || exited) break;
        await sleep(Math.min(50, end - Date.now()), signal);
      }
      const result = state ? await this.pty.runResult(term.id, nonce, { output: true }) : null;
      const answer = result ?? { output: (await this.pty.text({ id: term.id, lines: 0 })).text, truncated: 0 };
      const cut = answer.truncated > 0 ? { truncated: true, truncatedBytes: answer.truncated } : {};
      if (result?.ended) return { exitCode: result.status, output: result.output, ...cut };
      if (!term.exited) return { exitCode: null, timedOut: !signal?.aborted, output: answer.output, ...cut };
      return { exitCode: term.exitCode, output: answer.output, ...cut };
    } finally {
      await this.kill({ id: term.id }).catch(() => {});
    }
  }

  async kill({ id }) {
    const term = this.get(id);
    const answer = await this.pty.kill(id);
    term.channel?.close?.();
    this.terms.delete(id);
    this.onChange();
    return answer;
  }

  async stopKept({ id }) {
    return this.pty.stopKept(id);
  }
}
