// The large-file view: a text too large for the editor (a log of gigabytes) shown a window at a time, with its
// line count, go to line, find, and following the end while the file grows. The page holds one window.
import { LargeTextPager } from "../lib/large_text.js";
import { el, replace } from "./dom.js";

const FOLLOW_MS = 1000;

export class LargeTextView {
  /// `named`: how the core is told the file (for a name that is not UTF-8, its exact form); `path` is shown.
  constructor(files, root, path, toast, named = path) {
    this.pager = new LargeTextPager((name, args) => (name === "fs_text_find" ? files.textFind(args) : files.textWindow(args)),
      root, named);
    this.toast = toast;
    this.timer = 0;
    this.status = el("span", { className: "hint", role: "status" });
    this.text = el("pre", { className: "ed-large-text", tabindex: "0", "aria-label": `Text of ${path}` });
    const line = el("input", { type: "number", min: "1", placeholder: "Line", "aria-label": "Go to line" });
    const find = el("input", { type: "search", placeholder: "Find", "aria-label": "Find in the file" });
    this.followBox = el("input", { type: "checkbox", onchange: () => this.setFollow(this.followBox.checked) });
    const button = (label, run) => el("button", { type: "button", className: "secondary", onclick: () => this.run(run) }, label);
    this.node = el("div", { className: "ed-large" },
      el("div", { className: "ed-large-bar" },
        button("Start", () => this.pager.start()), button("Previous", () => this.pager.previous()),
        button("Next", () => this.pager.next()), button("End", () => this.pager.end()),
        el("form", { onsubmit: (e) => { e.preventDefault(); this.run(() => this.pager.goToLine(line.value), "That line is not counted yet, or past the end."); } }, line),
        el("form", { onsubmit: (e) => { e.preventDefault(); this.run(() => this.pager.find(find.value), "Not found after this point."); } }, find),
        el("label", {}, this.followBox, "Follow the end"),
        this.status),
      this.text);
  }

  async open() {
    await this.pager.start();
    this.draw();
    this.countSoon();
  }

  async run(step, missing = null) {
    try {
      const moved = await step();
      if (!moved && missing) this.toast(missing);
      this.draw();
    } catch (e) {
      this.toast(String(e), "error");
    }
  }

  draw() {
    const w = this.pager.window;
    const match = this.pager.match;
    if (w && match && this.pager.windowHolds(match.offset)) {
      // Offsets are bytes; the window's text is UTF-8 bytes decoded, so the mark is placed by encoded length.
      const bytes = new TextEncoder().encode(w.text);
      const decode = (a, b) => new TextDecoder().decode(bytes.subarray(a, b));
      const at = match.offset - w.offset;
      const mark = el("mark", {}, decode(at, at + match.length));
      replace(this.text, decode(0, at), mark, decode(at + match.length));
      mark.scrollIntoView({ block: "center" });
    } else {
      replace(this.text, w?.text ?? "");
    }
    this.status.textContent = this.pager.status();
  }

  // The count is built in the background: asked again until it is whole.
  countSoon() {
    if (this.pager.count?.indexDone || this.disposed) return;
    setTimeout(async () => {
      if (this.disposed) return;
      await this.pager.recount().catch(() => {});
      this.status.textContent = this.pager.status();
      this.countSoon();
    }, 500);
  }

  setFollow(on) {
    clearTimeout(this.timer);
    this.timer = 0;
    if (!on || this.disposed) return;
    const tick = async () => {
      try {
        if (await this.pager.follow() || !this.text.textContent) {
          this.draw();
          this.text.scrollTop = this.text.scrollHeight;
        }
      } catch (e) {
        this.toast(String(e), "error");
      }
      if (this.followBox.checked && !this.disposed) this.timer = setTimeout(tick, FOLLOW_MS);
    };
    tick();
  }

  dispose() {
    this.disposed = true;
    clearTimeout(this.timer);
  }
}
