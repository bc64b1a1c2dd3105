// F6 and Shift+F6 move the keyboard focus between the window's regions (the header, the side bar, the stage and
// the agents' column), back to where it last was in each: the way out of a terminal or an editor, which keep
// Tab for themselves. While a dialog or the Settings page is open the focus stays in it.
const REGIONS = ["header", "#side", "#stage", "#agents"];
const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), " +
  "a[href], [tabindex]:not([tabindex='-1'])";

function shown(node) { return Boolean(node && node.getClientRects().length); }

function firstFocusable(region) {
  return [...region.querySelectorAll(FOCUSABLE)].find(shown) ?? null;
}

export function cycleRegions() {
  // region → the element that last had the focus in it, held weakly: a view closed since (its whole detached
  // tree, its editor or terminal with it) must not be kept alive by its last focused field.
  const last = new Map();
  document.addEventListener("focusin", (event) => {
    const region = REGIONS.map((s) => document.querySelector(s)).find((r) => r?.contains(event.target));
    if (region) last.set(region, new WeakRef(event.target));
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "F6" || event.ctrlKey || event.altKey || event.metaKey) return;
    if (document.querySelector("dialog[open], #settings-page:not([hidden])")) return;
    const regions = REGIONS.map((s) => document.querySelector(s)).filter((r) => shown(r) && firstFocusable(r));
    if (!regions.length) return;
    event.preventDefault();
    event.stopPropagation();
    const at = regions.findIndex((r) => r.contains(document.activeElement));
    const step = event.shiftKey ? -1 : 1;
    const next = regions[at < 0 ? 0 : (at + step + regions.length) % regions.length];
    const remembered = last.get(next)?.deref();
    (remembered?.isConnected && shown(remembered) ? remembered : firstFocusable(next))?.focus();
  }, true);
}
