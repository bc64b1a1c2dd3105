// What the bare-window floors of the editor and diff benchmarks share: answering their scheme's requests, and a
// bare WebKitGTK window (no bridge, no policy) that shows one page of that scheme and prints what it reports.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace q7::bench {

/// Answers `request` with `body` as `mime`.
inline void finish_scheme_request(WebKitURISchemeRequest* request, std::string body, const std::string& mime) {
  auto* owned = new std::string(std::move(body));  // owned by the bytes from here, freed with them
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

/// Shows `uri` (of the "q7app" scheme, answered by `serve` with `data`) in a bare 1440 × 900 window. Each text the
/// page posts to its "done" handler is printed on a line of its own, until it posts "end"; then this returns.
inline void run_floor_window(WebKitURISchemeRequestCallback serve, gpointer data, const char* uri) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "q7app", serve, data, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "q7app");
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "done");
  auto done = +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    if (std::string(text) == "end") {
      gtk_main_quit();
    } else {
      std::printf("%s\n", text);
      std::fflush(stdout);
    }
    g_free(text);
  };
  g_signal_connect(manager, "script-message-received::done", G_CALLBACK(done), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  gtk_main();
}

}  // namespace q7::bench
