// The bodies of the interface's actions: each takes the checked arguments and the call's context ({caller,
// callId, timeoutMs, signal}) and answers {result, meta} (or a bare result) through the core's commands.
import { ActionError, CODE, invalidArgs, meta, refused } from "./rules.js";
import { answeredName } from "./editor_docs.js";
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

/// `stage` and `settings`: the window's stage (ui/view/stage.js) and Settings page; `services`: the window's
/// (ui/lib/services/), else ones of their own on `q7`.
export function makeHandlers({ q7, model, terminals, registry, stage = null, settings = null, services = makeServices(q7) }) {
  const { control, files, git, updates } = services;
  const present = (what, name) => {
    const found = typeof what === "function" ? what() : what;
    if (!found) throw new ActionError(CODE.failed, `this window has no ${name} yet; try again in a moment`);
    return found;
  };
  const currentStage = () => (typeof stage === "function" ? stage() : stage);
  const limitOf = (ctx) => Math.max(1, (ctx.timeoutMs ?? 60000) - ANSWER_MARGIN_MS);

  // The project an action works in: the argument, else the caller's terminal's, else the active project.
  async function rootFor(args, ctx) {
    if (args.root) return args.root;
    const pty = ctx.caller?.pty;
    if (pty) {
      const own = terminals.terms.get(pty);
      if (own?.root) return own.root;
      const info = (await terminals.listAll()).find((t) => t.id === pty);
      if (info?.root) return info.root;
    }
    if (model.active) return model.active;
    throw new ActionError(-32602, "no project is open in this window — pass `root`, or open one with project.open {path}");
  }

  const termTarget = (id) => ({ kind: "terminal", id });
  // A file's path argument is a text or {raw} (a name that is not UTF-8), handed to the file commands as it is;
  // answers name the file by its text, with `rawPath` beside it for such a name.
  const fileTarget = (root, path) => ({ kind: "file", root, ...answeredName(path) });

  return {
    "terminal.list": async (args) => {
      const list = await terminals.list(args.root);
      return { result: list, meta: meta(`listed ${list.length} terminal(s)`, null) };
    },
    "terminal.create": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const term = await terminals.create({ root, cwd: args.cwd, title: args.title });
      const cursor = await terminals.cursor(term.id);
      if (args.command) await terminals.send({ id: term.id, text: args.command + "\n" });
      return { result: { id: term.id, root, cwd: term.cwd, title: args.title ?? null, cursor },
        meta: meta(args.command ? `opened terminal ${term.id} and ran a command` : `opened terminal ${term.id}`,
          termTarget(term.id)) };
    },
    "terminal.send": async (args) => {
      const answer = await terminals.send(args);
      return { result: answer, meta: meta(`typed ${String(args.text).length} characters into ${args.id}`, termTarget(args.id)) };
    },
    "terminal.keys": async (args) => {
      const answer = await terminals.keys(args);
      return { result: answer, meta: meta(`pressed ${args.keys.length} key(s) in ${args.id}`, termTarget(args.id)) };
    },
    "terminal.read": async (args) => {
      const answer = await terminals.read(args);
      return { result: answer, meta: meta(`read ${args.id}`, termTarget(args.id)) };
    },
    "terminal.wait": async (args, ctx) => {
      const answer = await terminals.wait(args, { signal: ctx.signal, limitMs: limitOf(ctx) });
      return { result: answer, meta: meta(`waited for ${args.id}`, termTarget(args.id)) };
    },
    "terminal.run": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const answer = await terminals.run({ ...args, root }, { signal: ctx.signal, limitMs: limitOf(ctx) });
      const how = answer.exitCode === null ? (answer.timedOut ? "timed out" : "stopped") : `exit ${answer.exitCode}`;
      // The command itself stays out of the summary: it may carry a secret, and the log keeps summaries as given.
      return { result: answer, meta: meta(`ran a command (${how})`, { kind: "project", root }) };
    },
    "terminal.kill": async (args) => {
      const answer = await terminals.kill(args);
      return { result: answer, meta: meta(`closed ${args.id}`, termTarget(args.id)) };
    },
    "terminal.stopKept": async (args) => {
      const answer = await terminals.stopKept(args);
      return { result: answer, meta: meta(`stopped the kept programs of ${args.id}`, termTarget(args.id)) };
    },

    "files.list": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const path = args.path ?? "";
      const entries = await files.list(root, path);
      return { result: entries, meta: meta(`listed ${answeredName(path).path || root}`, fileTarget(root, path)) };
    },
    "files.read": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const text = await files.readText(root, args.path);
      return { result: text, meta: meta(`read ${answeredName(args.path).path}`, fileTarget(root, args.path)) };
    },
    "files.write": async (args, ctx) => {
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
    },
    "files.search": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const id = `agent-${ctx.callId ?? undoToken()}`;
      const stop = () => files.cancelSearch(id).catch(() => {});
      ctx.signal?.addEventListener?.("abort", stop);
      const found = [];
      let summary;
      try {
        summary = await files.search({ root, id, query: args.query, regex: args.regex === true,
          matchCase: args.matchCase === true, wholeWord: args.wholeWord === true, include: args.include ?? [],
          exclude: args.exclude ?? [], ignored: args.ignored === true, context: args.context ?? 0,
          maxResults: args.limit ?? 200 }, (batch) => found.push(...batch));
      } finally {
        ctx.signal?.removeEventListener?.("abort", stop);
      }
      // Secret stores are never shown to agents, whatever the rules let through.
      const top = root.replace(/\/+$/, "");
      const verdicts = found.length
        ? await files.secretStores(found.map((f) => (f.rawPath ? { raw: `${top.replaceAll("%", "%25")}/${f.rawPath}` } : `${top}/${f.path}`)))
        : [];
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
        const secret = costly.length
          ? await files.secretStores(costly.map((c) => (c.rawPath ? { raw: `${top.replaceAll("%", "%25")}/${c.rawPath}` } : `${top}/${c.path}`)))
          : [];
        result.costlyLines = summary.costlyLines;
        result.costly = costly.filter((_, i) => !secret[i])
          .map((c) => ({ path: c.path, ...(c.rawPath ? { rawPath: c.rawPath } : {}), line: c.line }));
      }
      const left = found.length - kept.length;
      if (left) result.leftOut = `${left} file(s) holding secrets were left out`;
      // The query stays out of the summary: it may be a secret being looked for.
      return { result, meta: meta(`searched the files of ${root} (${matches} matches)`, { kind: "project", root }) };
    },
    "files.open": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const named = answeredName(args.path);
      await files.exists(root, args.path).then((exists) => {
        if (!exists) throw `no file ${named.path} in ${root}`;
      });
      const raw = named.rawPath ?? null;
      if (stage) await stage.open("files", { root, path: named.path, raw, focus: false });
      else model.showFile(root, named.path, { raw });
      return { result: { root, ...named, shown: true }, meta: meta(`showed ${named.path}`, fileTarget(root, args.path)) };
    },

    "git.status": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const status = await git.status(root, args.repo ?? "");
      return { result: status, meta: meta(`git status of ${root}`, { kind: "repo", root, repo: args.repo ?? "" }) };
    },
    "git.diff": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const kind = args.kind ?? "worktree";
      const spec = { kind };
      if (args.path) spec.path = args.path;
      if (kind === "commit") spec.sha = args.sha;
      if (kind === "stash") spec.index = args.index ?? 0;
      const diff = await git.diff(root, args.repo ?? "", spec);
      return { result: diff, meta: meta(`git diff (${kind}) of ${root}`, { kind: "repo", root, repo: args.repo ?? "" }) };
    },
    "git.log": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const options = { limit: args.limit ?? 50 };
      for (const key of ["rev", "path", "skip"]) if (args[key] !== undefined) options[key] = args[key];
      const log = await git.log(root, args.repo ?? "", options);
      return { result: log, meta: meta(`git log of ${root}`, { kind: "repo", root, repo: args.repo ?? "" }) };
    },

    "state.snapshot": async (args, ctx) => {
      const snapshot = await stateSnapshot({ model, terminals, caller: ctx.caller, stage: currentStage() });
      return { result: snapshot, meta: meta("read what is open", null) };
    },
    "stage.views": async () => ({ result: views(model, terminals, currentStage()), meta: meta("listed the views", null) }),
    "stage.open": async (args) => {
      const { app, pane, new: fresh, ...options } = args;
      const opening = { ...options, pane: pane ?? null, new: fresh === true, focus: false };
      const { view, changed } = await present(stage, "stage").open(app, opening);
      return { result: { view, changed },
        meta: meta(changed ? `showed the ${app} view` : `the ${app} view was already shown`, { kind: "view", id: view?.id, app }) };
    },
    "view.split": async (args) => {
      const answer = await present(stage, "stage").split({ app: args.app ?? null, pane: args.pane ?? null });
      return { result: answer, meta: meta(answer.changed ? `split the stage${args.app ? ` for ${args.app}` : ""}` : "the stage was split already",
        { kind: "stage" }) };
    },
    "browser.select": async (args, ctx) => {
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
    },
    "project.list": async () => ({ result: model.projectList(), meta: meta("listed the projects", null) }),
    "project.open": async (args) => {
      const project = await model.openProject(args.path);
      return { result: project, meta: meta(`opened project ${project.name}`, { kind: "project", root: project.root }) };
    },
    "workspace.list": async () => ({ result: await model.catalog(), meta: meta("listed the workspaces", null) }),
    "workspace.switch": async (args) => {
      const shown = await model.switchWorkspace(args.id);
      return { result: shown, meta: meta(`switched to workspace ${shown.name}`, { kind: "workspace", id: shown.id }) };
    },

    "settings.open": async (args, ctx) => {
      const section = settingsSectionId(args.section ?? "general");
      if (!section) {
        throw invalidArgs("settings.open", `no Settings section \`${args.section}\` (${SECTIONS.map((s) => s.id).join(", ")})`);
      }
      const answer = await present(settings, "Settings page").open(section, { polite: true, by: ctx.caller?.label ?? "An agent" });
      const label = sectionById(section).label;
      return { result: answer, meta: meta(answer.shown ? `showed Settings › ${label}` : `offered Settings › ${label} in the Activity panel`,
        { kind: "settings", section }) };
    },
    "settings.get": async (args) => {
      const doc = await services.settings.load();
      if (!args.key) return { result: withoutHiddenSettings(doc), meta: meta("read the settings", null) };
      return { result: agentSettingRead(doc, args.key), meta: meta(`read setting ${args.key}`, null) };
    },
    "settings.set": async (args) => {
      const value = args.value === undefined ? null : args.value;
      const why = agentChangeRefusal(args.key);
      if (why) throw refused(`settings.set: ${why}`);
      // The core checks the key and the value against the settings schema; its refusal is the agent's to mend.
      await services.settings.set(args.key, value).catch((e) => {
        const why = String(e?.message ?? e);
        throw /^(unknown setting|`)/.test(why) ? invalidArgs("settings.set", why) : e;
      });
      return { result: { key: args.key, value }, meta: meta(`set ${args.key}`, { kind: "setting", key: args.key }) };
    },

    "app.help": async (args) => ({ result: registry.help(args.area), meta: meta("read the action map", null) }),
    "app.updateDownload": async () => {
      const answer = await updates.download();
      return { result: answer, meta: meta("downloaded the update", null) };
    },
    "app.screenshot": async (args) => {
      // Without a label the core pictures the calling window: this one.
      const picture = await services.windows.snapshot({ label: args.window, width: args.width });
      const which = args.window ?? "this window";
      return { result: picture, meta: meta(`took a screenshot of ${which}`, { kind: "window", label: which }) };
    },
    "app.toasts": async () => ({ result: model.toasts.slice(-50), meta: meta("read q7's messages", null) }),

    ...bookmarkHandlers(services.browser),
    ...pullHandlers(services.pulls, rootFor),
  };
}

// Bookmarks through `browser_bookmarks`, as an agent: the store then refuses bookmarklets, whatever the node says.
function bookmarkHandlers(browser) {
  const run = (op) => browser.bookmarks(op, true);
  const target = (id) => ({ kind: "bookmark", id });
  const pick = (args, keys) => Object.fromEntries(keys.filter((k) => args[k] !== undefined).map((k) => [k, args[k]]));
  return {
    "bookmarks.get": async () => ({ result: await run({ op: "get" }), meta: meta("read the bookmarks", null) }),
    "bookmarks.search": async (args) => ({ result: await run({ op: "search", ...pick(args, ["query", "limit"]) }),
      meta: meta("searched the bookmarks", null) }),
    "bookmarks.add": async (args) => {
      const answer = await run({ op: "add", ...pick(args, ["url", "title", "parent", "index"]) });
      return { result: answer, meta: meta(`bookmarked ${args.url}`, target(answer?.node?.id)) };
    },
    "bookmarks.addFolder": async (args) => {
      const answer = await run({ op: "addFolder", ...pick(args, ["title", "parent", "index"]) });
      return { result: answer, meta: meta("added a bookmark folder", target(answer?.node?.id)) };
    },
    "bookmarks.update": async (args) => ({ result: await run({ op: "update", ...pick(args, ["id", "title", "url"]) }),
      meta: meta(`changed bookmark ${args.id}`, target(args.id)) }),
    "bookmarks.move": async (args) => ({ result: await run({ op: "move", ...pick(args, ["id", "parent", "index"]) }),
      meta: meta(`moved bookmark ${args.id}`, target(args.id)) }),
    "bookmarks.remove": async (args) => ({ result: await run({ op: "remove", id: args.id }),
      meta: meta(`removed bookmark ${args.id}`, target(args.id)) }),
    "bookmarks.restore": async (args) => ({ result: await run({ op: "restore", ...pick(args, ["node", "parent", "index"]) }),
      meta: meta("restored a bookmark", target(args.node?.id)) }),
  };
}

// Pull requests through the pull-request service. Writes that need the head commit take the one the agent read,
// else the current one.
function pullHandlers(pulls, rootFor) {
  const pr = (key) => ({ kind: "pull", key });
  const read = (what, label) => async (args) => {
    const answer = what === "diff" ? await pulls.diff(args.key, args) : await pulls[what](args.key);
    return { result: answer, meta: meta(`read ${label} of ${args.key}`, pr(args.key)) };
  };
  return {
    "pulls.inbox": async (args) => {
      const scope = args.root ? { kind: "project", root: args.root } : { kind: "all" };
      const inbox = await pulls.inbox(scope, args.force === true);
      const waiting = (inbox?.sections ?? []).reduce((n, s) => n + (s.items?.length ?? 0), 0);
      return { result: inbox, meta: meta(`read the pull request inbox (${waiting} pull requests)`, null) };
    },
    "pulls.projectStatus": async (args, ctx) => {
      const root = await rootFor(args, ctx);
      const list = await pulls.projectsStatus([root], args.force === true);
      const status = Array.isArray(list) ? (list.find((s) => s.root === root) ?? list[0] ?? null) : list;
      return { result: status, meta: meta(`read the pull requests of ${root}`, { kind: "project", root }) };
    },
    "pulls.get": read("get", "pull request"),
    "pulls.files": read("files", "the files"),
    "pulls.diff": read("diff", "the diff"),
    "pulls.threads": read("threads", "the comments"),
    "pulls.checks": read("checks", "the checks"),
    "pulls.commits": read("commits", "the commits"),
    "pulls.mergeInfo": read("mergeInfo", "the merge readiness"),
    "pulls.comment": async (args) => {
      const anchor = args.anchor ?? (args.path ? { path: args.path, file: true } : null);
      const posted = await pulls.comment(args.key, { clientId: `agent-${undoToken()}`, anchor, body: args.body, mode: "single",
        headSha: await pulls.headOf(args.key, args.head), inReplyTo: args.inReplyTo });
      return { result: posted, meta: meta(`commented on ${args.key}`, pr(args.key)) };
    },
    "pulls.review": async (args) => {
      await pulls.submitReview(args.key, { event: args.event, body: args.body, reviewedHead: args.head ? args.head : undefined });
      return { result: { key: args.key, event: args.event, submitted: true }, meta: meta(`reviewed ${args.key} (${args.event})`, pr(args.key)) };
    },
    "pulls.merge": async (args) => {
      const merged = await pulls.merge(args.key, { method: args.method, headSha: await pulls.headOf(args.key, args.head),
        title: args.title, message: args.message });
      return { result: merged, meta: meta(`merged ${args.key} (${args.method})`, pr(args.key)) };
    },
    "pulls.autoMerge": async (args) => {
      const answer = await pulls.autoMerge(args.key, args.enable, { method: args.method, title: args.title, message: args.message,
        headSha: args.enable ? await pulls.headOf(args.key, args.head) : undefined });
      return { result: answer, meta: meta(`turned auto-merge ${args.enable ? "on" : "off"} for ${args.key}`, pr(args.key)) };
    },
    "pulls.setState": async (args) => {
      const answer = await pulls.setState(args.key, args.change);
      return { result: answer, meta: meta(`${args.change}: ${args.key}`, pr(args.key)) };
    },
  };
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
