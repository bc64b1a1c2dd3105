import { test } from "node:test";
import assert from "node:assert/strict";
import { languageFor, languageOfModeLine, languageOfName, languageOfShebang } from "../../ui/lib/languages.js";
import { lineSeparatorOf, sizeText, textMode, textToSave, viewerFor } from "../../ui/lib/viewers.js";
import { EditorDocs, assetAddress, diskDecision, filePathArg, touches } from "../../ui/lib/editor_docs.js";

test("languages: mode line first, then the name, then a #! line", () => {
  const names = [
    ["src/main.ts", "typescript"], ["a/b.TSX", "tsx"], ["x.mjs", "javascript"], ["k.hpp", "cpp"], ["k.c", "cpp"],
    ["setup.py", "python"], ["lib.rs", "rust"], ["p.json", "json"], ["README.md", "markdown"], ["i.html", "html"],
    ["s.scss", "css"], ["run.sh", "shell"], ["Cargo.toml", "toml"], ["Dockerfile", "dockerfile"],
    ["CMakeLists.txt", "cmake"], ["x.patch", "diff"], [".bashrc", "shell"], ["notes.txt", null], ["Makefile", null],
    [".gitignore", null], ["noext", null],
  ];
  for (const [path, want] of names) assert.equal(languageOfName(path), want, path);
  const modes = [
    ["# -*- mode: python; coding: utf-8 -*-", "python"], ["/* -*- c++ -*- */", "cpp"], ["# vim: set ft=sh :", "shell"],
    ["// vim: syntax=javascript", "javascript"], ["novim: ft=python", null], ["-*- coding: utf-8 -*-", null], [null, null],
  ];
  for (const [line, want] of modes) assert.equal(languageOfModeLine(line), want, String(line));
  const bangs = [
    ["#!/bin/sh", "shell"], ["#!/usr/bin/env python3", "python"], ["#!/usr/bin/env -S node --flag", "javascript"],
    ["#!/usr/bin/python3.11", "python"], ["#!/usr/bin/perl", null], ["import os", null],
  ];
  for (const [line, want] of bangs) assert.equal(languageOfShebang(line), want, line);
  assert.equal(languageFor({ path: "x.txt", modeLine: "# vim: ft=python", firstLine: "#!/bin/sh" }), "python");
  assert.equal(languageFor({ path: "tool", firstLine: "#!/bin/bash" }), "shell");
});

test("viewers by what sniffing found, and the formats and sizes in words", () => {
  const cases = [
    [{ kind: "text" }, "a.c", "text"], [{ kind: "empty" }, "a", "text"],
    [{ kind: "binary", magic: "png" }, "a.png", "image"], [{ kind: "binary", magic: "jpeg" }, "a.dat", "image"],
    [{ kind: "binary", magic: "mp3" }, "a.mp3", "audio"], [{ kind: "binary", magic: "ogg" }, "a.ogg", "audio"],
    [{ kind: "binary", magic: "ogg" }, "a.ogv", "video"], [{ kind: "binary", magic: "isobmff" }, "a.mp4", "video"],
    [{ kind: "binary", magic: "isobmff" }, "a.m4a", "audio"], [{ kind: "binary", magic: "matroska" }, "a.webm", "video"],
    [{ kind: "binary", magic: "zip" }, "book.xlsx", "sheet"], [{ kind: "binary", magic: "cfb" }, "old.XLS", "sheet"],
    [{ kind: "binary", magic: "zip" }, "a.zip", "binary"], [{ kind: "binary", magic: "zip" }, "a.docx", "binary"],
    [{ kind: "binary", magic: null }, "a.xlsx", "binary"], [{ kind: "binary", magic: null }, "icon.ico", "image"],
    [{ kind: "binary", magic: "pdf" }, "a.pdf", "binary"], [{ kind: "binary", magic: "exe" }, "a", "binary"],
  ];
  for (const [sniff, path, want] of cases) assert.equal(viewerFor(sniff, path).viewer, want, `${path} ${sniff.magic}`);
  assert.equal(viewerFor({ kind: "binary", magic: "sqlite" }, "x.db").format, "SQLite database");
  assert.equal(viewerFor({ kind: "binary", magic: null }, "x").format, "Binary data");
  const sizes = [[0, "0 bytes"], [1, "1 byte"], [1023, "1023 bytes"], [1024, "1 KB"], [1536, "1.5 KB"],
    [1_048_576, "1 MB"], [20_971_520, "20 MB"], [157_286_400, "150 MB"], [3 * 2 ** 30, "3 GB"]];
  for (const [n, want] of sizes) assert.equal(sizeText(n), want);
});

test("text views: editable or read-only with the reason; line ends and byte-order marks kept", () => {
  assert.deepEqual(textMode({ editable: true }), { readOnly: false, note: null });
  const modes = [
    [{ editable: false, truncated: true, totalBytes: 30 * 2 ** 20, encoding: "utf-8" }, /30 MB: its first 20 MB are shown/],
    [{ editable: false, truncated: false, totalBytes: 2 ** 20 + 1, encoding: "utf-8" }, /more than the 1 MB/],
    [{ editable: false, truncated: false, totalBytes: 10, encoding: "utf-16le" }, /utf-16le encoding/],
    [{ editable: false, truncated: false, totalBytes: 10, encoding: "utf-8" }, /not valid UTF-8/],
  ];
  for (const [view, note] of modes) {
    const mode = textMode(view);
    assert.equal(mode.readOnly, true);
    assert.match(mode.note, note);
  }
  assert.equal(lineSeparatorOf("a\r\nb\r\n"), "\r\n");
  assert.equal(lineSeparatorOf("a\r\nb\n"), "\n");
  assert.equal(lineSeparatorOf("a\nb"), "\n");
  assert.equal(lineSeparatorOf(""), "\n");
  assert.equal(textToSave("x", "utf-8-bom"), "\uFEFFx");
  assert.equal(textToSave("x", "utf-8"), "x");
});

test("disk changes: which files an event concerns, and what a new disk text means for a clean or dirty file", () => {
  const root = "/p/proj";
  const cases = [
    [{ root, paths: ["a.txt"] }, true], [{ root: root + "/", paths: ["a.txt"] }, true],
    [{ root, paths: ["b.txt"] }, false], [{ root: "/p/other", paths: ["a.txt"] }, false],
    [{ root, paths: [], rescan: true }, true], [{ root, paths: [], ignored: ["a.txt"] }, true],
  ];
  for (const [payload, want] of cases) assert.equal(touches(payload, root, "a.txt"), want, JSON.stringify(payload));
  assert.equal(touches({ root, paths: ["src"] }, root, "src/x.js"), true, "a folder above the file");
  assert.equal(touches({ root, paths: ["sr"] }, root, "src/x.js"), false);

  const decisions = [
    [{ savedText: "a", currentText: "a", diskText: "a" }, "same"],
    [{ savedText: "a", currentText: "a", diskText: "b" }, "reload"],
    [{ savedText: "a", currentText: "mine", diskText: "b" }, "ask"],
    [{ savedText: "a", currentText: "b", diskText: "b" }, "clean"],
    [{ savedText: "a", currentText: "mine", diskText: "a" }, "same"],
  ];
  for (const [input, want] of decisions) assert.equal(diskDecision(input), want, JSON.stringify(input));
});

test("editor tabs: open once, show the neighbour after closing, names told apart by folder", () => {
  const docs = new EditorDocs();
  docs.open({ root: "/r", path: "a/x.js" });
  docs.open({ root: "/r", path: "b.js" });
  assert.equal(docs.open({ root: "/r/", path: "a/x.js" }).created, false);
  assert.equal(docs.active.path, "a/x.js");
  docs.open({ root: "/r", path: "c/x.js" });  // opens right of the shown tab
  assert.deepEqual(docs.docs.map((d) => d.path), ["a/x.js", "c/x.js", "b.js"]);
  assert.deepEqual(docs.docs.map((d) => d.title), ["x.js — a", "x.js — c", "b.js"]);
  assert.equal(docs.neighbour(1).path, "b.js");
  assert.equal(docs.neighbour(-1).path, "a/x.js");
  assert.equal(docs.close(docs.active.key).path, "b.js");
  assert.equal(docs.docs[0].title, "x.js");
  assert.equal(docs.close(docs.active.key).path, "a/x.js", "the last tab closed: its left neighbour");
  assert.equal(docs.rename(docs.active.key, { root: "/r", path: "d.js" }), true);
  assert.equal(docs.active.title, "d.js");
  assert.equal(docs.close(docs.active.key), null);
});

test("editor tabs: a name that is not UTF-8 is its own tab, named to the core by its exact form", () => {
  const docs = new EditorDocs();
  const shown = "caf\uFFFD.txt";
  const e9 = docs.open({ root: "/r", path: shown, raw: "caf%E9.txt" }).doc;
  const e8 = docs.open({ root: "/r", path: shown, raw: "caf%E8.txt" }).doc;
  const text = docs.open({ root: "/r", path: shown }).doc;
  assert.equal(new Set([e9.key, e8.key, text.key]).size, 3);
  assert.equal(docs.open({ root: "/r/", path: shown, raw: "caf%E9.txt" }).created, false);
  assert.equal(docs.find("/r", shown, "caf%E8.txt"), e8);
  assert.equal(e9.title, shown);
  assert.deepEqual(filePathArg(e9), { raw: "caf%E9.txt" });
  assert.equal(filePathArg(text), shown);
  assert.deepEqual(filePathArg({ path: shown, rawPath: "caf%E9.txt" }), { raw: "caf%E9.txt" });
  // A picture's address carries the bytes: each escape as it is, every other character encoded ("%" is "%25").
  assert.equal(assetAddress("/r 1/", "d/caf\uFFFD #1.png", "d/caf%E9 #1 50%25.png"),
    "q7asset://localhost/%2Fr%201%2Fd%2Fcaf%E9%20%231%2050%25.png");
  assert.equal(assetAddress("/r", "d/\u00e9.png"), "q7asset://localhost/%2Fr%2Fd%2F%C3%A9.png");
});
