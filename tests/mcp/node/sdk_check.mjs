// An independent MCP client (the MCP TypeScript SDK over its stdio transport) drives the real `q7 mcp` against the
// application core run headless by `q7-harness`, whose window "main" this script plays.
//
//   node sdk_check.mjs <folder of q7 and q7-harness>
//
// Exits 0 when every check passes; prints the first failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

let Client, StdioClientTransport, ToolListChangedNotificationSchema, JSONRPCMessageSchema, protocol;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
  ({ ToolListChangedNotificationSchema, JSONRPCMessageSchema } = await import("@modelcontextprotocol/sdk/types.js"));
  protocol = await import("./protocol.mjs");
} catch (error) {
  console.error(`sdk_check: the MCP SDK is not installed (run scripts/install-deps.sh, which runs npm ci in tests/mcp/node): ${error.message}`);
  process.exit(1);
}

const binDir = process.argv[2];
if (!binDir || !existsSync(join(binDir, "q7")) || !existsSync(join(binDir, "q7-harness"))) {
  console.error(`sdk_check: usage: node sdk_check.mjs <folder holding q7 and q7-harness> (got ${binDir})`);
  process.exit(1);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(what, test, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = test();
    if (value) return value;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A private home for both programs.
const root = mkdtempSync(join(tmpdir(), "q7-mcp-sdk-"));
const home = join(root, "home");
const controlDir = join(root, "control");
mkdirSync(home, { recursive: true });
mkdirSync(controlDir, { recursive: true, mode: 0o700 });
writeFileSync(join(controlDir, "config.json"), JSON.stringify({ enabled: true, external: true, confirm: "none" }));
const privateEnv = {
  HOME: home,
  XDG_CONFIG_HOME: join(home, ".config"),
  XDG_DATA_HOME: join(home, ".local/share"),
  XDG_CACHE_HOME: join(home, ".cache"),
  XDG_STATE_HOME: join(home, ".local/state"),
  XDG_RUNTIME_DIR: join(root, "run"),
  TMPDIR: root,
  Q7_CONTROL_DIR: controlDir,
};
mkdirSync(privateEnv.XDG_RUNTIME_DIR, { mode: 0o700 });

// ---- The application core, headless, with the test as the page of window "main" ----
const harnessEnv = { ...process.env, ...privateEnv };
for (const name of Object.keys(harnessEnv)) if (name.startsWith("Q7_CONTROL_") && name !== "Q7_CONTROL_DIR") delete harnessEnv[name];
const harness = spawn(join(binDir, "q7-harness"), [], { env: harnessEnv, stdio: ["pipe", "pipe", "inherit"] });
let nextLine = 1000;
const answers = new Map();
const events = [];
const held = [];
let listVariant = "first";

function send(line) {
  harness.stdin.write(JSON.stringify(line) + "\n");
}
function command(win, cmd, args) {
  const id = nextLine++;
  send({ id, win, cmd, args });
  return until(`answer to ${cmd}`, () => answers.get(id));
}
// Answers a call from the window it was handed to.
function reply(win, callId, ok, value) {
  const answer = { callId, ok };
  answer[ok ? "result" : "error"] = value;
  return command(win, "control_reply", { reply: answer });
}

// What the interface says terminal.wait answers; clients check structuredContent against it.
const waitOutput = {
  type: "object",
  properties: { id: { type: "string" }, matched: { type: "boolean" }, text: { type: "string" }, cursor: { type: "integer", minimum: 0 },
    timedOut: { type: "boolean" } },
  required: ["id", "matched", "text", "cursor"],
};
const pageActions = () => [
  { id: "terminal.wait", title: "Wait for a terminal", tool: true, params: { type: "object", properties: { id: { type: "string" } } },
    output: waitOutput },
  // An empty argument schema: standard clients refuse a tool list whose schemas are not object schemas.
  { id: "files.read", title: "Read a file", tool: true, params: {} },
  { id: "terminal.list", title: "Terminals", tool: true, readOnly: true, params: { properties: {} } },
  { id: "slow.wait", title: "Waits for the test", tool: true, params: { type: "object", properties: {} } },
  ...(listVariant === "second" ? [{ id: "board.read", title: "Board", tool: true }] : []),
];

function onCall(win, call) {
  const { callId, action, args } = call;
  const answer = (ok, value) => reply(win, callId, ok, value);
  switch (action) {
    case "__list":
      return answer(true, { actions: pageActions() });
    case "files.read":
      return answer(true, { text: `read ${args.path}` });
    case "terminal.list":
      return answer(true, { terminals: [{ id: "t1", title: "dev", state: "running" }] });
    case "terminal.read":
      return answer(true, { text: "ready on http://127.0.0.1:5173\n", status: "idle", program: "node" });
    case "browser.tabs":
      return answer(true, { tabs: [] });
    case "state.snapshot":
      return answer(true, { projects: [], terminals: [{ id: "t1", title: "dev", state: "running" }] });
    case "slow.wait":
      held.push(callId);
      return;
    case "browser.handoff":
    case "browser.open":
    case "pulls.inbox":
      // Calls that wait on a person, a page or a code host: answered after two progress ticks.
      setTimeout(() => answer(true, { waited: action }), 2300);
      return;
    case "terminal.wait":
      if (args.id === "gone") return answer(false, { code: -32602, message: "no terminal gone" });
      // Long enough for two progress ticks of a second each.
      setTimeout(() => answer(true, { id: args.id, matched: true, text: "done\n", cursor: 5 }), 2300);
      return;
    default:
      return answer(false, { code: -32602, message: `no ${action} here` });
  }
}

createInterface({ input: harness.stdout }).on("line", (text) => {
  const line = JSON.parse(text);
  if (line.event === "control:call") onCall(line.win, line.payload);
  else if (line.event) events.push(line);
  else if (line.id !== undefined) answers.set(line.id, line);
});

let client;
let failed = false;
try {
  await until("endpoint.json", () => existsSync(join(controlDir, "endpoint.json")), 15000);
  await command("main", "control_attach", {});

  // ---- The client ----
  const transport = new StdioClientTransport({
    command: join(binDir, "q7"),
    args: ["mcp"],
    env: privateEnv,
    stderr: "inherit",
  });
  client = new Client({ name: "q7-sdk-check", version: "1.0.0" });
  const changes = [];
  await client.connect(transport);
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => changes.push(Date.now()));
  assert.equal(client.getServerVersion().name, "q7");
  assert.match(client.getServerVersion().version, /\+mcp\.4$/);
  assert.ok(client.getInstructions().startsWith("q7 is the user's desktop app for programming"));

  // tools/list passes the SDK's own validation; typed tools first, the three base tools last.
  const tools = (await client.listTools()).tools;
  const names = tools.map((t) => t.name);
  assert.deepEqual(names.slice(-3), ["q7_actions", "q7_run", "q7_status"]);
  assert.deepEqual(names.slice(-6, -3), ["files_read", "terminal_list", "slow_wait"]);
  for (const tool of tools) assert.equal(tool.inputSchema.type, "object", tool.name);

  // tools/call: a typed tool, an unknown tool, the status.
  const read = await client.callTool({ name: "files_read", arguments: { path: "a.txt" } });
  assert.equal(read.isError, false);
  assert.equal(read.content[0].text, '{\n  "text": "read a.txt"\n}');
  const unknown = await client.callTool({ name: "nope", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(
    unknown.content[0].text,
    'Error (unknown action): Unknown q7 tool: nope. Use q7_actions to see what exists. Next: `q7_actions {query: "words"}` lists the actions.',
  );
  const status = await client.callTool({ name: "q7_status", arguments: {} });
  assert.equal(status.structuredContent.running, true);
  assert.equal(status.structuredContent.caller.client, "q7-sdk-check 1.0.0");

  // Prompts and resources.
  const prompts = (await client.listPrompts()).prompts;
  assert.equal(prompts.length, 7);
  const tour = await client.getPrompt({ name: "tour", arguments: { url: "  127.0.0.1:5173 " } });
  assert.ok(tour.messages[0].content.text.includes("\n2. The dev server is 127.0.0.1:5173.\n"));
  const resources = (await client.listResources()).resources;
  assert.deepEqual(resources.map((r) => r.uri), ["q7://guide", "q7://state", "q7://board/current", "q7://terminal/t1/output"]);
  const templates = (await client.listResourceTemplates()).resourceTemplates;
  assert.equal(templates.length, 3);
  const output = await client.readResource({ uri: "q7://terminal/t1/output" });
  assert.equal(output.contents[0].text, "[terminal t1 \u00b7 idle \u00b7 node]\nready on http://127.0.0.1:5173\n");
  await assert.rejects(client.readResource({ uri: "q7://nothing" }), /Resource not found: q7:\/\/nothing/);

  // A cancelled request: the SDK sends notifications/cancelled; q7 mcp breaks its control call, so the page sees
  // the call withdrawn.
  const abort = new AbortController();
  const slow = client.callTool({ name: "slow_wait", arguments: {} }, undefined, { signal: abort.signal });
  await until("the held call", () => held.length === 1);
  abort.abort("the test gives up");
  await assert.rejects(slow);
  await until("control:cancel", () => events.find((e) => e.event === "control:cancel" && e.payload.callId === held[0]));
  assert.equal((await client.callTool({ name: "files_read", arguments: { path: "b" } })).isError, false);

  // Each protocol version q7 accepts, through its own session: outputSchema and structuredContent from 2025-06-18
  // on (the SDK checks the structured answer against the tool's outputSchema), progress while terminal_wait
  // waits (with `message` from 2025-03-26 on), none of the newer members where the version lacks them; every
  // listing, result and progress notification as the official schema of the version describes it.
  const { VERSIONS, askingFor, checkSession, checkStructured, recording, sending } = protocol;
  // The core's own typed tools, answered by the application core itself.
  const described = new Set(["terminal_wait", "q7_status", "app_info", "activity_list"]);
  for (const version of VERSIONS) {
    const { transport: inner, sent } = sending(askingFor(
      new StdioClientTransport({ command: join(binDir, "q7"), args: ["mcp"], env: privateEnv, stderr: "inherit" }), version));
    const { seen } = recording(inner);
    const session = new Client({ name: "q7-sdk-versions", version: "1.0.0" });
    await session.connect(inner);
    try {
      assert.equal(session.getNegotiatedProtocolVersion?.() ?? version, version);
      const structured = version >= "2025-06-18";
      const listed = (await session.listTools()).tools;
      const waitTool = listed.find((t) => t.name === "terminal_wait");
      assert.ok(waitTool, version);
      assert.equal(waitTool.outputSchema !== undefined, structured, `${version}: outputSchema of terminal_wait`);
      assert.equal(listed.find((t) => t.name === "q7_status").outputSchema !== undefined, structured, version);
      assert.deepEqual(listed.filter((t) => t.outputSchema).map((t) => t.name).sort(), structured ? [...described].sort() : [],
        `${version}: an outputSchema exactly where the answer is described`);
      for (const name of ["app_info", "activity_list"]) {
        const native = await session.callTool({ name, arguments: {} });
        assert.equal(native.isError, false, `${version}: ${name}`);
        if (structured) checkStructured(listed.find((t) => t.name === name), native);
        else assert.equal(native.structuredContent, undefined, `${version}: ${name}`);
      }
      const progress = [];
      const waited = await session.callTool({ name: "terminal_wait", arguments: { id: "t1" } }, undefined,
        { onprogress: (p) => progress.push(p), timeout: 20000 });
      assert.equal(waited.isError, false, version);
      if (structured) assert.deepEqual(waited.structuredContent, { id: "t1", matched: true, text: "done\n", cursor: 5 });
      else assert.equal(waited.structuredContent, undefined, version);
      // The terminal the answer names, as the resource q7 serves for it.
      const links = waited.content.filter((item) => item.type === "resource_link");
      assert.deepEqual(links.map((l) => l.uri), structured ? ["q7://terminal/t1/output"] : [], version);
      if (structured) assert.match((await session.readResource({ uri: links[0].uri })).contents[0].text, /^\[terminal t1 /);
      console.log(`sdk_check: ${version}: ${progress.length} progress notifications, outputSchema ${waitTool.outputSchema !== undefined}, message ${progress[0]?.message}`);
      assert.ok(progress.length >= 2, `${version}: ${progress.length} progress notifications`);
      for (let i = 1; i < progress.length; i += 1) assert.ok(progress[i].progress > progress[i - 1].progress, version);
      assert.equal(progress.every((p) => typeof p.message === "string"), version >= "2025-03-26", version);
      if (version === "2025-11-25") {
        // The same long call through q7_run reports its progress too.
        const viaRun = [];
        const ran = await session.callTool({ name: "q7_run", arguments: { action: "terminal.wait", args: { id: "t1" } } }, undefined,
          { onprogress: (p) => viaRun.push(p), timeout: 20000 });
        assert.equal(ran.isError, false);
        assert.ok(viaRun.length >= 2, `q7_run: ${viaRun.length} progress notifications`);
        // The other calls that wait on the world outside q7 report their progress too.
        for (const action of ["browser.handoff", "browser.open", "pulls.inbox"]) {
          const ticks = [];
          const waited = await session.callTool({ name: "q7_run", arguments: { action, args: {} } }, undefined,
            { onprogress: (p) => ticks.push(p), timeout: 20000 });
          assert.equal(waited.isError, false, action);
          assert.ok(ticks.length >= 2, `${action}: ${ticks.length} progress notifications`);
        }
      }
      // A typed tool's failure is its text: a client that checks structured content against the outputSchema
      // must see the error, not a schema violation.
      const failed = await session.callTool({ name: "terminal_wait", arguments: { id: "gone" } });
      assert.equal(failed.isError, true, version);
      assert.match(failed.content[0].text, /no terminal gone/, version);
      assert.equal(failed.structuredContent, undefined, version);
      const plain = await session.callTool({ name: "files_read", arguments: { path: "c" } }, undefined, { onprogress: () => assert.fail("files_read is not a long call") });
      assert.equal(plain.structuredContent, undefined, `${version}: files_read has no described answer`);
      const statusNow = await session.callTool({ name: "q7_status", arguments: {} });
      assert.equal(statusNow.structuredContent?.running, structured ? true : undefined, version);
      // The terminals q7_status names, as the resources q7 serves for them.
      assert.deepEqual(statusNow.content.filter((c) => c.type === "resource_link").map((c) => c.uri),
        structured ? ["q7://terminal/t1/output"] : [], version);
      const counts = checkSession(version, seen, sent);
      assert.ok(counts.ListToolsResult >= 1 && counts.CallToolResult >= 5 && counts.ProgressNotification >= 2, `${version}: ${JSON.stringify(counts)}`);
    } finally {
      await session.close();
    }
  }

  // list_changed when the application's actions change (a second window attaches); q7 going away is checked by
  // the C++ end-to-end tests.
  send({ id: nextLine++, ctl: "open_window", label: "w2" });
  listVariant = "second";
  await command("w2", "control_attach", {});
  await until("list_changed after the action list changed", () => changes.length === 1, 5000);
  const relisted = (await client.listTools()).tools.map((t) => t.name);
  assert.ok(relisted.includes("board_read"), relisted.join(" "));

  // "Reset access" replaces the outside agents' token under this open session (handed to q7 when it started):
  // its next call goes through, as the panel promises, with the token endpoint.json now names.
  const before = JSON.parse(readFileSync(join(controlDir, "endpoint.json"), "utf8")).token;
  const rotated = await command("main", "control_rotate", {});
  assert.ok(rotated.ok, JSON.stringify(rotated));
  assert.notEqual(JSON.parse(readFileSync(join(controlDir, "endpoint.json"), "utf8")).token, before);
  const afterReset = await client.callTool({ name: "files_read", arguments: { path: "after-reset" } });
  assert.equal(afterReset.isError, false, JSON.stringify(afterReset));
  assert.equal(afterReset.content[0].text, '{\n  "text": "read after-reset"\n}');
  const statusAfterReset = await client.callTool({ name: "q7_status", arguments: {} });
  assert.equal(statusAfterReset.structuredContent.running, true, JSON.stringify(statusAfterReset));
  // With agents outside q7 switched off, the session says so, not "start the agent again in a q7 terminal";
  // switched on again, it goes on.
  assert.ok((await command("main", "control_configure", { patch: { external: false } })).ok);
  const shut = await client.callTool({ name: "files_read", arguments: { path: "x" } });
  assert.equal(shut.isError, true, JSON.stringify(shut));
  assert.match(shut.content[0].text, /Allow agents outside q7/, shut.content[0].text);
  assert.doesNotMatch(shut.content[0].text, /start the agent again/, shut.content[0].text);
  assert.ok((await command("main", "control_configure", { patch: { external: true } })).ok);
  assert.equal((await client.callTool({ name: "files_read", arguments: { path: "y" } })).isError, false);

  // Lines written at once with the handshake, one of them not UTF-8: every session answers the bad line -32700
  // and the ping behind it, and the SDK's own message schema takes every line q7 writes, the errors included.
  const fourLines = Buffer.concat([
    Buffer.from(`${JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } })}\n`),
    Buffer.from(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`),
    Buffer.from('{"jsonrpc":"2.0","id":"'), Buffer.from([0xff]), Buffer.from('","method":"ping"}\n'),
    Buffer.from(`${JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" })}\n`)]);
  for (let session = 0; session < 50; session++) {
    const raw = spawn(join(binDir, "q7"), ["mcp"], { env: { PATH: process.env.PATH, ...privateEnv }, stdio: ["pipe", "pipe", "ignore"] });
    const written = [];
    createInterface({ input: raw.stdout }).on("line", (text) => written.push(text));
    raw.stdin.write(fourLines);
    await until(`session ${session}: the ping's answer`, () => written.some((l) => JSON.parse(l).id === 2), 10000);
    raw.stdin.end();
    await new Promise((resolve) => raw.once("exit", resolve));
    const messages = written.map((l) => JSON.parse(l));
    assert.ok(messages.some((m) => m.error?.code === -32700 && !("id" in m)), `session ${session}: ${written.join("\n")}`);
    for (const line of written) {
      const checked = JSONRPCMessageSchema.safeParse(JSON.parse(line));
      assert.ok(checked.success, `the SDK refuses ${line}: ${checked.error}`);
    }
  }

  // The handshake answered, then `initialized`, fifty pings and a line that is not UTF-8 at once, as a client that
  // pings to learn the server is alive: every ping is answered exactly once, the bad line with -32700, and the
  // SDK's schema takes every line.
  const initialize = `${JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "pinger", version: "1" } } })}\n`;
  const burst = [Buffer.from(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`)];
  for (let id = 1; id <= 50; id++) {
    burst.push(Buffer.from(`${JSON.stringify({ jsonrpc: "2.0", id, method: "ping" })}\n`));
    if (id === 25) burst.push(Buffer.from('{"jsonrpc":"2.0","id":"bad","method":"ping","x":"'), Buffer.from([0xff]), Buffer.from('"}\n'));
  }
  for (let session = 0; session < 20; session++) {
    const raw = spawn(join(binDir, "q7"), ["mcp"], { env: { PATH: process.env.PATH, ...privateEnv }, stdio: ["pipe", "pipe", "ignore"] });
    const written = [];
    createInterface({ input: raw.stdout }).on("line", (text) => written.push(text));
    raw.stdin.write(initialize);
    await until(`pings ${session}: the handshake's answer`, () => written.some((l) => JSON.parse(l).id === 0), 10000);
    raw.stdin.write(Buffer.concat(burst));
    const answered = () => written.map((l) => JSON.parse(l)).filter((m) => typeof m.id === "number" && m.id > 0);
    await until(`pings ${session}: fifty answers`, () => answered().length >= 50, 20000);
    await until(`pings ${session}: the parse error`, () => written.some((l) => JSON.parse(l).error?.code === -32700), 20000);
    raw.stdin.end();
    await new Promise((resolve) => raw.once("exit", resolve));
    const ids = answered().map((m) => m.id).sort((a, b) => a - b);
    assert.deepEqual(ids, Array.from({ length: 50 }, (_, i) => i + 1), `pings ${session}: ${written.join("\n")}`);
    for (const line of written) {
      const checked = JSONRPCMessageSchema.safeParse(JSON.parse(line));
      assert.ok(checked.success, `the SDK refuses ${line}: ${checked.error}`);
    }
  }

  // q7 goes away: a typed tool this client was told has an outputSchema answers q7's own text, not a schema
  // violation (the SDK checks any structured content of a result against the outputSchema it listed).
  assert.ok((await client.listTools()).tools.find((t) => t.name === "terminal_wait")?.outputSchema);
  const exited = new Promise((resolve) => harness.once("exit", resolve));
  harness.kill("SIGKILL");
  await exited;
  const gone = await client.callTool({ name: "terminal_wait", arguments: { id: "t1" } });
  assert.equal(gone.isError, true, JSON.stringify(gone));
  assert.match(gone.content[0].text, /q7 is not running .*Open q7/, gone.content[0].text);
  assert.equal(gone.structuredContent, undefined);
  console.log("sdk_check: all checks passed");
} catch (error) {
  failed = true;
  console.error(`sdk_check: FAILED: ${error.stack ?? error}`);
} finally {
  await client?.close().catch(() => {});
  harness.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
