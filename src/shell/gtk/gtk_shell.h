// The real window shell: GTK 3 windows with WebKitGTK web views.
//
// The interface is served from q7's own scheme (config/config.h, kInterfaceOrigin) out of the embedded files,
// with the content-security policy as a response header, on a web context of its own (never WebKit's default
// one). Pages of that origin get `window.__q7` at document start (top frame only): `invoke(cmd, args)` answers
// a promise, `listen(event, fn)` receives events, `new __q7.Channel(fn)` streams; remote pages never get it, and
// the core refuses their calls in any case (the shell reports each call's page origin).
//
// Threads: create, use and destroy on the main thread; `run_on_main`, `emit_to` and `emit` from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace q7 {

struct GtkShellOptions {
  /// Hidden windows, no window state file, ephemeral web data, and the `__Q7_HEADLESS__` global in every page.
  bool headless = false;
  /// The policy header attached to every interface document.
  std::string csp_header;
  /// Where the interface web context keeps its data (cookies, local storage); ignored when headless.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  /// The window state file (size, position, maximized per label), restored when a window opens and written
  /// when it closes and when the loop ends; none (and always none when headless): windows open as asked.
  std::optional<std::filesystem::path> window_state_file;
  /// Told about every event sent to a window and every finished page load ("q7:page-loaded" with the
  /// address); for the test driver. May be called from any thread.
  std::function<void(std::string_view window, std::string_view event, const OrderedJson& payload)> observer;
};

/// Initialises GTK (needs a display) and builds the shell. Failure: why GTK could not start.
Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

}  // namespace q7
