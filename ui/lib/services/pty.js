// The core's terminals: the window's own (ui/lib/terminals.js) spawn, take back, size, acknowledge and end them
// here; a view writes to any terminal by its id.

export class PtyService {
  constructor(q7) { this.q7 = q7; }

  /// A channel the core sends a terminal's output on; `onMessage` hears each message.
  channel(onMessage) { return new this.q7.Channel(onMessage); }
  list() { return this.q7.invoke("pty_list", {}); }
  spawn(args) { return this.q7.invoke("pty_spawn", args); }
  /// Takes back a terminal the core kept for this window.
  adopt(args) { return this.q7.invoke("pty_adopt", args); }
  /// `bytes` of output shown: the core may send more.
  ack(id, bytes) { return this.q7.invoke("pty_ack", { id, bytes }); }
  /// Leaves the terminal with the core while the page goes.
  handOff(id) { return this.q7.invoke("pty_handoff", { id }); }
  /// The text agents read of a terminal, every byte's: `{id, since}` from a cursor, `{id, lines}` its last lines,
  /// `{id}` only the cursor; answers `{text, cursor}`. `{id, since, reader}` reads on from a place the core holds
  /// for that reader (a number), a MiB at most, with `more` when more has come.
  text(args) { return this.q7.invoke("pty_text", args); }
  /// Where the `terminal.run` of `nonce` stands: null before its first mark, else `{ended, status}`, with
  /// `output` and `truncated` (bytes left out) when asked.
  runResult(id, nonce, { output = false } = {}) { return this.q7.invoke("pty_run_result", { id, nonce, output }); }
  write(id, data) { return this.q7.invoke("pty_write", { id, data }); }
  resize(id, cols, rows) { return this.q7.invoke("pty_resize", { id, cols, rows }); }
  kill(id) { return this.q7.invoke("pty_kill", { id }); }
  stopKept(id) { return this.q7.invoke("pty_stop_kept", { id }); }
}
