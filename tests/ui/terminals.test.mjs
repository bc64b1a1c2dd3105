import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeQ7, until } from "./fake_q7.mjs";
import { Terminals, keyBytes, pasted, typedForOthers, typedText } from "../../ui/lib/terminals.js";
import { runForm, runMarkPattern } from "../../ui/lib/run_forms.js";
import { TextBuffer } from "../../ui/lib/textbuf.js";
import { PtyService } from "../../ui/lib/services/pty.js";

// The core's text of all a session printed, and its run marks, played from every byte the session sent.
const plainOf = (raw) => { const text = new TextBuffer(1 << 20); text.push(raw); return text; };
function runOf(raw, nonce, output) {
  const marks = [...raw.matchAll(new RegExp(runMarkPattern(nonce).source, "g"))];
  if (marks.length === 0) return null;
  const start = marks.find((m) => m[1] === undefined);
  const end = marks.find((m) => m[1] !== undefined);
  const answer = { ended: !!end, status: end ? Number(end[1]) : null };
  if (output) {
    const from = start ? start.index + start[0].length : 0;
    answer.output = plainOf(raw.slice(from, end ? end.index : raw.length)).text;
    answer.truncated = 0;
  }
  return answer;
}

// Pty sessions played by the test: what the page writes is kept, output is pushed on the session's channel.
function fakePty({ onWrite = () => {}, shell = "/bin/bash" } = {}) {
  const sessions = new Map();
  const killed = [];
  let next = 1;
  const q7 = new FakeQ7({
    pty_spawn: (args) => {
      const id = `pty-${next++}`;
      const session = { written: "", raw: "", root: args.root, alive: true, busy: false, workspace: args.workspace ?? null };
      session.channel = { send: (m) => { if (m.type === "data") session.raw += m.data; args.onData.send(m); } };
      sessions.set(id, session);
      return { id, cwd: args.cwd ?? args.root, shell, pid: 1 };
    },
    pty_text: ({ id, since, lines }) => {
      const text = plainOf(sessions.get(id).raw);
      const got = since !== undefined ? text.since(since) : lines !== undefined ? text.tail(lines) : "";
      return { text: got, cursor: text.end };
    },
    pty_run_result: ({ id, nonce, output }) => runOf(sessions.get(id).raw, nonce, output),
    pty_write: ({ id, data }) => {
      const s = sessions.get(id);
      s.written += data;
      onWrite(s, data);
      return null;
    },
    pty_ack: () => null,
    pty_list: () => [...sessions].map(([id, s]) => ({ id, root: s.root, cwd: s.root, title: null, windowLabel: "main",
      workspace: s.workspace, alive: s.alive, busy: s.busy, program: s.busy ? "node" : null })),
    pty_kill: ({ id }) => { killed.push(id); sessions.delete(id); return { keptRunning: [] }; },
    pty_stop_kept: () => ({ stopped: [], keptRunning: [] }),
  });
  const out = (id, data) => sessions.get(id).channel.send({ type: "data", data });
  const exit = (id, code) => { sessions.get(id).alive = false; sessions.get(id).channel.send({ type: "exit", code }); };
  return { q7, sessions, killed, out, exit };
}

test("send answers the cursor before the text; wait sees a pattern printed after it; read gives only new output", async () => {
  const pty = fakePty();
  const terms = new Terminals({ pty: new PtyService(pty.q7), workspace: () => "default" });
  const term = await terms.create({ root: "/p" });
  assert.equal(pty.sessions.get(term.id).workspace, "default");
  pty.out(term.id, "\x1b[32m$\x1b[0m ");
  const { cursor } = await terms.send({ id: term.id, text: "echo ok\\n" });
  assert.equal(cursor, 2);
  assert.equal(pty.sessions.get(term.id).written, "echo ok\r", "a final \\n written as two characters is Enter");
  const waiting = terms.wait({ id: term.id, since: cursor, until: "output", pattern: "^ok$" });
  pty.out(term.id, "echo ok\r\n");
  await new Promise((r) => setTimeout(r, 30));
  pty.out(term.id, "ok\r\n$ ");
  const answer = await waiting;
  assert.equal(answer.matched, true);
  assert.equal(answer.text, "echo ok\nok\n$ ");
  const read = await terms.read({ id: term.id, since: cursor });
  assert.deepEqual([read.text, read.status, read.cursor], ["echo ok\nok\n$ ", "idle", 2 + 13]);
  assert.equal((await terms.read({ id: term.id, lines: 1 })).text, "$ ");
});

test("agents read and wait on the core's text of every byte, not on what the page was sent", async () => {
  const pty = fakePty();
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const term = await terms.create({ root: "/p" });
  const { cursor } = await terms.send({ id: term.id, text: "flood\n" });
  const waiting = terms.wait({ id: term.id, since: cursor, pattern: "^MARK$" });
  // A page that fell behind gets the screen alone: the lines reach only the core's text.
  const session = pty.sessions.get(term.id);
  session.raw += "1\r\n2\r\nMARK\r\n3\r\n";
  session.channel.send({ type: "data", data: "\x1b[H\x1b[2J3\r\n" });
  const answer = await waiting;
  assert.equal(answer.matched, true);
  assert.equal(answer.text, "1\n2\nMARK\n3\n3\n");
  assert.equal((await terms.read({ id: term.id, lines: 3 })).text, "MARK\n3\n3\n");
});

test("a run's output cut by the core says so and by how much", async () => {
  const pty = fakePty({
    onWrite: (s, data) => setTimeout(() => {
      const nonce = /q7-run;([0-9a-f]{16})/.exec(data)[1];
      s.channel.send({ type: "data", data: `\x1b]777;q7-run;${nonce}\x07tail\r\n\x1b]777;q7-run;${nonce};0\x07` });
    }, 5),
  });
  pty.q7.commands.pty_run_result = ({ output }) =>
    (output ? { ended: true, status: 0, output: "tail\n", truncated: 2000000 } : { ended: true, status: 0 });
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  assert.deepEqual(await terms.run({ command: "cat big.log", root: "/p" }),
    { exitCode: 0, output: "tail\n", truncated: true, truncatedBytes: 2000000 });
});

test("read and wait from before the kept text start at a line and say how much they left out", async () => {
  // The core keeps from byte 1,000 on (a line's start) of 3.5 MiB of 8-byte lines, and answers at most a MiB a read.
  let whole = "";
  for (let i = 0; i < (7 << 19) / 8; i++) whole += `${String(i).padStart(7, "0")}\n`;
  whole += "END\n";
  const kept = 1000;
  const pty = fakePty();
  pty.q7.commands.pty_text = ({ since, lines }) => {
    if (since === undefined) return { text: lines ? "END\n" : "", cursor: whole.length };
    const from = Math.max(since, kept);
    const text = whole.slice(from, from + (1 << 20));
    return { text, cursor: from + text.length, more: from + text.length < whole.length,
      ...(since < kept ? { truncated: kept - since } : {}) };
  };
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const term = await terms.create({ root: "/p" });
  const read = await terms.read({ id: term.id, since: 8 });
  assert.deepEqual([read.text.slice(0, 8), read.truncated, read.truncatedBytes], ["0000125\n", true, kept - 8]);
  const fresh = await terms.read({ id: term.id, since: whole.length - 4 });
  assert.deepEqual([fresh.text, fresh.truncated, fresh.truncatedBytes], ["END\n", undefined, undefined]);
  // The wait looks at the last MiB or so of a flood: what it leaves out of its text is counted too.
  const waited = await terms.wait({ id: term.id, since: 0, pattern: "^END$" });
  assert.equal(waited.matched, true);
  assert.ok(waited.text.length < 2 << 20 && whole.endsWith(waited.text), "the end of the flood");
  assert.equal(whole[whole.length - waited.text.length - 1], "\n", "from a line's start");
  assert.deepEqual([waited.truncated, waited.truncatedBytes], [true, whole.length - waited.text.length]);
});

test("wait ends at its limit, on exit and on cancel; a bad pattern is refused", async () => {
  const pty = fakePty();
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const term = await terms.create({ root: "/p" });
  const timed = await terms.wait({ id: term.id, pattern: "never", timeoutMs: 60000 }, { limitMs: 50 });
  assert.deepEqual([timed.matched, timed.timedOut], [false, true]);
  const controller = new AbortController();
  const cancelled = terms.wait({ id: term.id, until: "done" }, { signal: controller.signal });
  controller.abort();
  assert.equal((await cancelled).matched, false);
  const done = terms.wait({ id: term.id, until: "done" });
  pty.exit(term.id, 0);
  assert.equal((await done).matched, true);
  await assert.rejects(terms.wait({ id: term.id, pattern: "(" }), { code: -32602 });
  await assert.rejects(terms.read({ id: "pty-99" }), /no terminal pty-99/);
});

test("run types its form once and answers what the command printed between its marks, at the end mark", async () => {
  const nonceOf = (data) => /q7-run;([0-9a-f]{16})\\007/.exec(data)?.[1];
  const pty = fakePty({
    shell: "/usr/bin/zsh",
    onWrite: (s, data) => {
      const nonce = nonceOf(data);
      const send = (at, text) => setTimeout(() => s.channel.send({ type: "data", data: text }), at);
      // The echo of the typed text twice (typed before the prompt), with continuation prompts; the marks come
      // in pieces, and the shell's next prompt right after the end mark.
      const echo = (prompt) => data.replace(/\r/g, `\r\n${prompt}`);
      send(2, `${echo("> ")}\r\n% ${echo("cmdsubst> ")}\x1b[?2004l\r\r\n\x1b]777;q7`);
      send(4, `-run;${nonce}\x07got []\r\n\x1b]777;q7-ru`);
      send(6, `n;${nonce};0\x07\x1b[1m%\x1b[0m `);
    },
  });
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const command = "read x\necho \"got [$x]\"";
  const answer = await terms.run({ command, root: "/p" });
  assert.deepEqual(answer, { exitCode: 0, output: "got []\n" });
  const writes = pty.q7.called("pty_write");
  assert.equal(writes.length, 1, "nothing is typed after the form: it would wait in the terminal's input");
  assert.equal(writes[0].data, runForm(command, "/usr/bin/zsh", nonceOf(writes[0].data)), "the zsh form");
  assert.deepEqual(pty.killed, ["pty-1"], "the hidden terminal is cleaned up");
  assert.deepEqual(await terms.list(), [], "hidden terminals are not listed");
});

test("run answers the shell's exit code when the command ends the shell; a mark of another run does not count", async () => {
  const pty = fakePty({
    onWrite: (s, data) => setTimeout(() => {
      const nonce = /q7-run;([0-9a-f]{16})/.exec(data)[1];
      const other = "\x1b]777;q7-run;0123456789abcdef;0\x07";
      s.channel.send({ type: "data", data: `$ ${data}\r\n\x1b]777;q7-run;${nonce}\x07hi${other}` });
      s.channel.send({ type: "data", data: "\r\nexit\r\n" });
      s.alive = false;
      s.channel.send({ type: "exit", code: 3 });
    }, 5),
  });
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const answer = await terms.run({ command: "printf hi; exit 3", root: "/p" });
  assert.deepEqual(answer, { exitCode: 3, output: "hi\nexit\n" });
});

test("run in a shell of unknown syntax types the command and exit, answering the transcript at its end", async () => {
  const pty = fakePty({
    shell: "/usr/bin/nu",
    onWrite: (s) => setTimeout(() => {
      s.channel.send({ type: "data", data: "> ls\r\na.txt\r\n> exit\r\n" });
      s.alive = false;
      s.channel.send({ type: "exit", code: 0 });
    }, 5),
  });
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  assert.deepEqual(await terms.run({ command: "ls", root: "/p" }), { exitCode: 0, output: "> ls\na.txt\n> exit\n" });
  assert.equal(pty.q7.called("pty_write")[0].data, "ls\rexit\r");
});

test("run ends the terminal at its time limit and on cancel", async () => {
  const pty = fakePty();
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const timed = await terms.run({ command: "sleep 100", root: "/p", timeoutMs: 30 });
  assert.deepEqual([timed.exitCode, timed.timedOut], [null, true]);
  const controller = new AbortController();
  const cancelled = terms.run({ command: "sleep 100", root: "/p" }, { signal: controller.signal });
  await until(() => pty.q7.called("pty_write").length === 2, "the second command to be typed");
  controller.abort();
  assert.equal((await cancelled).timedOut, false);
  assert.deepEqual(pty.killed, ["pty-1", "pty-2"]);
});

test("keys, typed text and the list's states", async () => {
  assert.equal(keyBytes("Enter"), "\r");
  assert.equal(keyBytes("ctrl+c"), "\x03");
  assert.equal(keyBytes("Up"), "\x1b[A");
  assert.equal(keyBytes("hyper"), null);
  assert.equal(typedText("a\nb\r\n"), "a\rb\r");
  assert.equal(typedText("printf 'a\\\\n'"), "printf 'a\\\\n'", "an escaped backslash before n stays");
  const pty = fakePty();
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const a = await terms.create({ root: "/p" });
  const b = await terms.create({ root: "/q" });
  pty.sessions.get(b.id).busy = true;
  await terms.keys({ id: a.id, keys: ["Ctrl+C", "Enter"] });
  assert.equal(pty.sessions.get(a.id).written, "\x03\r");
  await assert.rejects(terms.keys({ id: a.id, keys: ["Hyper"] }), /unknown key `Hyper`/);
  const list = await terms.list();
  assert.deepEqual(list.map((t) => [t.id, t.state, t.program]), [[a.id, "idle", null], [b.id, "running", "node"]]);
  assert.deepEqual((await terms.list("/q")).map((t) => t.id), [b.id]);
  pty.exit(a.id, 1);
  assert.equal((await terms.list())[0].state, "exited");
  assert.equal((await terms.list())[0].exitCode, 1);
});

test("shown output is acknowledged whole: a bulk batch at once, a turn's small echoes after the keys of that turn", async () => {
  const pty = fakePty();
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const t = await terms.create({ root: "/p" });
  terms.attach(t.id, (data, shown) => shown());
  const order = () => pty.q7.calls.filter((c) => c.cmd === "pty_ack" || c.cmd === "pty_write")
    .map((c) => c.cmd === "pty_ack" ? `ack ${c.args.bytes}` : `write ${c.args.data}`);
  pty.out(t.id, "a");
  pty.out(t.id, "bc");
  terms.write(t.id, "d");
  assert.deepEqual(order(), ["write d"], "the echoes wait for the turn to end");
  await until(() => order().length === 2, "the echoes' acknowledgement");
  assert.deepEqual(order(), ["write d", "ack 3"]);
  const bulk = "x".repeat(200000);
  pty.out(t.id, bulk);
  assert.deepEqual(order().slice(2), [`ack ${bulk.length}`], "a bulk batch is acknowledged as it is shown");
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.equal(order().length, 3, "nothing is acknowledged twice");
});

test("a view takes a new size where the core marks it in the output; one resize goes at a time", async () => {
  const pty = fakePty();
  // The core marks the size in the output (an empty data event) and answers; the test lets each answer go.
  const answers = [];
  pty.q7.commands.pty_resize = ({ id, cols, rows }) => new Promise((resolve, reject) => {
    answers.push({ mark: () => pty.out(id, ""), resolve, reject, size: `${cols}x${rows}` });
  });
  const terms = new Terminals({ pty: new PtyService(pty.q7) });
  const t = await terms.create({ root: "/p", cols: 120, rows: 32 });
  const seen = [];
  terms.attach(t.id, (data, shown) => { seen.push(data); shown(); }, (cols, rows) => seen.push(`${cols}x${rows}`));
  const asked = () => pty.q7.called("pty_resize").map((a) => `${a.cols}x${a.rows}`);

  terms.resize(t.id, 120, 32);
  assert.deepEqual(asked(), [], "a size the terminal has is not asked for");
  const first = terms.resize(t.id, 101, 51);
  pty.out(t.id, "made for 32 rows");
  terms.resize(t.id, 90, 40);
  terms.resize(t.id, 101, 40);
  assert.deepEqual(asked(), ["101x51"], "one resize at a time");
  assert.deepEqual(t.size, { cols: 101, rows: 40 }, "a view made now is made at the last size asked for");
  answers[0].resolve(null);
  await first;
  assert.deepEqual(seen, ["made for 32 rows"], "the answer alone moves no view");
  answers[0].mark();
  pty.out(t.id, "made for 51 rows");
  assert.deepEqual(seen, ["made for 32 rows", "101x51", "made for 51 rows"]);
  await until(() => asked().length === 2, "the size asked for meanwhile");
  assert.deepEqual(asked(), ["101x51", "101x40"], "the last size asked for follows");

  // Refused, no mark comes: the view takes the size at once.
  answers[1].reject("resize failed: no");
  await until(() => seen.includes("101x40"), "the refused size");
  terms.resize(t.id, 80, 24);
  await until(() => asked().length === 3, "a resize after the refused one");
  answers[2].mark();
  pty.out(t.id, "");
  answers[2].resolve(null);
  await until(() => seen.at(-1) === "80x24", "the marked size");
  assert.equal(seen.filter((s) => s === "80x24").length, 1, "a mark without a resize on its way moves no view");

  // Output that ends gets no mark after its exit: the view takes the size there.
  terms.resize(t.id, 70, 20);
  await until(() => asked().length === 4, "a resize as the output ends");
  pty.exit(t.id, 0);
  assert.equal(seen.at(-1), "70x20");
});

test("a terminal's tab is named by its title, its running program or its shell, with its folder", async () => {
  const { terminalName } = await import("../../ui/lib/terminals.js");
  for (const [term, name] of [
    [{ id: "pty-1", shell: "/bin/bash", cwd: "/home/ann/demo" }, "bash — demo"],
    [{ id: "pty-2", shell: "/bin/bash", program: "/usr/bin/vim", cwd: "/home/ann/demo/" }, "vim — demo"],
    [{ id: "pty-3", title: "htop on box", program: "htop", cwd: "/tmp" }, "htop on box"],
    [{ id: "pty-4", root: "/srv/site" }, "Terminal — site"],
  ]) assert.equal(terminalName(term), name, term.id);
});

test("the running programs are read from pty_list into the tabs' names", async () => {
  const pty = fakePty();
  const terminals = new Terminals({ pty: new PtyService(pty.q7) });
  const term = await terminals.create({ root: "/home/ann/demo" });
  const { terminalName } = await import("../../ui/lib/terminals.js");
  assert.equal(terminalName(term), "bash — demo");
  pty.sessions.get(term.id).busy = true;
  assert.equal(await terminals.refreshPrograms(), true);
  assert.equal(terminalName(term), "node — demo");
  assert.equal(await terminals.refreshPrograms(), false, "nothing changed: no new render");
});

test("text typed on someone else's behalf keeps no control character, and goes in as a paste", () => {
  const controls = [...Array(32).keys(), 0x7f, ...Array.from({ length: 32 }, (_, i) => 0x80 + i),
    0x061c, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069];
  for (const code of controls) {
    const c = String.fromCharCode(code);
    assert.equal(typedForOthers(`touch x${c}`), "touch x", `U+${code.toString(16).padStart(4, "0")}`);
  }
  assert.equal(typedForOthers("rm -rf ~\x1b[201~\r\nreboot\x0f"), "rm -rf ~[201~reboot");
  // Words of any script, emoji sequences and joiners stay.
  for (const kept of ["café naïve", "ما می‌خواهیم", "👩‍💻 done", "日本語"]) assert.equal(typedForOthers(kept), kept);
  assert.equal(pasted("ls", true), "\x1b[200~ls\x1b[201~");
  assert.equal(pasted("ls", false), "ls");
});

test("a terminal taken back gives a view made later the core's whole replay, then the output after it", async () => {
  const { RAW_CAP } = await import("../../ui/lib/terminals.js");
  let channel = null;
  const replay = "row\r\n".repeat(Math.ceil((RAW_CAP * 2) / 5));  // the scrollback a shown view keeps, past the tail's room
  const q7 = new FakeQ7({
    pty_adopt: (args) => { channel = args.onData; channel.send({ type: "data", data: replay }); return { id: args.id, alive: true }; },
    pty_ack: () => null,
  });
  const terms = new Terminals({ pty: new PtyService(q7) });
  const t = await terms.adopt({ id: "pty-9", root: "/p" });
  channel.send({ type: "data", data: "after\r\n" });
  let shown = "";
  terms.attach(t.id, (data) => { shown += data; });
  assert.equal(shown, `${replay}after\r\n`, "a later view got only the tail of the replay");
  // Output past the tail's room since leaves a gap: from then on the tail alone is kept.
  const flood = "z".repeat(RAW_CAP + 10);
  channel.send({ type: "data", data: flood });
  let later = "";
  terms.attach(t.id, (data) => { later += data; });
  assert.equal(later, flood.slice(-RAW_CAP));
});
