import { test } from "node:test";
import assert from "node:assert/strict";
import { FileRanker, FileTexts, RankerClient, firstPaths, listedFiles, offeredFiles, parseQuickQuery, touchRecent } from "../../ui/lib/quick_open.js";

test("what was typed: a name, a line, a column", () => {
  const cases = [
    ["utpy", { query: "utpy", line: null, column: null }],
    ["README.md:3", { query: "README.md", line: 3, column: null }],
    ["src/a.c:10:4", { query: "src/a.c", line: 10, column: 4 }],
    [":42", { query: "", line: 42, column: null }],
    ["  main :7 ", { query: "main", line: 7, column: null }],
    ["a.c:", { query: "a.c:", line: null, column: null }],
    ["a.c:0", { query: "a.c", line: null, column: null }],
    ["C:x", { query: "C:x", line: null, column: null }],
  ];
  for (const [text, parsed] of cases) assert.deepEqual(parseQuickQuery(text), parsed, text);
});

test("a longer query ranks among the earlier matches and answers what a fresh ranking would", () => {
  const paths = ["src/util.py", "src/utils/python/a.txt", "tests/unit/test_py.txt", "README.md", "ui/util.js", "docs/u.md"];
  const ranker = new FileRanker(paths);
  let answer;
  for (const query of ["u", "ut", "utp", "utpy"]) answer = ranker.rank(query);
  assert.deepEqual(answer, new FileRanker(paths).rank("utpy"));
  assert.equal(answer.results[0].path, "src/util.py");
  assert.deepEqual(answer.results[0].positions, [4, 5, 9, 10]);
  assert.equal(answer.total, 3);
  // A query that does not extend the last one starts from every file again.
  assert.deepEqual(ranker.rank("readme").results.map((r) => r.path), ["README.md"]);
  assert.deepEqual(ranker.rank("", {}), { results: [], total: paths.length });
});

test("a ranking in steps answers the best so far, and its last step the whole ranking", () => {
  const paths = Array.from({ length: 95 }, (_, i) => `pkg${i % 7}/mod${i % 5}/part${i}.ts`).concat(["src/part.ts"]);
  const steps = [...new FileRanker(paths).steps("part", { limit: 5, step: 20 })];
  assert.equal(steps.length, 5);
  assert.deepEqual(steps.map((s) => s.done), [false, false, false, false, true]);
  assert.deepEqual(steps.map((s) => s.total), [20, 40, 60, 80, 96]);
  const whole = new FileRanker(paths).rank("part", { limit: 5 });
  assert.deepEqual({ results: steps.at(-1).results, total: steps.at(-1).total }, whole);
  assert.equal(whole.results[0].path, "src/part.ts");
  // A ranking left before its end leaves the next query to start from every file.
  const ranker = new FileRanker(paths);
  ranker.steps("pa", { step: 10 }).next();
  assert.equal(ranker.rank("part9", { limit: 50 }).total, new FileRanker(paths).rank("part9", { limit: 50 }).total);
});

test("before anything is typed: open files, then recent ones, then the rest", () => {
  const paths = ["a.txt", "b.txt", "c.txt", "d.txt"];
  assert.deepEqual(firstPaths(paths, { open: ["c.txt", "gone.txt"], recent: ["b.txt", "c.txt"] }),
    ["c.txt", "b.txt", "a.txt", "d.txt"]);
  assert.deepEqual(firstPaths(paths, {}, 2), ["a.txt", "b.txt"]);
  assert.deepEqual(touchRecent(["a", "b", "c"], "b", 2), ["b", "a"]);
});

// A worker stand-in that answers on the next turn, like a real one.
class FakeWorker {
  constructor() { this.ranker = null; this.posted = []; }
  postMessage(message) {
    this.posted.push(message.type);
    if (message.type === "files") this.ranker = new FileRanker(message.paths);
    else {
      const answer = this.ranker.rank(message.query, message);
      setTimeout(() => this.onmessage({ data: { seq: message.seq, ...answer, results: answer.results.slice(0, 1), partial: true } }), 1);
      setTimeout(() => this.onmessage({ data: { seq: message.seq, ...answer } }), 2);
    }
  }
  terminate() { this.terminated = true; }
}

test("the client keeps only the newest answer, and ranks in the page when the worker fails", async () => {
  const worker = new FakeWorker();
  const client = new RankerClient({ makeWorker: () => worker });
  client.setFiles(["src/util.py", "README.md", "ui/util.js"]);
  const overtaken = client.rank("r");
  const firsts = [];
  const newest = client.rank("u", {}, (first) => firsts.push(first.results.length));
  assert.equal(await overtaken, null);
  assert.deepEqual((await newest).results.map((r) => r.path), ["ui/util.js", "src/util.py"]);
  assert.deepEqual(firsts, [1]);

  const failing = { postMessage() {}, terminate() { this.terminated = true; } };
  const fallback = new RankerClient({ makeWorker: () => failing });
  fallback.setFiles(["src/util.py", "README.md"]);
  const waiting = fallback.rank("readme");
  failing.onerror();
  assert.equal((await waiting).results[0].path, "README.md");
  assert.equal(failing.terminated, true);
  assert.equal((await fallback.rank("utpy")).results[0].path, "src/util.py");

  const none = new RankerClient({ makeWorker: () => { throw new Error("no workers here"); } });
  none.setFiles(["x/y.z"]);
  assert.equal((await none.rank("xyz")).total, 1);
});

test("quick open offers every open project's files and every open tab, the active project's as they are", () => {
  const offered = offeredFiles({
    active: "/p/b",
    lists: [{ root: "/p/a", name: "alpha", paths: ["src/x.js"] }, { root: "/p/b", name: "beta", paths: ["README.md", "src/x.js"] }],
    tabs: [{ root: "/p/a", path: "src/x.js" }, { root: "/p/a", path: "build/out.js" }, { root: "/elsewhere/notes/", path: "n.txt" },
      { root: null, path: "Untitled-1" }],
  });
  assert.deepEqual(offered.texts, ["README.md", "src/x.js", "alpha/src/x.js", "alpha/build/out.js", "notes/n.txt"]);
  assert.deepEqual(offered.files.get("alpha/src/x.js"), { root: "/p/a", path: "src/x.js" });
  assert.deepEqual(offered.files.get("src/x.js"), { root: "/p/b", path: "src/x.js" });
  assert.equal(offered.textOf("/p/a", "build/out.js"), "alpha/build/out.js");
});

test("of names shown alike quick open offers each, opening it by its own exact form", () => {
  const shown = "caf\uFFFD.txt";
  const listed = listedFiles([{ path: shown, rawPath: "caf%E9.txt" }, shown, { path: shown, rawPath: "caf%E8.txt" },
    "caf%E9.txt", { path: "no-bytes.txt" }, 7, "z.txt"]);
  assert.deepEqual(listed.paths, [shown, shown, shown, "caf%E9.txt", "z.txt"]);
  assert.deepEqual([...listed.raws], [[0, "caf%E9.txt"], [2, "caf%E8.txt"]]);
  const offered = offeredFiles({ active: "/p", lists: [{ root: "/p", name: "p", ...listed }],
    tabs: [{ root: "/p", path: shown, raw: "caf%E8.txt" }, { root: "/q", path: shown, raw: "caf%E7.txt" }] });
  // The name that is UTF-8 keeps its text; the others are shown by their bytes, numbered where that text is taken
  // too; the tab of a listed file is that file.
  assert.deepEqual(offered.texts, ["caf%E9.txt (2)", shown, "caf%E8.txt", "caf%E9.txt", "z.txt", `q/${shown}`]);
  assert.deepEqual(offered.files.get("caf%E9.txt (2)"), { root: "/p", path: shown, raw: "caf%E9.txt" });
  assert.deepEqual(offered.files.get(shown), { root: "/p", path: shown });
  assert.deepEqual(offered.files.get("caf%E8.txt"), { root: "/p", path: shown, raw: "caf%E8.txt" });
  assert.deepEqual(offered.files.get("caf%E9.txt"), { root: "/p", path: "caf%E9.txt" });
  assert.deepEqual(offered.files.get(`q/${shown}`), { root: "/q", path: shown, raw: "caf%E7.txt" });
  assert.equal(offered.names.textFor("/p", shown, "caf%E8.txt"), "caf%E8.txt");
  assert.equal(offered.names.textFor("/p", shown, "caf%E6.txt"), null);

  // The core's candidates keep the texts of the files offered and take none of theirs.
  const found = new FileTexts(offered.textOf, offered.names);
  assert.deepEqual(found.name([{ root: "/p", path: shown, raw: "caf%E8.txt" }, { root: "/p", path: shown, raw: "caf%E6.txt" },
    { root: "/p", path: "new.txt", raw: null }, { root: "/p", path: "z.txt", raw: null }]), ["caf%E8.txt", "caf%E6.txt", "new.txt", "z.txt"]);
  assert.deepEqual(found.fileOf("caf%E6.txt"), { root: "/p", path: shown, raw: "caf%E6.txt" });
  assert.deepEqual(found.fileOf("caf%E9.txt (2)"), { root: "/p", path: shown, raw: "caf%E9.txt" });
  assert.deepEqual(found.name([{ root: "/p", path: shown, raw: "caf%E6.txt" }]), ["caf%E6.txt"]);
});
