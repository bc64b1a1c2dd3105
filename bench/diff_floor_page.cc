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
  if (argc < 4 || !gtk_init_check(nullptr, nullptr)) return 1;
  Floor floor{argv[1], argv[2], kPage};
  floor.page.replace(floor.page.find("OPENS"), 5, std::to_string(argc > 4 ? std::atoi(argv[4]) : 1));
  floor.page.replace(floor.page.find("MARK"), 4, std::string("\"") + argv[3] + "\"");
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
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "q7app://app/bench/diff.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
