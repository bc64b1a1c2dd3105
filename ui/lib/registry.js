// The interface's action records: what `__list` answers and what `app.help` describes. One record per action:
// id, title, description, group, params (its JSON schema), tool (a typed MCP tool), and its declaration: the
// effect word of a call (read, view, change, external, irreversible) and whether it is destructive, from which
// readOnly, the window's question (`confirm`, per listing from the configured mode), the activity log's effect
// and the MCP annotations are all derived (`declaredCall`, `listedFlags`).
import { EFFECTS, isDestructive, wouldAsk } from "./rules.js";
import { SECTIONS } from "./settings_sections.js";
import { agentChangeRefusal } from "./settings_schema.js";

const str = (description) => ({ type: "string", description });
const int = (description, minimum, maximum) => {
  const p = { type: "integer", description };
  if (minimum !== undefined) p.minimum = minimum;
  if (maximum !== undefined) p.maximum = maximum;
  return p;
};
const bool = (description) => ({ type: "boolean", description });
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const schema = (properties = {}, required = []) => {
  const s = { type: "object", properties };
  if (required.length) s.required = required;
  return s;
};

// A path of a project: a text, or {raw} for a name that is not UTF-8, as the file commands take it.
const pathArg = (description) => ({ type: ["string", "object"], description: `${description}; a name that is not UTF-8 as {"raw": its bytes, each that is not UTF-8 and "%" written %XX}, as \`rawPath\` gives it`,
  properties: { raw: str("The name's bytes: each that is not UTF-8, and \"%\", written %XX") }, required: ["raw"] });

const SECTION_IDS = SECTIONS.map((section) => section.id).join(", ");
const ROOT = str("Project root (default: the caller's terminal's project, else the active project)");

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

// Unavailable actions by id prefix, with why.
export const UNAVAILABLE = [
  ["board.", "no boards yet"],
  ["canvas.", "no canvases yet"],
  ["ai.", "no AI features yet"],
];

// Areas whose actions come from a dispatcher's schema: why they are missing when it did not answer.
const DISPATCHED = { browser: "the browser's commands did not answer", webapps: "the web apps' commands did not answer" };

export function unavailableReason(id) {
  for (const [prefix, reason] of UNAVAILABLE) if (id.startsWith(prefix)) return reason;
  return "unknown action; `q7 actions` lists what exists";
}

// The declaration of an action. `effect`: the effect word of its calls, or for an action whose effect depends on
// the arguments (a terminal opened with a command runs it) the most a call can do, with `effectFor(args)` giving
// each call's own. `additive`: a change that only adds (a bookmark, a comment) or only changes what the user sees;
// any other change is destructive (`isDestructive`). `idempotent`: the same call twice leaves what one leaves.
// `output`: the JSON schema of the answer, for actions whose answer is an object of a stable shape (MCP clients
// check the structured answer against it).
// `refusal(args)`: why this call is refused whatever the user would answer (a setting agents may not change), or
// null; the relay refuses before it asks.
function record(id, area, title, description, params, { effect = "read", tool = false, effectFor,
  additive = effect === "view", idempotent = effect === "view", output, refusal } = {}) {
  const r = { id, title, description, group: AREAS.find((a) => a.area === area).title, area, params,
    readOnly: effect === "read", destructive: isDestructive(effect, additive), additive: effect !== "read" && additive,
    idempotent: effect !== "read" && idempotent, tool, effect };
  if (effectFor) r.effectFor = async (args) => { const e = effectFor(args); return { effect: e, destructive: isDestructive(e, additive) }; };
  if (output) r.output = output;
  if (refusal) r.refusal = refusal;
  return r;
}

/// What one call does, from its record's declaration: {effect, destructive}. A call the declaration cannot judge
/// (its dispatcher did not answer) counts as the most a call of the action does, so that the user is asked.
export async function declaredCall(record, args) {
  const listed = { effect: record.effect, destructive: record.destructive };
  if (typeof record.effectFor !== "function") return listed;
  try {
    const call = await record.effectFor(args);
    if (!EFFECTS.includes(call?.effect)) return listed;
    return { effect: call.effect, destructive: typeof call.destructive === "boolean" ? call.destructive : isDestructive(call.effect) };
  } catch {
    return listed;
  }
}

const CURSOR = int("Cursor after the output so far (pass it as `since`)", 0);
const nullable = (type, description) => ({ type: [type, "null"], description });
const SEND_OUTPUT = schema({ id: str("Terminal id"), cursor: CURSOR }, ["id", "cursor"]);
const READ_OUTPUT = schema({ id: str("Terminal id"), text: str("The output"), cursor: CURSOR,
  status: str("idle, running or exited"), program: nullable("string", "The program in the foreground"), title: str("Title"),
  truncated: bool("`since` is older than the output kept: the text starts at the first line kept"),
  truncatedBytes: int("Bytes after `since` left out", 0) },
["id", "text", "cursor", "status"]);
const WAIT_OUTPUT = schema({ id: str("Terminal id"), matched: bool("Whether what was waited for came"),
  text: str("The output after `since`"), cursor: CURSOR, exited: bool("The terminal ended first"),
  timedOut: bool("The wait ran out first"),
  truncated: bool("Output after `since` was left out (older than the output kept, or before the text's last MiB)"),
  truncatedBytes: int("Bytes after `since` left out", 0) }, ["id", "matched", "text", "cursor"]);
const RUN_OUTPUT = schema({ exitCode: nullable("integer", "The command's exit status (null: it did not end)"),
  output: str("What it printed (past 1 MiB: its end, from a line's start)"), timedOut: bool("Ended for its time limit"),
  truncated: bool("The output's start was left out"),
  truncatedBytes: int("Bytes of the output left out", 0) }, ["exitCode", "output"]);
const CREATE_OUTPUT = schema({ id: str("Terminal id"), root: str("Its project"), cwd: str("Its folder"),
  title: nullable("string", "The title given"), cursor: CURSOR }, ["id", "root", "cursor"]);
// An answer that is not an object is described as it is; MCP hands it to clients as `{result: …}`.
const LIST_OUTPUT = { type: "array", description: "The terminals", items: schema({ id: str("Terminal id"),
  title: nullable("string", "Title"), root: str("Its project"), cwd: str("Its folder"), state: str("idle, running or exited"),
  program: nullable("string", "The program in the foreground"), cursor: CURSOR }, ["id", "state"]) };
const GIT_STATUS_OUTPUT = schema({ branch: nullable("string", "The branch (null: none or detached)"),
  detached: bool("HEAD is detached"), oid: nullable("string", "The head commit (null: no commit yet)"),
  upstream: nullable("string", "The upstream branch"), ahead: int("Commits ahead of the upstream", 0),
  behind: int("Commits behind the upstream", 0), stashes: int("Stash entries", 0),
  state: nullable("string", "The operation in progress: rebase, am, merge, cherry-pick, revert or bisect"),
  files: { type: "array", description: "Changed, untracked and conflicted files", items: schema({ path: str("Path in the repository"),
    origPath: nullable("string", "The path before a rename"), x: str("Index status letter"), y: str("Work tree status letter"),
    kind: str("changed, renamed, conflict, untracked or ignored"), submodule: bool("A submodule") }, ["path", "kind"]) } },
["branch", "detached", "files"]);
const INBOX_OUTPUT = schema({
  sections: { type: "array", description: "needsReview, returned, approved, waiting, drafts", items: schema({ id: str("Section"),
    items: { type: "array", description: "Pull requests", items: schema({ key: str("Pull request key"), title: str("Title") }, ["key"]) },
    total: int("How many the hosts count", 0), truncated: bool("More than the items shown") }, ["id", "items"]) },
  accounts: { type: "array", description: "The accounts asked", items: schema({ accountId: str("Account"), error: str("Why it failed") }, ["accountId"]) },
  fetchedAt: int("When the hosts answered (Unix ms)", 0) }, ["sections", "accounts"]);
const PICTURE_OUTPUT = schema({ mimeType: str("image/png"), width: int("Width in pixels", 0), height: int("Height in pixels", 0),
  data: str("The picture: moved to an image block of the result, named here") }, ["mimeType", "data"]);


const INDEX = int("Position in the folder (default: the end)", 0);
const BOOKMARK_RECORDS = [
  record("bookmarks.get", "browser", "Bookmarks",
    "The bookmark tree: the roots `bar` (Bookmarks bar) and `other` (Other bookmarks), each folder with `children`, each link with `url`; every node has `id` and `title`.",
    schema()),
  record("bookmarks.search", "browser", "Search bookmarks", "Bookmarks whose title or address holds the words: `results` with `id`, `title`, `url`, `folder`, `path`.",
    schema({ query: str("Words"), limit: int("At most this many (default 50)", 1, 500) }, ["query"])),
  record("bookmarks.add", "browser", "Add a bookmark", "Adds a link to a folder (web addresses only; bookmarklets are the user's). Returns the new `node`.",
    schema({ url: str("Address"), title: str("Title (default: the address)"), parent: str("Folder id (default: bar)"), index: INDEX }, ["url"]),
    { effect: "change", additive: true }),
  record("bookmarks.addFolder", "browser", "Add a bookmark folder", "Adds a folder. Returns the new `node`.",
    schema({ title: str("Title"), parent: str("Folder id (default: bar)"), index: INDEX }, ["title"]), { effect: "change", additive: true }),
  record("bookmarks.update", "browser", "Change a bookmark", "Renames a bookmark or folder, or gives a link a new address. Returns the `node`.",
    schema({ id: str("Bookmark id"), title: str("New title"), url: str("New address") }, ["id"]), { effect: "change" }),
  record("bookmarks.move", "browser", "Move a bookmark", "Moves a bookmark or folder into a folder. Returns `node`, `parent`, `index`.",
    schema({ id: str("Bookmark id"), parent: str("Folder id"), index: INDEX }, ["id", "parent"]), { effect: "change" }),
  record("bookmarks.remove", "browser", "Remove a bookmark",
    "Removes a bookmark or a folder with everything in it. Returns `removed` (the node), `parent` and `index`: bookmarks.restore puts it back.",
    schema({ id: str("Bookmark id") }, ["id"]), { effect: "irreversible" }),
  record("bookmarks.restore", "browser", "Restore a bookmark", "Puts back a node that bookmarks.remove answered, at its `parent` and `index`.",
    schema({ node: { type: "object", description: "The removed node" }, parent: str("Folder id"), index: int("Position", 0) }, ["node", "parent", "index"]),
    { effect: "change" }),
];

const KEY = str("Pull request key `<host>/<owner>/<repo>#<number>` (pulls.projectStatus and pulls.inbox give them)");
const HEAD = str("The head commit you read (default: the current head); a pull request that moved on is refused");
const PULL_RECORDS = [
  record("pulls.inbox", "git", "Pull request inbox",
    "The open pull requests that concern the user, from every connected code-host account: `sections` needsReview, returned, approved, waiting and drafts, each with `items` (`key`, `title`, `author`, `updatedAt`, ...), `total` and `truncated`; `accounts` with the error of each that failed. `root` narrows it to one open project's repositories.",
    schema({ root: str("Only the repositories of this open project"), force: bool("Ask the hosts again instead of their cached answers") }),
    { tool: true, output: INBOX_OUTPUT }),
  record("pulls.projectStatus", "git", "Pull requests of a project",
    "A project's repositories on their code hosts: for each repository its remote, account and the pull request of the current branch, if any (its `key`).",
    schema({ root: ROOT, force: bool("Ask the hosts again") })),
  record("pulls.get", "git", "Pull request", "One pull request: title, description, author, state, reviewers, head and base, merge state, what the host allows (`capabilities`).",
    schema({ key: KEY }, ["key"])),
  record("pulls.files", "git", "Pull request files", "The files a pull request changes: `path`, `status`, `additions`, `deletions`, `comments`.",
    schema({ key: KEY }, ["key"])),
  record("pulls.diff", "git", "Pull request diff",
    "A pull request's diff as unified text (`text`), all files or one `path`; with `root` (and `repo`) from a local clone when it has the commits.",
    schema({ key: KEY, path: str("One file"), root: str("Open project with a clone of the repository"), repo: str("Repository folder in the project") }, ["key"])),
  record("pulls.threads", "git", "Pull request comments", "The comment threads of a pull request: file and line, comments with author and text, resolved or not.",
    schema({ key: KEY }, ["key"])),
  record("pulls.checks", "git", "Pull request checks", "The CI checks and statuses of a pull request's head.",
    schema({ key: KEY }, ["key"])),
  record("pulls.commits", "git", "Pull request commits", "The commits of a pull request (GitHub lists at most 250; `commitCount` of pulls.get says how many there are).", schema({ key: KEY }, ["key"])),
  record("pulls.mergeInfo", "git", "Merge readiness", "Whether a pull request can be merged now, why not, and the merge methods the repository allows.",
    schema({ key: KEY }, ["key"])),
  record("pulls.comment", "git", "Comment on a pull request",
    "Posts a comment on the code host (other people see it): on the conversation, on one file (`path`), as a reply (`inReplyTo`, a comment id of pulls.threads), or on lines (`anchor` {path, end: {side, line, old, new, type}, start?} as pulls.diff numbers them). Only when the user asks.",
    schema({ key: KEY, body: str("Markdown text"), path: str("A file of the pull request"), inReplyTo: str("Comment id to reply to"),
      anchor: { type: "object", description: "Line anchor" } }, ["key", "body"]),
    { effect: "external", additive: true }),
  record("pulls.review", "git", "Review a pull request",
    "Submits a review on the code host (other people see it): `event` comment, approve, requestChanges (approveWithSuggestions and reject on Azure DevOps), with `body`. Only when the user asks.",
    schema({ key: KEY, event: { type: "string", enum: ["comment", "approve", "requestChanges", "approveWithSuggestions", "reject"], description: "Verdict" },
      body: str("Review text"), head: HEAD }, ["key", "event", "body"]),
    { effect: "external", additive: true }),
  record("pulls.merge", "git", "Merge a pull request",
    "Merges a pull request on the code host with `method` (pulls.mergeInfo lists the allowed ones); cannot be undone. Only when the user asks.",
    schema({ key: KEY, method: { type: "string", enum: ["merge", "squash", "rebase", "ff", "rebaseMerge"], description: "Merge method" },
      head: HEAD, title: str("Commit title"), message: str("Commit message") }, ["key", "method"]),
    { effect: "irreversible" }),
  record("pulls.autoMerge", "git", "Auto-merge a pull request", "Turns the host's auto-merge on (with `method`) or off. Only when the user asks.",
    schema({ key: KEY, enable: bool("On or off"), method: str("Merge method"), head: HEAD, title: str("Commit title"), message: str("Commit message") }, ["key", "enable"]),
    { effect: "external" }),
  record("pulls.setState", "git", "Change a pull request's state",
    "Marks a pull request ready for review or draft, closes or reopens it on the code host. Only when the user asks.",
    schema({ key: KEY, change: { type: "string", enum: ["ready", "draft", "close", "reopen"], description: "The change" } }, ["key", "change"]),
    { effect: "external" }),
];

export const RECORDS = [
  record("terminal.list", "terminals", "List terminals",
    "The open terminals: `id`, `title`, `root`, `state` (idle, running or exited), `program`, `cursor`.",
    schema({ root: str("Only the terminals of this project") }), { output: LIST_OUTPUT }),
  record("terminal.create", "terminals", "Open a terminal",
    "Opens a terminal in a project (in the background) and optionally types a command into it. Returns `id` and `cursor`.",
    schema({ root: ROOT, cwd: str("Folder inside the project"), command: str("Command to type and run"), title: str("Title") }),
    { effect: "change", tool: true, output: CREATE_OUTPUT, effectFor: (args) => (args.command ? "irreversible" : "change") }),
  record("terminal.send", "terminals", "Type into a terminal",
    "Types text into a terminal; a line end (or a final `\\n` written as two characters) presses Enter. Returns the `cursor` before the text, for `terminal.wait` and `terminal.read`.",
    schema({ id: str("Terminal id"), text: str("Text to type") }, ["id", "text"]),
    { effect: "irreversible", tool: true, output: SEND_OUTPUT }),
  record("terminal.keys", "terminals", "Press keys in a terminal",
    "Presses keys: Enter, Tab, Escape, Backspace, Up, Down, Left, Right, Home, End, PageUp, PageDown, Delete, Ctrl+<letter>.",
    schema({ id: str("Terminal id"), keys: { type: "array", items: { type: "string" }, description: "Key names in order" } }, ["id", "keys"]),
    { effect: "irreversible" }),
  record("terminal.read", "terminals", "Read terminal output",
    "A terminal's output as text: the last `lines` lines, or everything after `since` (a cursor). Returns `text`, `cursor`, `status`, `program`; from a `since` older than the output kept, `text` starts at a line's start and `truncated` and `truncatedBytes` say how much was left out.",
    schema({ id: str("Terminal id"), lines: int("Last lines (default 200)", 1, 100000), since: int("Cursor to read from", 0) }, ["id"]),
    { tool: true, output: READ_OUTPUT }),
  record("terminal.wait", "terminals", "Wait for a terminal",
    "Waits until a terminal prints (`until: \"output\"`, with `pattern`, a regular expression, to wait for a match), goes idle (`idle`), ends (`done`) or asks something (`attention`). Returns `matched`, `text` after `since`, `cursor`; `truncated` and `truncatedBytes` when some of the output after `since` was left out (a `since` older than the output kept).",
    schema({ id: str("Terminal id"), since: int("Cursor to look from (default: now)", 0),
      until: { type: "string", enum: ["output", "idle", "done", "attention"], description: "What to wait for (default output)" },
      pattern: str("Regular expression the output must match"), timeoutMs: int("Longest wait (default 30000)", 1, 900000) }, ["id"]),
    { tool: true, output: WAIT_OUTPUT }),
  record("terminal.run", "terminals", "Run a command",
    "Runs one command in the shell of a hidden terminal of the project, with its input closed, and answers `exitCode` (its status, the shell's own for a syntax error) and `output` (what it printed; past 1 MiB its end, with `truncated` and `truncatedBytes`, how much was left out). Ends the command after `timeoutMs` (default 120000, at most 900000).",
    schema({ command: str("Command line"), root: ROOT, cwd: str("Folder inside the project"), timeoutMs: int("Time limit", 1, 900000) }, ["command"]),
    { effect: "irreversible", tool: true, output: RUN_OUTPUT }),
  record("terminal.kill", "terminals", "Close a terminal", "Ends a terminal and the programs in it.",
    schema({ id: str("Terminal id") }, ["id"]), { effect: "irreversible" }),
  record("terminal.stopKept", "terminals", "Stop kept programs",
    "Stops the programs of a closed terminal that were kept running (`nohup`).",
    schema({ id: str("Terminal id") }, ["id"]), { effect: "irreversible" }),

  record("files.list", "files", "List a folder", "The entries of a project folder (ignored files left out).",
    schema({ root: ROOT, path: pathArg("Folder relative to the root (default: the root)") })),
  record("files.read", "files", "Read a text file", "A text file of a project.",
    schema({ root: ROOT, path: pathArg("File relative to the root") }, ["path"])),
  record("files.write", "files", "Write a text file",
    "Writes a text file of a project, whole. The user can undo it from q7's Activity panel; `Meta.undo` names the record.",
    schema({ root: ROOT, path: pathArg("File relative to the root"), content: str("The whole new text") }, ["path", "content"]),
    { effect: "change", idempotent: true }),
  record("files.search", "files", "Search the files",
    "Finds a text (or with `regex` a PCRE regular expression) in the files of a project, line by line, as the user's Find in Files does: the ignore rules honoured unless `ignored`, binary files left out. Returns `files` (each `path`, with `rawPath` for a name that is not UTF-8, `matches`, `lines` with `line`, `text` and the matches' `ranges` as [start, end] columns, 0-based in UTF-16 units), `matches`, `truncated` (stopped at `limit`) and `searched`. A file open in an editor of any window with changes not saved is searched in that text and marked `unsaved`. Files holding secrets are never returned.",
    schema({ root: ROOT, query: str("The text or regular expression"), regex: bool("`query` is a regular expression"),
      matchCase: bool("Letter case must match (default: no)"), wholeWord: bool("Only whole words"),
      include: { type: "array", items: { type: "string" }, description: "Only files these gitignore-style globs match (\"*.ts\", \"src/\")" },
      exclude: { type: "array", items: { type: "string" }, description: "Leave out files and folders these globs match" },
      ignored: bool("Also the files the ignore rules leave out"), context: int("Lines of context around each match (default 0)", 0, 5),
      limit: int("Stop after this many matches (default 200)", 1, 5000) }, ["query"])),
  record("files.open", "files", "Show a file", "Shows a file to the user in q7 (read-only).",
    schema({ root: ROOT, path: pathArg("File relative to the root") }, ["path"]), { effect: "view" }),

  record("git.status", "git", "Git status", "Branch, upstream and changed files of a repository.",
    schema({ root: ROOT, repo: str("Repository folder relative to the root (default: the root)") }), { tool: true, output: GIT_STATUS_OUTPUT }),
  record("git.diff", "git", "Git diff",
    "A diff: `kind` worktree (default), index, untracked, commit (`sha`) or stash (`index`); `path` narrows it.",
    schema({ root: ROOT, repo: str("Repository folder"), kind: { type: "string", enum: ["worktree", "index", "untracked", "commit", "stash"], description: "What to compare" },
      path: pathArg("One file"), sha: str("Commit, for kind commit"), index: int("Stash entry, for kind stash", 0) })),
  record("git.log", "git", "Git history", "Commits, newest first.",
    schema({ root: ROOT, repo: str("Repository folder"), rev: str("Start revision"), path: pathArg("Only commits touching this path"),
      skip: int("Commits to skip", 0), limit: int("At most this many (default 50)", 1, 1000) })),

  record("state.snapshot", "layout", "What is open",
    "The workspace, projects, views and terminals of this window, and which terminal and workspace the caller runs in (`callerTerminal`, `callerWorkspace`).",
    schema()),
  record("stage.views", "layout", "Views",
    "The views on the stage: `id`, `app`, `title`, `pane` (left or right), `where`, `visible`, `focused`.", schema()),
  record("stage.open", "layout", "Open a view",
    "Shows a view on the stage: `app` \"browser\", \"web:<id>\" (an installed web app), \"terminal\", \"files\", \"pulls\", \"git\", \"editor\" or \"search\" (Find in Files); an open one is reused unless `new`. `pane` puts it in the left or right pane of a split stage. Changes what the user sees: only when asked. Returns `view` and `changed`.",
    schema({ app: str("The view's app: browser, web:<id>, terminal, files, pulls, git, editor, search"),
      pane: { type: "string", enum: ["left", "right"], description: "Pane of a split stage" }, new: bool("Open another view even when one is open"),
      tabId: str("For app browser: the tab to show") }, ["app"]),
    { effect: "view" }),
  record("view.split", "layout", "Split the stage",
    "Splits the stage into two panes side by side; `app` is shown in the new pane. Changes what the user sees: only when asked. Returns `panes` and `changed`.",
    schema({ app: str("The view to show in the new pane"), pane: { type: "string", enum: ["left", "right"], description: "Where the new pane goes" } }),
    { effect: "view" }),
  record("project.list", "layout", "Projects", "The open projects: `root`, `name`, `active`.", schema()),
  record("project.open", "layout", "Open a project", "Opens a folder as a project of this window's workspace.",
    schema({ path: str("Folder path") }, ["path"]), { effect: "view" }),
  record("workspace.list", "layout", "Workspaces", "The workspaces: `id`, `name`, `projects`, `current`.", schema()),
  record("workspace.switch", "layout", "Switch workspace", "Shows another workspace in this window (only when the user asks).",
    schema({ id: str("Workspace id") }, ["id"]), { effect: "view" }),

  record("settings.open", "settings", "Show a Settings page",
    `Shows a page of q7's Settings to the user; changes no setting. \`section\`: ${SECTION_IDS} (agentControl is Connect agents, where only the user turns on "Allow agents outside q7"). While the user is typing, q7 holds the page as an offer in its Activity panel instead of taking the focus. Returns \`section\`, \`shown\`, \`offered\`, \`changed\`.`,
    schema({ section: str("Section id (default general); agents and connect-agents also name agentControl") }), { effect: "view" }),
  record("settings.get", "settings", "Read settings", "q7's settings, or one of them by `key`.", schema({ key: str("One setting") })),
  record("settings.set", "settings", "Change a setting",
    "Sets one setting of q7's settings schema (`key` such as browser.searchSuggest; `value` null removes it); a value of another type or an unknown key is refused with the type expected or the nearest key. Agent access, secrets and microphone settings are refused.",
    schema({ key: str("Setting, as section.member (browser.searchSuggest) or a top-level key"), value: { description: "New value, of the setting's type" } }, ["key"]),
    { effect: "change", idempotent: true, refusal: (args) => { const why = agentChangeRefusal(args.key); return why && `settings.set: ${why}`; } }),

  record("app.help", "app", "Actions by area", "The map of action areas, or one `area`'s actions.", schema({ area: str("Area") })),
  record("app.updateDownload", "app", "Download the update", "Downloads an available update (installing stays the user's).",
    schema(), { effect: "external", additive: true, idempotent: true }),
  record("app.screenshot", "app", "Screenshot of q7", "A PNG of a q7 window (`window`, default this one), scaled to `width`.",
    schema({ window: str("Window label"), width: int("Width in pixels", 16, 4096) }), { tool: true, output: PICTURE_OUTPUT }),
  record("app.toasts", "app", "q7's messages", "The last 50 messages q7 showed the user.", schema()),

  record("browser.select", "browser", "Show a browser tab",
    "Shows a tab in the Browser view of the stage, so the user sees its page and trusted input and screenshots reach it. Changes what the user sees. Returns `tab`, `view` and `changed`.",
    schema({ tab: str("Tab id (default: the tab you used last, else the user's focused tab)"), tabId: str("The same as `tab`") }),
    { effect: "view" }),
  ...BOOKMARK_RECORDS,
  ...PULL_RECORDS,
];

// A dispatcher's declaration of one call ({effect, destructive}), for the actions whose effect depends on their
// arguments.
function callEffect(name, effectOf) {
  return async (args) => effectOf({ ...args, action: name });
}

/// The records of this interface: its own, then those of the browser and web-app dispatchers when present.
export class Registry {
  constructor(records = RECORDS) {
    this.records = new Map(records.map((r) => [r.id, r]));
    this.extra = [];  // browser.* and webapps.* records from their schemas
    this.natives = [];  // the actions the core answers itself, as app.help lists them
    this.starts = {};  // per dispatched area, the ids its schema says to start with
    this.paletteCommands = null;  // area → [{id}]: the window's commands of that area (ui/lib/commands.js)
  }

  /// The core's own actions (`control_native_actions`): [{id, summary, args, tool}], listed with the app area.
  setNatives(natives) { this.natives = Array.isArray(natives) ? natives : []; }

  get(id) { return this.records.get(id) ?? this.extra.find((r) => r.id === id); }

  /// Adds records from a dispatcher's schema (`browser_agent_schema {flags: true}`): each of its actions as
  /// `<prefix><name>`, read-only and a typed tool where the entry says so, and among the area's starting points
  /// in app.help's map where it says `start`. `effectOf(action)`: the dispatcher's effect of one call, asked for
  /// the entries whose effect depends on their arguments (`effectByArguments`); without it they count as changes.
  addSchema(area, prefix, actions, effectOf = null) {
    const group = AREAS.find((a) => a.area === area).title;
    this.extra = this.extra.filter((r) => r.area !== area);
    this.starts[area] = [];
    for (const a of actions ?? []) {
      const name = a.action ?? a.name ?? a.id;
      if (typeof name !== "string" || !name || this.records.has(prefix + name)) continue;  // the interface's own wins
      // The dispatcher declares each action: its effect (the most a call can do), whether it is destructive.
      const effect = EFFECTS.includes(a.effect) ? a.effect : a.readOnly === true ? "read" : "change";
      const readOnly = effect === "read";
      this.extra.push({ id: prefix + name, title: a.title ?? name, description: a.description ?? "", group, area,
        params: a.params ?? a.inputSchema ?? schema(), readOnly,
        destructive: typeof a.destructive === "boolean" ? a.destructive : isDestructive(effect, false),
        additive: a.additive === true, idempotent: a.idempotent === true,
        tool: a.tool === true, ...(isObject(a.output) ? { output: a.output } : {}),
        effect, dispatch: area,
        ...(a.effectByArguments === true && effectOf ? { effectFor: callEffect(name, effectOf) } : {}) });
      if (a.start === true) this.starts[area].push(prefix + name);
    }
  }

  all() { return [...this.records.values(), ...this.extra]; }

  /// The `__list` answer's records: everything but the relay's own fields, `confirm` for this mode. An action
  /// whose effect depends on its arguments lists the most a call can do, so `confirm` says it may ask.
  list(mode) {
    return this.all().map((r) => {
      const { effectFor, refusal, area, dispatch, ...rest } = r;
      return { ...rest, confirm: wouldAsk(mode, r.effect) };
    });
  }

  /// The answer of `app.help`: the map of areas, one area's actions, or the error form.
  help(area) {
    const toolName = (id) => id.replace(/[^A-Za-z0-9_-]/g, "_").slice(0, 64);
    const of = (name) => this.all().filter((r) => r.area === name);
    if (area === undefined || area === null || area === "") {
      return {
        areas: AREAS.map((a) => {
          const own = of(a.area);
          const natives = a.area === "app" ? this.natives.length : 0;
          return { area: a.area, title: a.title, summary: areaSummary(a, own), actions: own.length + natives,
            start: [...a.start, ...(this.starts[a.area] ?? [])], typedTools: [...own.filter((r) => r.tool).map((r) => toolName(r.id)),
              ...(a.area === "app" ? this.natives.filter((n) => n.tool).map((n) => toolName(n.id)) : [])] };
        }),
        next: "Next: `q7 help <area>` (MCP: `q7_actions {area}`) lists an area's actions; `q7 describe <id>` shows one action's arguments.",
      };
    }
    const entry = AREAS.find((a) => a.area === area);
    if (!entry) return { error: `No area \`${area}\``, areas: AREAS.map((a) => a.area) };
    const own = of(area);
    const actions = own.map((r) => ({ id: r.id, args: synopsis(r.params), summary: r.description,
      ...(r.readOnly ? {} : { flags: r.destructive ? `${r.effect}, destructive` : r.effect }), tool: r.tool }));
    if (area === "app") {
      for (const { id, summary, args, tool } of this.natives) actions.push({ id, args, summary, flags: "answered by q7 itself", tool });
    }
    return { area, title: entry.title, summary: areaSummary(entry, own), tips: entry.tips, actions,
      commands: this.paletteCommands?.(area) ?? [] };
  }
}

function areaSummary(area, own) {
  if (area.reason) return `${area.summary} Not available in this interface (${area.reason}).`;
  if (DISPATCHED[area.area] && !own.some((r) => r.dispatch)) {
    return `${area.summary} Not available in this interface (${DISPATCHED[area.area]}).`;
  }
  return area.summary;
}

/// "id, lines?, since?": the argument names, `?` after the optional ones.
export function synopsis(params) {
  const props = Object.keys(params?.properties ?? {});
  const required = new Set(params?.required ?? []);
  return props.map((p) => (required.has(p) ? p : p + "?")).join(", ");
}

// The argument check of every road: the core's own (src/util/arg_schema.h) follows the same rules with the same
// texts. Unknown top-level arguments first, then the required ones, then each value (keys in code-unit order): a
// `type` (one name or a list), an `enum`, array `items`, nested `properties` and `required`, `minimum` and
// `maximum`. A null value counts as absent; a nested object may hold members its schema does not name.
const typeWord = (t) => (/^[aeiou]/.test(t) ? `an ${t}` : `a ${t}`);
const typeWords = (types) => types.map(typeWord).reduce((out, w, i) => (i === 0 ? w : out + (i === types.length - 1 ? " or " : ", ") + w), "");
const hasType = (value, t) => {
  switch (t) {
    case "string": return typeof value === "string";
    case "boolean": return typeof value === "boolean";
    case "integer": return Number.isInteger(value);
    case "number": return typeof value === "number" && Number.isFinite(value);
    case "array": return Array.isArray(value);
    case "object": return value !== null && typeof value === "object" && !Array.isArray(value);
    case "null": return value === null;
    default: return true;
  }
};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const sortedKeys = (object) => Object.keys(object).sort();

function membersProblem(schema, value, path) {
  const props = schema.properties;
  if (!props || typeof props !== "object") return null;
  for (const key of Array.isArray(schema.required) ? schema.required : []) {
    if (typeof key === "string" && (value[key] === undefined || value[key] === null)) return `missing argument \`${path}${key}\``;
  }
  for (const key of sortedKeys(value)) {
    if (value[key] === null || value[key] === undefined || !Object.hasOwn(props, key)) continue;
    const problem = valueProblem(props[key], value[key], path + key);
    if (problem) return problem;
  }
  return null;
}

// A word of `words` once blanks around `text` are trimmed and ASCII case is ignored.
function anyCaseMember(words, text) {
  const folded = asciiLower(text.trim());
  return words.some((word) => typeof word === "string" && asciiLower(word) === folded);
}
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

function valueProblem(schema, value, path) {
  if (!schema || typeof schema !== "object") return null;
  const types = (Array.isArray(schema.type) ? schema.type : schema.type === undefined ? [] : [schema.type]).filter((t) => typeof t === "string");
  if (types.length && !types.some((t) => hasType(value, t))) return `\`${path}\` must be ${typeWords(types)}`;
  if (Array.isArray(schema.enum) && !schema.enum.some((e) => same(e, value))) {
    return `\`${path}\` must be one of ${schema.enum.map((e) => (typeof e === "string" ? e : JSON.stringify(e))).join(", ")}`;
  }
  if (Array.isArray(schema.enumAnyCase) && typeof value === "string" && !anyCaseMember(schema.enumAnyCase, value)) {
    return `\`${path}\` must be one of ${schema.enumAnyCase.join(", ")} (in any case)`;
  }
  if (typeof value === "number") {
    const { minimum: min, maximum: max } = schema;
    const below = typeof min === "number" && value < min, above = typeof max === "number" && value > max;
    return below || above ? `\`${path}\` must be between ${min ?? "-∞"} and ${max ?? "∞"}` : null;
  }
  if (Array.isArray(value)) {
    if (schema.items === undefined) return null;
    for (let i = 0; i < value.length; i++) {
      const problem = valueProblem(schema.items, value[i], `${path}[${i}]`);
      if (problem) return problem;
    }
    return null;
  }
  if (value !== null && typeof value === "object") return membersProblem(schema, value, path + ".");
  return null;
}

/// Checks arguments against a record's schema. An error text or null.
export function checkArgs(record, args) {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return "args must be an object";
  const props = record.params?.properties;
  if (!props || typeof props !== "object") return null;
  for (const key of sortedKeys(args)) {
    if (Object.hasOwn(props, key)) continue;
    const known = Object.keys(props);
    return `unknown argument \`${key}\` (expected: ${known.length ? known.join(", ") : "no arguments"})`;
  }
  return membersProblem(record.params, args, "");
}
