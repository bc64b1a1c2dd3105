import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const ui = new URL("../../ui/", import.meta.url).pathname;

function pageSources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    if (entry.name === "node_modules") return [];
    const path = join(dir, entry.name);
    return entry.isDirectory() ? pageSources(path) : /\.(js|html)$/.test(entry.name) ? [path] : [];
  });
}

test("the page's own code never parses text as markup", () => {
  const sinks = /\.(innerHTML|outerHTML)\s*[+]?=|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser|\bon[a-z]+="/;
  const sources = pageSources(ui);
  assert.ok(sources.length > 5);
  for (const path of sources) {
    const lines = readFileSync(path, "utf8").split("\n");
    lines.forEach((line, i) => assert.doesNotMatch(line, sinks, `${path}:${i + 1}`));
  }
});
