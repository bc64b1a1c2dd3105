import { test } from "node:test";
import assert from "node:assert/strict";
import { blockingView, bookmarkRows, effectiveProfile, inlineRuns, moveTargets, newTabSession, profileList, readerBlocks, safeColor,
  sessionBadge }
  from "../../ui/lib/browser_tools.js";

const snapshot = { defaultProfile: "default", profiles: [{ id: "default", name: "Personal", color: "#4F8CFF" },
  { id: "p1", name: "Work", color: "red; background: url(x)" }, { name: "no id" }] };

test("profiles: the list, a tab's badge and the session of the window's new tabs", () => {
  const profiles = profileList(snapshot);
  assert.deepEqual(profiles, [{ id: "default", name: "Personal", color: "#4f8cff", isDefault: true },
    { id: "p1", name: "Work", color: "#8391ab", isDefault: false }]);
  assert.equal(safeColor("#12345"), null);
  const badges = [
    [{ kind: "profile", id: "p1" }, ["Work", "p1"]],
    [{ kind: "profile", id: "gone" }, ["Removed profile", "gone"]],
    [{ kind: "clean" }, ["Clean session", null]],
    [{ kind: "app", id: "mail" }, ["Web app", null]],
    [undefined, ["No session", null]],
  ];
  for (const [session, [name, profile]] of badges) {
    const badge = sessionBadge(session, profiles);
    assert.deepEqual([badge.name, badge.profile], [name, profile], JSON.stringify(session));
  }
  assert.deepEqual(newTabSession("p1", profiles), { kind: "profile", id: "p1" });
  assert.equal(newTabSession("gone", profiles), null);
  assert.equal(newTabSession(null, profiles), null);
  assert.equal(effectiveProfile("p1", profiles).name, "Work");
  assert.equal(effectiveProfile("gone", profiles).name, "Personal");
  assert.equal(effectiveProfile(null, []), null);
});

test("content blocking of a tab's site: what the panel says and whether the site switch applies", () => {
  const status = (tab, extra = {}) => ({ available: true, on: true, state: "ready", lists: [{ id: "seed", title: "q7 built-in", rules: 12, ready: true, error: null }],
    offSites: ["example.com"], tab, ...extra });
  const cases = [
    [status({ site: "github.com", reason: "on", blocked: 3 }), { siteOn: true, canToggle: true, blocked: 3 }],
    [status({ site: "example.com", reason: "site", blocked: 0 }), { siteOn: false, canToggle: true, blocked: 0 }],
    [status({ site: "github.com", reason: "profile" }), { siteOn: true, canToggle: false, blocked: 0 }],
    [status({ site: "github.com", reason: "off" }, { on: false, state: "off" }), { siteOn: true, canToggle: false, blocked: 0 }],
    [status({ site: null, reason: "page" }), { siteOn: false, canToggle: false, blocked: 0 }],
  ];
  for (const [answer, want] of cases) {
    const view = blockingView(answer);
    assert.deepEqual({ siteOn: view.siteOn, canToggle: view.canToggle, blocked: view.blocked }, want, JSON.stringify(answer.tab));
  }
  assert.match(blockingView(cases[1][0]).text, /off for this site/);
  assert.deepEqual(blockingView(cases[0][0]).lists, [{ id: "seed", title: "q7 built-in", rules: 12, ready: true, error: null }]);
  const unavailable = blockingView({ available: false, on: true, tab: { site: null, reason: "off" } });
  assert.equal(unavailable.canToggle, false);
  assert.match(unavailable.text, /not available/);
});

test("reader view: the article's Markdown as blocks of text runs, links kept only to web addresses", () => {
  const markdown = [
    "# The **title**", "", "A first line", "and its _second_ half with [a link](https://a.test/x) and `code`.", "",
    "- one", "2. two [bad](javascript:void%200)", "", "```", "<b>kept as text</b>", "```", "", "---",
    "| a | b \\| c |", "| --- | --- |", "| 1 | 2 |", "![alt text](https://a.test/p.png)",
  ].join("\n");
  assert.deepEqual(readerBlocks(markdown), [
    { kind: "heading", level: 1, runs: [{ text: "The title" }] },
    { kind: "paragraph", runs: [{ text: "A first line and its second half with " }, { text: "a link", href: "https://a.test/x" }, { text: " and code." }] },
    { kind: "item", runs: [{ text: "one" }] },
    { kind: "item", runs: [{ text: "two bad" }] },
    { kind: "code", text: "<b>kept as text</b>" },
    { kind: "rule" },
    { kind: "row", runs: [{ text: "a · b | c" }] },
    { kind: "row", runs: [{ text: "1 · 2" }] },
    { kind: "paragraph", runs: [{ text: "[alt text]" }] },
  ]);
  assert.deepEqual(readerBlocks(""), []);
  assert.deepEqual(inlineRuns("snake_case_name stays"), [{ text: "snake_case_name stays" }]);
});

test("bookmarks manager: rows of the tree, a filter over links, and the folders a node may move into", () => {
  const tree = { roots: [
    { id: "bar", title: "Bookmarks bar", children: [{ id: "a", title: "Alpha", url: "https://a.test/" },
      { id: "f", title: "Work", children: [{ id: "b", title: "", url: "https://b.test/docs" }, { id: "g", title: "Deep", children: [] }] }] },
    { id: "other", title: "Other bookmarks", children: [] }] };
  assert.deepEqual(bookmarkRows(tree).map((r) => [r.id, r.depth, r.parent, r.index, r.last, r.root, r.url !== null]), [
    ["bar", 0, null, 0, false, true, false], ["a", 1, "bar", 0, false, false, true], ["f", 1, "bar", 1, true, false, false],
    ["b", 2, "f", 0, false, false, true], ["g", 2, "f", 1, true, false, false], ["other", 0, null, 1, true, true, false]]);
  assert.equal(bookmarkRows(tree)[3].title, "https://b.test/docs");
  assert.deepEqual(bookmarkRows(tree, " DOCS ").map((r) => [r.id, r.depth]), [["b", 0]]);
  assert.deepEqual(bookmarkRows(tree, "work"), [], "folders are not found by the filter");
  assert.deepEqual(moveTargets(tree, "f").map((t) => t.id), ["bar", "other"]);
  assert.deepEqual(moveTargets(tree, "a").map((t) => [t.id, t.depth]), [["bar", 0], ["f", 1], ["g", 2], ["other", 0]]);
  assert.deepEqual(bookmarkRows(null), []);
});
