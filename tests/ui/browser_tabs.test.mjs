import { test } from "node:test";
import assert from "node:assert/strict";
import { barBookmarks, bytes, downloadRows, findBookmark, memoryActedText, memoryStuckText, nextSelected, stripTitle, suggestionRows, tabMarks, TabList,
  tabTitle } from "../../ui/lib/browser_tabs.js";

const tab = (id, extra = {}) => ({ id, window: "main", session: { kind: "profile", id: "default" }, url: `https://${id}.test/`, title: id, ...extra });

test("the strip: this window's browser tabs, pinned first, new tabs after their opener", () => {
  const list = new TabList("main");
  list.reset({ tabs: [tab("a"), tab("b", { pinned: true }), tab("w", { window: "w2" }), tab("m", { session: { kind: "app", id: "mail" } }), { id: 7 }] });
  assert.deepEqual(list.strip().map((t) => t.id), ["b", "a"]);
  list.put(tab("c"), "a");
  list.put(tab("d"));
  list.put(tab("a", { title: "A!" }));
  assert.deepEqual(list.strip().map((t) => t.id), ["b", "a", "c", "d"]);
  assert.equal(list.get("a").title, "A!");
  list.remove("c");
  assert.deepEqual(list.strip().map((t) => t.id), ["b", "a", "d"]);
  assert.equal(list.get("c"), null);
  list.reset(null);
  assert.deepEqual(list.strip(), []);
});

test("after a close the next tab is shown, else the one before, else none", () => {
  const strip = ["a", "b", "c"].map((id) => tab(id));
  const cases = [["b", "c"], ["c", "b"], ["a", "b"], ["x", "a"]];
  for (const [closed, want] of cases) assert.equal(nextSelected(strip, closed), want, closed);
  assert.equal(nextSelected([tab("a")], "a"), null);
});

test("marks and titles of strip entries", () => {
  const cases = [
    [{}, []],
    [{ pinned: true, muted: true, audible: true }, ["pinned", "muted"]],
    [{ audible: true, loading: true }, ["loading", "audible"]],
    [{ crashed: true, asleep: true }, ["crashed"]],
    [{ asleep: true, loading: true }, ["asleep"]],
    [{ agent: { active: true, paused: true }, loadError: "dns" }, ["agent paused", "failed"]],
    [{ asleep: true, waking: true, loading: true }, ["waking"]],
    [{ camera: "on", microphone: "muted" }, ["camera", "microphone off"]],
  ];
  for (const [extra, want] of cases) assert.deepEqual(tabMarks(tab("a", extra)), want, JSON.stringify(extra));
  assert.equal(tabTitle(tab("a", { title: "  " })), "https://a.test/");
  assert.equal(tabTitle(tab("a", { title: "", url: "about:blank" })), "New tab");
});

test("address-bar rows: inline completion, history, then searches not already listed", () => {
  const history = { inline: { text: "example.com/", url: "https://example.com/" },
    items: [{ url: "https://example.com/", title: "Ex" }, { url: "https://example.org/", title: "Org" }, { title: "no url" }] };
  const rows = suggestionRows({ history, search: ["example", "Example", " ", 3, "examples"], limit: 4 });
  assert.deepEqual(rows.map((r) => [r.kind, r.text]), [["history", "https://example.com/"], ["history", "https://example.org/"],
    ["search", "example"], ["search", "examples"]]);
  assert.deepEqual(suggestionRows({}), []);
});

test("download rows: newest first, with the buttons each state offers", () => {
  const rows = downloadRows([
    { id: "1", name: "a.zip", state: "done", received: 2048, total: 2048, startedAt: 1 },
    { id: "2", name: "b.bin", state: "confirm", received: 10, total: null, startedAt: 3 },
    { id: "3", url: "https://x/c", state: "failed", resumable: true, startedAt: 2 },
    { id: "4", name: "d", state: "failed", resumable: false, startedAt: 0 },
    { id: "5", name: "e", state: "downloading", received: 1536, total: 3 * 1024 * 1024, startedAt: 4 },
    null,
  ]);
  assert.deepEqual(rows.map((r) => [r.id, r.actions]), [["5", ["cancel"]], ["2", ["keep", "discard"]], ["3", ["resume"]], ["1", []], ["4", []]]);
  assert.equal(rows.find((r) => r.id === "3").name, "https://x/c");
  assert.equal(rows[0].size, "1.5 KB of 3.0 MB");
  assert.deepEqual([bytes(0), bytes(1023), bytes(10 * 1024 * 1024), bytes(NaN)], ["0 B", "1023 B", "10 MB", "0 B"]);
  // Where each file went, or goes.
  const where = downloadRows([
    { id: "d", name: "a.zip", state: "done", path: "/home/u/Downloads/a.zip" },
    { id: "g", name: "b.iso", state: "downloading", path: "/home/u/Downloads/b.iso", startedAt: 1 },
    { id: "c", name: "c.bin", state: "confirm", path: "/tmp/q7-stage/c.bin", startedAt: 2 },
    { id: "r", name: "root", state: "done", path: "/root.txt", startedAt: 3 },
  ]);
  assert.deepEqual(where.map((r) => [r.id, r.where]), [["r", "Saved in /"], ["c", ""], ["g", "Saving to /home/u/Downloads"],
    ["d", "Saved in /home/u/Downloads"]]);
});

test("a tab whose address could not be opened is named after what was asked for, not \"New tab\"", () => {
  const blank = { id: "t", url: "about:blank", title: "" };
  assert.equal(stripTitle(blank), "New tab");
  assert.equal(stripTitle(blank, "http://localhost:6000/"), "http://localhost:6000/");
  assert.equal(stripTitle({ ...blank, title: "Home" }, "http://localhost:6000/"), "Home", "a page's own title first");
});

test("bookmarks: the bar's links, and the bookmark of an address anywhere in the tree", () => {
  const tree = { roots: [
    { id: "bar", children: [{ id: "b1", title: "One", url: "https://one/" }, { id: "f", title: "Folder", children: [{ id: "b2", url: "https://two/" }] }, { id: "b3", title: "", url: "https://three/" }] },
    { id: "other", children: [{ id: "b4", url: "https://four/" }] },
  ] };
  assert.deepEqual(barBookmarks(tree), [{ id: "b1", title: "One", url: "https://one/" }, { id: "b3", title: "https://three/", url: "https://three/" }]);
  assert.equal(findBookmark(tree, "https://two/").id, "b2");
  assert.equal(findBookmark(tree, "https://four/").id, "b4");
  assert.equal(findBookmark(tree, "https://five/"), null);
  assert.equal(findBookmark(null, "https://one/"), null);
  assert.deepEqual(barBookmarks({}), []);
});

test("memory notices: how many tabs slept or stayed awake, and why", () => {
  const cases = [
    [memoryActedText({ slept: 1, freed: 200 * 1024 * 1024, pressure: "hard" }),
      "Memory is low: 1 background tab went to sleep, freeing 200 MB. They wake when you show them."],
    [memoryActedText({ slept: 3, freed: 0 }), "Memory is low: 3 background tabs went to sleep. They wake when you show them."],
    [memoryStuckText({ kept: 2, reasons: ["playing sound", "an agent is using it"] }),
      "Memory is low, but 2 tabs stay awake (playing sound; an agent is using it). Close tabs you no longer need."],
    [memoryStuckText({ kept: 1, reasons: [] }), "Memory is low, but 1 tab stays awake. Close tabs you no longer need."],
    [memoryStuckText(null), "Memory is low, but 0 tabs stay awake. Close tabs you no longer need."],
  ];
  for (const [text, expected] of cases) assert.equal(text, expected);
});
