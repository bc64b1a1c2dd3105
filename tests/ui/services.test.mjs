// The services under the views (ui/lib/services/), the menu-command table and the core events as model changes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";
import { FakeQ7 } from "./fake_q7.mjs";
import { pageScripts, UI as ui } from "./page_scripts.mjs";
import { MenuCommands } from "../../ui/lib/menu_commands.js";
import { PageModel } from "../../ui/lib/model.js";
import { forwardCoreEvents } from "../../ui/lib/services/core_events.js";
import { makeServices } from "../../ui/lib/services/index.js";

// A call to the page bridge: invoke, listen or a channel, however it is reached (this.q7, view.q7, q7), or the
// bridge itself (window.__q7).
const CORE_CALL = /\bq7\s*\.\s*(invoke|listen|Channel)\b|__q7\b/g;
const coreCalls = (text) => (text.match(CORE_CALL) ?? []).length;

// Besides the services, only the two plain scripts that run before any module hold the bridge: the page's one
// ear for "menu" and the media addresses.
const BRIDGE_OWNERS = [/^lib\/services\//, /^early\.js$/, /^media\.js$/];

test("the views, lib modules and main.js reach the core only through the services", () => {
  for (const planted of ['this.q7.invoke("git_stage", {})', "q7.listen('fs:changed', f)", "new view.q7.Channel(f)", "q7 .invoke(x)",
    "const bridge = window.__q7"]) {
    assert.equal(coreCalls(`const a = 1;\n${planted};\n`), 1, planted);
  }
  assert.equal(coreCalls('this.git.stage(root, path); el("div", { className: "q7-editor" }); menu.hear(window.__q7Menu)'), 0);
  const scripts = pageScripts(ui).map((path) => path.slice(ui.length))
    .filter((name) => !BRIDGE_OWNERS.some((owner) => owner.test(name)));
  for (const name of ["main.js", "view/pulls.js", "lib/relay.js", "lib/terminals.js", "lib/control_config.js", "lib/model.js"]) {
    assert.ok(scripts.includes(name), name);
  }
  for (const name of scripts) {
    const count = coreCalls(readFileSync(join(ui, name), "utf8"));
    assert.equal(count, 0, `ui/${name} calls the core ${count} times itself: use a service of ui/lib/services/`);
  }
});

test("the page hears \"menu\" in one place, and the table answers each pick once", () => {
  const hearers = pageScripts(ui).filter((path) => /\.listen\(\s*["']menu["']/.test(readFileSync(path, "utf8")));
  assert.deepEqual(hearers.map((p) => p.slice(ui.length)), ["early.js"]);

  const menu = new MenuCommands();
  const done = [];
  menu.on("new_file", (id) => done.push(id));
  menu.on(/^settings(-agent)?:(.+)$/, (id) => done.push(`family ${id}`));
  assert.throws(() => menu.on("new_file", () => {}), /new_file has a handler already/);
  assert.equal(menu.dispatch("new_file"), true);
  assert.equal(menu.dispatch("settings-agent:voice"), true);
  assert.equal(menu.dispatch("app_boards"), false);
  assert.equal(menu.dispatch(undefined), false);
  assert.deepEqual(done, ["new_file", "family settings-agent:voice"]);
});

test("the early ear keeps the settings links until the table takes the picks, then hands it every pick", () => {
  const q7 = new FakeQ7();
  const window = { __q7: q7 };
  vm.runInNewContext(readFileSync(join(ui, "early.js"), "utf8"), { window });
  q7.emit("menu", "settings:voice");
  q7.emit("menu", "new_file");  // no one to answer it yet
  q7.emit("menu", "settings");
  const menu = new MenuCommands();
  const done = [];
  menu.on("settings", (id) => done.push(id));
  menu.on("new_file", (id) => done.push(id));
  menu.on(/^settings(-agent)?:(.+)$/, (id) => done.push(id));
  menu.hear(window.__q7Menu);
  assert.deepEqual(done, ["settings:voice", "settings"]);
  q7.emit("menu", "new_file");
  assert.deepEqual(done, ["settings:voice", "settings", "new_file"]);
});

test("core events reach the views as model changes, and a view can stop following them", () => {
  const q7 = new FakeQ7();
  const model = new PageModel({ q7 });
  forwardCoreEvents(q7, model);
  const seen = [];
  const off = model.on("fs:changed", (p) => seen.push(p.root));
  model.on("git:changed", (p) => seen.push(`git ${p.root}`));
  q7.emit("fs:changed", { root: "/a", paths: ["x"] });
  q7.emit("git:changed", { root: "/a" });
  off();
  q7.emit("fs:changed", { root: "/b", paths: ["y"] });
  assert.deepEqual(seen, ["/a", "git /a"]);
  assert.equal(q7.listeners.get("fs:changed").size, 1);
});

// The services send what the views and the actions sent before, member for member and in the same order.
test("the services' calls keep their exact form", async () => {
  const q7 = new FakeQ7(new Proxy({}, { get: () => () => null }));
  const s = makeServices(q7);
  const sent = async (call) => {
    q7.calls = [];
    await call();
    return q7.calls.map((c) => `${c.cmd} ${JSON.stringify(c.args)}`);
  };
  const cases = [
    [() => s.pulls.comment("k", { clientId: "c", anchor: null, body: "b", mode: "single", headSha: "h", inReplyTo: null }),
      'pr_comment_add {"key":"k","clientId":"c","anchor":null,"body":"b","mode":"single","headSha":"h"}'],
    [() => s.pulls.comment("k", { clientId: "c", anchor: { path: "a" }, body: "b", mode: "review", headSha: "h", inReplyTo: "7" }),
      'pr_comment_add {"key":"k","clientId":"c","anchor":{"path":"a"},"body":"b","mode":"review","headSha":"h","inReplyTo":"7"}'],
    [() => s.pulls.submitReview("k", { event: "approve", body: "", reviewedHead: null }),
      'pr_review_submit {"key":"k","event":"approve","body":"","reviewedHead":null}'],
    [() => s.pulls.submitReview("k", { event: "approve", body: "x", reviewedHead: undefined }), 'pr_review_submit {"key":"k","event":"approve","body":"x"}'],
    [() => s.pulls.diff("k", { path: "a.c", root: "/r", repo: "" }), 'pr_diff {"key":"k","path":"a.c","root":"/r","repo":""}'],
    [() => s.pulls.diff("k", { key: "k", path: "a.c" }), 'pr_diff {"key":"k","path":"a.c"}'],
    [() => s.pulls.autoMerge("k", false), 'pr_auto_merge {"key":"k","enable":false}'],
    [() => s.pulls.autoMerge("k", true, { method: "squash", headSha: "h" }), 'pr_auto_merge {"key":"k","enable":true,"method":"squash","headSha":"h"}'],
    [() => s.pulls.merge("k", { method: "merge", headSha: "h", title: "t" }), 'pr_merge {"key":"k","method":"merge","headSha":"h","title":"t"}'],
    [() => s.pulls.checkout("k", { root: "/r", repo: "" }, "branch", "b"), 'pr_checkout {"key":"k","root":"/r","repo":"","mode":"branch","branch":"b"}'],
    [() => s.git.stage("/p", "", ["a"]), 'git_op {"root":"/p","repo":"","op":{"op":"stage","paths":["a"]}}'],
    [() => s.git.discard("/p", "", [], ["n"]), 'git_op {"root":"/p","repo":"","op":{"op":"discard","paths":[],"untracked":["n"]}}'],
    [() => s.git.commit("/p", "", "m", false), 'git_op {"root":"/p","repo":"","op":{"op":"commit","message":"m","amend":false,"all":false}}'],
    [() => s.git.applyPatch("/p", "", "@@", true, false),
      'git_op {"root":"/p","repo":"","op":{"op":"applyPatch","patch":"@@","reverse":true,"worktree":false}}'],
    [() => s.git.createBranch("/p", "", "b"), 'git_op {"root":"/p","repo":"","op":{"op":"branchCreate","name":"b","from":null,"checkout":true}}'],
    [() => s.git.checkout("/p", "", "main"), 'git_op {"root":"/p","repo":"","op":{"op":"checkout","target":"main","detach":false}}'],
    [() => s.git.checkoutTrack("/p", "", "origin/x", "x"), 'git_op {"root":"/p","repo":"","op":{"op":"checkoutTrack","remoteBranch":"origin/x","name":"x"}}'],
    [() => s.git.stashPush("/p", "", null, true),
      'git_op {"root":"/p","repo":"","op":{"op":"stashPush","message":null,"includeUntracked":true,"staged":false,"paths":[]}}'],
    [() => s.git.push("/p", "", true), 'git_op {"root":"/p","repo":"","op":{"op":"push","remote":null,"branch":null,"setUpstream":true,"force":false}}'],
    [() => s.git.log("/p", "", { skip: 50, limit: 50 }), 'git_log {"root":"/p","repo":"","skip":50,"limit":50}'],
    [() => s.updates.install(true), 'updates_install {"force":false,"whenIdle":true}'],
    [() => s.workspace.putArrangement("w", { v: 1 }, true), 'ws_arrangement_put {"id":"w","entry":{"v":1},"adopted":true}'],
    [() => s.workspace.putArrangement("w", { v: 1 }), 'ws_arrangement_put {"id":"w","entry":{"v":1}}'],
    [() => s.control.undoRecord("t"), 'control_undo_get {"token":"t"}'],
    [() => s.control.undoRecord("t", ""), 'control_undo_get {"token":"t","current":""}'],
    [() => s.control.status(), "control_status {}"],
    [() => s.control.configure({ confirm: "changes" }), 'control_configure {"patch":{"confirm":"changes"}}'],
    [() => s.control.reply({ callId: "c", ok: true }), 'control_reply {"reply":{"callId":"c","ok":true}}'],
    [() => s.browser.agentSchema(), 'browser_agent_schema {"flags":true}'],
    [() => s.webapps.agentSchema(), "webapps_agent_schema {}"],
    [() => s.webapps.agent({ action: "open" }, null), 'webapps_agent {"action":{"action":"open"},"by":null}'],
    [() => s.pty.list(), "pty_list {}"],
    [() => s.pty.ack("p", 12), 'pty_ack {"id":"p","bytes":12}'],
    [() => s.pty.handOff("p"), 'pty_handoff {"id":"p"}'],
    [() => s.pty.resize("p", 80, 24), 'pty_resize {"id":"p","cols":80,"rows":24}'],
    [() => s.pty.kill("p"), 'pty_kill {"id":"p"}'],
    [() => s.pty.stopKept("p"), 'pty_stop_kept {"id":"p"}'],
  ];
  for (const [call, line] of cases) assert.deepEqual(await sent(call), [line]);
});
