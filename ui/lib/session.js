// What a window keeps of itself in the workspace session, and how it comes back: the stage's views, the active
// project and the terminals (the core keeps a terminal across a page reload; after a restart it is started again
// in its folder). Also the paths typed for a project, the recent projects and the words of the quit question.

export const RECENT_KEY = "recent-projects";
export const RECENT_KEEP = 10;
const KEPT_TERMINALS = 20;

/// A typed folder path: "~" and "~/…" stand for the home folder; surrounding blanks go.
export function expandHome(path, home) {
  const text = String(path ?? "").trim();
  if (!home) return text;
  const base = String(home).replace(/\/+$/, "");
  if (text === "~") return base || "/";
  if (text.startsWith("~/")) return `${base}/${text.slice(2)}`;
  return text;
}

/// Why a folder typed or chosen did not open, in words: `typed` as the person gave it, `full` with "~" expanded,
/// `error` the core's refusal.
export function folderRefusal({ typed, full, error, home }) {
  const why = String(error ?? "");
  if (String(typed ?? "").trim().startsWith("~") && !home) {
    return "The home folder is not known here, so a path starting with ~ cannot be opened: type the whole path.";
  }
  if (/must be absolute/.test(why)) return `${typed} is not a whole path: start it with / or ~/.`;
  if (/No such file or directory|not found/i.test(why)) return `There is no folder at ${full}.`;
  if (/not a directory/i.test(why)) return `${full} is a file, not a folder: open the folder that holds it.`;
  if (/Permission denied/i.test(why)) return `q7 may not read ${full}: permission denied.`;
  if (/refusing to open/.test(why)) {
    return `${full} is too broad to open as a project (a system folder or the home folder itself): open a folder inside it.`;
  }
  return `${full} cannot be opened: ${why}`;
}

/// The recent projects with `project` first: one entry per root, at most RECENT_KEEP.
export function rememberRecent(list, { root, name }, at = Date.now()) {
  const kept = readRecent(list).filter((entry) => entry.root !== root);
  return [{ root, name: name ?? root.split("/").pop() ?? root, at }, ...kept].slice(0, RECENT_KEEP);
}

/// The stored list as entries {root, name, at}; anything unreadable is left out.
export function readRecent(value) {
  if (!Array.isArray(value)) return [];
  return value.filter((e) => e && typeof e.root === "string" && e.root.startsWith("/"))
    .map((e) => ({ root: e.root, name: typeof e.name === "string" ? e.name : e.root, at: Number(e.at) || 0 }))
    .slice(0, RECENT_KEEP);
}

/// One terminal as kept: what starts it again in its folder.
export function keptTerminal(term) {
  const entry = { id: term.id, root: term.root };
  if (term.cwd) entry.cwd = term.cwd;
  if (term.title) entry.title = term.title;
  return entry;
}

/// This window's layout of its workspace: the stage's saved form, the active project, the visible terminals.
export function windowEntry({ stage, activeRoot, terminals }) {
  const entry = { stage };
  if (activeRoot) entry.activeRoot = activeRoot;
  entry.terminals = terminals.slice(0, KEPT_TERMINALS).map(keptTerminal);
  return entry;
}

/// How the terminals come back. `kept`: the layout's terminals; `live`: pty_list's records; `workspace`: the one
/// this window shows. A terminal still running for this window in this workspace (or in none) is adopted (kept
/// ones first, in their order, then others of the window); one of another workspace is held, out of sight, so
/// that it keeps running and comes back on switching back; a kept one that no longer runs starts again in its
/// folder when its project is open.
export function terminalPlan({ kept, live, label, workspace = null, openRoots }) {
  const keptList = Array.isArray(kept) ? kept.filter((t) => t && typeof t.root === "string") : [];
  const mine = new Map();
  const held = [];
  for (const info of Array.isArray(live) ? live : []) {
    if (!info || info.windowLabel !== label || info.alive === false) continue;
    if (!workspace || !info.workspace || info.workspace === workspace) mine.set(info.id, info);
    else held.push(info);
  }
  const adopt = [];
  const respawn = [];
  for (const term of keptList) {
    if (mine.has(term.id)) {
      adopt.push(mine.get(term.id));
      mine.delete(term.id);
    } else if (openRoots.has(term.root) && !held.some((info) => info.id === term.id)) {
      respawn.push({ root: term.root, cwd: term.cwd ?? null, title: term.title ?? null });
    }
  }
  adopt.push(...mine.values());
  return { adopt, respawn, held };
}

/// The question before quitting or closing a window (`last`: the last one, which quits), from the busy terminals'
/// programs and the paths of the documents not saved, which going discards; null when nothing needs asking.
export function quitText(programs, unsaved, { last = true } = {}) {
  const sentences = [];
  const m = programs.length;
  if (m > 0) {
    const groups = new Map();
    let unnamed = 0;
    for (const name of programs) {
      if (!name) unnamed += 1;
      else groups.set(name, (groups.get(name) ?? 0) + 1);
    }
    const entries = [...groups];
    let list = entries.slice(0, 4).map(([name, n]) => (n === 1 ? name : `${name} ×${n}`)).join(", ");
    const others = unnamed + Math.max(0, entries.length - 4);
    if (others !== 0 && list) list += ` and ${others} more`;
    let sentence;
    if (m === 1) sentence = list ? `A terminal is running ${list}` : "A terminal is running a program";
    else sentence = list ? `${m} terminals are running: ${list}` : `${m} terminals are running programs`;
    sentences.push(`${sentence}. ${m === 1 ? "It stops." : "They stop."}`);
  }
  if (unsaved.length > 0) {
    let names = unsaved.slice(0, 3).map((p) => p.slice(p.lastIndexOf("/") + 1)).join(", ");
    if (unsaved.length > 3) names += ` and ${unsaved.length - 3} more`;
    sentences.push(`Changes to ${names} are not saved: ${last ? "quitting" : "closing the window"} discards them.`);
  }
  return sentences.length ? sentences.join(" ") : null;
}
