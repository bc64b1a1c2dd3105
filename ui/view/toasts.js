// Toasts: short messages at the corner, each gone after a few seconds; the model keeps the last 50 for app.toasts.
import { byId, el } from "./dom.js";

export function showToasts(model) {
  model.onChange((what, toast) => {
    if (what !== "toast") return;
    const node = el("div", { className: `toast ${toast.kind}`, role: "status" }, toast.text);
    byId("toasts").append(node);
    setTimeout(() => node.remove(), toast.kind === "error" ? 8000 : 4000);
  });
}
