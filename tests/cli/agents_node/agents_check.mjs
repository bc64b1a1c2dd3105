// `q7 agent setup` and `q7 agent remove` checked against the real agent programs (Claude Code, Codex, Gemini CLI,
// OpenCode, pinned in package-lock.json here) in a home of their own. Only the programs' offline configuration
// listings run (`<program> mcp list`), inside a namespace without network when the system allows one: no chat,
// no account.
//
//   node agents_check.mjs <folder holding q7 and q7-harness>
//
// Exits 77 (skipped) with a message when the programs are not installed.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const programs = join(here, "node_modules", ".bin");
const binDir = process.argv[2] && resolve(process.argv[2]);
const q7 = binDir && join(binDir, "q7");
if (!q7 || !existsSync(q7) || !existsSync(join(binDir, "q7-harness"))) {
  console.error(`agents_check: usage: node agents_check.mjs <folder holding q7 and q7-harness> (got ${binDir})`);
  process.exit(2);
}
const missing = ["claude", "codex", "gemini", "opencode"].filter((name) => !existsSync(join(programs, name)));
if (missing.length > 0) {
  console.log(`SKIPPED: the agent programs are not installed (${missing.join(", ")} missing). ` +
    "scripts/install-deps.sh runs `npm ci` in tests/cli/agents_node; that needs the npm registry.");
  process.exit(77);
}

let failures = 0;
function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? `\n${detail}` : ""}`);
  if (!ok) failures += 1;
}

// ---- A home of the user's own, with settings and servers of theirs ----
const root = mkdtempSync(join(tmpdir(), "q7-agents-"));
const home = join(root, "home");
const work = join(home, "work");
const dataHome = join(home, "data");  // a data folder of its own: Codex must pass it on
mkdirSync(work, { recursive: true });
const write = (path, text, mode = 0o644) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text, { mode });
};
const userFiles = {
  [join(home, ".gemini/settings.json")]:
    '{\n    "ui": {\n        "theme": "GitHub"\n    },\n    "mcpServers": {\n        "docs": {\n            "command": "/bin/true"\n        }\n    }\n}\n',
  [join(home, ".config/opencode/opencode.json")]:
    '{\n\t"model": "anthropic/x",\n\t"$schema": "https://opencode.ai/config.json",\n\t"mcp": {\n\t\t"docs": {\n\t\t\t"type": "local",\n\t\t\t"command": [\n\t\t\t\t"/bin/true"\n\t\t\t]\n\t\t}\n\t}\n}\n',
  [join(home, ".codex/config.toml")]: '# mine\nmodel = "o3"\n\n[mcp_servers.docs]\ncommand = "/bin/true"\n',
};
for (const [path, text] of Object.entries(userFiles)) write(path, text, 0o600);
// The programs' own trust of the working folder (asked interactively otherwise), and a q7 entry of the user's
// that setup takes over and removal must give back whole.
const usersEntry = { type: "stdio", command: "/bin/true", args: ["mcp"], env: { MINE: "1" } };
write(join(home, ".claude.json"), JSON.stringify({
  projects: { [work]: { hasTrustDialogAccepted: true } },
  mcpServers: { q7: usersEntry },
}));
write(join(home, ".gemini/trustedFolders.json"), JSON.stringify({ [work]: "TRUST_FOLDER" }));

const env = { HOME: home, PATH: `${programs}:/usr/bin:/bin`, XDG_DATA_HOME: dataHome, TMPDIR: root, LANG: "C.UTF-8" };
const isolated = spawnSync("unshare", ["-rn", "true"]).status === 0;
console.log(isolated ? "programs run without network (unshare -rn)" : "NOTE: unshare is not allowed here; the listings run with the network of this machine (they do not use it)");
function run(command, args, { quiet = false } = {}) {
  const [file, argv] = isolated ? ["unshare", ["-rn", command, ...args]] : [command, args];
  const ran = spawnSync(file, argv, { cwd: work, env, encoding: "utf8", timeout: 120000 });
  const out = `${ran.stdout ?? ""}${ran.stderr ?? ""}`.replace(/\x1b\[[0-9;]*m/g, "");
  if (!quiet) console.log(`$ ${command} ${args.join(" ")}\n${out.trim().replace(/^/gm, "  ")}`);
  return { code: ran.status, out };
}
const sha = (path) => (existsSync(path) ? createHash("sha256").update(readFileSync(path)).digest("hex") : null);
const before = Object.fromEntries(Object.keys(userFiles).map((path) => [path, sha(path)]));

// ---- Setup ----
const plan = run(q7, ["agent", "setup", "--dry-run"]);
for (const path of Object.keys(userFiles)) {
  check(plan.out.includes(`stays at ${path}.q7-backup`), `the plan names the side copy of ${path}`, plan.out);
}
check(plan.out.includes(`Agent files: under ${home}.`) && plan.out.includes(`(install manifest, backups): ${dataHome}/`),
  "the plan names both homes", plan.out);
const setup = run(q7, ["agent", "setup", "--yes"]);
check(setup.code === 0, "q7 agent setup --yes succeeds", setup.out);
for (const name of ["Claude Code", "Codex (CLI and app)", "OpenCode", "Gemini CLI"]) {
  check(setup.out.includes(`${name}: Connected:`), `${name} connected`, setup.out);
}
const gemini = readFileSync(join(home, ".gemini/settings.json"), "utf8");
check(gemini.startsWith(userFiles[join(home, ".gemini/settings.json")].split('        }\n    }\n}')[0]),
  "Gemini's file keeps the user's order and four-space indent", gemini);

// ---- The programs' own listings ----
const claude = run("claude", ["mcp", "list"]);
check(/plugin:q7:q7: .* - [✓✔] Connected/.test(claude.out), "claude mcp list: q7 connected");
const codex = run("codex", ["mcp", "list"]);
check(/^q7\s.*XDG_DATA_HOME=\*+.*enabled/m.test(codex.out), "codex mcp list: q7 enabled, passing XDG_DATA_HOME");
const geminiList = run("gemini", ["mcp", "list"]);
check(/✓ q7: .* - Connected/.test(geminiList.out), "gemini mcp list: q7 connected");
const opencode = run("opencode", ["mcp", "list"]);
check(/✓ q7\s+connected/.test(opencode.out), "opencode mcp list: q7 connected");

// ---- q7 running headless, no window: the lists answer at once; Codex's environment finds the same q7 ----
const controlDir = join(dataHome, "com.vellumcore.q7", "control");
mkdirSync(controlDir, { recursive: true, mode: 0o700 });
writeFileSync(join(controlDir, "config.json"), JSON.stringify({ enabled: true, external: true, confirm: "none" }));
mkdirSync(join(root, "run"), { mode: 0o700 });
const harnessEnv = { ...env, PATH: process.env.PATH, XDG_RUNTIME_DIR: join(root, "run") };
const harness = spawn(join(binDir, "q7-harness"), [], { env: harnessEnv, stdio: ["pipe", "ignore", "inherit"] });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (let i = 0; i < 750 && !existsSync(join(controlDir, "endpoint.json")); i += 1) await sleep(20);
check(existsSync(join(controlDir, "endpoint.json")), "headless q7 published its endpoint");

// Starts `q7 mcp` the way Codex does: HOME and PATH, plus the names in the entry's env_vars taken from `shell`.
async function mcpSession(passed, requests) {
  const child = spawn(q7, ["mcp"], { env: passed, stdio: ["pipe", "pipe", "ignore"] });
  const replies = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if (message.id !== undefined) replies.set(message.id, { message, at: Date.now() });
  });
  const started = Date.now();
  let id = 0;
  for (const [method, params] of requests) child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", id: ++id, method, params })}\n`);
  for (let i = 0; i < 1500 && replies.size < requests.length; i += 1) await sleep(20);
  child.stdin.end();
  child.kill();
  return { replies, started };
}
const codexEnv = { HOME: home, PATH: env.PATH };
const names = /env_vars = (\[.*\])/.exec(readFileSync(join(home, ".codex/config.toml"), "utf8"));
for (const name of names ? JSON.parse(names[1]) : []) if (env[name] !== undefined) codexEnv[name] = env[name];
const session = await mcpSession(codexEnv, [
  ["initialize", { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "check", version: "1" } }],
  ["tools/list", {}],
  ["tools/call", { name: "q7_status", arguments: {} }],
]);
const listed = session.replies.get(2);
const ms = listed ? listed.at - session.started : null;
console.log(`tools/list with q7 running and no window ready: ${ms} ms`);
check(listed && listed.message.result.tools.length >= 5 && ms < 5000, "tools/list answers without waiting for a window");
const status = session.replies.get(3)?.message.result.structuredContent;
check(status?.running === true, "q7 mcp under Codex's environment (HOME, PATH and env_vars) finds the running q7",
  JSON.stringify(status));
harness.kill("SIGTERM");

// ---- Remove: the user's files byte for byte, nothing of q7's left but the side copies the plan named ----
const removal = run(q7, ["agent", "remove", "--yes"]);
check(removal.code === 0, "q7 agent remove succeeds", removal.out);
for (const [path, digest] of Object.entries(before)) {
  check(sha(path) === digest, `${path} is back byte for byte`, existsSync(path) ? readFileSync(path, "utf8") : "(gone)");
  check(removal.out.includes(`kept: ${path}.q7-backup`), `the removal names the kept side copy of ${path}`);
  const mode = existsSync(`${path}.q7-backup`) ? statSync(`${path}.q7-backup`).mode & 0o777 : null;
  check(mode === 0o600, `the side copy of ${path} has the file's mode`, `mode ${mode?.toString(8)}`);
}
const claudeState = JSON.parse(readFileSync(join(home, ".claude.json"), "utf8"));
check(!("declinedPlugins" in claudeState), "Claude Code's own file keeps no declinedPlugins of q7's uninstall",
  JSON.stringify(claudeState.declinedPlugins));
const restored = claudeState.mcpServers?.q7;
check(JSON.stringify(restored) === JSON.stringify(usersEntry), "the user's own q7 entry of Claude Code is back whole",
  JSON.stringify(restored));
for (const gone of [join(home, ".claude/settings.json"), join(home, ".claude/plugins/cache/q7"), join(home, ".agents"),
  join(home, ".claude/skills"),
  join(dataHome, "com.vellumcore.q7", "agents")]) {
  check(!existsSync(gone), `${gone} is gone`, existsSync(gone) ? readdirSync(gone, { recursive: true }).join("\n") : "");
}
const again = run("claude", ["mcp", "list"], { quiet: true });
check(/^q7: \/bin\/true mcp/m.test(again.out), "claude mcp list shows the user's own q7 again", again.out);

rmSync(root, { recursive: true, force: true });
console.log(failures === 0 ? "all checks passed" : `${failures} checks failed`);
process.exit(failures === 0 ? 0 : 1);
