// The side bars' panels: the module that fills a panel builds it in the section it is handed and keeps its nodes,
// so no module looks a panel's nodes up by id.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { pageScripts, UI } from "./page_scripts.mjs";

// The nodes the panels build; their ids stay for the styles, the keyboard regions and the window's tests.
const PANEL_NODES = ["workspaces", "open-project", "project-path", "project-path-problem", "choose-folder", "projects",
  "recent-projects", "tree", "git", "open-pulls", "webapps", "windows", "cards", "clear-activity", "offers", "activity"];
const ids = PANEL_NODES.join("|");
const LOOKUP = new RegExp(`(?:byId|getElementById)\\(\\s*["'\`](?:${ids})["'\`]|querySelector(?:All)?\\(\\s*["'\`]#(?:${ids})(?![\\w-])`, "g");
const lookups = (text) => (text.match(LOOKUP) ?? []).length;

test("no module finds a side panel's node by its id", () => {
  for (const planted of ['byId("tree")', "document.getElementById('activity')", 'document.querySelector("#git .branch")',
    "querySelectorAll(`#cards`)"]) {
    assert.equal(lookups(`const a = 1;\n${planted};\n`), 1, planted);
  }
  assert.equal(lookups('byId("whats-new"); byId("tree-root"); querySelector("#projects-list"); el("div", { id: "tree" })'), 0);
  for (const path of pageScripts()) {
    const count = lookups(readFileSync(path, "utf8"));
    assert.equal(count, 0, `ui/${path.slice(UI.length)} looks a side panel's node up by id ${count} times: keep the node its panel built`);
  }
});
