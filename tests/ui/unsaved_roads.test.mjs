// Every road that drops an Editor's unsaved work goes through one check (the stage's `release`): the roads are
// found by the operations that drop views, projects or the page, wherever in ui/ they are written, so that a new
// road that leaves the check out fails here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { FakeQ7 } from "./fake_q7.mjs";
import { PageModel } from "../../ui/lib/model.js";

const UI = new URL("../../ui/", import.meta.url);

function sources() {
  const files = [];
  for (const dir of ["", "lib/", "lib/services/", "view/"]) {
    for (const name of readdirSync(new URL(dir, UI))) {
      if (name.endsWith(".js")) files.push(`${dir}${name}`);
    }
  }
  return files.map((file) => ({ file, lines: readFileSync(new URL(file, UI), "utf8").split("\n") }));
}

// The method or function a line is in: the nearest definition above it, by its indentation.
function enclosing(lines, at) {
  for (let i = at; i >= 0; --i) {
    const found = /^(?: {2})?(?:export )?(?:async )?(?:function )?(\w+)\s*\([^)]*\)\s*\{/.exec(lines[i]);
    if (found && !["if", "for", "while", "switch", "catch"].includes(found[1])) return found[1];
  }
  return null;
}

// Each operation that drops unsaved work, and the only places it may be written: each of them passes the check
// first (or is the check's own road, as `apply` is for every layout change).
const DROPPING = [
  { what: "a view unmounted", pattern: /this\.unmount\(/, allowed: ["view/stage.js:apply"] },
  { what: "the stage's layout replaced", pattern: /this\.layout = (?!this\.layout)/,
    allowed: ["view/stage.js:constructor", "view/stage.js:apply", "view/stage.js:setTitle"] },
  { what: "the page reloaded or left", pattern: /location\.(reload|replace|assign)\(|location\.href\s*=/,
    allowed: ["view/session.js:leave"] },
  { what: "a project closed in the core", pattern: /projectCommands\.close\(|invoke\("project_close"/,
    allowed: ["lib/model.js:closeProject", "lib/services/projects.js:close"] },
  { what: "the window destroyed or closed", pattern: /windows\.(destroy|close)\(\)/, allowed: ["view/session.js:closeRequested"] },
  { what: "the page's leave called", pattern: /\.leave\(\)|leave: \(\) => this\.leave\(\)/,
    allowed: ["view/session.js:switchTo", "view/session.js:showWorkspace"] },
];

test("every operation that drops unsaved work is written only on a road that asks first", () => {
  const found = new Map(DROPPING.map((d) => [d.what, []]));
  for (const { file, lines } of sources()) {
    lines.forEach((line, i) => {
      if (/^\s*\/\//.test(line)) return;
      for (const d of DROPPING) if (d.pattern.test(line)) found.get(d.what).push(`${file}:${enclosing(lines, i)}`);
    });
  }
  for (const d of DROPPING) {
    const places = found.get(d.what);
    assert.ok(places.length > 0, `${d.what}: no longer found, so this test checks nothing of it`);
    for (const place of places) assert.ok(d.allowed.includes(place), `${d.what} at ${place}, which does not pass the unsaved check`);
  }
  // The roads themselves reach the check.
  const body = (file, name) => {
    const { lines } = sources().find((s) => s.file === file);
    const start = lines.findIndex((line, i) => enclosing(lines, i) === name);
    const end = lines.findIndex((line, i) => i > start && /^ {2}\}$/.test(line));
    return lines.slice(start, end + 1).join("\n");
  };
  for (const [file, name, check] of [
    ["view/stage.js", "apply", /this\.release\(gone\)/],
    ["view/session.js", "showWorkspace", /this\.askAboutUnsaved\(\{ leaving: true \}\)/],
    ["view/session.js", "closeRequested", /this\.askAboutUnsaved\(\)/],
    ["view/session.js", "quit", /this\.askAboutUnsaved\(\)/],
    ["view/session.js", "askAboutUnsaved", /this\.stage\.release\(/],
    ["view/session.js", "start", /holdProjects\(\(root\) => this\.stage\.release\(/],
    ["lib/model.js", "closeProject", /for \(const check of this\.projectHolds\)/],
  ]) assert.match(body(file, name), check, `${file} ${name}`);
});

test("a project closes only once every hold lets it go", async () => {
  const q7 = new FakeQ7({ project_open: ({ path }) => ({ root: path, name: path.slice(1) }), project_close: () => null });
  const model = new PageModel({ q7 });
  await model.openProject("/app");
  const asked = [];
  const told = [];  // when the editor hears to close the project's tabs
  model.on("project-closed", ({ root }) => told.push({ root, closed: q7.called("project_close").length }));
  let answer = false;
  model.holdProjects(async (root) => { asked.push(root); return answer; });
  assert.equal(await model.closeProject("/app"), false);
  assert.deepEqual(asked, ["/app"]);
  assert.equal(q7.called("project_close").length, 0, "the core closed a project the user kept");
  assert.ok(model.projects.has("/app"));
  assert.deepEqual(told, [], "a kept project's tabs were told to close");
  answer = true;
  assert.equal(await model.closeProject("/app"), true);
  assert.equal(q7.called("project_close").length, 1);
  assert.equal(model.projects.has("/app"), false);
  assert.deepEqual(told, [{ root: "/app", closed: 1 }]);
});
