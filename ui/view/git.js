// The git view (kind "git"): a repository of the project with its changes grouped as conflicts, staged,
// unstaged and untracked, each file's diff (side by side or inline, CodeMirror's merge view), stage, unstage
// and discard (after a question), commit with a message (or amend), branches (switch, create), stashes, the
// history with each commit's files and diffs, and fetch, pull and push with their progress and refusals. It
// reads everything again on "git:changed" and on changes to the project's files.
import { hunkCaption, hunkPatch, hunkShownLines, hunkSides, hunksStageable, parsePatch, patchFits, reverseApply } from "../lib/diff.js";
import {
  GROUP_TITLES, branchLine, commitCheck, dateText, diffSpecOf, fileChangeMark, fileChangeText, gitPathArg,
  groupChanges, repoHolding, stashText, stateEnds, stateText, trackingText,
} from "../lib/git_changes.js";
import { sameRoot } from "../lib/editor_docs.js";
import { languageOfName } from "../lib/languages.js";
import { loadCodeMirror } from "./codemirror.js";
import { mountDiff } from "./diff_view.js";
import { el, replace } from "./dom.js";

const LOG_PAGE = 50;
const SECTIONS = [["changes", "Changes"], ["history", "History"], ["branches", "Branches"], ["stashes", "Stashes"]];

/// The git kind for the stage. `deps`: {services, model}. Options: {root, repo, path, inFile, section, act} (`path`:
/// a changed file to show; `inFile`: a file of the project whose repository is shown; `act`, from the palette:
/// "commit" puts the keyboard in the message, "branch" and "stash" in their forms, "fetch", "pull" and "push" start
/// one).
/// The mounted view also has `open(options)`, to show another repository or file in the same view.
export function gitKind(deps) {
  return {
    title: () => "Git",
    async mount(container, options = {}) {
      const view = new GitView({ ...deps, container });
      await view.start(options);
      return {
        unmount: () => view.destroy(),
        focus: () => view.focus(),
        resized: () => view.diff?.refresh(),
        shown: () => view.refresh(),
        state: () => ({ root: view.root, repo: view.repo, section: view.section, inline: view.inline }),
        open: (more) => view.show(more),
      };
    },
  };
}

class GitView {
  constructor({ services, model, container }) {
    this.git = services.git;
    this.files = services.files;
    this.model = model;
    this.container = container;
    this.root = null;
    this.repo = "";
    this.section = "changes";
    this.inline = false;
    this.status = null;
    this.selected = null;  // {side, path} of the change whose diff is shown
    this.busy = null;  // {what, since} of a running fetch, pull or push
    this.offs = [];
    this.timer = null;
  }

  async start(options) {
    this.cm = await loadCodeMirror();
    this.repoPick = el("select", { "aria-label": "Repository", hidden: true,
      onchange: () => { this.repo = this.repoPick.value; this.selected = null; this.refresh(); } });
    // The repository shown, by name (the pick lists them where a project holds more than one).
    this.repoName = el("span", { className: "git-repo" });
    this.head = el("div", { className: "git-branch", "aria-live": "polite" });
    this.progress = el("div", { className: "git-progress", role: "status", "aria-live": "polite" });
    this.sectionTabs = el("div", { className: "git-sections", role: "tablist", "aria-label": "Git" });
    this.main = el("div", { className: "git-main" });
    this.remoteButtons = el("span", { className: "git-remote" },
      ["fetch", "pull", "push"].map((what) => el("button", { type: "button", className: "secondary", dataset: { remote: what },
        onclick: () => this.remote(what) }, { fetch: "Fetch", pull: "Pull", push: "Push" }[what])));
    this.rootNode = el("div", { className: "q7-git" },
      el("div", { className: "git-top" }, this.repoPick, this.repoName, this.head, el("span", { className: "spacer" }), this.remoteButtons),
      this.progress, this.sectionTabs, this.main);
    this.container.append(this.rootNode);
    this.offs.push(this.model.on("git:changed", (p) => { if (sameRoot(p?.root, this.root)) this.soon(); }));
    this.offs.push(this.model.on("fs:changed", (p) => { if (sameRoot(p?.root, this.root) && (p.paths?.length || p.rescan)) this.soon(); }));
    this.offs.push(this.model.onChange((what) => {
      if (what === "projects" && !this.fixedRoot && this.model.active !== this.root) this.show({});
    }));
    await this.show(options);
  }

  destroy() {
    for (const off of this.offs) off();
    clearTimeout(this.timer);
    clearInterval(this.busyTimer);
    this.diff?.destroy();
    this.rootNode.remove();
  }

  focus() {
    const form = { commit: this.commitNode, branch: this.branchForm, stash: this.stashForm }[this.actField];
    const field = form?.querySelector("textarea, input");
    if (field) {
      field.focus();
      return;
    }
    this.sectionTabs.querySelector("[aria-selected=true]")?.focus();
  }

  /// Shows a project's repository: `{root, repo, path}`; without `root` the window's active project.
  async show(options = {}) {
    this.fixedRoot = Boolean(options.root);
    const root = options.root ?? this.model.active;
    if (root !== this.root) {
      this.selected = null;
      this.repo = "";
      this.statusText = null;
      this.commitNode = this.branchForm = this.stashForm = null;
    }
    this.root = root;
    if (options.section) this.section = options.section;
    if (options.repo !== undefined) this.repo = options.repo;
    if (!this.root) {
      this.renderEmpty("Open a project to see its git changes.");
      return;
    }
    await this.findRepos();
    if (typeof options.inFile === "string") {
      const repo = repoHolding(this.repos, options.inFile);
      if (repo !== null && repo !== this.repo) {
        this.repo = repo;
        this.selected = null;
        this.repoPick.value = repo;
      }
    }
    if (options.path) {
      this.section = "changes";
      this.wanted = options.path;
    }
    const field = { commit: "changes", branch: "branches", stash: "stashes" }[options.act];
    if (field) this.section = field;
    this.actField = field ? options.act : null;
    await this.refresh();
    if (["fetch", "pull", "push"].includes(options.act)) this.remote(options.act);
    else if (field) {
      // The stage and the palette give the view the keyboard after it opened: the field takes it then too.
      this.focus();
    }
  }

  async findRepos() {
    let repos = [];
    try { repos = await this.git.repos(this.root); } catch { repos = []; }
    this.repos = repos;
    if (repos.length && !repos.some((r) => r.path === this.repo)) this.repo = repos[0].path;
    this.repoPick.hidden = repos.length < 2;
    const shown = repos.find((r) => r.path === this.repo);
    this.repoName.hidden = !this.repoPick.hidden;
    this.repoName.textContent = shown?.name ?? this.model.projects.get(this.root)?.name ?? "";
    this.repoName.title = this.root ?? "";
    replace(this.repoPick, repos.map((r) => el("option", { value: r.path, selected: r.path === this.repo },
      r.path ? `${r.name} (${r.path})` : r.name)));
  }

  soon() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.refresh({ quiet: true }), 150);
  }

  /// Reads the status again and shows it. `quiet` (a change seen on disk): an unchanged status redraws
  /// nothing, and the history, branches and stashes stay as they are.
  async refresh({ quiet = false } = {}) {
    if (!this.root) return;
    const root = this.root;
    let status;
    try {
      status = await this.git.status(root, this.repo);
    } catch (e) {
      if (root !== this.root) return;
      this.status = null;
      if (/not a git repository/.test(String(e))) this.renderNoRepo();
      else this.renderEmpty(`Git cannot read this project: ${e}`);
      return;
    }
    if (root !== this.root) return;
    const text = JSON.stringify(status);
    if (quiet && text === this.statusText) return;
    // History, branches and stashes are drawn again only when what they show moved.
    const before = this.status;
    const moved = !before || before.oid !== status.oid || before.branch !== status.branch ||
      before.stashes !== status.stashes || before.upstream !== status.upstream || before.ahead !== status.ahead ||
      before.behind !== status.behind;
    this.statusText = text;
    this.status = status;
    this.groups = groupChanges(status.files);
    if (this.wanted) {
      const all = [...this.groups.conflict, ...this.groups.unstaged, ...this.groups.untracked, ...this.groups.staged];
      const found = all.find((c) => c.path === this.wanted || this.repoPath(c.path) === this.wanted);
      if (found) this.selected = { side: found.side, path: found.path };
      this.wanted = null;
    }
    this.renderHead();
    this.renderSections();
    if (!quiet || moved || this.section === "changes") await this.renderSection();
  }

  repoPath(path) { return this.repo ? `${this.repo}/${path}` : path; }

  renderEmpty(text) {
    replace(this.head);
    this.remoteButtons.hidden = true;
    replace(this.sectionTabs);
    replace(this.main, el("p", { className: "hint" }, text));
  }

  renderNoRepo() {
    this.renderEmpty("This project is not a git repository.");
    this.main.append(el("button", { type: "button", onclick: async () => {
      await this.run({ init: true }, () => this.git.init(this.root, ""));
      await this.findRepos();
      this.refresh();
    } }, "Make it a git repository"));
  }

  renderHead() {
    const s = this.status;
    this.remoteButtons.hidden = false;
    const state = stateText(s.state);
    replace(this.head, el("span", { className: "git-branch-name" }, branchLine(s)),
      state ? el("span", { className: "git-state" }, ` · ${state}`) : null,
      ...stateEnds(s.state).map(({ op, words }) => el("button", { type: "button", className: "git-state-end",
        dataset: { stateOp: op.op },
        onclick: async () => {
          if (await this.run({}, () => this.git.op(this.root, this.repo, op))) this.refresh();
        } }, words)));
  }

  renderSections() {
    replace(this.sectionTabs, SECTIONS.map(([id, words]) => {
      const count = id === "changes" ? this.status.files.length : id === "stashes" ? this.status.stashes : null;
      return el("button", { type: "button", role: "tab", "aria-selected": String(this.section === id),
        tabindex: this.section === id ? "0" : "-1", dataset: { section: id },
        onclick: () => { this.section = id; this.renderSections(); this.renderSection(); },
        onkeydown: (e) => this.sectionKeys(e) }, count ? `${words} (${count})` : words);
    }));
  }

  sectionKeys(event) {
    if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
    event.preventDefault();
    const at = SECTIONS.findIndex(([id]) => id === this.section);
    this.section = SECTIONS[(at + (event.key === "ArrowRight" ? 1 : SECTIONS.length - 1)) % SECTIONS.length][0];
    this.renderSections();
    this.renderSection();
    this.focus();
  }

  async renderSection() {
    if (!this.status) return;
    if (this.section === "changes") return this.renderChanges();
    if (this.section === "history") return this.renderHistory();
    if (this.section === "branches") return this.renderBranches();
    return this.renderStashes();
  }

  // ---- changes ----

  renderChanges() {
    const focused = document.activeElement;
    // The row that had the focus (its name or one of its buttons): the focus goes back to that file's row.
    const focusKey = focused?.closest?.(".git-group li")?.querySelector("[data-change]")?.dataset.change;
    const selection = focused?.tagName === "TEXTAREA" ? [focused.selectionStart, focused.selectionEnd] : null;
    // A file staged or unstaged stays shown on its new side.
    const still = this.selected && (this.groups[this.selected.side]?.find((c) => c.path === this.selected.path) ??
      ["unstaged", "staged", "untracked", "conflict"].map((side) => this.groups[side].find((c) => c.path === this.selected.path)).find(Boolean));
    if (still) this.selected = { side: still.side, path: still.path };
    this.commitNode ??= this.commitBox();
    this.commitNode.update();
    const lists = el("div", { className: "git-changes" }, this.commitNode);
    for (const side of ["conflict", "staged", "unstaged", "untracked"]) {
      const list = this.groups[side];
      if (!list.length) continue;
      lists.append(el("section", { className: "git-group", dataset: { group: side } },
        el("h3", {}, `${GROUP_TITLES[side]} (${list.length})`, this.groupButtons(side, list)),
        el("ul", { className: "plain" }, list.map((change) => this.changeRow(change)))));
    }
    if (!this.status.files.length) lists.append(el("p", { className: "hint" }, "No changes."));
    // The diff stays across refreshes: a change elsewhere does not redraw (and scroll back) the file shown.
    this.changesDiff ??= el("div", { className: "git-diff" });
    this.diffHost = this.changesDiff;
    // Only the lists are put in anew: a diff taken out of the page and put back is laid out and measured again
    // (some 100 ms for a 100,000-line file's), even when a pick replaces it a moment later.
    const split = this.diffHost.parentElement;
    if (split?.parentElement === this.main) {
      split.firstElementChild.replaceWith(lists);
    } else {
      replace(this.main, el("div", { className: "git-split" }, lists, this.diffHost));
    }
    if (focusKey) {
      const path = focusKey.slice(focusKey.indexOf(":") + 1);
      const rows = [...this.main.querySelectorAll("[data-change]")];
      (rows.find((r) => r.dataset.change === focusKey) ?? rows.find((r) => r.dataset.change.endsWith(`:${path}`)))?.focus();
    } else if (focused && focused !== document.activeElement && this.commitNode.contains(focused)) {
      // The commit box outlives the redraw; the user typing in it keeps the focus and the cursor.
      focused.focus();
      if (selection) focused.setSelectionRange(...selection);
    }
    if (still) this.showChange(still);
    else { this.selected = null; this.showDiff(null); }
  }

  // The message box, the amend choice and the Commit button: made once, kept while the view lives.
  commitBox() {
    const text = el("textarea", { rows: 3, placeholder: "Commit message", "aria-label": "Commit message",
      oninput: () => update(),
      onkeydown: (e) => { if ((e.ctrlKey || e.metaKey) && e.key === "Enter") { e.preventDefault(); commit(); } } });
    const amendBox = el("input", { type: "checkbox", onchange: () => update() });
    const why = el("span", { className: "hint" });
    const button = el("button", { type: "button", className: "git-commit-button", onclick: () => commit() }, "Commit");
    const update = () => {
      const staged = this.groups?.staged.length ?? 0;
      const check = commitCheck({ message: text.value, amend: amendBox.checked, staged });
      button.disabled = !check.ok;
      button.textContent = amendBox.checked ? "Amend" : "Commit";
      why.textContent = check.why ?? "";
    };
    const commit = async () => {
      const check = commitCheck({ message: text.value, amend: amendBox.checked, staged: this.groups.staged.length });
      if (!check.ok) { why.textContent = check.why; return; }
      const [message, amend] = [text.value, amendBox.checked];
      const ok = await this.run({ done: amend ? "Amended the last commit." : "Committed." },
        () => this.git.commit(this.root, this.repo, message, amend));
      if (ok) { text.value = ""; amendBox.checked = false; this.refresh(); }
    };
    const box = el("div", { className: "git-commit" }, text,
      el("div", { className: "git-commit-row" }, el("label", {}, amendBox, " Amend the last commit"), button), why);
    box.update = update;
    return box;
  }

  groupButtons(side, list) {
    const paths = list.map(gitPathArg);
    if (side === "staged") return el("button", { type: "button", className: "link", onclick: () => this.stage(false, paths) }, "Unstage all");
    if (side === "unstaged" || side === "untracked") {
      return el("button", { type: "button", className: "link", onclick: () => this.stage(true, paths) }, "Stage all");
    }
    return null;
  }

  changeRow(change) {
    const selected = this.selected?.side === change.side && this.selected?.path === change.path;
    const show = el("button", { type: "button", className: "link git-file", "aria-pressed": String(selected),
      dataset: { change: `${change.side}:${change.path}` }, title: `${change.label}: ${change.word}`,
      onclick: () => { this.selected = { side: change.side, path: change.path }; this.renderChanges(); } },
    el("span", { className: `git-mark git-${change.side}`, "aria-hidden": "true" }, change.mark), " ",
    el("span", { className: "git-path" }, change.label), " ", el("span", { className: "hint" }, change.word));
    const actions = [];
    if (change.side === "staged") actions.push(["Unstage", () => this.stage(false, [gitPathArg(change)])]);
    if (change.side === "unstaged" || change.side === "untracked" || change.side === "conflict") {
      actions.push([change.side === "conflict" ? "Mark resolved" : "Stage", () => this.stage(true, [gitPathArg(change)])]);
    }
    if (change.side === "unstaged" || change.side === "untracked") actions.push(["Discard", () => this.discard(change)]);
    return el("li", { className: selected ? "selected" : "" }, show, el("span", { className: "git-actions" },
      actions.map(([words, fn]) => el("button", { type: "button", className: "link",
        "aria-label": `${words} ${change.path}`, onclick: fn }, words))));
  }

  stage(add, paths) {
    const change = () => (add ? this.git.stage(this.root, this.repo, paths) : this.git.unstage(this.root, this.repo, paths));
    return this.run({}, change).then((ok) => ok && this.refresh());
  }

  async discard(change) {
    const untracked = change.side === "untracked";
    const question = untracked ? `Delete ${change.path}? It is not in git, so it cannot be brought back.`
      : `Discard the changes to ${change.path}? They cannot be brought back.`;
    const choice = await this.ask(question, [["discard", untracked ? "Delete" : "Discard"], ["cancel", "Cancel"]]);
    if (choice !== "discard") return;
    const [paths, gone] = untracked ? [[], [gitPathArg(change)]] : [[gitPathArg(change)], []];
    if (await this.run({ done: untracked ? `Deleted ${change.path}.` : `Discarded the changes to ${change.path}.` },
      () => this.git.discard(this.root, this.repo, paths, gone))) {
      this.refresh();
    }
  }

  async showChange(change) {
    const token = (this.diffToken = {});
    // The code of the file's language loads while git answers.
    this.cm?.loadLanguage(languageOfName(change.path));
    const spec = diffSpecOf(change);
    const named = `${change.side}\u0000${change.path}\u0000`;
    // A change picked anew has its whole new side read beside its diff (a large file's two reads overlap); a
    // refresh of the change shown reads the file only when the diff has changed.
    const shown = this.diff && this.shownKey?.startsWith(named);
    const read = !shown && this.wholeNew(change) ? this.readWhole(change) : null;
    const patch = this.git.diff(this.root, this.repo, spec);
    const title = `${change.label} · ${change.word} (${change.side})`;
    if (read && !change.raw) this.showEarly(token, { title, path: change.path }, read, this.baseOf(change));
    let answer;
    try {
      answer = await patch;
    } catch (e) {
      token.settled = true;
      if (token === this.diffToken) this.showDiff({ title: change.label, error: String(e) });
      return;
    }
    if (token !== this.diffToken) return;
    const key = named + answer.text;
    if (key === this.shownKey && this.diff) return;
    const [file] = parsePatch(answer.text);
    const early = token.early && this.diff ? this.shownDiff.sides : null;
    token.settled = true;
    const diff = { key, title, path: change.path, file, truncated: answer.truncated,
      side: answer.truncated ? null : change.side };
    if (early && !diff.truncated && file && !file.binary && file.newPath !== null && patchFits(early.a, early.b, file)) {
      // The view drawn early shows the very sides git compared: it stays, and gains the hunks' bars.
      this.shownKey = key;
      this.shownDiff = { ...diff, sides: early };
      this.diff.setBars(this.hunkBars(this.shownDiff));
      return;
    }
    diff.sides = await this.sidesOf(change, file, read);
    if (token === this.diffToken) this.showDiff(diff);
  }

  // The old side of a whole change as the index or the last commit keeps it ("" for an untracked file), or null.
  baseOf(change) {
    if (change.side === "untracked") return Promise.resolve("");
    return this.git.baseFile(this.root, this.repo, change.path, change.side === "staged" ? "head" : "index");
  }

  // A large file's diff takes git a while to compute, where reading its two sides does not: a change picked anew
  // is drawn from them as soon as both are read, unless git has answered first. Its diff then either keeps that
  // view (adding the hunks' bars) or replaces it (`showChange`).
  async showEarly(token, diff, read, base) {
    const [view, a] = await Promise.all([read, base]);
    if (token !== this.diffToken || token.settled || a === null) return;
    if (!view || view.truncated || !view.encoding?.startsWith("utf-8")) return;
    const b = view.encoding === "utf-8-bom" ? "\uFEFF" + view.text : view.text;
    this.showDiff({ ...diff, key: null, early: true, sides: { a, b, whole: true } });
    token.early = true;
  }

  // Whether the working tree's file is the new side of a change as a whole.
  wholeNew(change) {
    return change.side === "untracked" || change.side === "unstaged" ||
      (change.side === "staged" && !this.groups.unstaged.some((c) => c.path === change.path));
  }

  // The working tree's file as the editor reads it (its text as the body of a request, not inside a JSON
  // answer); null when it cannot be read.
  readWhole(change) {
    return this.files.openText(this.root, this.repoPath(change.path)).catch(() => null);
  }

  // The two sides of a change: whole files where the working tree gives one side, else the hunks alone. `read`:
  // the whole file's reading when it has been started already.
  async sidesOf(change, file, read = null) {
    if (!file || file.binary) return null;
    if (this.wholeNew(change) && file.newPath !== null) {
      try {
        const view = await (read ?? this.readWhole(change));
        if (view && !view.truncated && view.encoding?.startsWith("utf-8")) {
          const b = view.encoding === "utf-8-bom" ? "\uFEFF" + view.text : view.text;
          const a = change.side === "untracked" ? "" : reverseApply(b, file);
          return { a, b, whole: true };
        }
      } catch { /* the file is not as the diff says (changed meanwhile): show the hunks */ }
    }
    return { ...hunkSides(file), whole: false };
  }

  showDiff(diff) {
    this.diff?.destroy();
    this.diff = null;
    this.shownKey = diff?.key ?? null;
    this.shownDiff = diff;
    if (!this.diffHost) return;
    if (!diff) {
      replace(this.diffHost, el("p", { className: "hint" }, this.status?.files.length ? "Pick a file to see its changes." : ""));
      return;
    }
    // The diff shown when it is pressed: a view drawn early may have had its bars added since.
    const toggle = el("button", { type: "button", className: "secondary", "aria-pressed": String(this.inline),
      onclick: () => { this.inline = !this.inline; this.showDiff(this.shownDiff); } }, this.inline ? "Side by side" : "Inline");
    const head = el("div", { className: "git-diff-head" }, el("span", { className: "git-diff-title" }, diff.title),
      el("span", { className: "spacer" }), diff.sides ? toggle : null);
    const body = el("div", { className: "git-diff-body" });
    replace(this.diffHost, head, body);
    if (diff.error) { body.append(el("p", { className: "error" }, diff.error)); return; }
    if (diff.truncated) head.after(el("p", { className: "hint" }, "This diff is larger than 2 MB: only its start is shown."));
    if (!diff.file && !diff.early) { body.append(el("p", { className: "hint" }, "No differences.")); return; }
    if (!diff.sides) { body.append(el("p", { className: "hint" }, "A binary file: no text to compare.")); return; }
    this.diff = mountDiff(this.cm, body, diff, this.inline, this.hunkBars(diff));
  }

  // Each hunk's Stage (or Unstage) and Discard, in a bar the diff draws just above the hunk's change: `line` is
  // where in the new side, `make` builds the bar (the diff may draw it again after scrolling it out of sight).
  hunkBars(diff) {
    if ((diff.side !== "staged" && diff.side !== "unstaged") || !hunksStageable(diff.file)) return [];
    const staged = diff.side === "staged";
    const words = staged ? "Unstage hunk" : "Stage hunk";
    const lines = hunkShownLines(diff.file, diff.sides.whole);
    return diff.file.hunks.map((hunk, index) => {
      const caption = hunkCaption(hunk);
      const make = () => el("div", { className: "git-hunk", role: "group", "aria-label": `Hunk: ${caption}` },
        el("span", { className: "hint", title: caption }, caption),
        el("button", { type: "button", className: "link", dataset: { hunk: String(index) }, "aria-label": `${words}: ${caption}`,
          onclick: () => this.applyHunk(diff.file, index, staged) }, words),
        staged ? null : el("button", { type: "button", className: "link", dataset: { discardHunk: String(index) },
          "aria-label": `Discard hunk: ${caption}`, onclick: () => this.discardHunk(diff, index, caption) }, "Discard"));
      return { line: lines[index], make };
    });
  }

  async applyHunk(file, index, staged) {
    const patch = hunkPatch(file, index);
    if (await this.run({ done: staged ? "Unstaged the hunk." : "Staged the hunk." },
      () => this.git.applyPatch(this.root, this.repo, patch, staged, false))) this.refresh();
  }

  // An unstaged hunk taken out of the working tree, after the question.
  async discardHunk(diff, index, caption) {
    const question = `Discard this hunk of ${diff.path} (${caption})? Its changes cannot be brought back.`;
    if (await this.ask(question, [["discard", "Discard"], ["cancel", "Cancel"]]) !== "discard") return;
    const patch = hunkPatch(diff.file, index);
    if (await this.run({ done: `Discarded the hunk of ${diff.path}.` },
      () => this.git.applyPatch(this.root, this.repo, patch, true, true))) this.refresh();
  }

  leaveChanges() {
    this.diff?.destroy();
    this.diff = null;
    this.shownKey = null;
    this.diffHost = null;
    this.changesDiff = null;
  }

  // ---- history ----

  async renderHistory() {
    const list = el("ol", { className: "plain git-log" });
    const more = el("button", { type: "button", className: "secondary", hidden: true }, "Older commits");
    const detail = el("div", { className: "git-commit-detail" });
    let skip = 0;
    const pick = (button, sha) => {
      for (const b of list.querySelectorAll("[aria-pressed=true]")) b.setAttribute("aria-pressed", "false");
      button.setAttribute("aria-pressed", "true");
      this.historySha = sha;
      this.showCommit(sha, detail);
    };
    const page = async () => {
      let commits;
      try {
        commits = await this.git.log(this.root, this.repo, { skip, limit: LOG_PAGE });
      } catch (e) {
        list.append(el("li", { className: "error" }, String(e)));
        return;
      }
      skip += commits.length;
      more.hidden = commits.length < LOG_PAGE;
      if (!commits.length && skip === 0) list.append(el("li", { className: "hint" }, "No commits yet."));
      for (const c of commits) {
        list.append(el("li", {}, el("button", { type: "button", className: "link git-log-entry", dataset: { sha: c.sha },
          onclick: (e) => pick(e.currentTarget, c.sha), "aria-pressed": "false" },
        el("span", { className: "git-subject" }, c.subject),
        el("span", { className: "hint" }, ` ${c.author} · ${dateText(c.date)} · ${c.shortSha}`),
        c.refs.length ? el("span", { className: "git-refs" }, ` ${c.refs.join(", ")}`) : null)));
      }
    };
    more.addEventListener("click", page);
    // The first page is read before the old list goes: a redraw (git:changed) never leaves an empty list under
    // the pointer, and the rows stay where they were.
    await page();
    if (this.section !== "history") return;
    this.leaveChanges();
    replace(this.main, el("div", { className: "git-split" }, el("div", { className: "git-log-list" }, list, more), detail));
    // The commit shown before the history was drawn again stays shown.
    const again = [...list.querySelectorAll(".git-log-entry")].find((b) => b.dataset.sha === this.historySha);
    if (again) pick(again, this.historySha);
  }

  async showCommit(sha, host) {
    let detail;
    try {
      detail = await this.git.commitFiles(this.root, this.repo, sha);
    } catch (e) {
      replace(host, el("p", { className: "error" }, String(e)));
      return;
    }
    const c = detail.commit;
    this.diffHost = el("div", { className: "git-diff" });
    const files = el("ul", { className: "plain git-commit-files" }, detail.files.map((f) => el("li", {},
      el("button", { type: "button", className: "link", onclick: () => this.showCommitFile(sha, f) },
        el("span", { className: "git-mark", "aria-hidden": "true" }, fileChangeMark(f)), " ",
        f.origPath ? `${f.origPath} → ${f.path}` : f.path, " ", el("span", { className: "hint" }, fileChangeText(f))))));
    replace(host, el("h3", {}, c.subject),
      el("p", { className: "hint" }, `${c.author} <${c.email}> · ${new Date(c.date * 1000).toLocaleString()} · ${c.sha}`),
      detail.body ? el("pre", { className: "git-body" }, detail.body) : null, files, this.diffHost);
    if (detail.files.length) this.showCommitFile(sha, detail.files[0]);
  }

  async showCommitFile(sha, change) {
    const token = (this.diffToken = {});
    try {
      const answer = await this.git.diff(this.root, this.repo, { kind: "commit", sha, path: gitPathArg(change) });
      if (token !== this.diffToken) return;
      const [file] = parsePatch(answer.text);
      this.showDiff({ title: `${change.path} · ${fileChangeText(change)}`, path: change.path, file,
        sides: file && !file.binary ? { ...hunkSides(file), whole: false } : null, truncated: answer.truncated });
    } catch (e) {
      if (token === this.diffToken) this.showDiff({ title: change.path, error: String(e) });
    }
  }

  // ---- branches ----

  async renderBranches() {
    this.leaveChanges();
    let branches;
    try {
      branches = await this.git.branches(this.root, this.repo);
    } catch (e) {
      branches = e;
    }
    if (this.section !== "branches") return;  // another section was picked meanwhile
    if (!Array.isArray(branches)) { replace(this.main, el("p", { className: "error" }, String(branches))); return; }
    this.branchForm ??= this.branchCreateForm();
    const row = (b) => el("li", { className: b.current ? "current" : "" },
      el("span", { className: "git-branch-entry" }, b.current ? el("strong", {}, b.name) : b.name,
        b.current ? el("span", { className: "hint" }, " (current)") : null,
        el("span", { className: "hint" }, ` · ${b.subject}`),
        b.upstream ? el("span", { className: "hint" }, ` · ${trackingText(b)}`) : null),
      b.current ? null : el("button", { type: "button", className: "link", "aria-label": `Switch to ${b.name}`,
        onclick: () => this.switchTo(b) }, "Switch"));
    const local = branches.filter((b) => !b.isRemote);
    const remote = branches.filter((b) => b.isRemote);
    this.keepFocus(() => replace(this.main, el("div", { className: "git-branches" }, this.branchForm,
      el("h3", {}, "Branches"), local.length ? el("ul", { className: "plain" }, local.map(row)) : el("p", { className: "hint" }, "No branches yet: make a first commit."),
      remote.length ? el("h3", {}, "Remote branches") : null,
      remote.length ? el("ul", { className: "plain" }, remote.map(row)) : null)));
  }

  // The new-branch form: made once, so a redraw of the list keeps what the user typed.
  branchCreateForm() {
    const name = el("input", { placeholder: "New branch name", "aria-label": "New branch name", spellcheck: "false" });
    return el("form", { className: "git-form", onsubmit: async (e) => {
      e.preventDefault();
      const wanted = name.value.trim();
      if (!wanted) return;
      if (await this.run({ done: `Created and switched to ${wanted}.` }, () => this.git.createBranch(this.root, this.repo, wanted))) {
        name.value = "";
        this.refresh();
      }
    } }, name, el("button", { type: "submit" }, "Create and switch"));
  }

  /// Runs a redraw of the view's main part; the element that had the focus, when it outlives the redraw, keeps
  /// it and its cursor.
  keepFocus(redraw) {
    const focused = document.activeElement;
    let selection = null;
    try { selection = focused?.selectionStart == null ? null : [focused.selectionStart, focused.selectionEnd]; } catch { /* none */ }
    redraw();
    if (!focused || focused === document.activeElement || !focused.isConnected) return;
    focused.focus();
    try { if (selection) focused.setSelectionRange(...selection); } catch { /* not a text field */ }
  }

  switchTo(branch) {
    // A remote branch is checked out as a local one of its own name, tracking it.
    const name = branch.isRemote ? branch.name.slice((branch.remote ?? "").length + 1) : branch.name;
    const change = branch.isRemote ? () => this.git.checkoutTrack(this.root, this.repo, branch.name, name)
      : () => this.git.checkout(this.root, this.repo, branch.name);
    return this.run({ done: `Switched to ${name}.` }, change).then((ok) => ok && this.refresh());
  }

  // ---- stashes ----

  async renderStashes() {
    this.leaveChanges();
    let stashes;
    try {
      stashes = await this.git.stashes(this.root, this.repo);
    } catch (e) {
      stashes = e;
    }
    if (this.section !== "stashes") return;  // another section was picked meanwhile
    if (!Array.isArray(stashes)) { replace(this.main, el("p", { className: "error" }, String(stashes))); return; }
    this.stashForm ??= this.stashPushForm();
    const files = el("div", { className: "git-commit-detail" });
    const row = (s) => el("li", {},
      el("button", { type: "button", className: "link", onclick: () => this.showStash(s, files) }, stashText(s),
        el("span", { className: "hint" }, ` · ${dateText(s.date)}`)),
      el("span", { className: "git-actions" },
        el("button", { type: "button", className: "link", "aria-label": `Apply ${s.name}`,
          onclick: () => this.run({ done: `Applied ${s.name}.` }, () => this.git.stashApply(this.root, this.repo, s.index)).then(() => this.refresh()) }, "Apply"),
        el("button", { type: "button", className: "link", "aria-label": `Pop ${s.name}`,
          onclick: () => this.run({ done: `Applied and removed ${s.name}.` }, () => this.git.stashPop(this.root, this.repo, s.index)).then(() => this.refresh()) }, "Pop"),
        el("button", { type: "button", className: "link", "aria-label": `Drop ${s.name}`, onclick: async () => {
          if (await this.ask(`Drop ${s.name} (${s.message})? Its changes cannot be brought back.`, [["drop", "Drop"], ["cancel", "Cancel"]]) !== "drop") return;
          if (await this.run({ done: `Dropped ${s.name}.` }, () => this.git.stashDrop(this.root, this.repo, s.index))) this.refresh();
        } }, "Drop")));
    this.keepFocus(() => replace(this.main, el("div", { className: "git-split" }, el("div", { className: "git-stashes" }, this.stashForm,
      stashes.length ? el("ul", { className: "plain" }, stashes.map(row)) : el("p", { className: "hint" }, "No stashes.")), files)));
  }

  // The stash form: made once, so a redraw of the list keeps what the user typed.
  stashPushForm() {
    const message = el("input", { placeholder: "Message (optional)", "aria-label": "Stash message" });
    const untracked = el("input", { type: "checkbox" });
    return el("form", { className: "git-form", onsubmit: async (e) => {
      e.preventDefault();
      const [text, withUntracked] = [message.value.trim() || null, untracked.checked];
      if (await this.run({ done: "Stashed the changes." }, () => this.git.stashPush(this.root, this.repo, text, withUntracked))) { message.value = ""; untracked.checked = false; this.refresh(); }
    } }, message, el("label", {}, untracked, " with untracked files"), el("button", { type: "submit" }, "Stash the changes"));
  }

  async showStash(stash, host) {
    let files;
    try {
      files = await this.git.stashFiles(this.root, this.repo, stash.index);
    } catch (e) {
      replace(host, el("p", { className: "error" }, String(e)));
      return;
    }
    this.diffHost = el("div", { className: "git-diff" });
    const showFile = async (f) => {
      const token = (this.diffToken = {});
      try {
        const answer = await this.git.diff(this.root, this.repo, { kind: "stash", index: stash.index, path: gitPathArg(f) });
        if (token !== this.diffToken) return;
        const [file] = parsePatch(answer.text);
        this.showDiff({ title: `${f.path} · ${fileChangeText(f)}`, path: f.path, file,
          sides: file && !file.binary ? { ...hunkSides(file), whole: false } : null, truncated: answer.truncated });
      } catch (e) {
        if (token === this.diffToken) this.showDiff({ title: f.path, error: String(e) });
      }
    };
    replace(host, el("h3", {}, stashText(stash)), el("ul", { className: "plain git-commit-files" }, files.map((f) => el("li", {},
      el("button", { type: "button", className: "link", onclick: () => showFile(f) },
        el("span", { className: "git-mark", "aria-hidden": "true" }, fileChangeMark(f)), " ", f.path, " ",
        el("span", { className: "hint" }, fileChangeText(f)))))), this.diffHost);
    if (files.length) showFile(files[0]);
  }

  // ---- running operations ----

  /// Runs one change; its refusal shows in the progress line and as a message. True when it worked.
  async run({ done = null }, body) {
    try {
      const answer = await body();
      this.note(done ?? (typeof answer === "string" && answer.trim() ? answer.trim() : ""), false);
      return true;
    } catch (e) {
      this.note(String(e), true);
      this.model.toast(String(e), "error");
      return false;
    }
  }

  note(text, error) {
    replace(this.progress, text ? el("span", { className: error ? "error" : "hint" }, text) : null);
  }

  async remote(what) {
    if (this.busy) return;
    const s = this.status;
    const setUpstream = Boolean(s && s.branch && !s.upstream);  // a branch's first push gives it its upstream
    const change = what === "fetch" ? () => this.git.fetch(this.root, this.repo)
      : what === "pull" ? () => this.git.pull(this.root, this.repo) : () => this.git.push(this.root, this.repo, setUpstream);
    const words = { fetch: "Fetching", pull: "Pulling", push: "Pushing" }[what];
    this.busy = { what, since: Date.now() };
    for (const b of this.remoteButtons.querySelectorAll("button")) b.disabled = true;
    const tick = () => {
      const seconds = Math.floor((Date.now() - this.busy.since) / 1000);
      replace(this.progress, el("span", { className: "git-busy" }, `${words}…${seconds >= 2 ? ` ${seconds} s` : ""}`));
    };
    tick();
    this.busyTimer = setInterval(tick, 1000);
    try {
      const answer = await change();
      clearInterval(this.busyTimer);
      const text = String(answer ?? "").trim();
      this.note(text ? `${words.replace(/ing$/, "")} finished: ${text}` : `${{ fetch: "Fetched", pull: "Pulled", push: "Pushed" }[what]}.`, false);
    } catch (e) {
      clearInterval(this.busyTimer);
      this.note(String(e), true);
      this.model.toast(String(e), "error");
    } finally {
      this.busy = null;
      for (const b of this.remoteButtons.querySelectorAll("button")) b.disabled = false;
      this.refresh();
    }
  }

  /// A question over the view; resolves with the id of the button pressed.
  ask(text, buttons) {
    return new Promise((resolve) => {
      const back = document.activeElement;
      const label = el("p", { id: `git-q-${Date.now()}` }, text);
      const box = el("div", { className: "git-question", role: "alertdialog", "aria-labelledby": label.id,
        onkeydown: (e) => { if (e.key === "Escape") done(buttons.at(-1)[0]); } }, label,
      el("div", { className: "ed-question-buttons" }, buttons.map(([id, words]) =>
        el("button", { type: "button", dataset: { answer: id }, onclick: () => done(id) }, words))));
      const done = (id) => { box.remove(); back?.focus?.(); resolve(id); };
      this.progress.after(box);
      box.querySelector("button").focus();
    });
  }
}
