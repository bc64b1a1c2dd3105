// The agents' side of the window: pause, confirmation cards, offers an agent made while the user was typing, the
// activity log with Undo of agent file writes. The agent-control switches are on the Settings page.
import { byId, el, replace, timeText } from "./dom.js";
import { filePathArg } from "../lib/editor_docs.js";
import { shortened } from "../lib/text_cut.js";

const SHOWN = 300;  // entries drawn
const KEEP = 2000;  // entries kept, as many as control_audit gives

/// The pause state as the core reports it, the offers and the activity log.
export class AgentPanel {
  /// control: the ControlConfig, already started (its status carries the pause state at start); services: the
  /// window's (ui/lib/services/).
  constructor({ services, model, control }) {
    this.agents = services.control;
    this.files = services.files;
    this.model = model;
    this.control = control;
    this.paused = null;
    this.kept = new Set();  // undo tokens the core still keeps
    this.entries = [];
  }

  /// The agents column's panels: "Agents" holds the confirmation cards, "Activity" the offers and the log.
  panels() {
    return {
      agents: {
        title: () => "Agents",
        mount: (section) => {
          this.cards = el("div", { id: "cards" });
          section.append(this.cards);
        },
      },
      activity: {
        title: () => "Activity",
        mount: (section) => {
          this.clearButton = el("button", { id: "clear-activity", type: "button", className: "link" }, "Clear");
          section.querySelector("h2").append(" ", this.clearButton);
          this.offerList = el("ol", { id: "offers", className: "plain" });
          this.activityList = el("ol", { id: "activity", className: "plain" });
          section.append(this.offerList, this.activityList);
        },
      },
    };
  }

  async start() {
    const model = this.model;
    model.on("control:paused", (payload) => { this.paused = payload?.paused ?? null; this.renderPause(); });
    model.on("control:audit", (entry) => this.addEntry(entry));
    model.on("control:activity-cleared", () => { this.entries = []; this.renderActivity(); });
    model.on("control:undo-kept", ({ token }) => { this.kept.add(token); this.renderActivity(); });
    model.on("control:undo-forgotten", ({ token }) => { this.kept.delete(token); this.renderActivity(); });

    byId("pause").addEventListener("click", () => this.togglePause());
    this.clearButton.addEventListener("click", () => this.agents.clearActivity().catch((e) => this.model.toast(String(e), "error")));
    this.model.onChange((what) => { if (what === "offers") this.renderOffers(); });

    this.paused = this.control.status?.paused ?? null;
    try { this.entries = await this.agents.audit(KEEP); } catch { this.entries = []; }
    try { this.kept = new Set(await this.agents.undoTokens()); } catch { /* none kept */ }
    this.renderPause();
    this.renderOffers();
    this.renderActivity();
  }

  async togglePause() {
    try {
      this.paused = await this.agents.pause(!this.paused);
      this.renderPause();
    } catch (e) {
      this.model.toast(`Cannot pause agents: ${e}`, "error");
    }
  }

  renderPause() {
    const button = byId("pause");
    button.textContent = this.paused ? "Resume agents" : "Pause agents";
    button.setAttribute("aria-pressed", String(!!this.paused));
    const note = byId("paused-note");
    note.textContent = this.paused ? `Agents paused by ${this.paused.who}.` : "";
    note.title = note.textContent;  // the whole text where the header shortens it
  }

  renderOffers() {
    replace(this.offerList, this.model.offers.slice().reverse().map((offer) => el("li", { className: "offer", dataset: { offer: offer.id } },
      el("span", { className: "when" }, timeText(offer.at)), " ", el("span", {}, offer.text), " ",
      el("button", { type: "button", className: "take", onclick: () => { this.model.dismissOffer(offer.id); offer.act?.(); } }, offer.label),
      el("button", { type: "button", className: "close", title: "Dismiss", onclick: () => this.model.dismissOffer(offer.id) }, "×"))));
  }

  // The newest entries first; an entry that arrives alone is put on top without redrawing the rest.
  renderActivity() {
    this.fresh = [];
    replace(this.activityList, this.entries.slice(-SHOWN).reverse().map((entry) => this.entryNode(entry)));
  }

  addEntry(entry) {
    this.entries.push(entry);
    if (this.entries.length > KEEP) this.entries.splice(0, this.entries.length - KEEP);
    // Entries that come in a burst are drawn together (a timer, not a frame: hidden windows draw no frames).
    (this.fresh ??= []).push(entry);
    if (this.fresh.length > 1) return;
    setTimeout(() => {
      const list = this.activityList;
      const fresh = this.fresh.splice(0).slice(-SHOWN);
      list.prepend(...fresh.reverse().map((e) => this.entryNode(e)));
      while (list.childElementCount > SHOWN) list.lastElementChild.remove();
    }, 50);
  }

  entryNode(entry) {
    const token = entry.undo?.token;
    const undo = typeof token === "string" && entry.actor === "agent" && this.kept.has(token)
      ? el("button", { type: "button", className: "undo", title: entry.undo.label ?? "Undo", dataset: { token },
        onclick: (e) => this.undo(token, e.target, entry) }, "Undo")
      : null;
    return el("li", { className: entry.ok ? "ok" : "failed", dataset: { id: String(entry.id) } },
      el("span", { className: "when" }, timeText(entry.at)), " ",
      el("strong", {}, entry.caller), " ", el("code", {}, entry.action), " ",
      el("span", { className: "summary" }, entry.summary ?? entry.args ?? ""),
      entry.ok ? null : el("span", { className: "error" }, ` — ${entry.error ?? "failed"}`), " ", undo);
  }

  /// Puts back what an agent's write replaced, only while the file still holds what the agent wrote, and only for
  /// the file the entry's own call wrote (a record that names another file is not this entry's).
  async undo(token, button, entry = null) {
    if (button) button.disabled = true;
    try {
      const record = await this.agents.undoRecord(token);
      if (!record || record.kind !== "write") throw "this change can no longer be undone";
      if (entry && !undoesEntry(record, entry)) throw `the undo record names ${record.path}, which this call did not write`;
      const named = filePathArg(record);  // a name that is not UTF-8 by its exact form (`rawPath`)
      let current = null;
      try { current = await this.files.readText(record.root, named); } catch { current = null; }
      const view = current === null ? { unchanged: false } : await this.agents.undoRecord(token, current);
      if (!view || !view.unchanged) throw `${record.path} changed since the agent wrote it`;
      if (record.created) await this.files.trash(record.root, named);
      else await this.files.writeText(record.root, named, record.before);
      await this.agents.forgetUndo(token);
      await this.agents.pushActivity({ action: "files.undo", summary: `undid the agent's write of ${record.path}`,
        target: { kind: "file", root: record.root, path: record.path, ...(record.rawPath ? { rawPath: record.rawPath } : {}) },
        effect: "change" });
      this.model.toast(`Restored ${record.path}.`);
    } catch (e) {
      this.model.toast(`Cannot undo: ${e}`, "error");
      if (button) button.disabled = false;
    }
  }
}

/// Whether an undo record is of the file its activity entry's call wrote (by the entry's target).
export function undoesEntry(record, entry) {
  const target = entry?.target;
  if (!target || target.kind !== "file") return false;
  return target.root === record.root && target.path === record.path && (target.rawPath ?? null) === (record.rawPath ?? null);
}

/// Confirmation cards, shown in `cards`: `ask` shows one card per call and answers "allow", "deny" or "timeout".
export function cardAsker(model, cards) {
  return ({ callId, record, args, caller, waitMs, signal }) => new Promise((resolve) => {
    let left = Math.ceil(waitMs / 1000);
    const count = el("span", { className: "countdown" }, `${left} s`);
    const argsText = JSON.stringify(args ?? {});
    const card = el("div", { className: "card", role: "alertdialog", dataset: { callId, action: record.id } },
      el("p", {}, el("strong", {}, caller?.label ?? "An agent"), ` wants to ${record.title.toLowerCase()} (`, el("code", {}, record.id), ")"),
      el("pre", { className: "args" }, shortened(argsText, 601)),
      el("div", { className: "buttons" },
        el("button", { type: "button", className: "allow", onclick: () => done("allow") }, "Allow"),
        el("button", { type: "button", className: "deny", onclick: () => done("deny") }, "Deny"), count));
    const tick = setInterval(() => { left -= 1; count.textContent = `${Math.max(0, left)} s`; }, 1000);
    const timer = setTimeout(() => done("timeout"), waitMs);
    const onAbort = () => done("cancel");
    signal?.addEventListener("abort", onAbort, { once: true });
    function done(choice) {
      clearInterval(tick);
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      card.remove();
      resolve(choice);
    }
    cards.append(card);
    model.toast(`${caller?.label ?? "An agent"} asks to ${record.title.toLowerCase()}.`);
  });
}
