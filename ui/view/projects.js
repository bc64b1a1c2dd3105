// Projects (close, pick the active one; opening them is the window session's) and the git status of the active
// project (refreshed on "git:changed" and "fs:changed"); a file opens in the editor view, a
// change in the git view; the stage's read-only file view.
import { filePathArg } from "../lib/editor_docs.js";
import { groupChanges, sideBarSections } from "../lib/git_changes.js";
import { el, replace } from "./dom.js";

/// The open projects, kept as they change: pick the active one, close one.
export function projectList({ model }) {
  const list = el("ul", { id: "projects", className: "plain" });
  const render = () => {
    replace(list, model.projectList().map((p) => el("li", { className: p.active ? "active" : "" },
      el("button", { type: "button", className: "link", title: p.root, onclick: () => model.setActive(p.root) }, p.name),
      el("button", { type: "button", className: "close", title: `Close ${p.name}`, "aria-label": `Close ${p.name}`,
        onclick: () => model.closeProject(p.root).catch((e) => model.toast(String(e), "error")) }, "×"))));
  };

  model.onChange((what) => { if (what === "projects") render(); });
  render();
  return list;
}

/// The side bar's "Git" panel: the active project's branch and changes, and the way to its pull requests.
export function gitPanel({ services, model, openPulls }) {
  return {
    title: () => "Git",
    mount: (section) => {
      const host = el("div", { id: "git" });
      section.append(host, el("button", { id: "open-pulls", type: "button", className: "secondary", onclick: openPulls },
        "Pull requests"));
      const render = changesRenderer({ services, model, host });
      model.onChange((what) => { if (what === "projects") render(); });
      model.on("git:changed", render);
      model.on("fs:changed", (payload) => { if (payload?.root === model.active) render(); });
    },
  };
}

// Draws the git status into `host` 150 ms after the last ask.
function changesRenderer({ services, model, host }) {
  let timer = null;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      if (!model.active) { replace(host); return; }
      try {
        const status = await services.git.status(model.active, "");
        const head = status.branch ?? (status.detached ? `detached at ${(status.oid ?? "").slice(0, 8)}` : "no branch");
        const sync = status.upstream ? ` · ↑${status.ahead} ↓${status.behind}` : "";
        const root = model.active;
        const sections = sideBarSections(groupChanges(status.files));
        const row = (c) => el("li", {}, el("button", { type: "button", className: "link", title: `${c.label}: ${c.word}`,
          dataset: { change: `${c.side}:${c.path}` }, onclick: () => model.changed("git", { root, path: c.path }) },
        el("span", { className: `git-mark git-${c.side}`, "aria-hidden": "true" }, c.mark), " ", c.label, " ",
        el("span", { className: "hint" }, c.word)));
        replace(host, el("p", { className: "branch" }, head + sync, " ",
          el("button", { type: "button", className: "link", onclick: () => model.changed("git", { root }) }, "Open Git")),
          sections.length === 0 ? el("p", { className: "hint" }, "No changes.")
            : sections.map(({ id, title, changes }) => el("section", { className: "changes-group", dataset: { group: id },
              "aria-label": title }, el("h3", {}, title, " ", el("span", { className: "hint" }, `(${changes.length})`)),
            el("ul", { className: "changes" }, changes.map(row)))));
      } catch (e) {
        replace(host, el("p", { className: "hint" }, String(e)));
      }
    }, 150);
  };
}

/// The stage kind "files": the file on view (`model.file`), read-only; `{root, path, raw?}` shows another one
/// (`raw`: the exact form of a name that is not UTF-8).
export function filesKind({ services, model }) {
  return {
    title: () => "File",
    mount: async (container, options, ctx) => {
      const start = options?.root && options?.path ? options : ctx?.state;
      const name = el("h2", { className: "file-name" });
      const body = el("pre", { className: "file-body" });
      container.append(name, body);
      let shown = null;
      const render = async () => {
        const file = model.file;
        if (!file) { name.textContent = "No file"; body.textContent = "Pick a file in the tree."; return; }
        shown = file;
        name.textContent = file.path;
        body.textContent = "";
        try {
          const text = await services.files.readText(file.root, filePathArg(file));
          if (shown === file) body.textContent = text;
        } catch (e) {
          body.textContent = `This file cannot be shown here: ${e}`;
        }
      };
      const off = model.onChange((what) => { if (what === "file") render(); });
      const rawOf = (options) => (typeof options?.raw === "string" && options.raw ? options.raw : null);
      if (start?.root && start?.path && typeof start.root === "string" && typeof start.path === "string") {
        model.showFile(start.root, start.path, { raw: rawOf(start) });
      } else {
        render();
      }
      return {
        open: (next) => {
          if (!next?.root || !next?.path) return { changed: false };
          const raw = rawOf(next);
          const same = model.file && model.file.root === next.root && model.file.path === next.path &&
            (model.file.raw ?? null) === raw;
          if (!same) model.showFile(next.root, next.path, { raw });
          return { changed: !same };
        },
        state: () => (model.file ? { root: model.file.root, path: model.file.path, ...(model.file.raw ? { raw: model.file.raw } : {}) }
          : undefined),
        unmount: off,
      };
    },
  };
}
