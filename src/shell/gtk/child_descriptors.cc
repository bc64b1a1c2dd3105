/*
 * Flags descriptors from 3 up close-on-exec in one system call, on request and whenever a watched
 * context initializes web extensions.
 */
#include "shell/gtk/child_descriptors.h"

#include <unistd.h>

namespace q7::shell_gtk {

void sweep_descriptors() { ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); }

void sweep_descriptors_after_web_processes(WebKitWebContext* context) {
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { sweep_descriptors(); }), nullptr);
}

}  // namespace q7::shell_gtk
