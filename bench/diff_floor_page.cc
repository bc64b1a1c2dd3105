// The floor of opening a large diff in the git view: a bare WebKitGTK window (no bridge, no policy) showing the
// interface's own CodeMirror bundle and the git view's diff (view/diff_view.js, side by side, whole files with the
// unchanged runs folded), which reads both sides from a custom scheme. After two opens that are not measured,
// prints the milliseconds from the request until the first change (a line holding `argv[3]`) is drawn for
// `argv[4]` opens (default 1) of the old text `argv[1]` beside the new text `argv[2]`, one line each, then quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/assets.h"
#include "floor_window.h"

namespace {

// Fills about the box of the git view's diff, waits for the new side's first changed line, then for the frame
// that draws it and the one after.
constexpr char kPage[] = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/style.css"><link rel="stylesheet" href="/git.css"></head>
<body><div class="q7-git" style="position:fixed;left:560px;top:120px;width:860px;height:740px">
<div class="git-diff"><div class="git-diff-body" id="diff"></div></div></div>
<script type="module">
import { loadCodeMirror } from "/view/codemirror.js";
import { mountDiff } from "/view/diff_view.js";
const cm = await loadCodeMirror();
await cm.loadLanguage("javascript");
const host = document.getElementById("diff");
const frame = () => new Promise((r) => requestAnimationFrame(r));
const read = async (name) => (await fetch(name, { cache: "no-store" })).text();
let shown = mountDiff(cm, host, { path: "big.js", sides: { a: "let small = 0;\n", b: "let small = 1;\n", whole: true } }, false, []);
const open = async () => {
  shown.destroy();
  host.replaceChildren();
  await frame();
  await frame();
  const start = performance.now();
  const [a, b] = await Promise.all([read("/bench/a"), read("/bench/b")]);
  shown = mountDiff(cm, host, { path: "big.js", sides: { a, b, whole: true } }, false, []);
  if (!host.querySelector(".cm-merge-b .cm-changedLine")?.textContent.includes(MARK)) throw new Error("not shown");
  await frame();
  await frame();
  return performance.now() - start;
};
await open();
await open();
for (let i = 0; i < OPENS; ++i) window.webkit.messageHandlers.done.postMessage(String(await open()));
window.webkit.messageHandlers.done.postMessage("end");
</script></body></html>)HTML";

struct Floor {
  std::string old_file;
  std::string new_file;
  std::string page;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* floor = static_cast<const Floor*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string body;
  std::string mime = "text/plain; charset=utf-8";
  if (path == "/bench/diff.html") {
    body = floor->page;
    mime = "text/html; charset=utf-8";
  } else if (path == "/bench/a") {
    body = file_text(floor->old_file);
  } else if (path == "/bench/b") {
    body = file_text(floor->new_file);
  } else if (auto asset = q7::ui_asset(path)) {
    body = std::move(asset->body);
    mime = asset->mime;
  }
  q7::bench::finish_scheme_request(request, std::move(body), mime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !gtk_init_check(nullptr, nullptr)) return 1;
  Floor floor{argv[1], argv[2], kPage};
  floor.page.replace(floor.page.find("OPENS"), 5, std::to_string(argc > 4 ? std::atoi(argv[4]) : 1));
  floor.page.replace(floor.page.find("MARK"), 4, std::string("\"") + argv[3] + "\"");
  q7::bench::run_floor_window(serve, &floor, "q7app://app/bench/diff.html");
  return 0;
}
