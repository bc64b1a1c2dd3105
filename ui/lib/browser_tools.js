// What the Browser view's tools show, as plain data: the profiles around a tab (whose profile it is, the
// window's profile for new tabs), the content-blocking state of a tab's site, and the reader view's article
// turned from the page's Markdown into blocks of text runs. Pure; the Browser view draws it.

/// A colour the interface may put in a style: "#rrggbb" only, else null.
export function safeColor(color) {
  return typeof color === "string" && /^#[0-9a-f]{6}$/i.test(color) ? color.toLowerCase() : null;
}

/// The profiles of a `browser_state` answer, each with {id, name, color, isDefault}.
export function profileList(snapshot) {
  const list = Array.isArray(snapshot?.profiles) ? snapshot.profiles : [];
  const defaultId = typeof snapshot?.defaultProfile === "string" ? snapshot.defaultProfile : null;
  return list.filter((p) => p && typeof p.id === "string").map((p) => ({ id: p.id, name: String(p.name ?? p.id),
    color: safeColor(p.color) ?? "#8391ab", isDefault: p.id === defaultId }));
}

/// What the toolbar says of a tab's session: {kind, name, color, profile (its id or null)}.
export function sessionBadge(session, profiles) {
  const kind = session?.kind;
  if (kind === "profile") {
    const p = profiles.find((x) => x.id === session.id);
    return { kind, name: p ? p.name : "Removed profile", color: p?.color ?? "#8391ab", profile: session.id };
  }
  const names = { project: "Project session", window: "Window guest", clean: "Clean session", app: "Web app" };
  return { kind: kind ?? "none", name: names[kind] ?? "No session", color: "#8391ab", profile: null };
}

/// The session new tabs of this window open in: the window's profile while the list has it, else none (the
/// browser's own choice: the workspace's profile, else the default one).
export function newTabSession(windowProfile, profiles) {
  return windowProfile && profiles.some((p) => p.id === windowProfile) ? { kind: "profile", id: windowProfile } : null;
}

/// The window's profile as the view shows it: the one named, else the default profile.
export function effectiveProfile(windowProfile, profiles) {
  return profiles.find((p) => p.id === windowProfile) ?? profiles.find((p) => p.isDefault) ?? profiles[0] ?? null;
}

const BLOCKING_REASONS = {
  on: "Trackers and ads are blocked on this site.",
  off: "Content blocking is switched off in the settings.",
  site: "Content blocking is off for this site.",
  profile: "Content blocking is off for this tab's profile.",
  page: "This page is not a web site: nothing is blocked here.",
};

/// The blocking panel for a status answer with its `tab` part: {available, text, site, siteOn, canToggle,
/// blocked, lists, state}. `canToggle` only where the per-site switch decides (a site, blocking on as a whole,
/// not off for the profile).
export function blockingView(status) {
  const tab = status?.tab ?? null;
  const site = typeof tab?.site === "string" && tab.site ? tab.site : null;
  const reason = typeof tab?.reason === "string" ? tab.reason : null;
  const available = status?.available === true;
  const offSites = Array.isArray(status?.offSites) ? status.offSites : [];
  const siteOn = site ? reason !== "site" : false;
  const lists = (Array.isArray(status?.lists) ? status.lists : []).filter((l) => l && typeof l.id === "string")
    .map((l) => ({ id: l.id, title: String(l.title ?? l.id), rules: Number(l.rules) || 0, ready: l.ready === true,
      error: typeof l.error === "string" ? l.error : null }));
  let text = reason ? BLOCKING_REASONS[reason] ?? reason : "No tab.";
  if (!available) text = "Content blocking is not available on this system yet.";
  else if (status?.state === "loading") text += " The lists are being prepared.";
  else if (status?.state === "error" && status?.on) text = "The block lists could not be prepared.";
  return { available, text, site, siteOn, canToggle: !!site && status?.on === true && (reason === "on" || reason === "site"),
    blocked: Number(tab?.blocked) || 0, state: String(status?.state ?? ""), lists, offSites: offSites.map(String) };
}

// ---- reader view ----

/// Runs of inline Markdown: [{text}] and [{text, href}] for http(s) links; emphasis and code marks dropped,
/// pictures kept as their alternative text.
export function inlineRuns(line) {
  const runs = [];
  const text = String(line ?? "");
  const pattern = /!\[([^\]]*)\]\(([^)\s]*)\)|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let at = 0;
  const plain = (s) => {
    const cleaned = s.replace(/\*\*([^*]+)\*\*/g, "$1").replace(/(^|[\s(])_([^_]+)_(?=$|[\s.,;:!?)])/g, "$1$2").replace(/`([^`]*)`/g, "$1");
    if (cleaned) runs.push({ text: cleaned });
  };
  for (const m of text.matchAll(pattern)) {
    plain(text.slice(at, m.index));
    if (m[1] !== undefined) {
      if (m[1]) runs.push({ text: `[${m[1]}]` });
    } else if (/^https?:\/\//i.test(m[4])) {
      runs.push({ text: m[3], href: m[4] });
    } else {
      plain(m[3]);
    }
    at = m.index + m[0].length;
  }
  plain(text.slice(at));
  // Neighbouring plain runs join.
  return runs.reduce((out, run) => {
    const last = out[out.length - 1];
    if (last && !last.href && !run.href) last.text += run.text;
    else out.push({ ...run });
    return out;
  }, []);
}

/// The reader's article (`text`, Markdown) as blocks: {kind: "heading", level} | "paragraph" | "item" | "code"
/// | "rule" | "row", each with `runs` (code: `text`). Unknown shapes read as paragraphs.
export function readerBlocks(markdown) {
  const blocks = [];
  const lines = String(markdown ?? "").split("\n");
  let para = [];
  const flush = () => {
    if (para.length) blocks.push({ kind: "paragraph", runs: inlineRuns(para.join(" ")) });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (/^```/.test(line)) {
      flush();
      const code = [];
      for (i++; i < lines.length && !/^```/.test(lines[i]); i++) code.push(lines[i]);
      blocks.push({ kind: "code", text: code.join("\n") });
      continue;
    }
    let m;
    if (!line.trim()) flush();
    else if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) { flush(); blocks.push({ kind: "heading", level: m[1].length, runs: inlineRuns(m[2]) }); }
    else if (/^---+\s*$/.test(line)) { flush(); blocks.push({ kind: "rule" }); }
    else if ((m = /^(?:[-*]|\d+\.)\s+(.*)$/.exec(line))) { flush(); blocks.push({ kind: "item", runs: inlineRuns(m[1]) }); }
    else if (/^\|.*\|\s*$/.test(line)) {
      flush();
      if (!/^\|(\s*---\s*\|)+\s*$/.test(line)) {
        const cells = line.trim().slice(1, -1).split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, "|"));
        blocks.push({ kind: "row", runs: inlineRuns(cells.join(" · ")) });
      }
    } else para.push(line.trim());
  }
  flush();
  return blocks;
}

// ---- the bookmarks manager ----

/// The bookmarks tree as the manager's rows, depth first: {id, title, url (null: a folder), depth, parent,
/// index, last (no sibling after it), root}. With `filter`, only links whose title or address holds it (any
/// case), without folders.
export function bookmarkRows(tree, filter = "") {
  const rows = [];
  const needle = String(filter ?? "").trim().toLowerCase();
  const walk = (nodes, depth, parent) => {
    const list = Array.isArray(nodes) ? nodes.filter((n) => n && typeof n.id === "string") : [];
    list.forEach((node, index) => {
      const url = typeof node.url === "string" ? node.url : null;
      const title = String(node.title || url || "");
      const row = { id: node.id, title, url, depth, parent, index, last: index === list.length - 1, root: parent === null };
      if (!needle) rows.push(row);
      else if (url && (title.toLowerCase().includes(needle) || url.toLowerCase().includes(needle))) rows.push({ ...row, depth: 0 });
      if (!url) walk(node.children, depth + 1, node.id);
    });
  };
  walk(tree?.roots, 0, null);
  return rows;
}

/// The folders a node may move into (not itself nor one inside it): {id, title, depth}.
export function moveTargets(tree, id) {
  const out = [];
  const walk = (nodes, depth) => {
    for (const node of Array.isArray(nodes) ? nodes : []) {
      if (!node || typeof node.url === "string" || node.id === id) continue;
      out.push({ id: node.id, title: String(node.title ?? node.id), depth });
      walk(node.children, depth + 1);
    }
  };
  walk(tree?.roots, 0);
  return out;
}
