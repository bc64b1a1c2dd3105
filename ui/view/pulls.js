// The pull-request view (kind "pulls"): the inbox of every connected account and the pull requests of the open
// projects' branches; a pull request with its description, people, labels, checks and timeline, its files with
// viewed marks, each file's diff as a table with the conversations in place, comments on a line (published at
// once or kept in the pending review), replies, edits, deletions, resolving, the review's submission, merging
// and auto-merge, checkout of the head and the comments that wait to be sent. Everything goes through the
// core's `pr_*` commands; what the code host or the core refuses is shown in the core's own words. Text from
// the code host reaches the page only as text nodes.
import {
  accountLine, checkLine, localTime, commentModes, conversationThreads, coreError, failureWords, decisionText, diffRows, fileStatusText,
  inboxView, lineAnchor, localRepoOf, MAY_HAVE_BEEN_POSTED, mergeChoices, newClientId, outboxLine, refusedListNotes, placeThreads, projectPulls, reviewNoteNow,
  hiddenChecksText, reviewerText, stateWord, summaryLine, threadAnchor, timelineLine, verdictChoices, viewedCount, viewedOf,
  filesShownText, threadsShownText, commitsShownText, reviewerName,
} from "../lib/pulls.js";
import { settingValue } from "../lib/settings_schema.js";
import { el, replace } from "./dom.js";

/// The pulls kind for the stage. `deps`: {services, model, settings?}. Options: {key} shows that pull request, none
/// the lists. The mounted view has `open(options)` to show another one in the same view.
export function pullsKind(deps) {
  return {
    title: () => "Pull requests",
    async mount(container, options = {}) {
      const view = new PullsView({ ...deps, container });
      view.start(options);
      return {
        unmount: () => view.destroy(),
        focus: () => view.focus(),
        shown: () => { if (!view.key && view.listed) view.loadLists(); },
        state: () => (view.key ? { key: view.key } : {}),
        open: (more) => view.show(more),
      };
    },
  };
}

const MODE_LABELS = { review: "Add to review", single: "Comment now" };

class PullsView {
  constructor({ services, model, settings, container }) {
    this.pulls = services.pulls;
    this.secrets = services.secrets;
    this.settingsDoc = services.settings;
    this.model = model;
    this.settings = settings ?? null;
    this.container = container;
    this.key = null;
    this.statuses = [];
    this.pr = null;  // the loaded pull request: {detail, files, threads, review, outbox, ...}
    this.file = null;  // the path whose diff is shown
    this.generation = 0;  // a newer load makes an older one's answers stale
  }

  start(options) {
    this.status = el("p", { className: "pr-status", role: "status", "aria-live": "polite" });
    this.lists = el("div", { className: "pr-lists" });
    this.detail = el("div", { className: "pr-detail", hidden: true });
    const bar = el("div", { className: "pr-bar" },
      el("button", { type: "button", className: "secondary pr-back", hidden: true, onclick: () => this.show({}) }, "All pull requests"),
      el("button", { type: "button", className: "secondary pr-refresh", onclick: () => this.refresh(true) }, "Refresh"),
      el("button", { type: "button", className: "secondary", onclick: () => this.settings?.open("codeHosting") }, "Accounts…"),
      this.status);
    this.back = bar.querySelector(".pr-back");
    replace(this.container, el("div", { className: "q7-pulls" }, bar, this.lists, this.detail));
    this.offModel = this.model.onChange?.((what) => {
      if ((what === "projects" || what === "pulls-accounts") && !this.key) this.loadLists();
    }) ?? null;
    this.show(options);
  }

  destroy() { this.generation += 1; this.offModel?.(); }
  focus() { (this.key ? this.detail : this.lists).querySelector("button, input, textarea, select")?.focus(); }
  say(text, kind = "") { this.status.textContent = text; this.status.className = `pr-status ${kind}`; }
  fail(what, error) { this.say(`${what}: ${coreError(error).message}`, "error"); }

  async show(options = {}) {
    this.key = options.key ?? null;
    this.back.hidden = !this.key;
    this.lists.hidden = !!this.key;
    this.detail.hidden = !this.key;
    if (this.key) await this.loadPull();
    else await this.loadLists();
  }

  refresh(force) { return this.key ? this.loadPull() : this.loadLists(force); }

  roots() { return [...(this.model.projects?.keys?.() ?? [])]; }

  // ---- The lists: the projects' branches and the inbox.

  async loadLists(force = false) {
    const generation = ++this.generation;
    this.say("Loading pull requests…");
    const roots = this.roots();
    const [accounts, statuses, inbox] = await Promise.allSettled([
      this.pulls.accounts(),
      roots.length ? this.pulls.projectsStatus(roots, force) : Promise.resolve([]),
      this.pulls.inbox({ kind: "all" }, force),
    ]);
    if (generation !== this.generation) return;
    this.statuses = statuses.status === "fulfilled" ? statuses.value : [];
    const parts = [];
    const list = accounts.status === "fulfilled" && Array.isArray(accounts.value) ? accounts.value : [];
    if (!list.length) {
      parts.push(el("div", { className: "pr-empty" },
        el("p", {}, "No code-host account is connected."),
        el("button", { type: "button", onclick: () => this.settings?.open("codeHosting") }, "Connect an account…")));
    } else {
      parts.push(el("p", { className: "hint" }, `Accounts: ${list.map(accountLine).join("; ")}`));
    }
    parts.push(this.projectSection(statuses));
    parts.push(this.inboxSection(inbox));
    replace(this.lists, parts);
    this.listed = true;
    this.say("");
    // A keyring that did not answer in time held nothing up, but the person learns where the tokens are kept.
    const keyring = await this.secrets?.keyring().catch(() => null);
    if (generation === this.generation && keyring?.silent && keyring.note) this.say(keyring.note, "warning");
  }

  projectSection(result) {
    const body = el("section", { className: "pr-projects", "aria-label": "This project" }, el("h3", {}, "Open projects"));
    if (result.status === "rejected") { body.append(el("p", { className: "error" }, coreError(result.reason).message)); return body; }
    const rows = projectPulls(result.value);
    if (!rows.length) { body.append(el("p", { className: "hint" }, "Open a project to see the pull request of its branch.")); return body; }
    body.append(el("ul", { className: "plain" }, rows.map((r) => el("li", {},
      el("span", { className: "pr-where" }, `${r.repo || r.root.split("/").pop()}${r.branch ? ` on ${r.branch}` : ""}: `),
      r.pr ? this.prButton(r.pr) : el("span", { className: "hint" }, r.problem ?? "no pull request for this branch"),
      r.others ? el("span", { className: "hint" }, ` and ${r.others} more`) : null,
      r.openCount != null ? el("span", { className: "hint" }, ` · ${r.openCount} open in the project`) : null))));
    return body;
  }

  inboxSection(result) {
    const body = el("section", { className: "pr-inbox", "aria-label": "Inbox" }, el("h3", {}, "Inbox"));
    if (result.status === "rejected") { body.append(el("p", { className: "error" }, coreError(result.reason).message)); return body; }
    const view = inboxView(result.value);
    for (const f of view.failed) body.append(el("p", { className: "error" }, `${f.accountId}: ${f.error}`));
    if (view.empty) body.append(el("p", { className: "hint" }, "Nothing waits for you."));
    for (const s of view.sections) {
      if (!s.items.length && !s.notes.length) continue;
      body.append(el("h4", {}, `${s.title} (${s.total > s.items.length ? `${s.items.length} of ${s.total}` : s.items.length})`),
        ...s.notes.map((n) => el("p", { className: "hint" }, n)),
        el("ul", { className: "plain", dataset: { section: s.id } }, s.items.map((pr) => el("li", {}, this.prButton(pr)))));
    }
    return body;
  }

  prButton(pr) {
    return el("span", { className: "pr-item" },
      el("button", { type: "button", className: "link", dataset: { key: pr.key }, onclick: () => this.show({ key: pr.key }) }, pr.title || pr.key),
      " ", el("span", { className: "hint" }, summaryLine(pr)));
  }

  // ---- One pull request.

  async loadPull() {
    const generation = ++this.generation;
    const key = this.key;
    this.say(`Loading ${key}…`);
    if (!this.pr || this.pr.key !== key) { this.pr = { key }; this.file = null; replace(this.detail); }
    let detail;
    try { detail = await this.pulls.get(key); } catch (e) {
      if (generation === this.generation) { replace(this.detail, el("p", { className: "error" }, coreError(e).message)); this.say(""); }
      return;
    }
    if (generation !== this.generation) return;
    const read = (what) => this.pulls[what](key).then((value) => ({ value }), (e) => ({ error: coreError(e).message }));
    const roots = this.roots();
    const [files, threads, checks, timeline, review, outbox, commits, settings, statuses] = await Promise.all([
      this.readWithNotes("files", key), this.readWithNotes("threads", key), read("checks"), read("timeline"), read("review"), read("outbox"), read("commits"),
      this.settingsDoc.load().catch(() => ({})),
      roots.length ? this.pulls.projectsStatus(roots, false).catch(() => []) : Promise.resolve([]),
    ]);
    if (generation !== this.generation) return;
    this.statuses = statuses;
    this.pr = { key, detail, files, threads, checks, timeline, review, outbox, commits, allowMerge: settingValue(settings, "pullsAllowMerge"),
      local: localRepoOf(key, statuses), mergeInfo: null };
    const names = (files.value ?? []).map((f) => f.path);
    if (!names.includes(this.file)) this.file = names[0] ?? null;
    this.render();
    this.say("");
    if (this.file) this.showDiff(this.file);
    if (this.pr.allowMerge && detail.viewer?.canMerge) this.loadMergeInfo(generation);
  }

  // A list ("files", "threads") with the count of its elements the host refused to show: {value, refused} or {error}.
  readWithNotes(what, key) {
    return this.pulls[`${what}WithNotes`](key).then((answer) => ({ value: answer?.[what] ?? [], refused: answer?.refused ?? 0 }),
      (e) => ({ error: coreError(e).message }));
  }

  // Threads, the pending review and the outbox again after a write; the diff keeps its place.
  async reloadConversation() {
    const key = this.key;
    const read = (what) => this.pulls[what](key).then((value) => ({ value }), (e) => ({ error: coreError(e).message }));
    const [threads, review, outbox] = await Promise.all([this.readWithNotes("threads", key), read("review"), read("outbox")]);
    if (key !== this.key) return;
    Object.assign(this.pr, { threads, review, outbox });
    this.renderConversation();
    this.renderReview();
    this.renderOutbox();
    if (this.rows) this.renderDiff();
  }

  render() {
    const { detail } = this.pr;
    this.parts = {
      conversation: el("section", { className: "pr-conversation", "aria-label": "Conversation" }),
      files: el("section", { className: "pr-files", "aria-label": "Files" }),
      diff: el("section", { className: "pr-diff", "aria-label": "Diff" }),
      review: el("section", { className: "pr-review", "aria-label": "Review" }),
      outbox: el("section", { className: "pr-outbox", "aria-label": "Unsent comments" }),
      merge: el("section", { className: "pr-merge", "aria-label": "Merge" }),
      checkout: el("section", { className: "pr-checkout", "aria-label": "Check out" }),
    };
    const refused = refusedListNotes(detail);
    const note = (text) => (text ? el("li", { className: "hint pr-refused" }, text) : null);
    const people = [
      el("li", {}, `Author: ${detail.author?.login ?? "unknown"}`),
      ...(detail.reviewers ?? []).map((r) => el("li", { className: "pr-reviewer" }, `Reviewer: ${reviewerName(r)} — ${reviewerText(r.state)}`)),
      note(refused.reviewers),
      ...(detail.assignees ?? []).map((p) => el("li", {}, `Assignee: ${p.login}`)),
      note(refused.assignees),
    ];
    replace(this.detail,
      el("header", { className: "pr-head" },
        el("h2", { className: "pr-title" }, `${detail.title ?? ""} `, el("span", { className: "hint" }, `#${detail.number ?? ""}`)),
        el("p", { className: "pr-meta" }, [`${detail.project ?? ""} · ${stateWord(detail)}`, `${detail.headRef ?? ""} → ${detail.baseRef ?? ""}`,
          decisionText(detail.reviewDecision), detail.autoMerge ? "auto-merge is on" : ""].filter(Boolean).join(" · ")),
        el("ul", { className: "plain pr-labels", "aria-label": "Labels" }, (detail.labels ?? []).map((l) => el("li", { className: "pr-label" }, l.name)),
          note(refused.labels)),
        el("ul", { className: "plain pr-people", "aria-label": "People" }, people)),
      el("details", { className: "pr-description", open: true }, el("summary", {}, "Description"),
        el("div", { className: "pr-body" }, detail.body ? detail.body : el("span", { className: "hint" }, "No description."))),
      this.checksPart(), this.timelinePart(),
      this.parts.conversation, this.parts.files, this.parts.diff, this.parts.review, this.parts.outbox, this.parts.merge, this.parts.checkout);
    this.renderConversation();
    this.renderFiles();
    this.renderReview();
    this.renderOutbox();
    this.renderMerge();
    this.renderCheckout();
  }

  checksPart() {
    const { checks } = this.pr;
    const box = el("details", { className: "pr-checks" }, el("summary", {}, "Checks"));
    const hidden = hiddenChecksText(checks.value);
    if (checks.error) box.append(el("p", { className: "error" }, checks.error));
    else if (!(checks.value?.checks ?? []).length) box.append(el("p", { className: "hint" }, hidden ?? "No checks."));
    else {
      if (hidden) box.append(el("p", { className: "hint pr-checks-hidden" }, hidden));
      box.append(el("ul", { className: "plain" }, checks.value.checks.map((c) => el("li", { dataset: { state: String(c.state ?? "") } }, checkLine(c)))));
    }
    return box;
  }

  timelinePart() {
    const { timeline, commits, detail } = this.pr;
    const box = el("details", { className: "pr-timeline" }, el("summary", {}, "Timeline"));
    const shown = commitsShownText(commits?.value, detail.commitCount);
    if (shown) box.append(el("p", { className: "hint pr-commits-shown" }, shown));
    if (timeline.error) box.append(el("p", { className: "error" }, timeline.error));
    else box.append(el("ol", { className: "plain" }, (timeline.value ?? []).map((t) => el("li", {}, t.at ? `${localTime(t.at)} ${timelineLine(t)}` : timelineLine(t)))));
    return box;
  }

  renderConversation() {
    const { threads, detail } = this.pr;
    const box = this.parts.conversation;
    const list = threads.value ? conversationThreads(threads.value) : [];
    const shown = threads.value ? threadsShownText(threads.value, detail.threadCount, threads.refused) : null;
    replace(box, el("h3", {}, "Conversation"),
      threads.error ? el("p", { className: "error" }, threads.error) : null,
      shown ? el("p", { className: "hint pr-threads-shown" }, shown) : null,
      list.map((t) => this.threadBlock(t)),
      detail.viewer?.canComment === false ? null : this.commentForm({ label: "Comment on the pull request", modes: ["single"],
        send: (body, mode) => this.addComment({ anchor: null, body, mode }) }));
  }

  renderFiles() {
    const { files } = this.pr;
    const box = this.parts.files;
    if (files.error) { replace(box, el("h3", {}, "Files"), el("p", { className: "error" }, files.error)); return; }
    const list = files.value ?? [];
    const shown = filesShownText(list, this.pr.detail?.changedFiles, files.refused);
    replace(box, el("h3", {}, "Files ", el("span", { className: "hint" }, viewedCount(list))),
      shown ? el("p", { className: "hint pr-files-shown" }, shown) : null,
      el("ul", { className: "plain pr-file-list" }, list.map((f) => {
        const viewed = viewedOf(f);
        return el("li", { dataset: { path: f.path }, className: f.path === this.file ? "active" : "" },
          el("input", { type: "checkbox", checked: viewed.checked, "aria-label": `Viewed ${f.path}`, onchange: (e) => this.setViewed(f, e.target.checked) }),
          " ", el("button", { type: "button", className: "link pr-file", "aria-current": String(f.path === this.file), onclick: () => this.showDiff(f.path) }, f.path),
          " ", el("span", { className: "hint" }, [fileStatusText(f.status), typeof f.additions === "number" ? `+${f.additions} −${f.deletions ?? 0}` : null,
            f.comments ? `${f.comments} comments` : "", viewed.text].filter(Boolean).join(" · ")));
      })));
  }

  async setViewed(file, viewed) {
    try {
      await this.pulls.setViewed(this.key, file.path, viewed);
      file.viewed = viewed ? "viewed" : "unviewed";
    } catch (e) { this.fail(`Marking ${file.path}`, e); }
    this.renderFiles();
  }

  async showDiff(path) {
    this.file = path;
    this.renderFiles();
    const key = this.key;
    replace(this.parts.diff, el("h3", {}, path), el("p", { className: "hint" }, "Loading the diff…"));
    let answer;
    try { answer = await this.pulls.diff(key, { path, ...this.pr.local }); } catch (e) {
      if (key === this.key && path === this.file) replace(this.parts.diff, el("h3", {}, path), el("p", { className: "error" }, coreError(e).message));
      return;
    }
    if (key !== this.key || path !== this.file) return;
    const { rows, binary } = diffRows(answer?.text ?? "", path);
    this.rows = rows;
    this.diffBinary = binary;
    this.diffTruncated = answer?.truncated === true;
    this.openForm = null;
    this.renderDiff();
  }

  // The diff as a table: old and new line numbers, the line, a button to comment on it; threads below their line.
  renderDiff() {
    const path = this.file;
    const file = (this.pr.files.value ?? []).find((f) => f.path === path) ?? { path };
    const { at, elsewhere } = placeThreads(this.rows, this.pr.threads.value ?? [], path);
    const modes = this.pr.detail.viewer?.canComment === false ? [] : commentModes(this.pr.detail.capabilities);
    const body = el("tbody");
    this.rows.forEach((r, index) => {
      if (r.type === "hunk") { body.append(el("tr", { className: "pr-hunk" }, el("td", { colspan: "4" }, r.text))); return; }
      const number = r.pos.line;
      body.append(el("tr", { className: `pr-line ${r.type}`, dataset: { row: String(index), side: r.pos.side, line: String(number) } },
        el("td", { className: "pr-no" }, r.type === "add" ? "" : String(r.old)),
        el("td", { className: "pr-no" }, r.type === "del" ? "" : String(r.new)),
        el("td", { className: "pr-add-cell" }, modes.length ? el("button", { type: "button", className: "pr-line-comment",
          "aria-label": `Comment on ${r.pos.side === "left" ? "old" : "new"} line ${number} of ${path}`,
          onclick: () => { this.openForm = index; this.renderDiff(); } }, "+") : null),
        el("td", { className: "pr-code" }, `${r.type === "add" ? "+" : r.type === "del" ? "−" : " "}${r.text}`)));
      const threads = at.get(index) ?? [];
      if (threads.length || this.openForm === index) {
        body.append(el("tr", { className: "pr-threads-row" }, el("td", { colspan: "4" },
          threads.map((t) => this.threadBlock(t)),
          this.openForm === index ? this.commentForm({ label: `Comment on line ${number}`, modes, focus: true,
            cancel: () => { this.openForm = null; this.renderDiff(); },
            send: (text, mode) => this.addComment({ anchor: lineAnchor(file, r.pos), body: text, mode }) }) : null)));
      }
    });
    replace(this.parts.diff, el("h3", {}, path),
      this.diffBinary ? el("p", { className: "hint" }, "A binary file: no text diff.") : null,
      this.diffTruncated ? el("p", { className: "hint" }, "The diff is cut short.") : null,
      !this.rows.length && !this.diffBinary ? el("p", { className: "hint" }, "No changed lines.") : null,
      this.rows.length ? el("table", { className: "pr-diff-table" }, body) : null,
      elsewhere.length ? el("div", { className: "pr-elsewhere" }, el("h4", {}, "Comments on lines not shown or outdated"), elsewhere.map((t) => this.threadBlock(t))) : null);
    if (this.openForm != null) this.parts.diff.querySelector(".pr-comment-form textarea")?.focus();
  }

  // A conversation: its comments with their own buttons, and its reply, resolve and reopen buttons.
  threadBlock(thread) {
    const caps = this.pr.detail.capabilities ?? {};
    const block = el("div", { className: `pr-thread${thread.resolved ? " resolved" : ""}`, dataset: { thread: String(thread.id) } });
    const where = thread.path ? `${thread.path}${thread.line != null ? `:${thread.line}` : ""}` : "";
    const flags = [thread.resolved ? "resolved" : "", thread.outdated ? "outdated" : ""].filter(Boolean).join(", ");
    if (where && !thread.line) block.append(el("p", { className: "hint" }, where));
    if (flags) block.append(el("p", { className: "hint" }, flags));
    for (const comment of thread.comments ?? []) block.append(this.commentBlock(thread, comment));
    const buttons = el("div", { className: "pr-thread-buttons" });
    const reply = el("button", { type: "button", className: "secondary", onclick: () => {
      buttons.replaceWith(this.commentForm({ label: "Reply", modes: ["reply"], focus: true, cancel: () => this.reloadConversation(),
        send: (body) => this.addComment({ anchor: caps.replyNeedsAnchor ? threadAnchor(thread) : null, body,
          mode: this.pr.review.value?.pendingCount && caps.pendingReview ? "review" : "single", inReplyTo: thread.id }) }));
    } }, "Reply");
    buttons.append(reply);
    if (caps.resolveThreads) {
      buttons.append(el("button", { type: "button", className: "secondary", onclick: () => this.write("Resolving",
        () => this.pulls.resolveThread(this.key, thread.id, !thread.resolved)) },
      thread.resolved ? "Reopen" : "Resolve"));
    }
    block.append(buttons);
    return block;
  }

  commentBlock(thread, comment) {
    const text = el("div", { className: "pr-comment-body" }, comment.body ?? "");
    const box = el("div", { className: `pr-comment${comment.pending ? " pending" : ""}`, dataset: { comment: String(comment.id) } },
      el("p", { className: "pr-comment-head" }, el("strong", {}, comment.author?.login ?? "someone"), " ",
        el("span", { className: "hint" }, [localTime(comment.createdAt), comment.editedAt ? "edited" : "", comment.pending ? "pending, in your review" : ""].filter(Boolean).join(" · "))),
      text);
    const tools = el("div", { className: "pr-comment-tools" });
    if (comment.canEdit) {
      tools.append(el("button", { type: "button", className: "link", onclick: () => {
        const area = el("textarea", { "aria-label": "Edit the comment", rows: "4" });
        area.value = comment.body ?? "";
        text.replaceWith(el("div", { className: "pr-edit" }, area,
          el("button", { type: "button", onclick: () => this.write("Editing the comment",
            () => this.pulls.editComment(this.key, String(thread.id), String(comment.id), area.value)) }, "Save"),
          el("button", { type: "button", className: "secondary", onclick: () => this.reloadConversation() }, "Cancel")));
        area.focus();
      } }, "Edit"));
    }
    if (comment.canDelete) {
      tools.append(el("button", { type: "button", className: "link", onclick: () => {
        tools.replaceChildren(el("span", {}, "Delete this comment on the code host? "),
          el("button", { type: "button", dataset: { answer: "delete" }, onclick: () => this.write("Deleting the comment",
            () => this.pulls.deleteComment(this.key, String(thread.id), String(comment.id))) }, "Delete"),
          el("button", { type: "button", className: "secondary", onclick: () => this.reloadConversation() }, "Keep"));
      } }, "Delete"));
    }
    if (comment.url) tools.append(el("span", { className: "hint" }, comment.url));
    box.append(tools);
    return box;
  }

  // A text box with a button per way of sending it ("review", "single", or "reply").
  commentForm({ label, modes, send, cancel = null, focus = false }) {
    const area = el("textarea", { "aria-label": label, rows: "3", placeholder: label });
    const note = el("p", { className: "pr-form-note", role: "status" });
    const form = el("form", { className: "pr-comment-form" }, area,
      el("div", { className: "pr-form-buttons" },
        modes.map((mode) => el("button", { type: "button", dataset: { mode }, onclick: async (e) => {
          if (!area.value.trim()) { note.textContent = "Write a comment first."; return; }
          e.target.disabled = true;
          const failed = await send(area.value, mode === "reply" ? "single" : mode);
          e.target.disabled = false;
          if (failed) note.textContent = failed;
        } }, mode === "reply" ? "Reply" : MODE_LABELS[mode] ?? mode)),
        cancel ? el("button", { type: "button", className: "secondary", onclick: cancel }, "Cancel") : null),
      note);
    form.addEventListener("submit", (e) => e.preventDefault());
    if (focus) queueMicrotask(() => area.focus());
    return form;
  }

  /// Sends a comment through the outbox; answers the core's refusal text, or null when it went out.
  async addComment({ anchor, body, mode, inReplyTo = null }) {
    const clientId = newClientId();
    try {
      const ref = await this.pulls.comment(this.key, { clientId, anchor, body, mode, headSha: this.pr.detail.headSha,
        inReplyTo: inReplyTo ? String(inReplyTo) : null });
      this.openForm = null;
      this.say(ref?.pending ? "Added to your pending review." : "Comment posted.");
      await this.reloadConversation();
      return null;
    } catch (e) {
      const message = coreError(e).message;
      this.say(`The comment was not sent: ${message}`, "error");
      await this.reloadConversation();
      // The send went out and its answer was lost: the core kept it as one the host may have.
      if ((this.pr?.outbox?.value ?? []).some((entry) => entry.clientId === clientId && entry.uncertain)) {
        this.say(`The comment ${MAY_HAVE_BEEN_POSTED}.`, "error");
      }
      return message;
    }
  }

  // A write whose answer is null: then the conversation is read again.
  async write(what, call) {
    try { await call(); this.say(`${what}: done.`); } catch (e) { this.fail(what, e); }
    await this.reloadConversation();
  }

  renderReview() {
    const { review, detail } = this.pr;
    const caps = detail.capabilities ?? {};
    const box = this.parts.review;
    const count = review.value?.pendingCount ?? 0;
    const verdicts = verdictChoices(caps);
    const pick = el("select", { className: "pr-verdict", "aria-label": "Verdict" }, verdicts.map((v) => el("option", { value: v.event }, v.label)));
    const summary = el("textarea", { className: "pr-summary", "aria-label": "Review summary", rows: "3", placeholder: "Summary" });
    // The outcome of the last submission stays beside the button through the reload that follows it, until the
    // review it described changed (a new pending comment, new commits, a summary or verdict being written).
    this.pr.reviewNote = reviewNoteNow(this.pr.reviewNote, { head: detail.headSha, count });
    const note = el("p", { className: `pr-form-note ${this.pr.reviewNote?.kind ?? ""}`.trim(), role: "status" }, this.pr.reviewNote?.text ?? "");
    const forget = () => { this.pr.reviewNote = null; note.textContent = ""; note.className = "pr-form-note"; };
    summary.addEventListener("input", forget);
    pick.addEventListener("change", forget);
    const submit = el("button", { type: "button", className: "pr-submit", onclick: async () => {
      submit.disabled = true;
      const key = this.key;
      let outcome;
      try {
        await this.pulls.submitReview(key, { event: pick.value, body: summary.value, reviewedHead: detail.headSha ?? null });
        outcome = { text: "Review submitted." };
        summary.value = "";
      } catch (e) { outcome = { text: coreError(e).message, kind: "error" }; }
      submit.disabled = false;
      if (key !== this.key) return;
      this.pr.reviewNote = outcome;
      note.textContent = outcome.text;
      note.className = `pr-form-note ${outcome.kind ?? ""}`.trim();
      await this.reloadConversation();
      if (key === this.key) this.parts.review.querySelector(".pr-form-note")?.scrollIntoView({ block: "nearest" });
    } }, "Submit review");
    const discard = count ? el("button", { type: "button", className: "secondary", onclick: () => this.write("Discarding the pending review",
      () => this.pulls.discardReview(this.key)) }, "Discard pending review") : null;
    replace(box, el("h3", {}, "Review"),
      review.error ? el("p", { className: "error" }, review.error) : null,
      el("p", { className: "pr-pending" }, caps.pendingReview === false || review.value?.batching === false
        ? "Comments on this code host are published at once." : count ? `${count} comment${count === 1 ? "" : "s"} in your pending review.` : "No pending review."),
      summary, el("div", { className: "pr-form-buttons" }, pick, submit, discard), note);
  }

  renderOutbox() {
    const { outbox } = this.pr;
    const box = this.parts.outbox;
    const entries = (outbox.value ?? []).filter((e) => e.clientId !== "review-summary" || e.state !== "draft");
    if (outbox.error) { replace(box, el("h3", {}, "Unsent comments"), el("p", { className: "error" }, outbox.error)); return; }
    box.hidden = entries.length === 0;
    replace(box, el("h3", {}, "Unsent comments"), el("ul", { className: "plain" }, entries.map((entry) => {
      const line = outboxLine(entry);
      const retry = entry.clientId === "review-summary" ? null : el("button", { type: "button", onclick: () => this.write("Sending again",
        () => this.pulls.retryOutbox(this.key, entry.clientId)) }, "Send again");
      return el("li", { dataset: { client: entry.clientId } }, el("strong", {}, line.where), ` — ${line.state}`,
        el("div", { className: "pr-comment-body" }, line.text), retry,
        el("button", { type: "button", className: "secondary", onclick: () => this.write("Dropping the comment",
          () => this.pulls.dropOutbox(this.key, entry.clientId)) }, "Drop"));
    })));
  }

  async loadMergeInfo(generation) {
    try {
      const info = await this.pulls.mergeInfo(this.key);
      if (generation !== this.generation) return;
      this.pr.mergeInfo = info;
    } catch (e) {
      if (generation !== this.generation) return;
      this.pr.mergeError = coreError(e).message;
    }
    this.renderMerge();
  }

  renderMerge() {
    const { detail, mergeInfo, allowMerge } = this.pr;
    const box = this.parts.merge;
    const choice = mergeChoices(detail, mergeInfo, allowMerge);
    const note = el("p", { className: "pr-form-note", role: "status" });
    const method = el("select", { "aria-label": "Merge method" }, choice.methods.map((m) => el("option", { value: m, selected: m === choice.defaultMethod }, m)));
    const act = (what, call) => async () => {
      try { await call(); this.say(`${what}: done.`); await this.loadPull(); } catch (e) { note.textContent = failureWords(e); }
    };
    replace(box, el("h3", {}, "Merge"),
      choice.note ? el("p", { className: "hint" }, choice.note) : null,
      this.pr.mergeError ? el("p", { className: "error" }, this.pr.mergeError) : null,
      choice.reasons.length ? el("ul", { className: "plain" }, choice.reasons.map((r) => el("li", {}, r))) : null,
      choice.warnings.length ? el("ul", { className: "plain hint" }, choice.warnings.map((r) => el("li", {}, r))) : null,
      choice.methods.length && (choice.canMerge || choice.canAutoMerge) ? method : null,
      choice.canMerge ? el("button", { type: "button", className: "pr-merge-button", onclick: act("Merging",
        () => this.pulls.merge(this.key, { method: method.value, headSha: mergeInfo?.headSha ?? detail.headSha })) }, "Merge") : null,
      choice.canAutoMerge ? el("button", { type: "button", className: "secondary", onclick: act("Turning auto-merge on",
        () => this.pulls.autoMerge(this.key, true, { method: method.value, headSha: detail.headSha })) }, "Merge when ready") : null,
      choice.autoMergeOn && allowMerge ? el("button", { type: "button", className: "secondary", onclick: act("Turning auto-merge off",
        () => this.pulls.autoMerge(this.key, false)) }, "Turn auto-merge off") : null,
      note);
  }

  renderCheckout() {
    const box = this.parts.checkout;
    const local = this.pr.local;
    if (!local) { replace(box, el("h3", {}, "Check out"), el("p", { className: "hint" }, "Open the project of this repository to check the pull request out.")); return; }
    replace(box, el("h3", {}, "Check out"), el("button", { type: "button", className: "secondary", onclick: () => this.checkoutSheet() }, "Check out…"));
  }

  async checkoutSheet() {
    const box = this.parts.checkout;
    const local = this.pr.local;
    let info;
    try { info = await this.pulls.checkoutInfo(this.key, local); } catch (e) {
      replace(box, el("h3", {}, "Check out"), el("p", { className: "error" }, coreError(e).message)); return;
    }
    const name = el("input", { "aria-label": "Local branch", value: info.branch, spellcheck: "false" });
    const busy = info.dirty > 0 || !!info.busy;
    const mode = el("select", { "aria-label": "Where" },
      el("option", { value: "branch", selected: !busy }, `Switch ${info.repoDir} to the branch`),
      info.worktreePath ? el("option", { value: "worktree", selected: busy }, `A new worktree at ${info.worktreePath}`) : null);
    const note = el("p", { className: "pr-form-note", role: "status" });
    replace(box, el("h3", {}, "Check out"),
      el("p", { className: "hint" }, [info.current ? `Now on ${info.current}` : "HEAD is detached",
        info.dirty ? `${info.dirty} changed files` : "", info.busy ? `${info.busy === "am" ? "an am session" : `a ${info.busy}`} is in progress` : "",
        info.branchState !== "none" ? `the branch exists (${info.branchState})` : ""].filter(Boolean).join(" · ")),
      el("label", {}, "Branch ", name), " ", mode, " ",
      el("button", { type: "button", onclick: async () => {
        try {
          const done = await this.pulls.checkout(this.key, local, mode.value, name.value);
          note.textContent = `Checked out ${done.branch} at ${String(done.sha ?? "").slice(0, 7)} in ${done.path}.`;
        } catch (e) { note.textContent = coreError(e).message; }
      } }, "Check out"),
      el("button", { type: "button", className: "secondary", onclick: () => this.renderCheckout() }, "Cancel"), note);
  }
}
