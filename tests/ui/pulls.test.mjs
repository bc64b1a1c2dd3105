import { test } from "node:test";
import assert from "node:assert/strict";
import {
  browserSignIn, HOST_KINDS, reviewNoteNow, needsBrowserSignIn, oauthOutcome, oauthStartArgs, oauthWaitText,
  accountLine, commentModes, coreError, failureWords, diffRows, inboxView, lineAnchor, localRepoOf, mergeChoices, newClientId,
  outboxLine, parseKey, refusedListNotes, rateWaitText, serverOf, placeThreads, projectPulls, summaryLine, threadAnchor, tokenArgs, verdictChoices, viewedCount,
  filesShownText, threadsShownText, commitsShownText, reviewerName, timelineLine, hiddenChecksText,
} from "../../ui/lib/pulls.js";

const DIFF = [
  "diff --git a/src/a.c b/src/a.c",
  "--- a/src/a.c",
  "+++ b/src/a.c",
  "@@ -1,4 +1,4 @@ int main",
  " one",
  "-two",
  "+deux",
  " three",
  "+three and a half",
  "@@ -10,2 +11,1 @@",
  "-nine",
  " ten",
  "",
].join("\n");

test("a file's diff becomes rows whose positions the core accepts as anchors", () => {
  const { rows, binary } = diffRows(DIFF, "src/a.c");
  assert.equal(binary, false);
  const lines = rows.filter((r) => r.type !== "hunk").map((r) => [r.type, r.text, r.pos.side, r.pos.line, r.pos.old, r.pos.new]);
  assert.deepEqual(lines, [
    ["ctx", "one", "right", 1, 1, 1],
    ["del", "two", "left", 2, 2, 1],
    ["add", "deux", "right", 2, 2, 2],
    ["ctx", "three", "right", 3, 3, 3],
    ["add", "three and a half", "right", 4, 3, 4],
    ["del", "nine", "left", 10, 10, 10],
    ["ctx", "ten", "right", 11, 11, 11],
  ]);
  // The core's rule: a right-side position is not a deletion and names its new line; a left one is a deletion.
  for (const r of rows.filter((x) => x.pos)) {
    if (r.pos.side === "right") assert.ok(r.pos.type !== "del" && r.pos.line === r.pos.new);
    else assert.ok(r.pos.type === "del" && r.pos.line === r.pos.old);
  }
  assert.equal(rows[0].text, "@@ -1,4 +1,4 @@ int main");
  // A host's bare patch (hunks without file headers) reads the same; no diff gives no rows.
  assert.equal(diffRows(DIFF.split("\n").slice(3).join("\n")).rows.length, rows.length);
  assert.deepEqual(diffRows("", "x").rows, []);
  assert.equal(diffRows("diff --git a/i.png b/i.png\nBinary files a/i.png and b/i.png differ\n", "i.png").binary, true);
});

test("threads sit on their line; outdated ones and lines not shown go below the diff", () => {
  const { rows } = diffRows(DIFF, "src/a.c");
  const threads = [
    { id: "t1", path: "src/a.c", side: "right", line: 2, outdated: false },
    { id: "t2", path: "src/a.c", side: "left", line: 2, outdated: false },
    { id: "t3", path: "src/a.c", side: "right", line: 40, outdated: false },
    { id: "t4", path: "src/a.c", side: "right", line: 1, outdated: true },
    { id: "t5", path: "other.c", side: "right", line: 1, outdated: false },
    { id: "t6", path: null, side: null, line: null, outdated: false },
  ];
  const { at, elsewhere } = placeThreads(rows, threads, "src/a.c");
  const where = Object.fromEntries([...at].flatMap(([i, list]) => list.map((t) => [t.id, rows[i].text])));
  assert.deepEqual(where, { t1: "deux", t2: "two" });
  assert.deepEqual(elsewhere.map((t) => t.id), ["t3", "t4"]);
});

test("anchors for new comments and for replies that need one", () => {
  const { rows } = diffRows(DIFF, "src/a.c");
  assert.deepEqual(lineAnchor({ path: "src/a.c" }, rows[3].pos), { path: "src/a.c", end: rows[3].pos });
  assert.equal(lineAnchor({ path: "b.c", oldPath: "a.c" }, rows[3].pos).oldPath, "a.c");
  assert.deepEqual(threadAnchor({ path: "f", side: "left", line: 3 }).end, { side: "left", line: 3, old: 3, new: 3, type: "del" });
  assert.deepEqual(threadAnchor({ path: "f", line: null }), { path: "f", file: true });
  assert.equal(threadAnchor({ path: null }), null);
});

test("client ids follow the core's rule", () => {
  for (let i = 0; i < 50; i += 1) assert.match(newClientId(), /^[A-Za-z0-9-]{8,64}$/);
  assert.notEqual(newClientId(), newClientId());
});

test("the core's failures read as their kind and message", () => {
  assert.deepEqual(coreError("bad:the comment is empty"), { kind: "bad", message: "the comment is empty" });
  assert.deepEqual(coreError(new Error("rate:1700000000:slow down: later")), { kind: "rate", message: "slow down: later", retryAt: 1700000000 });
  assert.deepEqual(coreError("cannot resolve data dir: x"), { kind: null, message: "cannot resolve data dir: x" });
  assert.equal(parseKey("127.0.0.1:8080/acme/widgets#7").number, 7);
  assert.equal(parseKey("gitlab.com/group/sub/proj#12").project, "group/sub/proj");
  assert.equal(parseKey("nope"), null);
});

test("the inbox keeps its five sections in order and names failed accounts", () => {
  const pr = { key: "h/a/b#1", project: "a/b", number: 1, title: "T", author: { login: "ann" }, state: "OPEN", draft: false,
    reviewDecision: "APPROVED", checks: "success" };
  const view = inboxView({ sections: [{ id: "drafts", items: [], total: 0 }, { id: "needsReview", items: [pr], total: 3, truncated: true, notes: [{ text: "n" }] }],
    accounts: [{ accountId: "a1" }, { accountId: "a2", error: "auth:no token stored for a2" }] });
  assert.deepEqual(view.sections.map((s) => s.id), ["needsReview", "returned", "approved", "waiting", "drafts"]);
  assert.equal(view.sections[0].total, 3);
  assert.deepEqual(view.sections[0].notes, ["n"]);
  assert.deepEqual(view.failed, [{ accountId: "a2", error: "no token stored for a2" }]);
  assert.equal(view.empty, false);
  assert.equal(inboxView(null).empty, true);
  assert.equal(summaryLine(pr), "a/b #1 · ann · open · approved · checks pass");
  assert.equal(summaryLine({ ...pr, draft: true, reviewDecision: null, checks: null }), "a/b #1 · ann · draft");
});

test("project status gives each repository's branch pull request and finds a pull request's clone", () => {
  const link = { host: "h", project: "a/b" };
  const statuses = [
    { root: "/p", error: null, repos: [{ repo: ".", branch: "f", branchPr: { key: "h/a/b#1" }, branchOthers: 1, openCount: 4, link, remotes: [] },
      { repo: "sub", branch: "main", branchPr: null, link: null, remotes: [{ name: "origin", problem: "no account connected for x" }] }] },
    { root: "/q", error: "not a folder", repos: [] },
  ];
  const rows = projectPulls(statuses);
  assert.deepEqual(rows.map((r) => [r.root, r.repo, r.pr?.key ?? null, r.problem]), [
    ["/p", ".", "h/a/b#1", null], ["/p", "sub", null, "no account connected for x"], ["/q", "", null, "not a folder"]]);
  assert.deepEqual(localRepoOf("h/a/b#9", statuses), { root: "/p", repo: "." });
  assert.equal(localRepoOf("h/a/c#9", statuses), null);
});

test("a failure in words says when a rate-limited host takes requests again", () => {
  const now = 1_000_000_000_000;
  assert.equal(failureWords(new Error("rate:1000000600:API rate limit exceeded"), now),
    "API rate limit exceeded · the code host takes requests again in 10 min");
  assert.equal(failureWords("bad:the branch is protected", now), "the branch is protected");
});

test("merging is offered only when the setting, the account and the host allow it", () => {
  const detail = { state: "OPEN", draft: false, viewer: { canMerge: true }, capabilities: { mergeMethods: ["merge", "squash"] }, autoMerge: null };
  const info = { state: "clean", reasons: [], warnings: [], methods: ["squash"], defaultMethod: "squash", viewerCanMerge: true, canAutoMerge: true, autoMergeMethods: ["squash"] };
  const on = mergeChoices(detail, info, true);
  assert.deepEqual([on.canMerge, on.canAutoMerge, on.methods, on.defaultMethod, on.note], [true, true, ["squash"], "squash", null]);
  const off = mergeChoices(detail, info, false);
  assert.equal(off.canMerge, false);
  assert.match(off.note, /pullsAllowMerge/);
  assert.equal(mergeChoices({ ...detail, viewer: { canMerge: false } }, null, true).canMerge, false);
  assert.equal(mergeChoices({ ...detail, capabilities: { mergeMethods: [] } }, null, true).note, "Merging from q7 is not available on this code host.");
  // Bitbucket: no method and no right, because q7 does not merge there; the reason is the host, not the account.
  assert.equal(mergeChoices({ ...detail, viewer: { canMerge: false }, capabilities: { mergeMethods: [] } }, null, true).note,
    "Merging from q7 is not available on this code host.");
  assert.equal(mergeChoices({ ...detail, viewer: { canMerge: false } }, null, true).note, "This account may not merge this pull request.");
  assert.equal(mergeChoices({ ...detail, state: "MERGED" }, info, true).note, "This pull request is merged.");
  const blocked = mergeChoices(detail, { ...info, state: "blocked", reasons: [{ code: "draft", message: "It is a draft." }] }, true);
  assert.deepEqual([blocked.canMerge, blocked.reasons], [false, ["It is a draft."]]);
  assert.equal(mergeChoices({ ...detail, autoMerge: { method: "squash" } }, info, true).canAutoMerge, false);
});

test("comment modes, verdicts, viewed marks, the outbox and accounts in words", () => {
  assert.deepEqual(commentModes({ lineComments: true, pendingReview: true }), ["review", "single"]);
  assert.deepEqual(commentModes({ lineComments: true, pendingReview: false }), ["single"]);
  assert.deepEqual(commentModes({ lineComments: false }), []);
  assert.deepEqual(verdictChoices({ verdicts: [{ event: "approve", label: "Approve" }] }), [{ event: "approve", label: "Approve" }]);
  assert.deepEqual(verdictChoices({}), [{ event: "comment", label: "Comment" }]);
  assert.equal(viewedCount([{ viewed: "viewed" }, { viewed: "changedSinceViewed" }, { viewed: "unviewed" }]), "1 of 3 files viewed");
  const files = Array.from({ length: 2000 }, (_, i) => ({ path: `f${i}` }));
  assert.equal(filesShownText(files, 5000), "Showing 2,000 of 5,000 files; the code host lists no more.");
  for (const whole of [2000, null, undefined]) assert.equal(filesShownText(files, whole), null, String(whole));
  const commits = Array.from({ length: 250 }, (_, i) => ({ sha: `c${i}` }));
  assert.equal(commitsShownText(commits, 10000), "Showing 250 of 10,000 commits; the code host lists no more.");
  for (const whole of [250, null]) assert.equal(commitsShownText(commits, whole), null, String(whole));
  const threads = Array.from({ length: 3300 }, (_, i) => ({ id: `t${i}` }));
  assert.equal(threadsShownText(threads, 3300), null, "all read");
  assert.equal(threadsShownText(threads.slice(0, 3000), 3300), "Showing 3,000 of 3,300 conversations; q7 reads no more.");
  // Elements the host refused to show are named as such, apart from a read that stopped short.
  const two = [{ path: "a" }, { path: "b" }];
  for (const [total, refused, text] of [
    [3, 1, "Showing 2 of 3 files; the code host refused to show 1."],
    [null, 1, "Showing 2 of 3 files; the code host refused to show 1."],
    [2, 1, "Showing 2 of 3 files; the code host refused to show 1."],
    [9, 1, "Showing 2 of 9 files: the code host refused to show 1 and lists no more."],
    [2, 0, null],
  ]) assert.equal(filesShownText(two, total, refused), text, `${total} ${refused}`);
  assert.equal(threadsShownText(threads.slice(0, 2), 3, 1), "Showing 2 of 3 conversations; the code host refused to show 1.");
  assert.equal(reviewerName({ user: { login: "" }, state: "pending", kind: "team", visible: false }), "a team you cannot see");
  // A people or label list that lost elements the host refused says so, one note a list.
  assert.deepEqual(refusedListNotes({ host: "gitea.test", refused: { reviewers: 1, assignees: 0, labels: 3 } }), {
    reviewers: "1 reviewer not shown: gitea.test refused it", assignees: null, labels: "3 labels not shown: gitea.test refused them" });
  assert.deepEqual(refusedListNotes({ host: "gitea.test" }), { reviewers: null, assignees: null, labels: null });
  assert.equal(refusedListNotes({ refused: { assignees: 2 } }).assignees, "2 assignees not shown: the code host refused them");
  assert.equal(reviewerName({ user: { login: "@core" }, state: "pending", kind: "team" }), "@core");
  assert.deepEqual(outboxLine({ anchor: { path: "a.c", end: { line: 4 } }, state: "failed", error: "network:interrupted", body: "hi" }),
    { where: "a.c:4", state: "not sent: interrupted", text: "hi" });
  assert.equal(outboxLine({ anchor: null, inReplyTo: "t", state: "draft", body: "" }).where, "reply");
  // A send whose answer was lost may be on the host: the row says so, whatever error it keeps.
  for (const error of ["network:the answer was lost", "network:interrupted", `rate:${Date.now() / 1000 + 60}:HTTP 429: slow down`]) {
    assert.deepEqual(outboxLine({ anchor: null, state: "failed", error, uncertain: true, body: "hi" }),
      { where: "conversation", state: "may have been posted — Send again checks the host first", text: "hi" }, error);
  }
  assert.equal(outboxLine({ anchor: null, state: "failed", error: "network:offline", uncertain: false, body: "hi" }).state,
    "not sent: offline");
  assert.equal(outboxLine({ anchor: null, state: "sending", uncertain: true, body: "hi" }).state, "sending…");
  assert.equal(outboxLine({ clientId: "review-summary", anchor: null, state: "failed", error: "network:the answer was lost",
    uncertain: true, body: "Looks good" }).state, "may have been posted — Submit review checks the host first");
  // A comment the host refused for its rate limit says when it takes requests again.
  const now = Date.UTC(2026, 11, 31, 12, 0, 0);
  assert.equal(outboxLine({ anchor: null, state: "failed", error: `rate:${now / 1000 + 600}:HTTP 429: too many requests`, body: "hi" }, now).state,
    "not sent: HTTP 429: too many requests · the code host takes requests again in 10 min");
  for (const [after, text] of [[-5, "now"], [0, "now"], [1, "in 1 s"], [59, "in 59 s"], [61, "in 2 min"], [7200, "in 2 h"]]) {
    assert.equal(rateWaitText(now / 1000 + after, now), `the code host takes requests again ${text}`, String(after));
  }
  assert.equal(accountLine({ kind: "github", login: "octo", host: "github.com", readOnly: true, health: "reauth" }),
    "GitHub · octo on github.com · read-only · needs sign-in again");
});

test("the token form sends only what the host kind takes", () => {
  assert.deepEqual(tokenArgs({ kind: "github", host: " ghe.example.com ", token: "t", username: "u", org: "o" }),
    { kind: "github", host: "ghe.example.com", token: "t" });
  assert.deepEqual(tokenArgs({ kind: "bitbucket", host: "", token: "t", username: " me@example.com ", org: "" }),
    { kind: "bitbucket", host: "bitbucket.org", token: "t", username: "me@example.com" });
  assert.deepEqual(tokenArgs({ kind: "azure", host: "x", token: "t", username: "", org: "contoso" }),
    { kind: "azure", host: "dev.azure.com", token: "t", org: "contoso" });
  // A Server field left empty names the public host its placeholder shows; a self-hosted kind has no default.
  for (const [kind, host, server] of [["github", "", "github.com"], ["github", "  ", "github.com"], ["gitlab", "", "gitlab.com"],
    ["gitlab", " git.example.org ", "git.example.org"], ["gitea", "", ""], ["bitbucket-dc", "", ""]]) {
    assert.equal(serverOf(kind, host), server, `${kind} "${host}"`);
    assert.equal(tokenArgs({ kind, host, token: "t" }).host, server, `${kind} "${host}"`);
  }
});

test("states read as words however the host spells them, timestamps as local dates", async () => {
  const { decisionText, reviewerText, localTime } = await import("../../ui/lib/pulls.js");
  for (const [raw, words] of [["REVIEW_REQUIRED", "review required"], ["reviewrequired", "review required"],
    ["reviewRequired", "review required"], ["ChangesRequested", "changes requested"], ["someNewState", "some new state"]]) {
    assert.equal(decisionText(raw), words, raw);
  }
  assert.equal(reviewerText("changesrequested"), "asked for changes");
  const at = { now: new Date("2026-12-27T10:00:00Z"), locale: "en-GB", timeZone: "UTC" };
  for (const [stamp, shown] of [["2026-12-27T07:05:00Z", "07:05"], ["2026-03-03T14:05:00Z", "3 Mar, 14:05"],
    ["2025-03-03T14:05:00Z", "3 Mar 2025"], ["not a time", "not a time"], [null, ""]]) {
    assert.equal(localTime(stamp, at), shown, String(stamp));
  }
});

test("what the timeline and the checks do not show is said", () => {
  assert.equal(timelineLine({ id: "cut", kind: "cut", actor: null, at: "", count: 1 }), "1 earlier event not shown");
  assert.equal(timelineLine({ id: "cut", kind: "cut", actor: null, at: "", count: 9900 }), "9900 earlier events not shown");
  assert.equal(timelineLine({ id: "cut", kind: "cut", actor: null, at: "", count: 0 }), "Earlier events not shown");
  assert.equal(timelineLine({ id: "hidden:3", kind: "hidden", actor: null, at: "", text: "SAML enforcement" }),
    "An event not shown: SAML enforcement");
  assert.equal(hiddenChecksText({ checks: [], hidden: 2 }), "2 checks this account cannot see");
  assert.equal(hiddenChecksText({ checks: [], hidden: 1 }), "1 check this account cannot see");
  assert.equal(hiddenChecksText({ checks: [] }), null);
});

test("the browser sign-in is offered for Gitea and Forgejo, says what happens, and brings a revoked account back", () => {
  assert.deepEqual(HOST_KINDS.filter(([kind]) => browserSignIn(kind)).map(([kind]) => kind), ["gitea"]);
  assert.deepEqual(oauthStartArgs({ kind: "gitea", host: " https://git.example.org ", clientId: " app-1 " }),
    { kind: "gitea", host: "https://git.example.org", clientId: "app-1" });
  assert.match(oauthStartArgs({ kind: "gitea", host: "", clientId: "app-1" }).problem, /server's address/);
  assert.match(oauthStartArgs({ kind: "gitea", host: "git.example.org", clientId: "  " }).problem, /Client ID/);
  assert.match(oauthWaitText("git.example.org"), /browser opens the sign-in page of git\.example\.org/);
  assert.deepEqual(oauthOutcome("bad:cancelled"), { text: "The browser sign-in was cancelled. Nothing was connected.", kind: "" });
  assert.deepEqual(oauthOutcome("auth:access_denied"),
    { text: "The browser sign-in did not finish: access_denied", kind: "error" });
  // The core marks an account whose renewal the server refused ("reauth"); only a browser sign-in brings it back.
  const account = { kind: "gitea", login: "gitty", host: "git.example.org", authMethod: "oauth", health: "reauth" };
  assert.equal(needsBrowserSignIn(account), true);
  for (const other of [{ health: "ok" }, { authMethod: "token" }, { kind: "github" }]) {
    assert.equal(needsBrowserSignIn({ ...account, ...other }), false, JSON.stringify(other));
  }
});

test("the review's note stays through the reload after a submission and goes once the review changed", () => {
  const submitted = { text: "Review submitted." };
  const shown = reviewNoteNow(submitted, { head: "h1", count: 0 });  // the reload that follows the submission
  assert.equal(shown.text, "Review submitted.");
  assert.equal(reviewNoteNow(shown, { head: "h1", count: 0 }), shown, "shown again, nothing changed");
  assert.equal(reviewNoteNow(shown, { head: "h1", count: 1 }), null, "a comment went into a new pending review");
  assert.equal(reviewNoteNow(shown, { head: "h2", count: 0 }), null, "new commits");
  assert.equal(reviewNoteNow(null, { head: "h1", count: 0 }), null);
});
