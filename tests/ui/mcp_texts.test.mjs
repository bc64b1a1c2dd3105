// The texts the MCP server hands to agents (src/mcp/texts.cc: instructions, the agent guide, the prompts) name
// only actions and arguments the catalogue has: an agent that follows them to the letter is never refused for a
// name they made up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { RECORDS } from "../../ui/lib/registry.js";

const read = (path) => readFileSync(new URL(path, import.meta.url), "utf8");
const TEXTS = read("../../src/mcp/texts.cc");
const NATIVES = JSON.parse(read("../control/data/native_help.json"));
const FLAGS = JSON.parse(read("../browser/data/agent_tool_flags.json"));
// The web apps' page actions: each name of the table (read, readText, ...) and the browser action it runs.
const WEB_APP_ACTIONS = [...read("../../src/webapps/agent/page_actions.cc").matchAll(/\{"(\w+)", "\w+"\}/g)].map((m) => m[1]);

// Every action id the catalogue has, with its arguments (null: the catalogue's copy here has names alone).
function catalogue() {
  const actions = new Map();
  for (const r of RECORDS) actions.set(r.id, new Set(Object.keys(r.params?.properties ?? {})));
  for (const n of NATIVES) actions.set(n.id, new Set(n.args.split(",").map((a) => a.trim().replace(/\?$/, "")).filter(Boolean)));
  for (const f of FLAGS) if (!actions.has(`browser.${f.action}`)) actions.set(`browser.${f.action}`, null);
  for (const name of WEB_APP_ACTIONS) actions.set(`webapps.${name}`, null);
  // The MCP server's own tools.
  actions.set("q7.status", new Set());
  actions.set("q7.actions", new Set(["area", "query", "prefix"]));
  actions.set("q7.run", new Set(["action", "args"]));
  return actions;
}

// The top-level member names of an argument list as the texts write it: `{id, lines: 200, session: {kind: "x"}}`.
function members(list) {
  const names = [];
  let depth = 0;
  let part = "";
  for (const c of list.slice(1, -1) + ",") {
    if ("{[".includes(c)) depth += 1;
    if ("}]".includes(c)) depth -= 1;
    if (c === "," && depth === 0) {
      const name = /^\s*(\w+)/.exec(part)?.[1];
      if (name) names.push(name);
      part = "";
    } else part += c;
  }
  return names;
}

// The action a name stands for: an action id (`terminal.read`), a typed tool (`terminal_read`) or an MCP tool.
const actionOf = (name) => (name.includes(".") ? name : name.replace("_", "."));
// Boards are not built yet: the texts name them for the day they are, and the registry test holds that aside.
const aside = (id) => id.startsWith("board.") || id.startsWith("board_");

/// Each mention: {line, id, args} for a call written `name {args}` (or `q7_run {action, args}`, or the CLI's
/// `q7 id key=value`), `name` with `arg`, and a lone `arg: value` after a call on the same line.
function mentions(text) {
  const found = [];
  text.split("\n").forEach((line, at) => {
    let last = null;
    for (const [, span] of line.matchAll(/`([^`]+)`/g)) {
      const call = /^([a-z][a-z0-9]*(?:[._][a-zA-Z]+)+)\s*(\{.*\})?$/.exec(span);
      const cli = /^q7 ([a-z]+\.[a-zA-Z]+)((?: \w+=\S+)*)$/.exec(span);
      if (call) {
        last = { line: at + 1, id: actionOf(call[1]), args: call[2] ? members(call[2]) : [] };
        found.push(last);
        const run = last.id === "q7.run" && call[2] ? /action: "([\w.]+)"(?:, args: (\{[^{}]*\}))?/.exec(call[2]) : null;
        if (run) found.push({ line: at + 1, id: run[1], args: run[2] ? members(run[2]) : [] });
      } else if (cli) {
        found.push({ line: at + 1, id: cli[1], args: [...cli[2].matchAll(/ (\w+)=/g)].map((m) => m[1]) });
      } else if (last && /^\w+: /.test(span)) {
        found.push({ line: at + 1, id: last.id, args: [span.split(":")[0]] });
      }
    }
    for (const [, name, arg] of line.matchAll(/`([a-z][a-z0-9]*[._][\w.]+)` with `(\w+)`/g)) {
      found.push({ line: at + 1, id: actionOf(name), args: [arg] });
    }
  });
  return found;
}

test("the MCP instructions, guide and prompts name only actions and arguments of the catalogue", () => {
  const actions = catalogue();
  const found = mentions(TEXTS).filter((m) => !aside(m.id));
  assert.ok(found.length > 40, `only ${found.length} mentions were found: the texts' forms changed`);
  const wrong = [];
  for (const { line, id, args } of found) {
    if (!actions.has(id)) { wrong.push(`texts.cc:${line}: no action ${id}`); continue; }
    const known = actions.get(id);
    for (const arg of args) if (known && !known.has(arg)) wrong.push(`texts.cc:${line}: ${id} has no argument \`${arg}\``);
  }
  assert.deepEqual(wrong, []);
});

test("the check finds a made-up action or argument", () => {
  const found = mentions("2. Read it: `terminal_read {id, lines: 200}` (a full-screen program: `scope: \"screen\"`).\n" +
    "Start one (`terminal_create` with `agent`); `q7_run {action: \"browser.nope\", args: {tab}}`; `q7 git.status color=1`.");
  assert.deepEqual(found.map(({ id, args }) => `${id} ${args.join(",")}`), ["terminal.read id,lines", "terminal.read scope",
    "terminal.create ", "q7.run action,args", "browser.nope tab", "git.status color", "terminal.create agent"]);
});
