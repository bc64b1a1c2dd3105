// The MCP SDK's client against the real q7-desktop (under xvfb-run) whose interface page answers the actions:
// status, terminals and a terminal's output resource, and, through a session of each protocol version q7
// accepts, every typed tool called once with real answers: its listing, its structured answer and its progress
// checked against the official schema of that version and against the tool's own outputSchema.
//
//   node desktop_check.mjs <folder of q7 and q7-desktop>
//
// Exits 0 when every check passes; prints the first failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

let Client, StdioClientTransport, protocol;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
  protocol = await import("./protocol.mjs");
} catch (error) {
  console.error(`desktop_check: the MCP SDK is not installed (run scripts/install-deps.sh): ${error.message}`);
  process.exit(1);
}
const { VERSIONS, askingFor, checkSession, checkStructured, recording, sending } = protocol;
const binDir = process.argv[2];
if (!binDir || !existsSync(join(binDir, "q7")) || !existsSync(join(binDir, "q7-desktop"))) {
  console.error(`desktop_check: usage: node desktop_check.mjs <folder holding q7 and q7-desktop> (got ${binDir})`);
  process.exit(1);
}
if (!existsSync("/usr/bin/xvfb-run")) {
  console.log("desktop_check: xvfb-run is not installed; skipped");
  process.exit(0);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const root = mkdtempSync(join(tmpdir(), "q7-mcp-desktop-"));
const home = join(root, "home");
const controlDir = join(root, "control");
const project = join(root, "proj");
mkdirSync(home, { recursive: true });
mkdirSync(project);
mkdirSync(controlDir, { recursive: true, mode: 0o700 });
writeFileSync(join(controlDir, "config.json"), JSON.stringify({ enabled: true, external: true, confirm: "none" }));
const privateEnv = {
  HOME: home,
  XDG_CONFIG_HOME: join(home, ".config"),
  XDG_DATA_HOME: join(home, ".local/share"),
  XDG_CACHE_HOME: join(home, ".cache"),
  XDG_RUNTIME_DIR: join(root, "run"),
  TMPDIR: root,
  Q7_CONTROL_DIR: controlDir,
};
mkdirSync(privateEnv.XDG_RUNTIME_DIR, { mode: 0o700 });
const env = { ...process.env, ...privateEnv };
for (const name of Object.keys(env)) if (name.startsWith("Q7_CONTROL_") && name !== "Q7_CONTROL_DIR") delete env[name];

// The project is a repository with a commit and a change, so that git_status has a file to answer.
const git = (...args) => execFileSync("git", ["-C", project, ...args], { env: { ...env, GIT_CONFIG_NOSYSTEM: "1" }, stdio: "ignore" });
git("init", "-q", "-b", "main");
writeFileSync(join(project, "a.txt"), "one\n");
git("add", "a.txt");
git("-c", "user.name=q7", "-c", "user.email=q7@example.invalid", "commit", "-q", "-m", "first");
writeFileSync(join(project, "a.txt"), "two\n");

// The page the browser tools act on, served on loopback: a button that logs and asks the server once.
const page = createServer((request, response) => {
  if (request.url === "/ping") {
    response.end("pong");
    return;
  }
  response.setHeader("Content-Type", "text/html");
  response.end('<!doctype html><title>Check</title><button onclick="console.log(\'clicked\'); fetch(\'/ping\')">Go</button>');
});
await new Promise((resolve) => page.listen(0, "127.0.0.1", resolve));
const pageUrl = `http://127.0.0.1:${page.address().port}/`;

// Every typed tool, by family, in the order one session calls them: its arguments from what the calls before it
// answered, and what it answers for the calls after it. A typed tool without a row fails the check.
const FAMILIES = {
  terminals: [
    { tool: "terminal_create", args: () => ({ root: project, title: "check" }), keep: (s, a) => { s.terminal = a.id; } },
    { tool: "terminal_send", args: (s) => ({ id: s.terminal, text: "echo ready\n" }), keep: (s, a) => { s.cursor = a.cursor; } },
    { tool: "terminal_wait", args: (s) => ({ id: s.terminal, since: s.cursor, until: "output", pattern: "^ready" }) },
    { tool: "terminal_read", args: (s) => ({ id: s.terminal, lines: 20 }) },
    // Long enough for progress every second.
    { tool: "terminal_run", args: () => ({ command: "sleep 2.5; echo ran", root: project }), long: true },
  ],
  git: [
    { tool: "git_status", args: () => ({ root: project }), expect: (a) => assert.ok(a.files.some((f) => f.path === "a.txt"), JSON.stringify(a)) },
    { tool: "pulls_inbox", args: () => ({}) },
  ],
  app: [
    { tool: "app_info", args: () => ({}), expect: (a) => assert.equal(a.app, "q7") },
    { tool: "activity_list", args: () => ({ limit: 5 }) },
    { tool: "app_screenshot", args: () => ({ width: 320 }), expect: (a) => assert.equal(a.mimeType, "image/png") },
    { tool: "q7_status", args: () => ({}), expect: (a) => assert.equal(a.running, true) },
  ],
  browser: [
    { tool: "browser_open", args: () => ({ url: pageUrl, session: { kind: "clean" } }), keep: (s, a) => { s.tab = a.tab; } },
    { tool: "browser_snapshot", args: (s) => ({ tab: s.tab }) },
    { tool: "browser_click", args: (s) => ({ tab: s.tab, text: "Go" }) },
    { tool: "browser_console", args: (s) => ({ tab: s.tab }) },
    { tool: "browser_network", args: (s) => ({ tab: s.tab }) },
    // Only a tab on the stage is drawn.
    { tool: "browser_screenshot", args: (s) => ({ tab: s.tab }),
      before: async (call, s) => { await call("stage.open", { app: "browser" }); await call("browser.select", { tab: s.tab }); } },
  ],
};

// One session of `version`: the listing and every typed tool, each result checked as the version's schema and
// the tool's outputSchema say. Structured answers and links only from 2025-06-18 on.
async function checkVersion(version) {
  const { transport, sent } = sending(askingFor(new StdioClientTransport({ command: join(binDir, "q7"), args: ["mcp"], env: privateEnv, stderr: "inherit" }), version));
  const { seen } = recording(transport);
  const session = new Client({ name: "q7-desktop-versions", version: "1.0.0" });
  await session.connect(transport);
  try {
    const structured = version >= "2025-06-18";
    const tools = new Map((await session.listTools()).tools.map((t) => [t.name, t]));
    const rows = Object.values(FAMILIES).flat();
    const typed = [...tools.keys()].filter((name) => name !== "q7_actions" && name !== "q7_run");
    assert.deepEqual(typed.filter((name) => !rows.some((r) => r.tool === name)), [], `${version}: typed tools the check does not call`);
    const state = {};
    for (const [family, list] of Object.entries(FAMILIES)) {
      for (const row of list) {
        const tool = tools.get(row.tool);
        assert.ok(tool, `${version}: ${row.tool} is listed`);
        assert.equal(tool.outputSchema !== undefined, structured, `${version}: ${row.tool} has an outputSchema`);
        await row.before?.(async (action, args) => {
          const done = await session.callTool({ name: "q7_run", arguments: { action, args } });
          assert.equal(done.isError, false, `${action}: ${JSON.stringify(done.content).slice(0, 400)}`);
        }, state);
        const progress = [];
        const result = await session.callTool({ name: row.tool, arguments: row.args(state) }, undefined,
          { timeout: 60000, ...(row.long ? { onprogress: (p) => progress.push(p) } : {}) });
        assert.equal(result.isError, false, `${version} ${family}: ${row.tool}: ${JSON.stringify(result.content).slice(0, 400)}`);
        assert.equal(result.structuredContent !== undefined, structured, `${version}: ${row.tool} structuredContent`);
        if (structured) checkStructured(tool, result);
        const answer = result.structuredContent ?? JSON.parse(result.content[0].text);
        row.keep?.(state, answer);
        row.expect?.(answer);
        if (row.long) {
          assert.ok(progress.length >= 2, `${version}: ${row.tool} sent ${progress.length} progress notifications`);
          assert.equal(progress.every((p) => typeof p.message === "string"), version >= "2025-03-26", `${version}: progress message`);
        }
        const links = result.content.filter((c) => c.type === "resource_link").map((c) => c.uri);
        const named = row.tool.startsWith("terminal_") && state.terminal && answer.id === state.terminal ? `q7://terminal/${state.terminal}/output`
          : row.tool.startsWith("browser_") && state.tab ? `q7://browser/${state.tab}/console` : null;
        if (named) assert.deepEqual(links, structured ? [named] : [], `${version}: ${row.tool} links`);
      }
    }
    if (structured) {
      const console_ = await session.readResource({ uri: `q7://browser/${state.tab}/console` });
      assert.match(console_.contents[0].text, /clicked/, "the console resource the browser tools link to");
    }
    const counts = checkSession(version, seen, sent);
    assert.ok(counts.ListToolsResult >= 1 && counts.CallToolResult >= rows.length && counts.ProgressNotification >= 2, JSON.stringify(counts));
    console.log(`desktop_check: ${version}: ${counts.CallToolResult} calls, ${counts.ProgressNotification} progress notifications valid`);
  } finally {
    await session.close();
  }
}

const app = spawn("/usr/bin/xvfb-run", ["-a", join(binDir, "q7-desktop")], { env, stdio: ["ignore", "ignore", "inherit"], detached: true });
let client;
let failed = false;
try {
  for (let i = 0; i < 600 && !existsSync(join(controlDir, "endpoint.json")); i++) await sleep(100);
  assert.ok(existsSync(join(controlDir, "endpoint.json")), "q7-desktop wrote no endpoint.json");

  client = new Client({ name: "q7-desktop-check", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: join(binDir, "q7"), args: ["mcp"], env: privateEnv, stderr: "inherit" }));
  const run = async (action, args = {}) => {
    const result = await client.callTool({ name: "q7_run", arguments: { action, args } });
    assert.equal(result.isError, false, `${action}: ${JSON.stringify(result.content)}`);
    return result.structuredContent ?? JSON.parse(result.content[0].text);
  };
  // The page attaches once it has loaded; until then calls wait for it.
  let status;
  for (let i = 0; i < 100; i++) {
    status = (await client.callTool({ name: "q7_status", arguments: {} })).structuredContent;
    if (status.projects !== undefined) break;
    await sleep(200);
  }
  assert.equal(status.running, true);

  await run("project.open", { path: project });
  const created = await run("terminal.create", { root: project, title: "dev" });
  const id = created.id;
  assert.match(id, /^pty-\d+$/);
  const sent = await run("terminal.send", { id, text: "echo ready\n" });
  await run("terminal.wait", { id, since: sent.cursor, until: "output", pattern: "^ready" });

  status = (await client.callTool({ name: "q7_status", arguments: {} })).structuredContent;
  assert.equal(status.running, true);
  assert.deepEqual(status.projects, [{ root: project, name: "proj", active: true }]);
  assert.ok(status.terminals.some((t) => t.id === id && t.title === "dev" && t.root === project), JSON.stringify(status.terminals));

  const read = await client.readResource({ uri: `q7://terminal/${id}/output` });
  const text = read.contents[0].text;
  assert.ok(text.startsWith(`[terminal ${id} · `), text.slice(0, 80));
  assert.match(text, /^ready$/m);

  const tools = (await client.listTools()).tools.map((t) => t.name);
  for (const name of ["terminal_run", "terminal_read", "git_status", "q7_run"]) assert.ok(tools.includes(name), name);

  for (const version of VERSIONS) await checkVersion(version);
  console.log("desktop_check: all checks passed");
} catch (error) {
  failed = true;
  console.error("desktop_check failed:", error);
} finally {
  await client?.close().catch(() => {});
  page.close();
  try { process.kill(-app.pid, "SIGTERM"); } catch {}
}
// The folder goes once the desktop's whole process group has ended, so nothing of it writes there afterwards.
const groupAlive = () => { try { process.kill(-app.pid, 0); return true; } catch { return false; } };
for (let i = 0; i < 600 && groupAlive(); i++) await sleep(50);
if (!groupAlive()) rmSync(root, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
