// Toasts: short messages at the corner, each gone after a few seconds (an Undo's after 10, and not while the pointer
// is on it), some with one action ("Undo"); the model keeps the last 50 for app.toasts.
import { byId, el } from "./dom.js";

export function showToasts(model) {
  model.onChange((what, toast) => {
    if (what !== "toast") return;
    const node = el("div", { className: `toast ${toast.kind}`, role: "status" }, toast.text);
    if (toast.action && toast.act) {
      // Once only: a second click must not undo twice.
      node.append(" ", el("button", { type: "button", className: "toast-action", onclick: () => { node.remove(); toast.act(); } },
        toast.action));
    }
    byId("toasts").append(node);
    // A toast with an action, or an error, stays 10 s as desktop notifications do; none goes while the pointer or
    // the focus is on it, but once they leave after its time.
    let due = false;
    const held = () => node.matches(":hover") || node.contains(document.activeElement);
    const leave = () => { if (due && !held()) node.remove(); };
    node.addEventListener("pointerleave", leave);
    node.addEventListener("focusout", () => setTimeout(leave, 0));
    setTimeout(() => { due = true; leave(); }, toast.kind === "error" || toast.act ? 10000 : 4000);
  });
}

/// A note that stays at the corner until the person dismisses it (`id` names it; shown again, it is not doubled).
export function showNote(id, text) {
  byId(id)?.remove();
  const node = el("div", { id, className: "toast info note", role: "alert" }, text, " ",
    el("button", { type: "button", className: "toast-action", onclick: () => node.remove() }, "Dismiss"));
  byId("toasts").append(node);
  return node;
}
