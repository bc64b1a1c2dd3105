// The window's own actions, each its record (ui/lib/action_records.js `record`) beside its body, as one row. A body
// takes the checked arguments and the call's context ({caller, callId, timeoutMs, signal}) and answers {result,
// meta} (or a bare result) through the core's commands. The rows are made by a group function of what the bodies
// work with (`makeHandlers`); RECORDS are the rows' records, made without it.
import { ActionError, CODE, invalidArgs, meta, refused } from "./rules.js";
import { CREATE_OUTPUT, GIT_STATUS_OUTPUT, HEAD, INBOX_OUTPUT, INDEX, KEY, LIST_OUTPUT, PICTURE_OUTPUT, READ_OUTPUT, ROOT,
  RUN_OUTPUT, SECTION_IDS, SEND_OUTPUT, WAIT_OUTPUT, absoluteFolder, bool, folderArg, int, names, pathArg, repoPathArg, record, remote, schema, str, tabArg }
  from "./action_records.js";
import { answeredName } from "./editor_docs.js";
import { UNSHARED_TAB, coreReach, veilViews } from "./reach.js";
import { makeServices } from "./services/index.js";
import { SECTIONS, sectionById, settingsSectionId } from "./settings_sections.js";
import { SCHEMA_SECTIONS, agentChangeRefusal, agentRule, nearestSettingKey, settingValue, withoutHiddenSettings } from "./settings_schema.js";

// A wait inside a call ends this long before the core gives up on the call, so its answer still arrives.
const ANSWER_MARGIN_MS = 1500;

let tokenCount = 0;
export function undoToken(now = Date.now()) {
  tokenCount = (tokenCount + 1) % 1e6;
  return `w${now.toString(36)}-${tokenCount.toString(36)}-${Math.floor(Math.random() * 2 ** 32).toString(36)}`;
}

// The terminals, files, git, layout, settings and app actions.
function interfaceActions(k) {
  const { model, terminals, registry, stage, settings, session, services, control, files, git, updates, present, currentStage, limitOf, rootFor, termTarget, fileTarget, q7 } = k;
  // What the views show, as agents may read it: no title of a page the user does not share.
  const agentViews = (list) => veilViews(list, (id) => viewTab(currentStage(), id), coreReach(control));
  return [
    [record("terminal.list", "terminals", "List terminals",
      "The open terminals: `id`, `title`, `root`, `state` (idle, running or exited), `program`, `cursor`.",
      schema({ root: names("root", str("Only the terminals of this project")) }), { effect: "read", output: LIST_OUTPUT }),
    async (args) => {
      const list = await terminals.list(args.root);
      return { result: list, meta: meta(`listed ${list.length} terminal(s)`, null) };
    }],
    [record("terminal.create", "terminals", "Open a terminal",
      "Opens a terminal in a project (in the background) and optionally types a command into it. Returns `id` and `cursor`.",
      schema({ root: ROOT, cwd: folderArg("Folder inside the project"), command: str("Command to type and run"), title: str("Title") }),
      { effect: "change", tool: true, output: CREATE_OUTPUT, effectFor: (args) => (args.command ? "irreversible" : "change") }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const term = await terminals.create({ root, cwd: args.cwd, title: args.title });
      const cursor = await terminals.cursor(term.id);
      if (args.command) await terminals.send({ id: term.id, text: args.command + "\n" });
      return { result: { id: term.id, root, cwd: term.cwd, title: args.title ?? null, cursor },
        meta: meta(args.command ? `opened terminal ${term.id} and ran a command` : `opened terminal ${term.id}`,
          termTarget(term.id)) };
    }],
    [record("terminal.send", "terminals", "Type into a terminal",
      "Types text into a terminal; a line end (or a final `\\n` written as two characters) presses Enter. Returns the `cursor` before the text, for `terminal.wait` and `terminal.read`.",
      schema({ id: str("Terminal id"), text: str("Text to type") }, ["id", "text"]),
      { effect: "irreversible", tool: true, output: SEND_OUTPUT }),
    async (args) => {
      const answer = await terminals.send(args);
      return { result: answer, meta: meta(`typed ${String(args.text).length} characters into ${args.id}`, termTarget(args.id)) };
    }],
    [record("terminal.keys", "terminals", "Press keys in a terminal",
      "Presses keys: Enter, Tab, Escape, Backspace, Up, Down, Left, Right, Home, End, PageUp, PageDown, Delete, Ctrl+<letter>.",
      schema({ id: str("Terminal id"), keys: { type: "array", items: { type: "string" }, description: "Key names in order" } }, ["id", "keys"]),
      { effect: "irreversible" }),
    async (args) => {
      const answer = await terminals.keys(args);
      return { result: answer, meta: meta(`pressed ${args.keys.length} key(s) in ${args.id}`, termTarget(args.id)) };
    }],
    [record("terminal.read", "terminals", "Read terminal output",
      "A terminal's output as text: the last `lines` lines, or everything after `since` (a cursor). Returns `text`, `cursor`, `status`, `program`; from a `since` older than the output kept, `text` starts at a line's start and `truncated` and `truncatedBytes` say how much was left out.",
      schema({ id: str("Terminal id"), lines: int("Last lines (default 200)", 1, 100000), since: int("Cursor to read from", 0) }, ["id"]),
      { effect: "read", tool: true, output: READ_OUTPUT }),
    async (args) => {
      const answer = await terminals.read(args);
      return { result: answer, meta: meta(`read ${args.id}`, termTarget(args.id)) };
    }],
    [record("terminal.wait", "terminals", "Wait for a terminal",
      "Waits until a terminal prints (`until: \"output\"`, with `pattern`, a regular expression, to wait for a match), goes idle (`idle`), ends (`done`) or asks something (`attention`). Returns `matched`, `text` after `since`, `cursor`; `truncated` and `truncatedBytes` when some of the output after `since` was left out (a `since` older than the output kept).",
      schema({ id: str("Terminal id"), since: int("Cursor to look from (default: now)", 0),
        until: { type: "string", enum: ["output", "idle", "done", "attention"], description: "What to wait for (default output)" },
        pattern: str("Regular expression the output must match"), timeoutMs: int("Longest wait (default 30000)", 1, 900000) }, ["id"]),
      { effect: "read", tool: true, output: WAIT_OUTPUT }),
    async (args, ctx) => {
      const answer = await terminals.wait(args, { signal: ctx.signal, limitMs: limitOf(ctx) });
      return { result: answer, meta: meta(`waited for ${args.id}`, termTarget(args.id)) };
    }],
    [record("terminal.run", "terminals", "Run a command",
      "Runs one command in the shell of a hidden terminal of the project, with its input closed, and answers `exitCode` (its status, the shell's own for a syntax error) and `output` (what it printed; past 1 MiB its end, with `truncated` and `truncatedBytes`, how much was left out). Ends the command after `timeoutMs` (default 120000, at most 900000).",
      schema({ command: str("Command line"), root: ROOT, cwd: folderArg("Folder inside the project"), timeoutMs: int("Time limit", 1, 900000) }, ["command"]),
      { effect: "irreversible", tool: true, output: RUN_OUTPUT }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const answer = await terminals.run({ ...args, root }, { signal: ctx.signal, limitMs: limitOf(ctx) });
      const how = answer.exitCode === null ? (answer.timedOut ? "timed out" : "stopped") : `exit ${answer.exitCode}`;
      // The command itself stays out of the summary: it may carry a secret, and the log keeps summaries as given.
      return { result: answer, meta: meta(`ran a command (${how})`, { kind: "project", root }) };
    }],
    [record("terminal.kill", "terminals", "Close a terminal", "Ends a terminal and the programs in it.",
      schema({ id: str("Terminal id") }, ["id"]), { effect: "irreversible" }),
    async (args) => {
      const answer = await terminals.kill(args);
      return { result: answer, meta: meta(`closed ${args.id}`, termTarget(args.id)) };
    }],
    [record("terminal.stopKept", "terminals", "Stop kept programs",
      "Stops the programs of a closed terminal that were kept running (`nohup`).",
      schema({ id: str("Terminal id") }, ["id"]), { effect: "irreversible" }),
    async (args) => {
      const answer = await terminals.stopKept(args);
      return { result: answer, meta: meta(`stopped the kept programs of ${args.id}`, termTarget(args.id)) };
    }],
    [record("files.list", "files", "List a folder", "The entries of a project folder (ignored files left out).",
      schema({ root: ROOT, path: pathArg("Folder relative to the root (default: the root)") }), { effect: "read" }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const path = args.path ?? "";
      const entries = await files.list(root, path);
      return { result: entries, meta: meta(`listed ${answeredName(path).path || root}`, fileTarget(root, path)) };
    }],
    [record("files.read", "files", "Read a text file", "A text file of a project.",
      schema({ root: ROOT, path: pathArg("File relative to the root") }, ["path"]), { effect: "read" }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const text = await files.readText(root, args.path);
      return { result: text, meta: meta(`read ${answeredName(args.path).path}`, fileTarget(root, args.path)) };
    }],
    [record("files.write", "files", "Write a text file",
      "Writes a text file of a project, whole. The user can undo it from q7's Activity panel; `Meta.undo` names the record.",
      schema({ root: ROOT, path: pathArg("File relative to the root"), content: str("The whole new text") }, ["path", "content"]),
      { effect: "change", idempotent: true }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const { content } = args;
      const named = answeredName(args.path);
      const { path } = named;
      const existed = await files.exists(root, args.path);
      let before;
      if (existed) {
        try {
          before = await files.readText(root, args.path);
        } catch (e) {
          throw new ActionError(-32000, `nothing was written: the old text of ${path} cannot be kept for undo (${e})`);
        }
      }
      const token = undoToken();
      const record = { token, kind: "write", label: `${ctx.caller?.label ?? "an agent"} wrote ${path}`, root, ...named, written: content };
      if (before !== undefined) record.before = before;
      try {
        await control.putUndo(record);
      } catch (e) {
        throw new ActionError(-32000, `nothing was written: the undo record cannot be kept (${e})`);
      }
      try {
        await files.writeText(root, args.path, content);
      } catch (e) {
        await control.forgetUndo(token).catch(() => {});
        throw e;
      }
      const m = meta(`${existed ? "wrote" : "created"} ${path}`, fileTarget(root, args.path));
      m.undo = { token, label: `Undo ${path}` };
      return { result: { root, ...named, created: !existed, characters: content.length }, meta: m };
    }],
    [record("files.search", "files", "Search the files",
      "Finds a text (or with `regex` a PCRE regular expression) in the files of a project, line by line, as the user's Find in Files does: the ignore rules honoured unless `ignored`, binary files left out. Returns `files` (each `path`, with `rawPath` for a name that is not UTF-8, `matches`, `lines` with `line`, `text` and the matches' `ranges` as [start, end] columns, 0-based in UTF-16 units), `matches`, `truncated` (stopped at `limit`), `searched`, and `skipped`: the files not searched with the `reason` (`large`: over 20 MB, searched with the argument `large`; `binary`; `changed`: cut short by another program while it was searched, its matches left out). A file open in an editor of any window with changes not saved is searched in that text and marked `unsaved`. Files holding secrets are never returned.",
      schema({ root: ROOT, query: str("The text or regular expression"), regex: bool("`query` is a regular expression"),
        matchCase: bool("Letter case must match (default: no)"), wholeWord: bool("Only whole words"),
        include: { type: "array", items: { type: "string" }, description: "Only files these gitignore-style globs match (\"*.ts\", \"src/\")" },
        exclude: { type: "array", items: { type: "string" }, description: "Leave out files and folders these globs match" },
        ignored: bool("Also the files the ignore rules leave out"), large: bool("Also files over 20 MB (left out unless asked, and named in `skipped`)"),
        context: int("Lines of context around each match (default 0)", 0, 5),
        limit: int("Stop after this many matches (default 200)", 1, 5000) }, ["query"]), { effect: "read" }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const id = `agent-${ctx.callId ?? undoToken()}`;
      const stop = () => files.cancelSearch(id).catch(() => {});
      ctx.signal?.addEventListener?.("abort", stop);
      const found = [];
      let summary;
      try {
        summary = await files.search({ root, id, query: args.query, regex: args.regex === true,
          matchCase: args.matchCase === true, wholeWord: args.wholeWord === true, include: args.include ?? [],
          exclude: args.exclude ?? [], ignored: args.ignored === true, large: args.large === true, context: args.context ?? 0,
          maxResults: args.limit ?? 200 }, (batch) => found.push(...batch));
      } finally {
        ctx.signal?.removeEventListener?.("abort", stop);
      }
      // What agents may not touch (secret stores, q7's own files) is never shown, whatever the rules let through:
      // the same rule as the gate of what a call names.
      const reach = (list) => (list.length ? control.reachPaths(list.map((f) => ({ root, path: f.rawPath ? { raw: f.rawPath } : f.path })), false) : []);
      const verdicts = await reach(found);
      const kept = found.filter((_, i) => !verdicts[i]).sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
      const matches = kept.reduce((sum, f) => sum + f.matches, 0);
      // A file open with changes not saved (in any window) was searched in its editor's text: `unsaved`.
      const result = { root, matches, files: kept.map((f) => ({ path: f.path, ...(f.rawPath ? { rawPath: f.rawPath } : {}),
        matches: f.matches, ...(f.unsaved ? { unsaved: true } : {}),
        lines: f.lines.map((l) => ({ line: l.n, text: l.text, ...(l.ranges ? { ranges: l.ranges.map(([a, b]) => [a + (l.cut ?? 0), b + (l.cut ?? 0)]) } : {}) })) })),
      truncated: summary.truncated === true, searched: summary.searched };
      // Lines a pattern was too costly to search to the end: neither matched nor ruled out (a secret store's named
      // by none).
      if (summary.costlyLines > 0) {
        const costly = summary.costly ?? [];
        const secret = await reach(costly);
        result.costlyLines = summary.costlyLines;
        result.costly = costly.filter((_, i) => !secret[i])
          .map((c) => ({ path: c.path, ...(c.rawPath ? { rawPath: c.rawPath } : {}), line: c.line }));
      }
      // What was not searched, and why: a file over 20 MB ("large", searched with `large`) or a binary one.
      const skipped = summary.skipped ?? [];
      if (skipped.length) {
        const hidden = await reach(skipped);
        result.skipped = skipped.filter((_, i) => !hidden[i])
          .map((f) => ({ path: f.path, ...(f.rawPath ? { rawPath: f.rawPath } : {}), reason: f.reason }));
      }
      const left = found.length - kept.length;
      if (left) result.leftOut = `${left} file(s) that agents may not read (secrets, q7's own files) were left out`;
      // The query stays out of the summary: it may be a secret being looked for.
      return { result, meta: meta(`searched the files of ${root} (${matches} matches)`, { kind: "project", root }) };
    }],
    [record("files.open", "files", "Show a file", "Shows a file to the user in q7 (read-only).",
      schema({ root: ROOT, path: pathArg("File relative to the root") }, ["path"]), { effect: "view" }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const named = answeredName(args.path);
      await files.exists(root, args.path).then((exists) => {
        if (!exists) throw `no file ${named.path} in ${root}`;
      });
      const raw = named.rawPath ?? null;
      if (stage) await stage.open("files", { root, path: named.path, raw, focus: false });
      else model.showFile(root, named.path, { raw });
      return { result: { root, ...named, shown: true }, meta: meta(`showed ${named.path}`, fileTarget(root, args.path)) };
    }],
    [record("git.status", "git", "Git status", "Branch, upstream and changed files of a repository.",
      schema({ root: ROOT, repo: folderArg("Repository folder relative to the root (default: the root)") }), { effect: "read", tool: true, output: GIT_STATUS_OUTPUT }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const status = await git.status(root, args.repo ?? "");
      return { result: status, meta: meta(`git status of ${root}`, { kind: "repo", root, repo: args.repo ?? "" }) };
    }],
    [record("git.diff", "git", "Git diff",
      "A diff: `kind` worktree (default), index, untracked, commit (`sha`) or stash (`index`); `path` narrows it.",
      schema({ root: ROOT, repo: folderArg("Repository folder"), kind: { type: "string", enum: ["worktree", "index", "untracked", "commit", "stash"], description: "What to compare" },
        path: repoPathArg("One file"), sha: str("Commit, for kind commit"), index: int("Stash entry, for kind stash", 0) }), { effect: "read" }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const kind = args.kind ?? "worktree";
      const spec = { kind };
      if (args.path) spec.path = args.path;
      if (kind === "commit") spec.sha = args.sha;
      if (kind === "stash") spec.index = args.index ?? 0;
      const diff = await git.diff(root, args.repo ?? "", spec);
      return { result: diff, meta: meta(`git diff (${kind}) of ${root}`, { kind: "repo", root, repo: args.repo ?? "" }) };
    }],
    [record("git.log", "git", "Git history", "Commits, newest first.",
      schema({ root: ROOT, repo: folderArg("Repository folder"), rev: str("Start revision"), path: repoPathArg("Only commits touching this path"),
        skip: int("Commits to skip", 0), limit: int("At most this many (default 50)", 1, 1000) }), { effect: "read" }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const options = { limit: args.limit ?? 50 };
      for (const key of ["rev", "path", "skip"]) if (args[key] !== undefined) options[key] = args[key];
      const log = await git.log(root, args.repo ?? "", options);
      return { result: log, meta: meta(`git log of ${root}`, { kind: "repo", root, repo: args.repo ?? "" }) };
    }],
    [record("state.snapshot", "layout", "What is open",
      "The workspace, projects, views and terminals of this window, and which terminal and workspace the caller runs in (`callerTerminal`, `callerWorkspace`).",
      schema(), { effect: "read" }),
    async (args, ctx) => {
      const snapshot = await stateSnapshot({ model, terminals, caller: ctx.caller, stage: currentStage() });
      snapshot.stage.views = await agentViews(snapshot.stage.views);
      return { result: snapshot, meta: meta("read what is open", null) };
    }],
    [record("stage.views", "layout", "Views",
      "The views on the stage: `id`, `app`, `title`, `pane` (left or right), `where`, `visible`, `focused`.", schema(), { effect: "read" }),
    async () => ({ result: await agentViews(views(model, terminals, currentStage())), meta: meta("listed the views", null) })],
    [record("stage.open", "layout", "Open a view",
      "Shows a view on the stage: `app` \"browser\", \"web:<id>\" (an installed web app), \"terminal\", \"files\", \"pulls\", \"git\", \"editor\" or \"search\" (Find in Files); an open one is reused unless `new`. `pane` puts it in the left or right pane of a split stage. Changes what the user sees: only when asked. Returns `view` and `changed`.",
      schema({ app: names("viewApp", str("The view's app: browser, web:<id>, terminal, files, pulls, git, editor, search")),
        pane: { type: "string", enum: ["left", "right"], description: "Pane of a split stage" }, new: bool("Open another view even when one is open"),
        tabId: tabArg("For app browser: the tab to show") }, ["app"]),
      { effect: "view" }),
    async (args) => {
      const { app, pane, new: fresh, ...options } = args;
      const opening = { ...options, pane: pane ?? null, new: fresh === true, focus: false };
      const { view, changed } = await present(stage, "stage").open(app, opening);
      return { result: { view: view ? (await agentViews([view]))[0] : view, changed },
        meta: meta(changed ? `showed the ${app} view` : `the ${app} view was already shown`, { kind: "view", id: view?.id, app }) };
    }],
    [record("view.split", "layout", "Split the stage",
      "Splits the stage into two panes side by side; `app` is shown in the new pane. Changes what the user sees: only when asked. Returns `panes` and `changed`.",
      schema({ app: names("viewApp", str("The view to show in the new pane")), pane: { type: "string", enum: ["left", "right"], description: "Where the new pane goes" } }),
      { effect: "view" }),
    async (args) => {
      const answer = await present(stage, "stage").split({ app: args.app ?? null, pane: args.pane ?? null });
      return { result: answer, meta: meta(answer.changed ? `split the stage${args.app ? ` for ${args.app}` : ""}` : "the stage was split already",
        { kind: "stage" }) };
    }],
    [record("project.list", "layout", "Projects", "The open projects: `root`, `name`, `active`.", schema(), { effect: "read" }),
    async () => ({ result: model.projectList(), meta: meta("listed the projects", null) })],
    [record("project.open", "layout", "Open a project", "Opens a folder as a project of this window's workspace.",
      schema({ path: absoluteFolder("Folder path") }, ["path"]), { effect: "view" }),
    async (args) => {
      const project = await model.openProject(args.path);
      return { result: project, meta: meta(`opened project ${project.name}`, { kind: "project", root: project.root }) };
    }],
    [record("workspace.list", "layout", "Workspaces", "The workspaces: `id`, `name`, `projects`, `current`.", schema(), { effect: "read" }),
    async () => ({ result: await model.catalog(), meta: meta("listed the workspaces", null) })],
    [record("workspace.switch", "layout", "Switch workspace", "Shows another workspace in this window (only when the user asks). The user is first asked about the window's unsaved files; a Cancel refuses the call with the reason.",
      schema({ id: str("Workspace id") }, ["id"]), { effect: "view" }),
    async (args) => {
      // The Workspace list's road: the user is asked about unsaved files first, and the window then shows the
      // workspace once this answer is out.
      let switched;
      try {
        switched = await present(session, "workspace session").showWorkspace(args.id);
      } catch (e) {
        if (e instanceof ActionError) throw e;
        const why = String(e?.message ?? e);
        throw /^unknown workspace/.test(why) ? invalidArgs("workspace.switch", why) : refused(`workspace.switch: ${why}`);
      }
      const shown = switched.workspace;
      return { result: shown, after: switched.leave,
        meta: meta(`switched to workspace ${shown.name}`, { kind: "workspace", id: shown.id }) };
    }],
    [record("settings.open", "settings", "Show a Settings page",
      `Shows a page of q7's Settings to the user; changes no setting. \`section\`: ${SECTION_IDS} (agentControl is Connect agents, where only the user turns on "Allow agents outside q7"). While the user is typing, q7 holds the page as an offer in its Activity panel instead of taking the focus. Returns \`section\`, \`shown\`, \`offered\`, \`changed\`.`,
      schema({ section: str("Section id (default general); agents and connect-agents also name agentControl") }), { effect: "view" }),
    async (args, ctx) => {
      const section = settingsSectionId(args.section ?? "general");
      if (!section) {
        throw invalidArgs("settings.open", `no Settings section \`${args.section}\` (${SECTIONS.map((s) => s.id).join(", ")})`);
      }
      const answer = await present(settings, "Settings page").open(section, { polite: true, by: ctx.caller?.label ?? "An agent" });
      const label = sectionById(section).label;
      return { result: answer, meta: meta(answer.shown ? `showed Settings › ${label}` : `offered Settings › ${label} in the Activity panel`,
        { kind: "settings", section }) };
    }],
    [record("settings.get", "settings", "Read settings", "q7's settings, or one of them by `key`.", schema({ key: str("One setting") }), { effect: "read" }),
    async (args) => {
      const doc = await services.settings.load();
      if (!args.key) return { result: withoutHiddenSettings(doc), meta: meta("read the settings", null) };
      return { result: agentSettingRead(doc, args.key), meta: meta(`read setting ${args.key}`, null) };
    }],
    [record("settings.set", "settings", "Change a setting",
      "Sets one setting of q7's settings schema (`key` such as browser.searchSuggest; `value` null removes it); a value of another type or an unknown key is refused with the type expected or the nearest key. Agent access, secrets and microphone settings are refused.",
      schema({ key: str("Setting, as section.member (browser.searchSuggest) or a top-level key"), value: { description: "New value, of the setting's type" } }, ["key"]),
      { effect: "change", idempotent: true, refusal: (args) => { const why = agentChangeRefusal(args.key); return why && `settings.set: ${why}`; } }),
    async (args) => {
      const value = args.value === undefined ? null : args.value;
      const why = agentChangeRefusal(args.key);
      if (why) throw refused(`settings.set: ${why}`);
      // The core checks the key and the value against the settings schema; its refusal is the agent's to mend.
      await services.settings.set(args.key, value).catch((e) => {
        const why = String(e?.message ?? e);
        throw /^(unknown setting|`)/.test(why) ? invalidArgs("settings.set", why) : e;
      });
      return { result: { key: args.key, value }, meta: meta(`set ${args.key}`, { kind: "setting", key: args.key }) };
    }],
    [record("app.help", "app", "Actions by area", "The map of action areas, or one `area`'s actions.", schema({ area: str("Area") }), { effect: "read" }),
    async (args) => ({ result: registry.help(args.area), meta: meta("read the action map", null) })],
    [record("app.updateDownload", "app", "Download the update", "Downloads an available update (installing stays the user's).",
      schema(), { effect: "external", additive: true, idempotent: true }),
    async () => {
      const answer = await updates.download();
      return { result: answer, meta: meta("downloaded the update", null) };
    }],
    [record("app.screenshot", "app", "Screenshot of q7", "A PNG of a q7 window (`window`, default this one), scaled to `width`.",
      schema({ window: str("Window label"), width: int("Width in pixels", 16, 4096) }), { effect: "read", tool: true, output: PICTURE_OUTPUT }),
    async (args) => {
      // Without a label the core pictures the calling window: this one. Views that show a page the user does not
      // share are painted over, with the pages themselves (the core refuses such a picture of another window).
      const onStage = currentStage();
      const shown = onStage ? (await agentViews(onStage.views().filter((v) => v.visible))) : [];
      const veil = shown.filter((v) => v.title === UNSHARED_TAB).map((v) => onStage.viewBounds?.(v.id)).filter(Boolean);
      const picture = await services.windows.snapshot({ label: args.window, width: args.width, agent: true, veil });
      const which = args.window ?? "this window";
      return { result: picture, meta: meta(`took a screenshot of ${which}`, { kind: "window", label: which }) };
    }],
    [record("app.toasts", "app", "q7's messages", "The last 50 messages q7 showed the user.", schema(), { effect: "read" }),
    async () => ({ result: model.toasts.slice(-50), meta: meta("read q7's messages", null) })],
    [record("browser.select", "browser", "Show a browser tab",
      "Shows a tab in the Browser view of the stage, so the user sees its page and trusted input and screenshots reach it. Changes what the user sees. Returns `tab`, `view` and `changed`.",
      schema({ tab: tabArg("Tab id (default: the tab you used last, else the user's focused tab)"), tabId: tabArg("The same as `tab`") }),
      { effect: "view" }),
    async (args, ctx) => {
      // The browser checks the tab (shared with agents, not taken over) and makes it the agents' tab; the stage
      // then draws it in a Browser view.
      const theStage = present(stage, "stage");
      const onScreen = shownTabs(theStage);  // the browser's own event may show the tab before it answers
      const { tabId, ...rest } = args;
      const asked = rest.tab ?? tabId;
      const action = { ...rest, action: "select" };
      if (asked !== undefined) action.tab = asked;
      let chosen;
      try {
        chosen = await services.browser.agent(action, ctx.caller?.label ?? null);
      } catch (e) {
        if (asked !== undefined && /no tab/.test(String(e))) {
          throw new ActionError(CODE.invalidArgs, `browser.select: no tab ${asked}; browser.tabs lists them`);
        }
        throw e;
      }
      const tab = chosen?.result?.selected ?? chosen?.selected ?? chosen?.tab ?? asked;
      if (typeof tab !== "string") {
        throw new ActionError(CODE.invalidArgs, "browser.select: no browser tab is open; open one with browser.open {url}");
      }
      const shown = await theStage.open("browser", { tabId: tab, focus: false });
      const result = chosen && typeof chosen === "object" && !Array.isArray(chosen) ? { ...chosen } : {};
      result.tab = tab;
      result.view = shown.view;
      result.changed = shown.changed || (onScreen !== null && !onScreen.has(tab));
      return { result, meta: meta(`${result.changed ? "showed" : "already showed"} tab ${tab}`, { kind: "tab", id: tab }) };
    }],
  ];
}

// Bookmarks through `browser_bookmarks`, as an agent: the store then refuses bookmarklets, whatever the node says.
function bookmarkActions(k) {
  const browser = k.services?.browser;
  const run = (op) => browser.bookmarks(op, true);
  const target = (id) => ({ kind: "bookmark", id });
  const pick = (args, keys) => Object.fromEntries(keys.filter((k) => args[k] !== undefined).map((k) => [k, args[k]]));
  return [
    [record("bookmarks.get", "browser", "Bookmarks",
      "The bookmark tree: the roots `bar` (Bookmarks bar) and `other` (Other bookmarks), each folder with `children`, each link with `url`; every node has `id` and `title`.",
      schema(), { effect: "read" }),
    async () => ({ result: await run({ op: "get" }), meta: meta("read the bookmarks", null) })],
    [record("bookmarks.search", "browser", "Search bookmarks", "Bookmarks whose title or address holds the words: `results` with `id`, `title`, `url`, `folder`, `path`.",
      schema({ query: str("Words"), limit: int("At most this many (default 50)", 1, 500) }, ["query"]), { effect: "read" }),
    async (args) => ({ result: await run({ op: "search", ...pick(args, ["query", "limit"]) }),
      meta: meta("searched the bookmarks", null) })],
    [record("bookmarks.add", "browser", "Add a bookmark", "Adds a link to a folder (web addresses only; bookmarklets are the user's). Returns the new `node`.",
      schema({ url: str("Address"), title: str("Title (default: the address)"), parent: str("Folder id (default: bar)"), index: INDEX }, ["url"]),
      { effect: "change", additive: true }),
    async (args) => {
      const answer = await run({ op: "add", ...pick(args, ["url", "title", "parent", "index"]) });
      return { result: answer, meta: meta(`bookmarked ${args.url}`, target(answer?.node?.id)) };
    }],
    [record("bookmarks.addFolder", "browser", "Add a bookmark folder", "Adds a folder. Returns the new `node`.",
      schema({ title: str("Title"), parent: str("Folder id (default: bar)"), index: INDEX }, ["title"]), { effect: "change", additive: true }),
    async (args) => {
      const answer = await run({ op: "addFolder", ...pick(args, ["title", "parent", "index"]) });
      return { result: answer, meta: meta("added a bookmark folder", target(answer?.node?.id)) };
    }],
    [record("bookmarks.update", "browser", "Change a bookmark", "Renames a bookmark or folder, or gives a link a new address. Returns the `node`.",
      schema({ id: str("Bookmark id"), title: str("New title"), url: str("New address") }, ["id"]), { effect: "change" }),
    async (args) => ({ result: await run({ op: "update", ...pick(args, ["id", "title", "url"]) }),
      meta: meta(`changed bookmark ${args.id}`, target(args.id)) })],
    [record("bookmarks.move", "browser", "Move a bookmark", "Moves a bookmark or folder into a folder. Returns `node`, `parent`, `index`.",
      schema({ id: str("Bookmark id"), parent: str("Folder id"), index: INDEX }, ["id", "parent"]), { effect: "change" }),
    async (args) => ({ result: await run({ op: "move", ...pick(args, ["id", "parent", "index"]) }),
      meta: meta(`moved bookmark ${args.id}`, target(args.id)) })],
    [record("bookmarks.remove", "browser", "Remove a bookmark",
      "Removes a bookmark or a folder with everything in it. Returns `removed` (the node), `parent` and `index`: bookmarks.restore puts it back.",
      schema({ id: str("Bookmark id") }, ["id"]), { effect: "irreversible" }),
    async (args) => ({ result: await run({ op: "remove", id: args.id }),
      meta: meta(`removed bookmark ${args.id}`, target(args.id)) })],
    [record("bookmarks.restore", "browser", "Restore a bookmark", "Puts back a node that bookmarks.remove answered, at its `parent` and `index`.",
      schema({ node: { type: "object", description: "The removed node" }, parent: str("Folder id"), index: int("Position", 0) }, ["node", "parent", "index"]),
      { effect: "change" }),
    async (args) => ({ result: await run({ op: "restore", ...pick(args, ["node", "parent", "index"]) }),
      meta: meta("restored a bookmark", target(args.node?.id)) })],
  ];
}

// Pull requests through the pull-request service. Writes that need the head commit take the one the agent read,
// else the current one.
function pullActions(k) {
  const pulls = k.services?.pulls;
  const rootFor = k.rootFor;
  const pr = (key) => ({ kind: "pull", key });
  const read = (what, label) => async (args) => {
    const answer = what === "diff" ? await pulls.diff(args.key, args) : await pulls[what](args.key);
    return { result: answer, meta: meta(`read ${label} of ${args.key}`, pr(args.key)) };
  };
  return [
    [record("pulls.inbox", "git", "Pull request inbox",
      "The open pull requests that concern the user, from every connected code-host account: `sections` needsReview, returned, approved, waiting and drafts, each with `items` (`key`, `title`, `author`, `updatedAt`, ...), `total` and `truncated`; `accounts` with the error of each that failed. `root` narrows it to one open project's repositories.",
      schema({ root: names("root", str("Only the repositories of this open project")), force: bool("Ask the hosts again instead of their cached answers") }),
      { effect: "read", tool: true, output: INBOX_OUTPUT }),
    async (args) => {
      const scope = args.root ? { kind: "project", root: args.root } : { kind: "all" };
      const inbox = await pulls.inbox(scope, args.force === true);
      const waiting = (inbox?.sections ?? []).reduce((n, s) => n + (s.items?.length ?? 0), 0);
      return { result: inbox, meta: meta(`read the pull request inbox (${waiting} pull requests)`, null) };
    }],
    [record("pulls.projectStatus", "git", "Pull requests of a project",
      "A project's repositories on their code hosts: for each repository its remote, account and the pull request of the current branch, if any (its `key`).",
      schema({ root: ROOT, force: bool("Ask the hosts again") }), { effect: "read" }),
    async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const list = await pulls.projectsStatus([root], args.force === true);
      const status = Array.isArray(list) ? (list.find((s) => s.root === root) ?? list[0] ?? null) : list;
      return { result: status, meta: meta(`read the pull requests of ${root}`, { kind: "project", root }) };
    }],
    [record("pulls.get", "git", "Pull request", "One pull request: title, description, author, state, reviewers, head and base, merge state, what the host allows (`capabilities`).",
      schema({ key: KEY }, ["key"]), { effect: "read" }),
    read("get", "pull request")],
    [record("pulls.files", "git", "Pull request files", "The files a pull request changes: `path`, `status`, `additions`, `deletions`, `comments`.",
      schema({ key: KEY }, ["key"]), { effect: "read" }),
    read("files", "the files")],
    [record("pulls.diff", "git", "Pull request diff",
      "A pull request's diff as unified text (`text`), all files or one `path`; with `root` (and `repo`) from a local clone when it has the commits.",
      schema({ key: KEY, path: remote(str("One file")), root: names("root", str("Open project with a clone of the repository")), repo: folderArg("Repository folder in the project") }, ["key"]), { effect: "read" }),
    read("diff", "the diff")],
    [record("pulls.threads", "git", "Pull request comments", "The comment threads of a pull request: file and line, comments with author and text, resolved or not.",
      schema({ key: KEY }, ["key"]), { effect: "read" }),
    read("threads", "the comments")],
    [record("pulls.checks", "git", "Pull request checks", "The CI checks and statuses of a pull request's head.",
      schema({ key: KEY }, ["key"]), { effect: "read" }),
    read("checks", "the checks")],
    [record("pulls.commits", "git", "Pull request commits", "The commits of a pull request (GitHub lists at most 250; `commitCount` of pulls.get says how many there are).", schema({ key: KEY }, ["key"]), { effect: "read" }),
    read("commits", "the commits")],
    [record("pulls.mergeInfo", "git", "Merge readiness", "Whether a pull request can be merged now, why not, and the merge methods the repository allows.",
      schema({ key: KEY }, ["key"]), { effect: "read" }),
    read("mergeInfo", "the merge readiness")],
    [record("pulls.comment", "git", "Comment on a pull request",
      "Posts a comment on the code host (other people see it): on the conversation, on one file (`path`), as a reply (`inReplyTo`, a comment id of pulls.threads), or on lines (`anchor` {path, end: {side, line, old, new, type}, start?} as pulls.diff numbers them). Only when the user asks.",
      schema({ key: KEY, body: str("Markdown text"), path: remote(str("A file of the pull request")), inReplyTo: str("Comment id to reply to"),
        anchor: { type: "object", description: "Line anchor" } }, ["key", "body"]),
      { effect: "external", additive: true }),
    async (args) => {
      const anchor = args.anchor ?? (args.path ? { path: args.path, file: true } : null);
      const posted = await pulls.comment(args.key, { clientId: `agent-${undoToken()}`, anchor, body: args.body, mode: "single",
        headSha: await pulls.headOf(args.key, args.head), inReplyTo: args.inReplyTo });
      return { result: posted, meta: meta(`commented on ${args.key}`, pr(args.key)) };
    }],
    [record("pulls.review", "git", "Review a pull request",
      "Submits a review on the code host (other people see it): `event` comment, approve, requestChanges (approveWithSuggestions and reject on Azure DevOps), with `body`. Only when the user asks.",
      schema({ key: KEY, event: { type: "string", enum: ["comment", "approve", "requestChanges", "approveWithSuggestions", "reject"], description: "Verdict" },
        body: str("Review text"), head: HEAD }, ["key", "event", "body"]),
      { effect: "external", additive: true }),
    async (args) => {
      await pulls.submitReview(args.key, { event: args.event, body: args.body, reviewedHead: args.head ? args.head : undefined });
      return { result: { key: args.key, event: args.event, submitted: true }, meta: meta(`reviewed ${args.key} (${args.event})`, pr(args.key)) };
    }],
    [record("pulls.merge", "git", "Merge a pull request",
      "Merges a pull request on the code host with `method` (pulls.mergeInfo lists the allowed ones); cannot be undone. Only when the user asks.",
      schema({ key: KEY, method: { type: "string", enum: ["merge", "squash", "rebase", "ff", "rebaseMerge"], description: "Merge method" },
        head: HEAD, title: str("Commit title"), message: str("Commit message") }, ["key", "method"]),
      { effect: "irreversible" }),
    async (args) => {
      const merged = await pulls.merge(args.key, { method: args.method, headSha: await pulls.headOf(args.key, args.head),
        title: args.title, message: args.message });
      return { result: merged, meta: meta(`merged ${args.key} (${args.method})`, pr(args.key)) };
    }],
    [record("pulls.autoMerge", "git", "Auto-merge a pull request", "Turns the host's auto-merge on (with `method`) or off. Only when the user asks.",
      schema({ key: KEY, enable: bool("On or off"), method: str("Merge method"), head: HEAD, title: str("Commit title"), message: str("Commit message") }, ["key", "enable"]),
      { effect: "external" }),
    async (args) => {
      const answer = await pulls.autoMerge(args.key, args.enable, { method: args.method, title: args.title, message: args.message,
        headSha: args.enable ? await pulls.headOf(args.key, args.head) : undefined });
      return { result: answer, meta: meta(`turned auto-merge ${args.enable ? "on" : "off"} for ${args.key}`, pr(args.key)) };
    }],
    [record("pulls.setState", "git", "Change a pull request's state",
      "Marks a pull request ready for review or draft, closes or reopens it on the code host. Only when the user asks.",
      schema({ key: KEY, change: { type: "string", enum: ["ready", "draft", "close", "reopen"], description: "The change" } }, ["key", "change"]),
      { effect: "external" }),
    async (args) => {
      const answer = await pulls.setState(args.key, args.change);
      return { result: answer, meta: meta(`${args.change}: ${args.key}`, pr(args.key)) };
    }],
  ];
}

const ACTION_GROUPS = [interfaceActions, bookmarkActions, pullActions];

/// The window's own action records, in the order app.help and the listings show them.
export const RECORDS = ACTION_GROUPS.flatMap((group) => group({}).map(([declared]) => declared));

/// The project an action works in: the argument, else the caller's terminal's, else the active project. The relay's
/// gate of what a call names asks the same rule.
export function makeRootFor({ model, terminals }) {
  return async function rootFor(args, ctx) {
    if (args.root) return args.root;
    const pty = ctx?.caller?.pty;
    if (pty) {
      const own = terminals.terms.get(pty);
      if (own?.root) return own.root;
      const info = (await terminals.listAll()).find((t) => t.id === pty);
      if (info?.root) return info.root;
    }
    if (model.active) return model.active;
    throw new ActionError(-32602, "no project is open in this window — pass `root`, or open one with project.open {path}");
  };
}

/// `stage` and `settings`: the window's stage (ui/view/stage.js) and Settings page; `services`: the window's
/// (ui/lib/services/), else ones of their own on `q7`.
export function makeHandlers({ q7, model, terminals, registry, stage = null, settings = null, session = null, services = makeServices(q7) }) {
  const { control, files, git, updates } = services;
  const present = (what, name) => {
    const found = typeof what === "function" ? what() : what;
    if (!found) throw new ActionError(CODE.failed, `this window has no ${name} yet; try again in a moment`);
    return found;
  };
  const currentStage = () => (typeof stage === "function" ? stage() : stage);
  const limitOf = (ctx) => Math.max(1, (ctx.timeoutMs ?? 60000) - ANSWER_MARGIN_MS);

  const rootFor = makeRootFor({ model, terminals });

  const termTarget = (id) => ({ kind: "terminal", id });
  // A file's path argument is a text or {raw} (a name that is not UTF-8), handed to the file commands as it is;
  // answers name the file by its text, with `rawPath` beside it for such a name.
  const fileTarget = (root, path) => ({ kind: "file", root, ...answeredName(path) });

  const k = { model, terminals, registry, stage, settings, session, services, control, files, git, updates, present, currentStage, limitOf, rootFor, termTarget, fileTarget, q7 };
  return Object.fromEntries(ACTION_GROUPS.flatMap((group) => group(k)).map(([declared, body]) => [declared.id, body]));
}

// The tab a view of the stage shows (a Browser view's selected tab, a web app's page), or null.
function viewTab(stage, id) {
  const instance = typeof stage?.instance === "function" ? stage.instance(id) : null;
  const tab = instance?.page?.shownTab ?? instance?.selected ?? instance?.tab ?? null;
  return typeof tab === "string" ? tab : null;
}

// The tabs that Browser views show on screen now.
function shownTabs(stage) {
  if (typeof stage.instance !== "function") return null;
  return new Set(stage.views().filter((v) => v.app === "browser" && v.visible)
    .map((v) => stage.instance?.(v.id)?.selected).filter((t) => typeof t === "string"));
}

export function views(model, terminals, stage = null) {
  if (stage) return stage.views().map((v) => ({ ...v, where: v.pane }));
  const list = terminals.visible().map((t) => ({ id: `terminal:${t.id}`, app: "terminal", root: t.root, where: "stage",
    focused: false }));
  if (model.file) {
    list.push({ id: `file:${model.file.path}`, app: "file", root: model.file.root, where: "stage", focused: true });
  }
  return list;
}

export async function stateSnapshot({ model, terminals, caller = {}, stage = null }) {
  const list = await terminals.list();
  let catalog = [];
  try { catalog = await model.catalog(); } catch { /* workspaces not initialised: no names */ }
  const workspaceOf = (id) => {
    const found = catalog.find((w) => w.id === id);
    return found ? { id, name: found.name } : { id, name: id };
  };
  const callerTerminal = typeof caller.pty === "string" ? caller.pty : null;
  let callerWorkspace = model.workspace;
  if (callerTerminal) {
    const all = await terminals.listAll();
    const own = all.find((t) => t.id === callerTerminal);
    if (own?.workspace) callerWorkspace = workspaceOf(own.workspace);
    if (own && !list.some((t) => t.id === own.id)) list.push(terminals.describe(own));
  }
  return {
    workspace: model.workspace,
    callerWorkspace,
    callerTerminal,
    activeProject: model.active,
    projects: model.projectList(),
    stage: { views: views(model, terminals, stage) },
    terminals: list,
    focusedApp: stage ? stage.views().find((v) => v.focused)?.app ?? null : null,
    activeBoard: null,
  };
}

// settings.get of one key: a setting of the schema answers the value q7 uses (the stored one when the schema takes
// it, else the default); a top-level member of the document answers what it holds, without what agents may never
// read. Anything else is refused with the nearest setting, as settings.set refuses it.
function agentSettingRead(doc, key) {
  const rule = agentRule(key);
  if (rule === "never") throw refused(`settings.get: ${agentChangeRefusal(key)}`);
  if (rule !== null) return settingValue(doc, key);
  const holder = SCHEMA_SECTIONS.some((section) => section.keys.includes(key)) || (doc && Object.hasOwn(doc, key));
  if (!holder) throw invalidArgs("settings.get", `unknown setting \`${key}\` (did you mean \`${nearestSettingKey(key)}\`?)`);
  return withoutHiddenSettings(doc && Object.hasOwn(doc, key) ? doc[key] : null, key);
}
