// The terminal commands a view needs besides the window's own terminals (ui/lib/terminals.js): text typed
// into any terminal by its id.

export class PtyService {
  constructor(q7) { this.q7 = q7; }
  write(id, data) { return this.q7.invoke("pty_write", { id, data }); }
}
