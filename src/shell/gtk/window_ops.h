// The shell's own window, web-view and dialog operations that pages may call ("window|title",
// "window|set_title" {value}, "window|set_theme" {theme}, "window|toggle_maximize", "webview|webview_size",
// "dialog|open" {options: {directory, multiple, title, defaultPath, filters}}, "dialog|save" {options},
// "dialog|message" {message, options: {title, kind, okLabel, cancelLabel}} ...), on one GTK window and its
// web view. Dialogs are modal (a nested loop); in headless mode they answer as if cancelled, with a line on
// standard error.
// Internal to the GTK shell. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"

namespace q7 {

/// Answers the operation `op` ("window|<name>", "webview|<name>" or "dialog|<name>") for this window; none when it is
/// not one of them. In headless mode operations that would move or maximize the window do nothing.
std::optional<CommandResult> run_window_operation(GtkWindow* window, WebKitWebView* view, std::string_view op,
                                                  const Json& args);

/// The JSON text of a finished script's value ("\"undefined\"" for undefined), or none when the script failed or
/// its value has no JSON form; takes both the value and the error.
std::optional<std::string> take_script_value_json(JSCValue* value, GError* error);

/// Cancels a download once: two handlers of a context may both refuse one download, and a second cancel of a
/// download whose first cancel is still on its way crashes WebKit.
void cancel_download_once(WebKitDownload* download);

/// Presses and releases `key` with `mods` on `window` through GTK's own event dispatch, as the window system would
/// deliver a key the user typed; the focus must already be where the key should land.
void send_synthetic_key(GdkWindow* window, guint key, GdkModifierType mods);

/// Focuses `widget` and presses the keys of `accelerator` ("<Control>k") on it, for the test hooks of tab and
/// pop-up views; `name` ("tab bt…", "pop-up 3") names the view in the refusal when it is not shown.
std::expected<void, std::string> press_accelerator_on(GtkWidget* widget, std::string_view accelerator,
                                                      std::string_view name);

}  // namespace q7
