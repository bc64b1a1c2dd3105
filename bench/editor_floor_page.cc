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
const view = new cm.EditorView({ parent: document.getElementById("code"), state: cm.EditorState.create({ doc: "" }) });
const frame = () => new Promise((r) => requestAnimationFrame(r));
const show = (text) => view.setState(cm.EditorState.create({ doc: text, extensions: [editingExtensions(cm, []),
  themeExtension(cm), cm.languageExtension(languageFor({ path: "big.js" })), cm.EditorState.lineSeparator.of("\n")] }));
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
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (std::string(text) == "end") {
    gtk_main_quit();
  } else {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(nullptr, nullptr)) return 1;
  Floor floor{argv[1], kPage};
  floor.page.replace(floor.page.find("OPENS"), 5, std::to_string(argc > 2 ? std::atoi(argv[2]) : 1));
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "q7app", serve, &floor, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "q7app");
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "done");
  g_signal_connect(manager, "script-message-received::done", G_CALLBACK(done), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "q7app://app/bench/editor.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
