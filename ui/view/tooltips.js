// The interface's tooltips: the title of the element under the pointer, drawn by the page a moment after the
// pointer stops on it, beside the element and never in the pointer's way (clicks go through it). It goes as
// soon as the pointer leaves the element or the window, a button or key is pressed, or anything scrolls, and
// after a press it stays away until the pointer comes to another element. The window draws none of its own
// over the interface: those came back over the row under the pointer after every redraw.
import { el } from "./dom.js";

const DELAY_MS = 500;
const GAP = 4;

export function installTooltips(root = document.body) {
  const tip = el("div", { className: "q7-tooltip", role: "tooltip", hidden: true });
  root.append(tip);
  let target = null;  // the titled element under the pointer
  let quiet = null;  // the element pressed on: no tooltip for it until the pointer leaves it
  let timer = null;
  let watch = null;
  const pointer = { x: -1, y: -1 };

  const hide = () => {
    clearTimeout(timer);
    clearInterval(watch);
    timer = watch = null;
    tip.hidden = true;
  };
  const show = () => {
    timer = null;
    const text = target?.isConnected ? target.getAttribute("title") : "";
    if (!text) return;
    tip.textContent = text;
    tip.hidden = false;
    place(tip, target.getBoundingClientRect());
    // A redraw that takes the element away, or moves it from under the pointer, takes its tooltip too.
    watch = setInterval(() => {
      if (target?.isConnected && target.contains(document.elementFromPoint(pointer.x, pointer.y))) return;
      target = null;
      hide();
    }, 200);
  };
  const titled = (node) => node?.closest?.("[title]:not([title=''])") ?? null;

  root.addEventListener("pointermove", (event) => { pointer.x = event.clientX; pointer.y = event.clientY; }, { passive: true });
  root.addEventListener("pointerover", (event) => {
    pointer.x = event.clientX;
    pointer.y = event.clientY;
    const found = titled(event.target);
    if (found === target) return;
    hide();
    target = found;
    if (target && target !== quiet) timer = setTimeout(show, DELAY_MS);
  });
  root.addEventListener("pointerout", (event) => {
    if (!target || target.contains(event.relatedTarget)) return;
    if (quiet === target) quiet = null;
    target = null;
    hide();
  });
  // The pointer left the window (or went under a page view laid over the interface).
  document.documentElement.addEventListener("pointerleave", () => { target = quiet = null; hide(); });
  const pressed = () => { quiet = target; hide(); };
  for (const type of ["pointerdown", "keydown", "wheel"]) window.addEventListener(type, pressed, true);
  window.addEventListener("scroll", hide, true);
  window.addEventListener("blur", hide);
  return tip;
}

// Below the element, or above it where the window ends or a tab's page lies below (the page's own view is drawn
// over the interface and would hide the tooltip); kept inside the window's width.
function place(tip, rect) {
  const { innerWidth, innerHeight } = window;
  const box = tip.getBoundingClientRect();
  const left = Math.min(Math.max(0, rect.left), Math.max(0, innerWidth - box.width));
  const pages = [...document.querySelectorAll(".browser-page")].map((page) => page.getBoundingClientRect());
  const clear = (top) => top >= 0 && top + box.height <= innerHeight && !pages.some((r) => r.width && r.height &&
    r.left < left + box.width && left < r.right && r.top < top + box.height && top < r.bottom);
  const below = rect.bottom + GAP;
  const above = rect.top - GAP - box.height;
  const top = clear(below) || !clear(above) && below + box.height <= innerHeight ? below : Math.max(0, above);
  tip.style.top = `${Math.round(top)}px`;
  tip.style.left = `${Math.round(left)}px`;
}
