import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeQ7, until } from "./fake_q7.mjs";
import { HandedFiles, INCOMING_EVENT } from "../../ui/lib/handed_files.js";
import { PageModel } from "../../ui/lib/model.js";
import { forwardCoreEvents } from "../../ui/lib/services/core_events.js";
import { FilesService } from "../../ui/lib/services/files.js";

// A core that hands out `takes` one after another and knows the projects opened through it: a file under one of
// them resolves under it, any other file loose under its folder; paths in `refused` fail with the core's text.
function handingCore(takes, refused = {}) {
  const roots = [];
  return new FakeQ7({
    openfile_take: () => takes.shift() ?? [],
    project_open: ({ path }) => {
      if (refused[path]) throw refused[path];
      roots.push(path);
      return { root: path, name: path.split("/").pop() };
    },
    openfile_resolve: ({ path }) => {
      if (refused[path]) throw refused[path];
      const root = roots.find((r) => path.startsWith(`${r}/`));
      if (root) return { root, path: path.slice(root.length + 1), loose: false };
      const cut = path.lastIndexOf("/");
      return { root: path.slice(0, cut), path: path.slice(cut + 1), loose: true };
    },
  });
}

function handedTo(q7) {
  const model = new PageModel({ q7 });
  forwardCoreEvents(q7, model);
  const shown = [];
  model.on("file", () => shown.push({ ...model.file }));
  return { model, shown, handed: new HandedFiles({ files: new FilesService(q7), model }) };
}

test("a take opens its folders as projects first, then every file: under its project, else loose", async () => {
  const q7 = handingCore([[
    { path: "/w/app/src/main.c", dir: false },
    { path: "/w/app", dir: true },
    { path: "/dl/notes.txt", dir: false },
  ]]);
  const { model, shown, handed } = handedTo(q7);
  await handed.start();
  assert.deepEqual(model.projectList(), [{ root: "/w/app", name: "app", active: true }]);
  assert.deepEqual(shown, [{ root: "/w/app", path: "src/main.c" }, { root: "/dl", path: "notes.txt" }]);
  assert.deepEqual(q7.called("openfile_take"), [{}], "once when the page starts");
});

test("a file whose name is not UTF-8 is asked for and shown by its exact form, not by its text", async () => {
  const q7 = handingCore([[
    { path: "/dl/caf\ufffd.txt", rawPath: "/dl/caf%E9.txt", dir: false },
    { path: "/dl/caf\ufffd.txt", dir: false },
  ]]);
  q7.commands.openfile_resolve = ({ path }) => (path?.raw
    ? { root: "/dl", path: "caf\ufffd.txt", rawPath: "caf%E9.txt", loose: true }
    : { root: "/dl", path: "caf\ufffd.txt", loose: true });
  const { shown, handed } = handedTo(q7);
  await handed.start();
  assert.deepEqual(q7.called("openfile_resolve"), [{ path: { raw: "/dl/caf%E9.txt" } }, { path: "/dl/caf\ufffd.txt" }]);
  assert.deepEqual(shown, [{ root: "/dl", path: "caf\ufffd.txt", raw: "caf%E9.txt" }, { root: "/dl", path: "caf\ufffd.txt" }]);
});

test("a folder already open becomes the active project again", async () => {
  const q7 = handingCore([[], [{ path: "/w/one", dir: true }]]);
  const { model, handed } = handedTo(q7);
  await model.openProject("/w/one");
  await model.openProject("/w/two");
  model.setActive("/w/two");
  await handed.start();
  q7.emit(INCOMING_EVENT, null);
  await until(() => model.active === "/w/one", "the handed folder to become active");
  assert.equal(model.projects.size, 2);
});

test("what fails says why in a toast with the core's words, and the rest of the take still opens", async () => {
  const q7 = handingCore([[
    { path: "/gone", dir: true },
    { path: "/w/ok", dir: true },
    { path: "/w/dir-now", dir: false },
    { path: "/tmp/b.txt", dir: false },
  ]], {
    "/gone": "cannot open project: No such file or directory (os error 2)",
    "/w/dir-now": "only files open in the viewer (open a folder as a project)",
  });
  const { model, shown, handed } = handedTo(q7);
  await handed.start();
  assert.deepEqual(model.toasts.map((t) => [t.kind, t.text]), [
    ["error", "/gone could not be opened as a project: cannot open project: No such file or directory (os error 2)"],
    ["error", "/w/dir-now could not be opened: only files open in the viewer (open a folder as a project)"],
  ]);
  assert.deepEqual(model.projectList().map((p) => p.root), ["/w/ok"]);
  assert.deepEqual(shown, [{ root: "/tmp", path: "b.txt" }]);

  const broken = new FakeQ7({});
  const other = handedTo(broken);
  await other.handed.start();
  assert.match(other.model.toasts[0]?.text ?? "", /^The files handed to q7 could not be taken: command openfile_take/);
});

test("each incoming event takes again, after the take under way has opened its files", async () => {
  let release;
  const first = new Promise((resolve) => { release = resolve; });
  const q7 = handingCore([]);
  const takes = [[{ path: "/a/1.txt", dir: false }], [{ path: "/b/2.txt", dir: false }]];
  q7.commands.openfile_take = async () => {
    const batch = takes.shift() ?? [];
    if (batch[0]?.path === "/a/1.txt") await first;
    return batch;
  };
  const { shown, handed } = handedTo(q7);
  const started = handed.start();
  q7.emit(INCOMING_EVENT, null);
  await new Promise((r) => setImmediate(r));
  assert.equal(q7.called("openfile_take").length, 1, "the next take waits for the one under way");
  assert.deepEqual(shown, []);
  release();
  await started;
  await until(() => shown.length === 2, "both takes to open their files");
  assert.deepEqual(shown.map((f) => f.path), ["1.txt", "2.txt"]);
});
