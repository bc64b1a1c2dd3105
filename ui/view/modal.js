// A modal part of the page (Settings, a question before the window closes) keeps the keyboard while it is open:
// Tab goes round its controls, Escape answers it, and no key reaches the views behind it nor the window's menu
// shortcuts (Ctrl+N would otherwise open a file in the editor under it). Quitting stays possible.
import { el } from "./dom.js";

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), " +
  "a[href], [tabindex]:not([tabindex='-1'])";
// The keys a field inside keeps for editing, and the window's quit.
const KEPT_WITH_CTRL = new Set(["a", "c", "v", "x", "z", "y", "q"]);

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((n) => !n.closest("[hidden]") && n.getClientRects().length > 0);
}

/// Holds the keyboard inside `root` until the returned release runs. `onEscape` answers Escape.
export function holdKeyboard(root, { onEscape = () => {} } = {}) {
  const keys = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopImmediatePropagation();
      onEscape();
      return;
    }
    const inside = root.contains(event.target);
    if (event.key === "Tab") {
      const list = focusables(root);
      if (list.length === 0) { event.preventDefault(); return; }
      const at = list.indexOf(document.activeElement);
      if (!inside || (event.shiftKey ? at <= 0 : at === list.length - 1)) {
        event.preventDefault();
        (event.shiftKey ? list.at(-1) : list[0]).focus();
      }
      return;
    }
    const withCtrl = event.ctrlKey || event.metaKey || event.altKey;
    const kept = inside && (!withCtrl || (!event.altKey && KEPT_WITH_CTRL.has(event.key.toLowerCase())));
    if (kept || (withCtrl && !event.altKey && event.key.toLowerCase() === "q")) return;
    // The page's default action is what makes the window skip its menu shortcuts for this key.
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const focus = (event) => {
    if (!root.contains(event.target)) focusables(root)[0]?.focus();
  };
  document.addEventListener("keydown", keys, true);
  document.addEventListener("focusin", focus, true);
  return () => {
    document.removeEventListener("keydown", keys, true);
    document.removeEventListener("focusin", focus, true);
  };
}

/// Asks a question in the page over everything else; resolves with the id of the button pressed, or the last
/// button's id on Escape. `buttons`: [[id, words], ...], the first one focused.
export function askInPage({ id, title, text, details = [], buttons }) {
  const previous = document.activeElement;
  return new Promise((resolve) => {
    const heading = el("h2", { id: `${id}-title` }, title);
    const box = el("div", { className: "modal-box" }, heading, el("p", {}, text),
      details.length ? el("ul", { className: "modal-details" }, details.map((d) => el("li", {}, d))) : null,
      el("div", { className: "modal-buttons" }, buttons.map(([answer, words]) =>
        el("button", { type: "button", className: answer === buttons[0][0] ? "" : "secondary", dataset: { answer },
          onclick: () => done(answer) }, words))));
    const root = el("div", { id, className: "overlay", role: "alertdialog", "aria-modal": "true",
      "aria-labelledby": heading.id, dataset: { coversStage: "1" } }, box);
    document.getElementById(id)?.remove();
    document.body.append(root);
    const release = holdKeyboard(root, { onEscape: () => done(buttons.at(-1)[0]) });
    function done(answer) {
      release();
      root.hidden = true;
      if (previous?.isConnected) previous.focus?.();
      resolve(answer);
    }
    root.querySelector("button")?.focus();
  });
}
