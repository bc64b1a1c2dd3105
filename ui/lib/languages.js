// Which highlighting a file gets: from an editor mode line first (the author's word), then the file's name, then
// a "#!" first line. The ids are those ui/bundle/codemirror.js knows.

const BY_EXTENSION = {
  js: "javascript", mjs: "javascript", cjs: "javascript",
  jsx: "jsx",
  ts: "typescript", mts: "typescript", cts: "typescript",
  tsx: "tsx",
  c: "cpp", h: "cpp", cc: "cpp", cpp: "cpp", cxx: "cpp", hh: "cpp", hpp: "cpp", hxx: "cpp", ino: "cpp", ipp: "cpp",
  py: "python", pyi: "python", pyw: "python",
  rs: "rust",
  json: "json", jsonc: "json", json5: "json", webmanifest: "json", code_snippets: "json",
  md: "markdown", markdown: "markdown", mdx: "markdown",
  html: "html", htm: "html", xhtml: "html", svelte: "html", vue: "html",
  css: "css", scss: "css", less: "css",
  sh: "shell", bash: "shell", zsh: "shell", ksh: "shell", bats: "shell",
  toml: "toml",
  go: "go",
  diff: "diff", patch: "diff",
  yaml: "yaml", yml: "yaml",
  cmake: "cmake",
  dockerfile: "dockerfile",
};

const BY_NAME = {
  "cmakelists.txt": "cmake",
  dockerfile: "dockerfile",
  containerfile: "dockerfile",
  ".bashrc": "shell", ".bash_profile": "shell", ".profile": "shell", ".zshrc": "shell", ".envrc": "shell",
  "cargo.lock": "toml", "pipfile": "toml",
  ".babelrc": "json", ".eslintrc": "json", "tsconfig.json": "json",
};

// Names a mode line or a "#!" program may give, lower case, to the ids.
const BY_WORD = {
  javascript: "javascript", js: "javascript", node: "javascript", nodejs: "javascript", deno: "typescript",
  typescript: "typescript", ts: "typescript", jsx: "jsx", tsx: "tsx",
  c: "cpp", cpp: "cpp", "c++": "cpp", objc: "cpp",
  python: "python", python2: "python", python3: "python", py: "python",
  rust: "rust", rs: "rust",
  json: "json",
  markdown: "markdown", md: "markdown",
  html: "html", css: "css",
  sh: "shell", bash: "shell", zsh: "shell", ksh: "shell", dash: "shell", shell: "shell", "shell-script": "shell",
  toml: "toml", conf: null, go: "go", diff: "diff", yaml: "yaml", dockerfile: "dockerfile", cmake: "cmake",
};

/// The language of a file's name alone ("src/a.ts" -> "typescript"); null when the name says nothing.
export function languageOfName(path) {
  const name = String(path ?? "").split("/").pop().toLowerCase();
  if (Object.hasOwn(BY_NAME, name)) return BY_NAME[name];
  if (name.startsWith("dockerfile.") || name.endsWith(".dockerfile")) return "dockerfile";
  const dot = name.lastIndexOf(".");
  if (dot <= 0 && !name.startsWith(".")) return null;
  const extension = name.slice(dot + 1);
  return Object.hasOwn(BY_EXTENSION, extension) ? BY_EXTENSION[extension] : null;
}

/// The language a mode line names: Emacs "-*- mode: python -*-" or "-*- python -*-", vim "ft=", "filetype=",
/// "syntax="; null when it names none this editor highlights.
export function languageOfModeLine(line) {
  if (typeof line !== "string") return null;
  const emacs = /-\*-(.*?)-\*-/.exec(line);
  if (emacs) {
    const body = emacs[1].trim();
    const mode = /(?:^|;)\s*mode\s*:\s*([\w+-]+)/i.exec(body);
    const word = mode ? mode[1] : (body.includes(":") ? null : body);
    if (word) return wordLanguage(word);
  }
  const vim = /(?:^|\s)(?:vim?|ex):.*?\b(?:ft|filetype|syntax)=([\w+-]+)/.exec(line);
  return vim ? wordLanguage(vim[1]) : null;
}

/// The language of a "#!" first line ("#!/usr/bin/env python3" -> "python").
export function languageOfShebang(firstLine) {
  if (typeof firstLine !== "string" || !firstLine.startsWith("#!")) return null;
  const parts = firstLine.slice(2).trim().split(/\s+/);
  let program = (parts[0] ?? "").split("/").pop();
  if (program === "env") program = parts.slice(1).find((p) => !p.startsWith("-")) ?? "";
  return wordLanguage(program.replace(/[\d.]+$/, "")) ?? wordLanguage(program);
}

function wordLanguage(word) {
  const key = String(word).toLowerCase();
  return Object.hasOwn(BY_WORD, key) ? BY_WORD[key] : null;
}

/// The language of a file: its mode line, else its name, else its first line; null for plain text.
export function languageFor({ path, modeLine = null, firstLine = null }) {
  return languageOfModeLine(modeLine) ?? languageOfName(path) ?? languageOfShebang(firstLine);
}
