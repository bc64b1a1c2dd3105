// A terminal's output kept as plain text for agents: escape sequences removed, line ends made "\n", at most
// `cap` characters kept. Positions ("cursors") count the characters of plain text emitted since the terminal
// started, so a cursor stays valid when old text is dropped from the front.

const ESC = 0x1b;
const BEL = 0x07;

export class TextBuffer {
  constructor(cap = 1 << 20) {
    this.cap = cap;
    this.text = "";
    this.dropped = 0;  // characters cut from the front
    this.state = "text";  // where the escape-sequence reader stands between chunks
    this.lastCr = false;
    this.lineHasText = false;  // a lone carriage return starts a fresh line only when this one holds text
  }

  /// The cursor: characters emitted so far.
  get end() { return this.dropped + this.text.length; }

  /// Adds raw terminal output; answers the plain text it added.
  push(chunk) {
    let out = "";
    for (let i = 0; i < chunk.length; i++) {
      const c = chunk.charCodeAt(i);
      switch (this.state) {
        case "esc":
          if (c === 0x5b) this.state = "csi";          // ESC [
          else if (c === 0x5d || c === 0x50 || c === 0x5f || c === 0x5e) this.state = "osc";  // ] P _ ^: strings
          else if (c >= 0x20 && c <= 0x2f) this.state = "escint";  // ESC ( B and the like
          else this.state = "text";
          continue;
        case "escint":
          if (c >= 0x30) this.state = "text";
          continue;
        case "csi":
          if (c >= 0x40 && c <= 0x7e) this.state = "text";
          continue;
        case "osc":
          if (c === BEL) this.state = "text";
          else if (c === ESC) this.state = "oscesc";
          continue;
        case "oscesc":
          this.state = c === 0x5c ? "text" : "osc";
          continue;
        default:
          break;
      }
      if (c === ESC) { this.state = "esc"; continue; }
      if (c === 0x0d) { this.lastCr = true; continue; }
      if (c === 0x0a) { out += "\n"; this.lastCr = false; this.lineHasText = false; continue; }
      if (c === 0x08) {
        if (!this.lastCr && this.lineHasText) out = out.slice(0, -1);
        continue;
      }
      if (c < 0x20 && c !== 0x09) continue;
      if (this.lastCr) {
        // A lone carriage return rewrites the line (progress bars): start a fresh line for readers. At the start
        // of a line (a shell's prompt sequences after a command's output) it moves nothing.
        if (this.lineHasText) out += "\n";
        this.lastCr = false;
      }
      out += chunk[i];
      this.lineHasText = true;
    }
    this.text += out;
    if (this.text.length > this.cap) {
      const cut = this.text.length - this.cap;
      this.text = this.text.slice(cut);
      this.dropped += cut;
    }
    return out;
  }

  /// The text from `cursor` on (everything kept when the cursor is older than the kept text).
  since(cursor) {
    const at = Math.max(0, Math.min(this.text.length, cursor - this.dropped));
    return this.text.slice(at);
  }

  /// The last `lines` lines.
  tail(lines) {
    if (!(lines > 0)) return this.text;
    let at = this.text.length;
    if (this.text.endsWith("\n")) at--;
    for (let n = 0; n < lines && at > 0; n++) at = this.text.lastIndexOf("\n", at - 1);
    return at <= 0 ? this.text : this.text.slice(at + 1);
  }
}
