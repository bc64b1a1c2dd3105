// Pull requests as the window shows them: the inbox's sections, a pull request's key, the core's error texts,
// a file's diff as rows that comments can be anchored to, the threads placed on those rows, and the words for
// states, checks, reviewers and the timeline. Plain data in, plain data out: the view (ui/view/pulls.js) draws it.
import { parsePatch } from "./diff.js";

export const INBOX_SECTIONS = [
  ["needsReview", "Waiting for your review"],
  ["returned", "Changes requested of you"],
  ["approved", "Approved"],
  ["waiting", "Waiting for review"],
  ["drafts", "Drafts"],
];

/// "<host>/<owner>/<repo>#<number>" → {host, project, number}, or null.
export function parseKey(key) {
  const found = /^([^/#\s]+)\/(.+)#(\d+)$/.exec(String(key ?? ""));
  return found ? { host: found[1], project: found[2], number: Number(found[3]) } : null;
}

/// The core's failure "kind:message" (a rate limit "rate:<retry>:message") as {kind, message}. The message is the
/// core's own text and is shown as it is.
export function coreError(error) {
  const text = String(error?.message ?? error ?? "");
  const rate = /^rate:(\d+):([\s\S]*)$/.exec(text);
  if (rate) return { kind: "rate", message: rate[2], retryAt: Number(rate[1]) };
  const found = /^(auth|scope|notfound|network|tls|git|bad|stale):([\s\S]*)$/.exec(text);
  return found ? { kind: found[1], message: found[2] } : { kind: null, message: text };
}

/// A failure in words for the user: the message, and for a rate limit when the host takes requests again.
export function failureWords(error, now = Date.now()) {
  const failure = coreError(error);
  return failure.kind === "rate" ? `${failure.message} · ${rateWaitText(failure.retryAt, now)}` : failure.message;
}

/// The inbox answer as sections to show: {id, title, items, total, truncated, notes}, and the accounts whose load
/// failed ({accountId, error}).
export function inboxView(inbox) {
  const byId = new Map((inbox?.sections ?? []).map((s) => [s.id, s]));
  const sections = INBOX_SECTIONS.map(([id, title]) => {
    const s = byId.get(id) ?? {};
    return { id, title, items: Array.isArray(s.items) ? s.items : [], total: Number(s.total ?? 0),
      truncated: s.truncated === true, notes: (s.notes ?? []).map((n) => String(n.text ?? "")) };
  });
  const failed = (inbox?.accounts ?? []).filter((a) => a.error).map((a) => ({ accountId: a.accountId, error: coreError(a.error).message }));
  return { sections, failed, empty: sections.every((s) => s.items.length === 0) };
}

/// The pull requests of the project's current branches, from `pr_projects_status`: [{root, repo, branch, pr,
/// others, openCount, problem}] with `pr` a summary or null, and `problem` the root's or repository's error.
export function projectPulls(statuses) {
  const rows = [];
  for (const status of Array.isArray(statuses) ? statuses : []) {
    if (status.error) rows.push({ root: status.root, repo: "", branch: null, pr: null, others: 0, openCount: null, problem: status.error });
    for (const repo of status.repos ?? []) {
      const remoteProblem = (repo.remotes ?? []).find((r) => r.problem)?.problem ?? null;
      rows.push({ root: status.root, repo: repo.repo, branch: repo.branch, pr: repo.branchPr ?? null,
        others: Number(repo.branchOthers ?? 0), openCount: repo.openCount ?? null, link: repo.link ?? null,
        problem: repo.error ?? (repo.link ? null : remoteProblem) });
    }
  }
  return rows;
}

/// Where a pull request lives locally: the first project repository linked to its host and project, or null.
export function localRepoOf(key, statuses) {
  const parsed = parseKey(key);
  if (!parsed) return null;
  for (const status of Array.isArray(statuses) ? statuses : []) {
    for (const repo of status.repos ?? []) {
      if (repo.link && repo.link.host === parsed.host && repo.link.project === parsed.project) return { root: status.root, repo: repo.repo };
    }
  }
  return null;
}

const STATE_WORDS = { OPEN: "open", open: "open", opened: "open", CLOSED: "closed", closed: "closed", MERGED: "merged", merged: "merged" };

/// "open", "draft", "merged", "closed" from a summary.
export function stateWord(pr) {
  const state = STATE_WORDS[pr?.state] ?? String(pr?.state ?? "").toLowerCase();
  return state === "open" && pr?.draft ? "draft" : state;
}

const DECISIONS = { APPROVED: "approved", CHANGES_REQUESTED: "changes requested", REVIEW_REQUIRED: "review required" };
const REVIEWER_STATES = { APPROVED: "approved", CHANGES_REQUESTED: "asked for changes", COMMENTED: "commented",
  PENDING: "review requested", REQUESTED: "review requested", DISMISSED: "dismissed" };
const CHECK_WORDS = { success: "checks pass", failure: "checks fail", pending: "checks running", error: "checks fail",
  SUCCESS: "checks pass", FAILURE: "checks fail", PENDING: "checks running", ERROR: "checks fail", none: "", NONE: "" };

// Hosts spell states as "REVIEW_REQUIRED", "reviewRequired" or "reviewrequired": one key finds the words.
const stateKey = (value) => String(value ?? "").replace(/[^a-z]/gi, "").toUpperCase();
const keyed = (table) => Object.fromEntries(Object.entries(table).map(([k, v]) => [stateKey(k), v]));
const DECISION_WORDS = keyed(DECISIONS);
const REVIEWER_WORDS = keyed(REVIEWER_STATES);
const spaced = (value) => String(value ?? "").replace(/([a-z])([A-Z])/g, "$1 $2").replace(/_/g, " ").toLowerCase();

export function decisionText(decision) { return decision ? (DECISION_WORDS[stateKey(decision)] ?? spaced(decision)) : ""; }
export function reviewerText(state) { return REVIEWER_WORDS[stateKey(state)] ?? spaced(state); }

/// A host's timestamp in the reader's words: "14:05" today, "3 Mar, 14:05" this year, "3 Mar 2025" before;
/// what is no timestamp stays as it came.
export function localTime(stamp, { now = new Date(), locale, timeZone } = {}) {
  if (!stamp) return "";
  const at = new Date(stamp);
  if (Number.isNaN(at.getTime())) return String(stamp);
  const zone = timeZone ? { timeZone } : {};
  const day = (d) => d.toLocaleDateString("en-CA", zone);
  const time = { hour: "2-digit", minute: "2-digit", hour12: false, ...zone };
  if (day(at) === day(now)) return at.toLocaleTimeString(locale, time);
  if (day(at).slice(0, 4) === day(now).slice(0, 4)) return at.toLocaleString(locale, { day: "numeric", month: "short", ...time });
  return at.toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric", ...zone });
}
export function checksText(rollup) { return rollup ? (CHECK_WORDS[rollup] ?? String(rollup).toLowerCase()) : ""; }

/// One line of a list of pull requests: "owner/repo #7 · ann · open · approved".
export function summaryLine(pr) {
  return [`${pr.project ?? ""} #${pr.number ?? ""}`, pr.author?.login, stateWord(pr), decisionText(pr.reviewDecision),
    checksText(pr.checks)].filter(Boolean).join(" · ");
}

/// The checks the host would not show to this account: "2 checks this account cannot see", or null.
export function hiddenChecksText(checks) {
  const hidden = Number(checks?.hidden ?? 0);
  return hidden > 0 ? `${hidden} ${hidden === 1 ? "check" : "checks"} this account cannot see` : null;
}

/// A check run: "build: passed (required)".
export function checkLine(run) {
  const state = String(run.state ?? "").toLowerCase();
  return `${run.group ? `${run.group} / ` : ""}${run.name}: ${state}${run.required ? " (required)" : ""}`;
}

const TIMELINE = {
  commit: (i) => `pushed ${i.sha ? i.sha.slice(0, 7) : "a commit"}${i.text ? `: ${i.text}` : ""}`,
  commits: (i) => `pushed ${i.count ?? "some"} commits`,
  review: (i) => `reviewed${i.state ? ` (${reviewerText(i.state)})` : ""}`,
  comment: () => "commented",
  merged: () => "merged the pull request",
  closed: () => "closed the pull request",
  reopened: () => "reopened the pull request",
  renamed: (i) => `renamed the title from “${i.before ?? ""}” to “${i.after ?? ""}”`,
  forcePushed: (i) => `force-pushed ${i.before ? i.before.slice(0, 7) : ""} → ${i.after ? i.after.slice(0, 7) : ""}`,
};

/// One timeline entry in words: "ann pushed 1a2b3c4: Fix". The marks of what the timeline does not show say
/// so: its cut ("3 earlier events not shown") and an event the host refused.
export function timelineLine(item) {
  if (item.kind === "cut") return item.count ? `${item.count} earlier ${item.count === 1 ? "event" : "events"} not shown` : "Earlier events not shown";
  if (item.kind === "hidden") return `An event not shown${item.text ? `: ${item.text}` : ""}`;
  const say = TIMELINE[item.kind];
  const what = say ? say(item) : `${String(item.kind ?? "").replace(/([A-Z])/g, " $1").toLowerCase()}${item.text ? `: ${item.text}` : ""}`;
  return `${item.actor?.login ?? "Someone"} ${what}`;
}

/// The rows of one file's diff: {type: "hunk", text} and {type: "add"|"del"|"ctx", old, new, text, pos}, where
/// `pos` is the line position a comment on that row is anchored to: deleted lines on the left side, the others
/// on the right. `old`/`new` of an added/deleted line are the neighbouring line numbers of the other side.
export function diffRows(diffText, path = null) {
  const files = parsePatch(diffText);
  let file = files.find((f) => path && (f.newPath === path || f.oldPath === path)) ?? files[0];
  if (!file && /^@@ /m.test(diffText)) file = parsePatch(`diff --git a/x b/x\n${diffText}`)[0];
  if (!file) return { rows: [], binary: false };
  const rows = [];
  for (const hunk of file.hunks) {
    rows.push({ type: "hunk", text: `@@ -${hunk.oldStart},${hunk.oldLines} +${hunk.newStart},${hunk.newLines} @@ ${hunk.section}`.trimEnd() });
    let oldNo = hunk.oldStart;
    let newNo = hunk.newStart;
    for (const line of hunk.lines) {
      const text = line.text.replace(/\r?\n$/, "");
      if (line.op === "+") {
        rows.push(row("add", Math.max(oldNo - 1, 0), newNo, text));
        newNo += 1;
      } else if (line.op === "-") {
        rows.push(row("del", oldNo, Math.max(newNo - 1, 0), text));
        oldNo += 1;
      } else {
        rows.push(row("ctx", oldNo, newNo, text));
        oldNo += 1;
        newNo += 1;
      }
    }
  }
  return { rows, binary: file.binary === true };
}

function row(type, old, new_, text) {
  const side = type === "del" ? "left" : "right";
  return { type, old, new: new_, text, pos: { side, line: side === "left" ? old : new_, old, new: new_, type } };
}

/// Places a file's threads on its diff rows: {at: Map(row index → [thread]), elsewhere: [thread]} (outdated
/// threads and those whose line is not in the shown hunks go to `elsewhere`).
export function placeThreads(rows, threads, path) {
  const at = new Map();
  const elsewhere = [];
  for (const thread of threads ?? []) {
    if (thread.path !== path) continue;
    const index = thread.line == null || thread.outdated ? -1 : rows.findIndex((r) => r.pos && r.pos.side === thread.side && r.pos.line === thread.line);
    if (index < 0) { elsewhere.push(thread); continue; }
    if (!at.has(index)) at.set(index, []);
    at.get(index).push(thread);
  }
  return { at, elsewhere };
}

/// The threads on the whole pull request (no file).
export function conversationThreads(threads) { return (threads ?? []).filter((t) => t.path == null); }

/// A new comment's own id: 8 to 64 letters, digits and "-".
export function newClientId(random = () => Math.random()) {
  let id = "q7-";
  while (id.length < 27) id += Math.floor(random() * 16).toString(16);
  return id;
}

/// A line comment's anchor for `pos` on `file` ({path, oldPath?}).
export function lineAnchor(file, pos) {
  const anchor = { path: file.path, end: pos };
  if (file.oldPath && file.oldPath !== file.path) anchor.oldPath = file.oldPath;
  return anchor;
}

/// Where a thread sits, for a reply on hosts that need the anchor again: a line anchor, a file anchor, or null.
export function threadAnchor(thread) {
  if (!thread?.path) return null;
  if (thread.line == null) return { path: thread.path, file: true };
  const del = thread.side === "left";
  return { path: thread.path, end: { side: thread.side, line: thread.line, old: thread.line, new: thread.line, type: del ? "del" : "ctx" } };
}

const FILE_STATUS = { added: "added", removed: "deleted", deleted: "deleted", modified: "modified", renamed: "renamed",
  copied: "copied", changed: "changed", ADDED: "added", DELETED: "deleted", MODIFIED: "modified", RENAMED: "renamed", COPIED: "copied" };

export function fileStatusText(status) { return FILE_STATUS[status] ?? String(status ?? "").toLowerCase(); }

/// The viewed mark of a file in words, and whether the box is ticked.
export function viewedOf(file) {
  if (file.viewed === "viewed") return { checked: true, text: "viewed" };
  if (file.viewed === "changedSinceViewed") return { checked: false, text: "changed since viewed" };
  return { checked: false, text: "" };
}

/// "3 of 5 files viewed".
export function viewedCount(files) {
  const list = files ?? [];
  return `${list.filter((f) => f.viewed === "viewed").length} of ${list.length} files viewed`;
}

/// When the list stopped short of the files the host counts (its page limit): how many are shown of how many;
/// null when the list is whole or the host gives no count.
export function filesShownText(files, changedFiles, refused = 0) {
  return shownText((files ?? []).length, changedFiles, refused, "files", ["the code host lists no more", " and lists no more"]);
}

// "Showing 1 of 3 files; …": why a list holds fewer than the host counts, the elements the host refused to show
// (`refused`) named apart from a read that stopped short (`short`: said alone, and said after the refusal); null
// when the list is whole.
function shownText(shown, total, refused, things, [short, shortAfter]) {
  const count = (n) => n.toLocaleString("en-US");
  const refusedCount = Number.isInteger(refused) && refused > 0 ? refused : 0;
  const counted = Number.isInteger(total) ? total : 0;
  if (!refusedCount) return counted > shown ? `Showing ${count(shown)} of ${count(counted)} ${things}; ${short}.` : null;
  const whole = Math.max(counted, shown + refusedCount);
  const refusal = `the code host refused to show ${count(refusedCount)}`;
  return whole > shown + refusedCount
    ? `Showing ${count(shown)} of ${count(whole)} ${things}: ${refusal}${shortAfter}.`
    : `Showing ${count(shown)} of ${count(whole)} ${things}; ${refusal}.`;
}

/// When the conversation list holds fewer conversations than the host counts (q7's read stopped at its bound):
/// how many are shown of how many; null when it is whole or the host gives no count.
export function threadsShownText(threads, threadCount, refused = 0) {
  return shownText((threads ?? []).length, threadCount, refused, "conversations", ["q7 reads no more", ", and q7 reads no more"]);
}

/// When the commit list stopped short of the commits the host counts (GitHub lists 250): how many are shown of
/// how many; null when the list is whole or the host gives no count.
export function commitsShownText(commits, commitCount) {
  const shown = (commits ?? []).length;
  if (!Number.isInteger(commitCount) || commitCount <= shown) return null;
  const count = (n) => n.toLocaleString("en-US");
  return `Showing ${count(shown)} of ${count(commitCount)} commits; the code host lists no more.`;
}

/// A reviewer's name: the login, or what stands for a reviewer the host does not show to this account.
export function reviewerName(reviewer) {
  if (reviewer?.visible === false) return reviewer.kind === "team" ? "a team you cannot see" : "a reviewer you cannot see";
  return reviewer?.user?.login ?? "?";
}

/// The comment buttons a line offers: "review" (joins the pending review) where the host keeps one, "single".
export function commentModes(capabilities) {
  if (!capabilities?.lineComments) return [];
  return capabilities.pendingReview ? ["review", "single"] : ["single"];
}

/// The note of the last review submission, as the Review box shows it now: kept through the reload that follows
/// the submission (where it first sees the pull request's head and pending count), and gone once either
/// changed since (a comment added to a new pending review, new commits). `state`: {head, count}.
export function reviewNoteNow(note, state) {
  if (!note) return null;
  if (!note.seen) return { ...note, seen: { head: state.head ?? null, count: state.count ?? 0 } };
  return note.seen.head === (state.head ?? null) && note.seen.count === (state.count ?? 0) ? note : null;
}

/// The verdicts of the review form: [{event, label}], from the host's capabilities ("comment" at least).
export function verdictChoices(capabilities) {
  const list = (capabilities?.verdicts ?? []).filter((v) => v && v.event);
  return list.length ? list.map((v) => ({ event: v.event, label: String(v.label ?? v.event) })) : [{ event: "comment", label: "Comment" }];
}

/// What the merge box offers: {methods, canMerge, canAutoMerge, autoMethods, reasons, warnings, note}. Merging
/// needs the viewer's right, the host's methods and the `pullsAllowMerge` setting; the core checks it again.
export function mergeChoices(detail, info, allowMerge) {
  const methods = info?.methods?.length ? info.methods : (detail?.capabilities?.mergeMethods ?? []);
  const viewer = info ? info.viewerCanMerge : detail?.viewer?.canMerge;
  const open = stateWord(detail) === "open" || stateWord(detail) === "draft";
  let note = null;
  if (!open) note = `This pull request is ${stateWord(detail)}.`;
  else if (!allowMerge) note = "Merging from q7 is off: set \"pullsAllowMerge\": true in the settings to turn it on.";
  // A host q7 does not merge on lists no method and no right: that is the reason, not the account.
  else if (!methods.length) note = "Merging from q7 is not available on this code host.";
  else if (!viewer) note = "This account may not merge this pull request.";
  const able = open && allowMerge && !!viewer && methods.length > 0;
  return {
    methods, defaultMethod: info?.defaultMethod ?? methods[0] ?? null,
    canMerge: able && (info ? info.state !== "blocked" || (info.reasons ?? []).length === 0 : true),
    canAutoMerge: able && !!info?.canAutoMerge && !detail?.autoMerge,
    autoMethods: info?.autoMergeMethods?.length ? info.autoMergeMethods : methods,
    autoMergeOn: !!detail?.autoMerge,
    reasons: (info?.reasons ?? []).map((r) => String(r.message ?? r.code)),
    warnings: (info?.warnings ?? []).map((r) => String(r.message ?? r.code)),
    note: note ?? info?.autoMergeReason ?? null,
  };
}

/// When a rate-limited host takes requests again, from the core's retry time (Unix seconds) and `now` (ms):
/// "the code host takes requests again in 10 min" (in seconds under a minute, "now" once it has passed).
export function rateWaitText(retryAt, now = Date.now()) {
  const seconds = Math.ceil(Number(retryAt) - now / 1000);
  if (!(seconds > 0)) return "the code host takes requests again now";
  const wait = seconds < 60 ? `${seconds} s` : seconds < 5400 ? `${Math.ceil(seconds / 60)} min` : `${Math.round(seconds / 3600)} h`;
  return `the code host takes requests again in ${wait}`;
}

/// The notes of the detail's people and label lists that lost elements the host refused to show (its
/// `refused` counts): one a list, "1 reviewer not shown: gitea.test refused it"; null for a list that lost none.
export function refusedListNotes(detail) {
  const refused = detail?.refused ?? {};
  const host = detail?.host || "the code host";
  const note = (count, one, many) => (Number(count) > 0
    ? `${count} ${count === 1 ? one : many} not shown: ${host} refused ${count === 1 ? "it" : "them"}` : null);
  return { reviewers: note(refused.reviewers, "reviewer", "reviewers"), assignees: note(refused.assignees, "assignee", "assignees"),
    labels: note(refused.labels, "label", "labels") };
}

/// What an outbox row says of a comment the core marks uncertain: its send went out and the answer was lost.
export const MAY_HAVE_BEEN_POSTED = "may have been posted — Send again checks the host first";
/// The same of the review's summary, which has no Send again: submitting the review looks first.
const SUMMARY_MAY_HAVE_BEEN_POSTED = "may have been posted — Submit review checks the host first";

/// An unsent comment of the outbox in words: "not sent: interrupted" / "draft" / "sending…"; a comment the
/// host refused for its rate limit says when the host takes requests again; one whose send may have reached the
/// host (the core's `uncertain`) says so instead of "not sent".
export function outboxLine(entry, now = Date.now()) {
  const where = entry.anchor?.path ? `${entry.anchor.path}${entry.anchor.end ? `:${entry.anchor.end.line}` : ""}` : entry.inReplyTo ? "reply" : "conversation";
  const failure = coreError(entry.error ?? "");
  const reason = `not sent: ${failure.message || "failed"}`;
  const uncertain = entry.clientId === "review-summary" ? SUMMARY_MAY_HAVE_BEEN_POSTED : MAY_HAVE_BEEN_POSTED;
  const failed = entry.uncertain ? uncertain
    : failure.kind === "rate" ? `${reason} · ${rateWaitText(failure.retryAt, now)}` : reason;
  const state = entry.state === "failed" ? failed : entry.state === "sending" ? "sending…" : "draft";
  return { where, state, text: String(entry.body ?? "") };
}

/// The token form's fields for a host kind: which of host, username (Bitbucket Cloud) and organisation (Azure
/// DevOps) it asks, and the placeholder of the host.
/// The fourth member says whether the placeholder is the host itself (a public service), used when the field is
/// left empty, or only an example of a self-hosted server's address.
export const HOST_KINDS = [
  ["github", "GitHub", "github.com", true],
  ["gitlab", "GitLab", "gitlab.com", true],
  ["gitea", "Gitea or Forgejo", "https://gitea.example.com", false],
  ["bitbucket", "Bitbucket Cloud", "bitbucket.org", true],
  ["bitbucket-dc", "Bitbucket Data Center", "https://bitbucket.example.com", false],
  ["azure", "Azure DevOps", "dev.azure.com", true],
];

export function tokenFields(kind) {
  const row = HOST_KINDS.find(([k]) => k === kind);
  return { host: kind !== "azure" && kind !== "bitbucket", username: kind === "bitbucket", org: kind === "azure",
    placeholder: row?.[2] ?? "", defaultHost: row?.[3] ? row[2] : "" };
}

/// The server a form names: the field's text, or with the field left empty the public host its placeholder shows.
export function serverOf(kind, host) {
  const fields = tokenFields(kind);
  return (fields.host ? String(host ?? "").trim() : "") || fields.defaultHost;
}

/// The arguments of `pr_account_add_token` from the form's values; empty optional fields are left out.
export function tokenArgs({ kind, host, token, username, org }) {
  const fields = tokenFields(kind);
  const args = { kind, host: serverOf(kind, host), token: String(token ?? "") };
  if (fields.username && String(username ?? "").trim()) args.username = String(username).trim();
  if (fields.org && String(org ?? "").trim()) args.org = String(org).trim();
  return args;
}

/// Whether the host kind signs in through the browser with an OAuth2 application the user registered on the
/// server (Gitea and Forgejo).
export function browserSignIn(kind) { return kind === "gitea"; }

/// The arguments of `pr_account_oauth_start` from the form's values, or {problem} when one is missing.
export function oauthStartArgs({ kind, host, clientId }) {
  const server = serverOf(kind, host);
  const id = String(clientId ?? "").trim();
  if (!server) return { problem: "Enter the server's address first." };
  if (!id) return { problem: "Enter the Client ID of the OAuth2 application you registered on the server." };
  return { kind, host: server, clientId: id };
}

/// What the user is told while a browser sign-in waits, and when it ended with `error`.
export function oauthWaitText(host) {
  return `Your browser opens the sign-in page of ${host}. Allow q7 there, then come back: this page finishes the sign-in.`;
}
export function oauthOutcome(error) {
  const { message } = coreError(error);
  if (message === "cancelled") return { text: "The browser sign-in was cancelled. Nothing was connected.", kind: "" };
  return { text: `The browser sign-in did not finish: ${message}`, kind: "error" };
}

/// An account whose browser sign-in can no longer be renewed (its refresh token was revoked or expired): it comes
/// back through the browser sign-in again.
export function needsBrowserSignIn(account) {
  return account?.health === "reauth" && account?.authMethod === "oauth" && browserSignIn(account?.kind);
}

/// An account in one line: "GitHub · octo on github.com · read-only · needs sign-in again".
export function accountLine(account) {
  const kind = HOST_KINDS.find(([k]) => k === account.kind)?.[1] ?? account.kind;
  return [kind, `${account.login} on ${account.host}${account.org ? `/${account.org}` : ""}`,
    account.readOnly ? "read-only" : null, account.health === "reauth" ? "needs sign-in again" : null].filter(Boolean).join(" · ");
}
