// What a closed editor, terminal or tab held is old garbage by the time it closes, which the engine's own
// collections (of young objects, as the page allocates) leave for a long time; the window's web process offers
// the interface `__q7_release_memory()` for a full collection. A burst of closes (a pane of views, every tab)
// asks once, a moment after the last.
const RELEASE_DELAY_MS = 1000;

let timer = null;

/// Asks for the collection a moment after the last call.
export function releaseMemorySoon(delay = RELEASE_DELAY_MS) {
  clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    const release = globalThis.__q7_release_memory;
    if (typeof release === "function") release();
  }, delay);
}
