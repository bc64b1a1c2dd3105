// The shell's own window and web-view operations that pages may call ("window|title", "window|set_title",
// "window|toggle_maximize", "webview|webview_size", ...), on one GTK window and its web view.
// Internal to the GTK shell. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

#include "core/command.h"

namespace q7 {

/// Answers the operation `op` ("window|<name>" or "webview|<name>") for this window; none when it is not one
/// of them. In headless mode operations that would move or maximize the window do nothing.
std::optional<CommandResult> run_window_operation(GtkWindow* window, WebKitWebView* view, std::string_view op,
                                                  const Json& args);

}  // namespace q7
