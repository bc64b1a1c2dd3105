// The floor of the window benchmarks: a bare WebKitGTK window (WebKit's defaults, no bridge, no policy, no q7
// library) that loads the interface files from a folder, as written by `bare_ui_files.h`, on q7's own scheme, and
// writes "loaded" to standard output when the load finished. With `stay` it stays open until it is ended; with
// `direct` it paints the page without compositing, as q7's interface does on a machine without a GPU.
//
//   bare_ui_window <folder> <scheme> <start address> [stay] [direct]
//
// The folder holds each file under its served path and `mime.tsv`, one "path<TAB>type" line per file.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace {

struct Files {
  std::string folder;
  std::map<std::string, std::string> types;  // served path -> MIME type
};

std::map<std::string, std::string> read_types(const std::string& folder) {
  std::map<std::string, std::string> types;
  std::ifstream list(folder + "/mime.tsv");
  for (std::string line; std::getline(list, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) types[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return types;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* files = static_cast<const Files*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto type = files->types.find(path);
  gchar* body = nullptr;
  gsize size = 0;
  if (type == files->types.end() || !g_file_get_contents((files->folder + path).c_str(), &body, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_take(body, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type->second.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer stay) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("loaded\n", stdout);
  std::fflush(stdout);
  if (stay == nullptr) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !gtk_init_check(nullptr, nullptr)) return 1;
  Files files{argv[1], read_types(argv[1])};
  bool stay = false, direct = false;
  for (int i = 4; i < argc; ++i) {
    stay = stay || std::string(argv[i]) == "stay";
    direct = direct || std::string(argv[i]) == "direct";
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, argv[2], serve, &files, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (direct) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), stay ? GINT_TO_POINTER(1) : nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[3]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
