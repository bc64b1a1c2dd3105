// The one gate of what a call names. Every call the relay runs passes it after its arguments are checked and
// before the question and the body: each argument its record marks as naming a file, a folder, a browser session
// or a profile (`names`, ui/lib/action_records.js; `names` of a dispatcher's entries) is resolved by the core and
// judged by one rule each — `fs_agent_reach` for paths (q7's own folders, secret stores, the places that start
// programs), `browser_agent_reach` for sessions and profiles (those the user does not share). A new action is held
// by it through its record alone. When the core cannot judge, the call is refused: nothing named goes unchecked.
import { refused } from "./rules.js";

const ROOTED = new Set(["root", "file", "repoFile"]);

// A path argument's value joined below a folder of the project: texts as they are, {raw} names with the folder's
// "%" written %25, as the file commands read them.
function below(folder, value) {
  if (!folder) return value;
  const top = folder.replace(/\/+$/, "");
  if (value && typeof value === "object" && typeof value.raw === "string") return { raw: `${top.replaceAll("%", "%25")}/${value.raw}` };
  return `${top}/${value}`;
}

/// What the call names, as the core's two checks take it: {paths: [{root?, path}], sessions: [{session} |
/// {profile}]}. `root`: the project the call works in (null when none is known: the body refuses such a call).
export function namedThings(record, args, root) {
  const paths = [];
  const sessions = [];
  const declared = Object.entries(record?.names ?? {});
  if (root && declared.some(([, kind]) => ROOTED.has(kind))) paths.push({ root, path: "" });
  for (const [key, kind] of declared) {
    const given = args?.[key];
    if (given === undefined || given === null || kind === "none" || kind === "root") continue;
    for (const value of Array.isArray(given) ? given : [given]) {
      if (kind === "file" || kind === "repoFile") {
        const path = kind === "repoFile" && typeof args.repo === "string" ? below(args.repo, value) : value;
        if (typeof path === "string" && path.startsWith("/")) paths.push({ path });
        else if (root) paths.push({ root, path });
      } else if (kind === "folder" || kind === "local") {
        if (typeof value === "string") paths.push({ path: value });
      } else if (kind === "session") {
        sessions.push({ session: value });
      } else if (kind === "profile" && typeof value === "string" && value !== "") {
        sessions.push({ profile: value });
      } else if (kind === "tab" && typeof value === "string") {
        sessions.push({ session: { tab: value } });
      } else if (kind === "viewApp" && typeof value === "string" && value.startsWith("web:")) {
        sessions.push({ session: { kind: "app", id: value.slice(4) } });
      }
    }
  }
  return { paths, sessions };
}

// Effects of calls that change nothing on this computer: the places that start programs may be read by them.
const READING = new Set(["read", "view"]);

/// Refuses (throws) a call that names what agents may not touch. `core`: {paths(list, change), sessions(list)},
/// each answering a verdict per item (a text, or null); `rootFor(args, ctx)`: the project a call without `root`
/// works in; `effect`: the call's declared effect (a change when not given).
export async function checkReach(record, args, ctx, { core, rootFor, effect = null }) {
  const rooted = Object.values(record?.names ?? {}).some((kind) => ROOTED.has(kind));
  let root = typeof args?.root === "string" ? args.root : null;
  if (rooted && root === null && rootFor) root = await rootFor(args, ctx).catch(() => null);
  const { paths, sessions } = namedThings(record, args, root);
  if (!paths.length && !sessions.length) return;
  let verdicts;
  try {
    const change = !READING.has(effect);
    verdicts = await Promise.all([paths.length ? core.paths(paths, change) : [], sessions.length ? core.sessions(sessions) : []]);
  } catch (e) {
    // An argument the core refuses to read (a NUL in a path) is refused as the call's own body would refuse it.
    if (typeof e === "string" && e.startsWith("invalid args")) throw e;
    throw refused(`${record.id}: q7 could not check what this call names (${e?.message ?? e}), so it was not run`);
  }
  const asked = [paths, sessions];
  if (!verdicts.every((list, i) => Array.isArray(list) && list.length === asked[i].length)) {
    throw refused(`${record.id}: q7 could not check what this call names, so it was not run`);
  }
  for (const verdict of verdicts.flat()) {
    if (verdict !== null) throw refused(`${record.id}: ${typeof verdict === "string" ? verdict : "agents may not touch what this call names"}`);
  }
}

/// The checks over the control service's commands (ui/lib/services/control.js).
export function coreReach(control) {
  return {
    paths: (paths, change) => control.reachPaths(paths, change),
    sessions: (sessions) => control.reachSessions(sessions),
  };
}

/// The title agents read for a view whose page belongs to a session the user does not share.
export const UNSHARED_TAB = "a tab the user does not share";

// The session item of a view's page: its tab when it shows one, else a web app's own.
function viewSession(view, tab) {
  if (typeof tab === "string") return { session: { tab } };
  if (typeof view?.app === "string" && view.app.startsWith("web:")) return { session: { kind: "app", id: view.app.slice(4) } };
  return null;
}

/// The views as agents may read them: a Browser or web-app view that shows a page of a session the user does not
/// share keeps its id, app and place but not its title. `tabOf(viewId)`: the tab a view shows, or null. When the
/// core cannot judge, every such title is left out.
export async function veilViews(views, tabOf, core) {
  const asked = [];
  const at = [];
  views.forEach((view, i) => {
    const item = viewSession(view, tabOf(view.id));
    if (item) { asked.push(item); at.push(i); }
  });
  if (!asked.length) return views;
  const verdicts = await core.sessions(asked).catch(() => null);
  const out = [...views];
  at.forEach((i, k) => {
    if (!Array.isArray(verdicts) || verdicts[k] !== null) out[i] = { ...out[i], title: UNSHARED_TAB };
  });
  return out;
}
