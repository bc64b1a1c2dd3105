// The floor of a key's echo through a WebKitGTK page: a bare window whose page posts a script message, which the
// UI process answers at once, and waits for the answer before the next; no work of q7 on either side. A key's
// echo crosses the same two processes once each way, so no page can echo a key faster than this round trip.
// Prints the mean milliseconds per round trip of `argv[1]` trips (default 300), after 50 unmeasured ones; with
// `draw` as `argv[2]` the page also shows each answer as text, as a terminal draws its echo.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kPage[] = R"HTML(<!doctype html><html><body style="margin:0;background:#000;color:#ddd">
<pre id="line" style="font:13px monospace;margin:0"></pre><script>
const line = document.getElementById("line");
const post = async (text) => {
  const answer = await window.webkit.messageHandlers.floor.postMessage(text);
  if (DRAW) line.textContent = line.textContent.length > 100 ? answer : line.textContent + answer;
  return answer;
};
(async () => {
  for (let i = 0; i < 50; ++i) await post("warm");
  const start = performance.now();
  for (let i = 0; i < TRIPS; ++i) await post(i % 2 === 0 ? "a" : "b");
  const ms = (performance.now() - start) / TRIPS;
  window.webkit.messageHandlers.done.postMessage(String(ms));
})();
</script></body></html>)HTML";

gboolean answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

void done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  const std::string trips = argc > 1 ? argv[1] : "300";
  std::string page = kPage;
  for (size_t at; (at = page.find("TRIPS")) != std::string::npos;)
    page.replace(at, 5, std::to_string(std::atoi(trips.c_str())));
  page.replace(page.find("DRAW"), 4, argc > 2 && std::string(argv[2]) == "draw" ? "true" : "false");
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "done");
  g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(answer), nullptr);
  g_signal_connect(manager, "script-message-received::done", G_CALLBACK(done), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
