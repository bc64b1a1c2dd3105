// The floor of opening a large file in the editor: a bare WebKitGTK window (no bridge, no policy) showing the
// interface's own CodeMirror bundle with the editor's extensions (view/codemirror.js, lib/languages.js), which reads
// the file from a custom scheme and shows it in an editor view made before the clock starts, as the editor's view
// is. After two opens that are not measured, prints the milliseconds from the request until the text is drawn for
// `argv[2]` opens (default 1) of the file `argv[1]`, one line each, then quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/assets.h"
#include "floor_window.h"

namespace {

// Fills the same box as the stage's editor, waits for the text's first line in the editor's content, then for the
// frame that draws it and the one after (the first paint has happened by then).
constexpr char kPage[] = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/style.css"><link rel="stylesheet" href="/editor.css"></head>
<body><div class="q7-editor" style="position:fixed;left:240px;top:40px;width:900px;height:800px">
<div class="ed-body"><div class="ed-code" id="code"></div></div></div>
<script type="module">
import { editingExtensions, loadCodeMirror, themeExtension } from "/view/codemirror.js";
import { languageFor } from "/lib/languages.js";
const cm = await loadCodeMirror();
// The language's code, which the editor loads while it reads the first text of the language.
const language = languageFor({ path: "big.js" });
await cm.loadLanguage(language);
const view = new cm.EditorView({ parent: document.getElementById("code"), state: cm.EditorState.create({ doc: "" }) });
const frame = () => new Promise((r) => requestAnimationFrame(r));
const show = (text) => view.setState(cm.EditorState.create({ doc: text, extensions: [editingExtensions(cm, []),
  themeExtension(cm), cm.languageExtension(language), cm.EditorState.lineSeparator.of("\n")] }));
// A small text first, as the editor's first file: the extensions' code has run once before the clock starts.
show("let small = 1;\n");
const open = async () => {
  await frame();
  await frame();
  const start = performance.now();
  const text = await (await fetch("/bench/file", { cache: "no-store" })).text();
  show(text);
  view.focus();
  if (!view.contentDOM.textContent.includes(text.slice(0, 20))) throw new Error("not shown");
  await frame();
  await frame();
  const ms = performance.now() - start;
  show("let small = 1;\n");
  return ms;
};
// Two opens of the same size before the measured ones: the floor's page reaches its best only at its third open
// (the editor's measured open comes after one), so that the floor stays a floor.
await open();
await open();
for (let i = 0; i < OPENS; ++i) window.webkit.messageHandlers.done.postMessage(String(await open()));
window.webkit.messageHandlers.done.postMessage("end");
</script></body></html>)HTML";

struct Floor {
  std::string file;
  std::string page;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* floor = static_cast<const Floor*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string body;
  std::string mime = "text/plain; charset=utf-8";
  if (path == "/bench/editor.html") {
    body = floor->page;
    mime = "text/html; charset=utf-8";
  } else if (path == "/bench/file") {
    std::ifstream in(floor->file, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (auto asset = q7::ui_asset(path)) {
    body = std::move(asset->body);
    mime = asset->mime;
  }
  q7::bench::finish_scheme_request(request, std::move(body), mime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(nullptr, nullptr)) return 1;
  Floor floor{argv[1], kPage};
  floor.page.replace(floor.page.find("OPENS"), 5, std::to_string(argc > 2 ? std::atoi(argv[2]) : 1));
  q7::bench::run_floor_window(serve, &floor, "q7app://app/bench/editor.html");
  return 0;
}
