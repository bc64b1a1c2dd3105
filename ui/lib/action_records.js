// The records the window's own actions are declared with: the argument schemas' pieces, the areas `app.help` shows,
// the answers' schemas, and `record`, which makes one action's declaration (its effect and whether it is
// destructive, from which readOnly, the question, the activity log's effect and the MCP annotations follow).
// Each record sits beside its body in ui/lib/actions.js.
import { EFFECTS, isDestructive } from "./rules.js";
import { SECTIONS } from "./settings_sections.js";

export const str = (description) => ({ type: "string", description });
export const int = (description, minimum, maximum) => {
  const p = { type: "integer", description };
  if (minimum !== undefined) p.minimum = minimum;
  if (maximum !== undefined) p.maximum = maximum;
  return p;
};
export const bool = (description) => ({ type: "boolean", description });
export const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
export const schema = (properties = {}, required = []) => {
  const s = { type: "object", properties };
  if (required.length) s.required = required;
  return s;
};

// What an argument names, for the one gate every call passes before its body (ui/lib/reach.js): a project root
// ("root"), a file or folder of the call's project ("file", relative to its root; "repoFile", relative to the
// call's `repo` in it), a folder or file of this
// computer by its absolute path ("folder", "local"), a browser session or profile ("session", "profile"), or
// nothing on this computer ("none": a pull request's file, a cookie's path), a browser tab by its id ("tab"), or
// the app of a view ("viewApp": "web:<id>" reaches that web app's session). The mark sits on the argument's
// schema under a symbol, so the listings' JSON leaves it out.
export const NAMES = Symbol("names");
export const NAME_KINDS = ["root", "file", "repoFile", "folder", "local", "session", "profile", "tab", "viewApp", "none"];
export const names = (kind, property) => {
  if (!NAME_KINDS.includes(kind)) throw new Error(`an argument cannot name \`${kind}\` (${NAME_KINDS.join(", ")})`);
  return { ...property, [NAMES]: kind };
};
// Argument names that always name something: an argument so named says what (`names`), or its record does not load.
export const NAMING_WORDS = ["root", "path", "paths", "cwd", "repo", "dir", "folder", "file", "files", "session", "profile"];
// And for the window's own records, the arguments that bring a tab or a web app's page on screen. (The browser's
// rows resolve their tab in the engine, which refuses one the user does not share before it acts.)
const WINDOW_NAMING_WORDS = [...NAMING_WORDS, "tab", "tabId", "app"];

// A path of a project: a text, or {raw} for a name that is not UTF-8, as the file commands take it.
export const pathArg = (description) => names("file", { type: ["string", "object"], description: `${description}; a name that is not UTF-8 as {"raw": its bytes, each that is not UTF-8 and "%" written %XX}, as \`rawPath\` gives it`,
  properties: { raw: str("The name's bytes: each that is not UTF-8, and \"%\", written %XX") }, required: ["raw"] });
/// A path of the call's repository (`repo`, else the root), as git takes it.
export const repoPathArg = (description) => names("repoFile", { ...pathArg(description), [NAMES]: "repoFile" });
/// A folder of the call's project (a terminal's working folder, a repository).
export const folderArg = (description) => names("file", str(description));
/// A folder of this computer by its absolute path.
export const absoluteFolder = (description) => names("folder", str(description));
/// A browser tab by its id.
export const tabArg = (description) => names("tab", str(description));
/// A text that names nothing on this computer, though its name says path or file.
export const remote = (property) => names("none", property);

/// The names map of a schema's marked properties ({argument: kind}); throws for an argument whose name says it
/// names something but whose schema does not say what.
export function declaredNames(id, params) {
  const out = {};
  for (const [key, property] of Object.entries(params?.properties ?? {})) {
    const kind = property?.[NAMES];
    if (kind !== undefined) out[key] = kind;
    else if (WINDOW_NAMING_WORDS.includes(key)) throw new Error(`${id}: argument \`${key}\` must say what it names (names(kind, …))`);
  }
  return out;
}

export const SECTION_IDS = SECTIONS.map((section) => section.id).join(", ");
export const ROOT = names("root", str("Project root (default: the caller's terminal's project, else the active project)"));

// Areas in the order `app.help` shows them. `reason` marks an area whose actions this interface cannot run.
export const AREAS = [
  { area: "terminals", title: "Terminals", summary: "Shells in the projects' folders: run a command and read its output, or open a terminal, type into it and wait for what it prints.",
    start: ["terminal.run", "terminal.list"],
    tips: ["`terminal.run` is the quickest way to run one command: it answers its exit code and output.",
      "`terminal.send` answers a `cursor`; pass it as `since` to `terminal.wait` and `terminal.read` to see only new output."] },
  { area: "files", title: "Files", summary: "The files of open projects: list folders, search, read and write text files, show a file to the user. Agent writes can be undone by the user.",
    start: ["files.list", "files.search", "files.read"], tips: ["Paths are relative to the project root and stay inside it.",
      "A name that is not UTF-8 comes with `rawPath` (its bytes, %XX for each that is not UTF-8): pass `path: {\"raw\": rawPath}` to act on that file."] },
  { area: "git", title: "Git and pull requests",
    summary: "Repository status, diffs and history of open projects, and pull requests on the connected code hosts. Code-host writes (comments, reviews, merges) are seen by other people.",
    start: ["git.status", "pulls.projectStatus", "pulls.inbox"],
    tips: ["A pull request's `key` is `<host>/<owner>/<repo>#<number>`: `pulls.projectStatus` gives the one of the current branch, `pulls.inbox` those waiting for the user.",
      "Post comments, reviews or merges only when the user asks."] },
  { area: "layout", title: "Layout and workspaces", summary: "What is open: workspaces, projects, the views on the stage and terminals.",
    start: ["state.snapshot", "stage.views", "project.list"],
    tips: ["Opening a project, a view or switching workspace changes what the user sees: do it only when asked."] },
  { area: "settings", title: "Settings", summary: "q7's settings document, and its Settings pages shown to the user. Agent access, secrets and the microphone are the user's alone.",
    start: ["settings.get", "settings.open"], tips: [] },
  { area: "app", title: "q7 app", summary: "The running app: version, windows, updates, the agents' activity, screenshots of q7 and its messages.",
    start: ["app.info", "app.help"], tips: [] },
  { area: "browser", title: "Browser", summary: "The built-in browser's tabs and pages, its bookmarks and history.",
    start: [],
    tips: ["Snapshot once, then act by ref; take a new snapshot when a ref fails.",
      "`browser.select {tab}` shows a tab in the Browser view, so the user sees it and trusted input (`input: \"native\"`) and screenshots reach it."] },
  { area: "webapps", title: "Web apps", summary: "Installed web apps and their pages.", start: [], tips: [] },
  { area: "boards", title: "Boards", summary: "Boards of notes and drawings.", start: [], tips: [], reason: "no boards yet" },
];

// The declaration of an action. `effect`: the effect word of its calls, or for an action whose effect depends on
// the arguments (a terminal opened with a command runs it) the most a call can do, with `effectFor(args)` giving
// each call's own. `additive`: a change that only adds (a bookmark, a comment) or only changes what the user sees;
// any other change is destructive (`isDestructive`). `idempotent`: the same call twice leaves what one leaves.
// `output`: the JSON schema of the answer, for actions whose answer is an object of a stable shape (MCP clients
// check the structured answer against it).
// `refusal(args)`: why this call is refused whatever the user would answer (a setting agents may not change), or
// null; the relay refuses before it asks.
// `effect` has no default: a record that leaves it out does not load. `names` come from the arguments' marks
// (`declaredNames`).
export function record(id, area, title, description, params, { effect, tool = false, effectFor,
  additive = effect === "view", idempotent = effect === "view", output, refusal } = {}) {
  if (!EFFECTS.includes(effect)) throw new Error(`${id}: the record must declare its effect (${EFFECTS.join(", ")})`);
  const r = { id, title, description, group: AREAS.find((a) => a.area === area).title, area, params,
    readOnly: effect === "read", destructive: isDestructive(effect, additive), additive: effect !== "read" && additive,
    idempotent: effect !== "read" && idempotent, tool, effect, names: declaredNames(id, params) };
  if (effectFor) r.effectFor = async (args) => { const e = effectFor(args); return { effect: e, destructive: isDestructive(e, additive) }; };
  if (output) r.output = output;
  if (refusal) r.refusal = refusal;
  return r;
}

export const CURSOR = int("Cursor after the output so far (pass it as `since`)", 0);
export const nullable = (type, description) => ({ type: [type, "null"], description });
export const SEND_OUTPUT = schema({ id: str("Terminal id"), cursor: CURSOR }, ["id", "cursor"]);
export const READ_OUTPUT = schema({ id: str("Terminal id"), text: str("The output"), cursor: CURSOR,
  status: str("idle, running or exited"), program: nullable("string", "The program in the foreground"), title: str("Title"),
  truncated: bool("`since` is older than the output kept: the text starts at the first line kept"),
  truncatedBytes: int("Bytes after `since` left out", 0) },
["id", "text", "cursor", "status"]);
export const WAIT_OUTPUT = schema({ id: str("Terminal id"), matched: bool("Whether what was waited for came"),
  text: str("The output after `since`"), cursor: CURSOR, exited: bool("The terminal ended first"),
  timedOut: bool("The wait ran out first"),
  truncated: bool("Output after `since` was left out (older than the output kept, or before the text's last MiB)"),
  truncatedBytes: int("Bytes after `since` left out", 0) }, ["id", "matched", "text", "cursor"]);
export const RUN_OUTPUT = schema({ exitCode: nullable("integer", "The command's exit status (null: it did not end)"),
  output: str("What it printed (past 1 MiB: its end, from a line's start)"), timedOut: bool("Ended for its time limit"),
  truncated: bool("The output's start was left out"),
  truncatedBytes: int("Bytes of the output left out", 0) }, ["exitCode", "output"]);
export const CREATE_OUTPUT = schema({ id: str("Terminal id"), root: str("Its project"), cwd: str("Its folder"),
  title: nullable("string", "The title given"), cursor: CURSOR }, ["id", "root", "cursor"]);
// An answer that is not an object is described as it is; MCP hands it to clients as `{result: …}`.
export const LIST_OUTPUT = { type: "array", description: "The terminals", items: schema({ id: str("Terminal id"),
  title: nullable("string", "Title"), root: str("Its project"), cwd: str("Its folder"), state: str("idle, running or exited"),
  program: nullable("string", "The program in the foreground"), cursor: CURSOR }, ["id", "state"]) };
export const GIT_STATUS_OUTPUT = schema({ branch: nullable("string", "The branch (null: none or detached)"),
  detached: bool("HEAD is detached"), oid: nullable("string", "The head commit (null: no commit yet)"),
  upstream: nullable("string", "The upstream branch"), ahead: int("Commits ahead of the upstream", 0),
  behind: int("Commits behind the upstream", 0), stashes: int("Stash entries", 0),
  state: nullable("string", "The operation in progress: rebase, am, merge, cherry-pick, revert or bisect"),
  files: { type: "array", description: "Changed, untracked and conflicted files", items: schema({ path: str("Path in the repository"),
    origPath: nullable("string", "The path before a rename"), x: str("Index status letter"), y: str("Work tree status letter"),
    kind: str("changed, renamed, conflict, untracked or ignored"), submodule: bool("A submodule") }, ["path", "kind"]) } },
["branch", "detached", "files"]);
export const INBOX_OUTPUT = schema({
  sections: { type: "array", description: "needsReview, returned, approved, waiting, drafts", items: schema({ id: str("Section"),
    items: { type: "array", description: "Pull requests", items: schema({ key: str("Pull request key"), title: str("Title") }, ["key"]) },
    total: int("How many the hosts count", 0), truncated: bool("More than the items shown") }, ["id", "items"]) },
  accounts: { type: "array", description: "The accounts asked", items: schema({ accountId: str("Account"), error: str("Why it failed") }, ["accountId"]) },
  fetchedAt: int("When the hosts answered (Unix ms)", 0) }, ["sections", "accounts"]);
export const PICTURE_OUTPUT = schema({ mimeType: str("image/png"), width: int("Width in pixels", 0), height: int("Height in pixels", 0),
  data: str("The picture: moved to an image block of the result, named here") }, ["mimeType", "data"]);


export const INDEX = int("Position in the folder (default: the end)", 0);
export const KEY = str("Pull request key `<host>/<owner>/<repo>#<number>` (pulls.projectStatus and pulls.inbox give them)");
export const HEAD = str("The head commit you read (default: the current head); a pull request that moved on is refused");