#include "shell/gtk/webview_floor.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "config/assets.h"
#include "config/config.h"

namespace q7 {

int run_webview_floor(bool stay) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, std::string(kInterfaceScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer) {
        auto asset = ui_asset(webkit_uri_scheme_request_get_path(request));
        auto* body = new std::string(asset ? asset->body : std::string());
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                         asset ? asset->mime.c_str() : "text/plain");
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer stay) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::fputs("loaded\n", stdout);
                     std::fflush(stdout);
                     if (stay == nullptr) gtk_main_quit();
                   }),
                   stay ? GINT_TO_POINTER(1) : nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kInterfaceOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace q7
