// The browser's tabs as this window sees them: the records of `browser_state` and the "browser:tab" events, in
// strip order (pinned tabs first), with the marks the strip shows and the address-bar suggestions. Pure data;
// the Browser view draws it.

/// Tabs in the strip of a Browser view: this window's tabs, but not a web app's own page.
export function isBrowserTab(tab, label) {
  return !!tab && tab.window === label && tab.session?.kind !== "app";
}

export class TabList {
  constructor(label = "main") {
    this.label = label;
    this.tabs = new Map();  // id → TabInfo
    this.order = [];
  }

  /// The answer of `browser_state`: its tab list in its order replaces what was known.
  reset(snapshot) {
    const tabs = Array.isArray(snapshot?.tabs) ? snapshot.tabs.filter((t) => t && typeof t.id === "string") : [];
    this.tabs = new Map(tabs.map((t) => [t.id, t]));
    this.order = tabs.map((t) => t.id);
  }

  /// A "browser:tab" record (or a tab an open answered): updated in place, a new one after `after` or last.
  put(tab, after = null) {
    if (!tab || typeof tab.id !== "string") return;
    if (!this.tabs.has(tab.id)) {
      const at = after ? this.order.indexOf(after) : -1;
      if (at >= 0) this.order.splice(at + 1, 0, tab.id);
      else this.order.push(tab.id);
    }
    this.tabs.set(tab.id, tab);
  }

  remove(id) {
    this.tabs.delete(id);
    this.order = this.order.filter((x) => x !== id);
  }

  get(id) { return this.tabs.get(id) ?? null; }

  /// This window's browser tabs in strip order: pinned first, each group in list order.
  strip() {
    const mine = this.order.map((id) => this.tabs.get(id)).filter((t) => isBrowserTab(t, this.label));
    return [...mine.filter((t) => t.pinned), ...mine.filter((t) => !t.pinned)];
  }
}

/// The tab a view shows after `closed` goes: the next one in the strip, else the one before, else none.
export function nextSelected(strip, closed) {
  const ids = strip.map((t) => t.id);
  const at = ids.indexOf(closed);
  if (at < 0) return ids[0] ?? null;
  return ids[at + 1] ?? ids[at - 1] ?? null;
}

/// The small words a tab's strip entry shows besides its title, in a fixed order.
export function tabMarks(tab) {
  const marks = [];
  if (tab.pinned) marks.push("pinned");
  if (tab.crashed) marks.push("crashed");
  else if (tab.waking) marks.push("waking");
  else if (tab.asleep) marks.push("asleep");
  if (tab.loading && !tab.asleep && !tab.waking) marks.push("loading");
  if (tab.muted) marks.push("muted");
  else if (tab.audible) marks.push("audible");
  // The page uses the camera or microphone ("on"), or has it turned off for now ("muted").
  if (tab.camera) marks.push(tab.camera === "muted" ? "camera off" : "camera");
  if (tab.microphone) marks.push(tab.microphone === "muted" ? "microphone off" : "microphone");
  if (tab.agent?.active) marks.push(tab.agent.paused ? "agent paused" : "agent");
  if (tab.loadError) marks.push("failed");
  return marks;
}

/// What the strip entry says: the title, else the address, else "New tab".
export function tabTitle(tab) {
  const title = String(tab?.title ?? "").trim();
  if (title) return title;
  const url = String(tab?.url ?? "");
  return url && url !== "about:blank" ? url : "New tab";
}

/// The address-bar list: the history's inline completion first, then history entries, then search suggestions
/// not already there; at most `limit` rows of {kind: "history"|"search", text, url?}.
export function suggestionRows({ history = null, search = [], limit = 10 } = {}) {
  const rows = [];
  const seen = new Set();
  const add = (row) => {
    const key = row.url ?? `search:${row.text.toLowerCase()}`;
    if (seen.has(key) || rows.length >= limit) return;
    seen.add(key);
    rows.push(row);
  };
  if (history?.inline?.url) add({ kind: "history", text: history.inline.url, url: history.inline.url, title: "" });
  for (const item of history?.items ?? []) {
    if (typeof item?.url === "string") add({ kind: "history", text: item.url, url: item.url, title: String(item.title ?? "") });
  }
  for (const text of Array.isArray(search) ? search : []) {
    if (typeof text === "string" && text.trim()) add({ kind: "search", text: text.trim() });
  }
  return rows;
}

/// Download rows for the panel: newest first, with the buttons each state offers.
export function downloadRows(downloads) {
  const list = Array.isArray(downloads) ? downloads.filter((d) => d && typeof d.id === "string") : [];
  return list.slice().sort((a, b) => (b.startedAt ?? 0) - (a.startedAt ?? 0)).map((d) => {
    const actions = d.state === "confirm" ? ["keep", "discard"]
      : d.state === "downloading" ? ["cancel"]
      : d.state === "failed" && d.resumable ? ["resume"]
      : [];
    const size = d.total ? `${bytes(d.received ?? 0)} of ${bytes(d.total)}` : bytes(d.received ?? 0);
    const path = typeof d.path === "string" && d.path ? d.path : null;
    const folder = path && path.includes("/") ? path.slice(0, path.lastIndexOf("/")) || "/" : null;
    const where = !folder ? "" : d.state === "done" ? `Saved in ${folder}` : d.state === "downloading" ? `Saving to ${folder}` : "";
    return { id: d.id, name: String(d.name || d.url || d.id), state: String(d.state ?? ""), size, actions, path, where };
  });
}

/// A tab's title in the strip: its page's title, else its address, else what was typed for it when that could
/// not be opened (`typed`), else "New tab".
export function stripTitle(tab, typed = null) {
  const title = tabTitle(tab);
  return title === "New tab" && typed ? typed : title;
}

export function bytes(n) {
  if (!Number.isFinite(n) || n < 1024) return `${Math.max(0, Math.round(n || 0))} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = n;
  let unit = -1;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

/// The notice after the browser put background tabs to sleep to free memory ({slept, freed, pressure}).
export function memoryActedText(p) {
  const slept = Math.max(0, Math.round(Number(p?.slept) || 0));
  const tabs = slept === 1 ? "1 background tab" : `${slept} background tabs`;
  const freed = Number(p?.freed) > 0 ? `, freeing ${bytes(Number(p.freed))}` : "";
  return `Memory is low: ${tabs} went to sleep${freed}. They wake when you show them.`;
}

/// The notice when memory is low and no tab could go to sleep ({kept, reasons}).
export function memoryStuckText(p) {
  const kept = Math.max(0, Math.round(Number(p?.kept) || 0));
  const reasons = (Array.isArray(p?.reasons) ? p.reasons : []).map(String).filter(Boolean);
  const why = reasons.length ? ` (${reasons.join("; ")})` : "";
  return `Memory is low, but ${kept === 1 ? "1 tab stays" : `${kept} tabs stay`} awake${why}. Close tabs you no longer need.`;
}

/// The links of the bookmarks bar: the children of the "bar" root that have an address (folders left out).
export function barBookmarks(tree) {
  const bar = (tree?.roots ?? []).find((r) => r?.id === "bar");
  return (bar?.children ?? []).filter((n) => typeof n?.url === "string").map((n) => ({ id: n.id, title: String(n.title || n.url), url: n.url }));
}

/// The bookmark of `url` anywhere in the tree, or null.
export function findBookmark(tree, url) {
  const walk = (nodes) => {
    for (const node of nodes ?? []) {
      if (node?.url === url) return node;
      const inner = walk(node?.children);
      if (inner) return inner;
    }
    return null;
  };
  return url ? walk(tree?.roots) : null;
}
