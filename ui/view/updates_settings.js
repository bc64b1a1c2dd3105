// Settings › Updates and the What's New note: the update state as it changes ("updates:state"), checking,
// downloading, restarting into the new version (now, or once no terminal runs a program), and the notes of the
// version just installed until the user has read them.
import { STEP_WORDS, installAnswerText, updateStateText, updateSteps, whatsNewNote } from "../lib/updates.js";
import { byId, el, replace } from "./dom.js";

export class Updates {
  /// openSettings(section): shows the Settings page at a section (the menu's Check for Updates opens Updates).
  /// cards(): the agents column's cards, which the what's-new note goes above.
  constructor({ services, model, menu, openSettings = () => {}, cards = () => null }) {
    this.updates = services.updates;
    this.cards = cards;
    this.menu = menu;
    this.model = model;
    this.openSettings = openSettings;
    this.status = null;
    this.body = null;
  }

  async start() {
    this.model.on("updates:state", (status) => this.changed(typeof status === "string" ? JSON.parse(status) : status));
    this.menu.on("check_updates", () => {
      Promise.resolve(this.openSettings("updates")).then(() => this.status?.active && this.step("check"));
    });
    try { this.changed(await this.updates.status()); } catch { /* not built in */ }
  }

  changed(status) {
    if (!status || typeof status !== "object") return;
    this.status = status;
    this.render();
    this.showNote();
  }

  async fill(body) {
    this.body = body;
    try { this.status = await this.updates.status(); } catch (e) {
      replace(body, el("p", { className: "error" }, `The update state cannot be read: ${e}`));
      return;
    }
    this.render();
  }

  render() {
    if (!this.body?.isConnected || !this.status) return;
    const s = this.status;
    const offered = s.available;
    replace(this.body,
      el("p", { className: "updates-state", role: "status", "aria-live": "polite" }, updateStateText(s)),
      el("div", { className: "updates-steps" }, updateSteps(s).map((step) => el("button", { type: "button",
        className: step === "check" ? "secondary" : "", dataset: { step }, onclick: () => this.step(step) }, STEP_WORDS[step]))),
      offered?.notes ? el("div", {}, el("h4", {}, `In q7 ${offered.version}`), el("pre", { className: "settings-read" }, offered.notes)) : null,
      el("dl", { className: "settings-values" },
        el("dt", {}, "This version"), el("dd", {}, s.version),
        el("dt", {}, "Channel"), el("dd", {}, s.channel),
        el("dt", {}, "Downloads by itself"), el("dd", {}, s.autoDownload ? "yes" : "no"),
        el("dt", {}, "Last check"), el("dd", {}, s.lastCheck ? new Date(Number(s.lastCheck)).toLocaleString() : "never")));
  }

  async step(step) {
    try {
      if (step === "check") this.changed(await this.updates.check());
      else if (step === "download") await this.updates.download();
      else if (step === "cancelIdle") await this.updates.cancelIdle();
      else {
        const answer = await this.updates.install(step === "whenIdle");
        const why = installAnswerText(answer);
        if (why) this.model.toast(why, answer.scheduled ? "info" : "error");
      }
    } catch (e) {
      this.model.toast(String(e), "error");
    }
    try { this.changed(await this.updates.status()); } catch { /* keep the last state */ }
  }

  // The note sits above the toasts until "Got it".
  showNote() {
    const note = whatsNewNote(this.status);
    const old = byId("whats-new");
    if (!note) { old?.remove(); return; }
    if (old) return;
    const box = el("section", { id: "whats-new", className: "card", "aria-labelledby": "whats-new-title" },
      el("h2", { id: "whats-new-title" }, note.title),
      note.notes ? el("pre", { className: "whats-new-notes" }, note.notes) : null,
      el("div", { className: "buttons" }, el("button", { type: "button", onclick: async () => {
        box.remove();
        await this.updates.whatsNewSeen().catch(() => {});
      } }, "Got it")));
    this.cards()?.before(box);
  }
}
