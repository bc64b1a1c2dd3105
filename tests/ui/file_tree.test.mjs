import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DropPairing, absoluteArg, answeredPath, baseName, dropProjectFolder, entryArg, joinPath, movedFile, nameProblem, parentOf,
  placed, renamedPath, targetFolder, within,
} from "../../ui/lib/file_tree.js";

test("paths, the folder a new entry goes into, and renamed open folders", () => {
  for (const [path, parent, base] of [["a/b/c.txt", "a/b", "c.txt"], ["top.txt", "", "top.txt"], ["d", "", "d"]]) {
    assert.equal(parentOf(path), parent);
    assert.equal(baseName(path), base);
    assert.equal(joinPath(parent, base), path);
  }
  assert.equal(targetFolder(null), "");
  assert.equal(targetFolder({ path: "src/lib", isDir: true }), "src/lib");
  assert.equal(targetFolder({ path: "src/lib/x.js", isDir: false }), "src/lib");
  assert.ok(within("src/lib/x", "src/lib") && within("src", "src"));
  assert.ok(!within("src2/x", "src"), "a folder's name is not a prefix of another's");
  assert.equal(renamedPath("src/lib/deep", "src/lib", "src/core"), "src/core/deep");
  assert.equal(renamedPath("src/library", "src/lib", "src/core"), "src/library");
});

test("a name that is not UTF-8 keeps its exact form where it lands, and only the file moved follows", () => {
  // The tree shows "caf\u00e9" written in Latin-1 as "caf\ufffd"; its exact form is "caf%E9".
  const latin = { path: "caf\ufffd", raw: "caf%E9" };
  const table = [
    // folder, typed name, the name's own exact form, where it lands
    [{ path: "", raw: null }, "plain.txt", null, { path: "plain.txt", raw: null }],
    [{ path: "docs", raw: null }, "100%.txt", null, { path: "docs/100%.txt", raw: null }],
    [latin, "new.txt", null, { path: "caf\ufffd/new.txt", raw: "caf%E9/new.txt" }],
    [latin, "50%.txt", null, { path: "caf\ufffd/50%.txt", raw: "caf%E9/50%25.txt" }],
    [{ path: "docs", raw: null }, "caf\ufffd.txt", "caf%E9.txt", { path: "docs/caf\ufffd.txt", raw: "docs/caf%E9.txt" }],
    [{ path: "", raw: "" }, "caf\ufffd.txt", "caf%E9.txt", { path: "caf\ufffd.txt", raw: "caf%E9.txt" }],
  ];
  for (const [dir, name, rawName, want] of table) assert.deepEqual(placed(dir, name, rawName), want, name);
  assert.deepEqual(entryArg({ path: "caf\ufffd.txt", raw: "caf%E9.txt" }), { raw: "caf%E9.txt" });
  assert.equal(entryArg({ path: "a.txt", raw: null }), "a.txt");
  // A copy's source is named by its absolute exact form (a "%" of the root's text as "%25"), its answer taken back.
  assert.deepEqual(absoluteArg("/p/50%/", { path: "caf\ufffd.txt", raw: "caf%E9.txt" }), { raw: "/p/50%25/caf%E9.txt" });
  assert.equal(absoluteArg("/p/50%", { path: "a.txt", raw: null }), "/p/50%/a.txt");
  assert.deepEqual(answeredPath({ path: "d/caf\ufffd.txt", rawPath: "d/caf%E9.txt" }), { path: "d/caf\ufffd.txt", raw: "d/caf%E9.txt" });
  assert.deepEqual(answeredPath("d/a.txt"), { path: "d/a.txt", raw: null });

  const rename = { from: "caf\ufffd.txt", fromRaw: "caf%E9.txt", to: "cafe.txt", toRaw: null };
  assert.deepEqual(movedFile({ path: "caf\ufffd.txt", raw: "caf%E9.txt" }, rename), { path: "cafe.txt", raw: null });
  assert.equal(movedFile({ path: "caf\ufffd.txt", raw: "caf%E8.txt" }, rename), null, "a name shown alike stays");
  assert.equal(movedFile({ path: "caf\ufffd.txt", raw: null }, rename), null, "a file really named with U+FFFD stays");
  const folder = { from: "caf\ufffd", fromRaw: "caf%E9", to: "old\ufffd", toRaw: "old%E9" };
  assert.deepEqual(movedFile({ path: "caf\ufffd/a.txt", raw: "caf%E9/a.txt" }, folder),
    { path: "old\ufffd/a.txt", raw: "old%E9/a.txt" });
  assert.deepEqual(movedFile({ path: "src/a.js", raw: null }, { from: "src", to: "lib" }), { path: "lib/a.js", raw: null });
  assert.equal(movedFile({ path: "src2/a.js", raw: null }, { from: "src", to: "lib" }), null);
});

test("names people type are refused with a reason, plain names pass", () => {
  const table = [
    ["notes.txt", null], [".env", null], ["a b", null],
    ["", "Type a name first."], ["   ", "Type a name first."], ["a/b", "A name cannot hold “/”."],
    ["..", "“.” and “..” are not names."], ["bad\u0007", "A name cannot hold control characters."],
    [" lead", "A name cannot begin or end with a space."],
  ];
  for (const [name, why] of table) assert.equal(nameProblem(name), why, JSON.stringify(name));
});

test("a drop pairs where it landed with the paths the window reported, in either order, once", () => {
  let now = 1000;
  const pairing = new DropPairing({ windowMs: 3000, now: () => now });
  assert.equal(pairing.landed({ dir: "in" }), null);
  assert.deepEqual(pairing.reported(["/tmp/a"]), { target: { dir: "in" }, paths: ["/tmp/a"] });
  assert.equal(pairing.reported(["/tmp/b"]), null, "a drop is used once");
  now += 500;
  assert.deepEqual(pairing.landed({ dir: "" }), { target: { dir: "" }, paths: ["/tmp/b"] });
  // Paths reported long before the page saw a drop belong to another drop (a tab's page, say).
  pairing.reported(["/tmp/old"]);
  now += 5000;
  assert.equal(pairing.landed({ dir: "x" }), null);
});

test("a dropped path opens as the project it is, the repository around it, or its folder", () => {
  const table = [
    [{ selfOpenable: true, gitRoot: "/r", parent: "/p", parentOpenable: true }, "/d/x"],
    [{ selfOpenable: false, gitRoot: "/r", parent: "/p", parentOpenable: true }, "/r"],
    [{ selfOpenable: false, gitRoot: null, parent: "/p", parentOpenable: true }, "/p"],
    [{ selfOpenable: false, gitRoot: null, parent: "/home/u", parentOpenable: false }, null],
  ];
  for (const [target, folder] of table) assert.equal(dropProjectFolder("/d/x", target), folder, JSON.stringify(target));
});
