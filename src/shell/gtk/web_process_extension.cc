// The web-process extension of browser tabs: it tells each page's view which process runs it, so that the
// memory report can measure that process. It only reports; it reads nothing from pages and takes no message.
//
// Inside the web-process sandbox the process has its own pid namespace: it sends its pid there and the
// namespace's link text, from which the host finds the process among its own.
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <climits>

namespace {

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  char link[PATH_MAX] = {};
  ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (length < 0) length = 0;
  link[length] = '\0';
  GVariant* body = g_variant_new("(tus)", guint64(webkit_web_page_get_id(page)), guint32(::getpid()), link);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("q7-pid", body), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
