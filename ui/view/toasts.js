// Toasts: short messages at the corner, each gone after a few seconds, some with one action ("Undo"); the model keeps the last 50 for app.toasts.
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
    setTimeout(() => node.remove(), toast.kind === "error" || toast.act ? 8000 : 4000);
  });
}
