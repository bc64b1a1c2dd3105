// The MCP SDK's client against the real q7-desktop (under xvfb-run) whose interface page answers the actions:
// status, terminals and a terminal's output resource, all through `q7 mcp`.
//
//   node desktop_check.mjs <folder of q7 and q7-desktop>
//
// Exits 0 when every check passes; prints the first failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch (error) {
  console.error(`desktop_check: the MCP SDK is not installed (run scripts/install-deps.sh): ${error.message}`);
  process.exit(1);
}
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
  console.log("desktop_check: all checks passed");
} catch (error) {
  failed = true;
  console.error("desktop_check failed:", error);
} finally {
  await client?.close().catch(() => {});
  try { process.kill(-app.pid, "SIGTERM"); } catch {}
}
process.exit(failed ? 1 : 0);
