// Sign-in pop-up windows on GTK: a GtkWindow transient for the opener's application window (centred on it,
// destroyed with it) holding a WebKit web view related to the opener tab's, so the pop-up shares the tab's
// session and the page keeps `window.opener`. The pop-up's web view denies permission requests (pointer lock is
// left to WebKit) and never downloads; its page dialogs become the opener tab's (`adopt_dialogs`).
//
// Threads: main thread only. Create after GTK is initialised; destroy before the windows.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/gtk/tab_host.h"
#include "webapps/popup_host.h"

namespace q7 {

struct GtkPopupHostOptions {
  std::shared_ptr<NewWindowSlot> slot;
  /// The web view of an open tab, or null.
  std::function<GtkWidget*(std::string_view tab)> tab_view;
  /// The application window with that label, or null.
  std::function<GtkWindow*(std::string_view label)> window;
  /// Every open application window.
  std::function<std::vector<GtkWindow*>()> windows;
  /// The pop-up's page dialogs go to its opener tab (given the pop-up's web view), and leave with the pop-up.
  std::function<void(std::string_view tab, uint64_t popup, GtkWidget* view)> adopt_dialogs;
  std::function<void(uint64_t popup)> forget_dialogs;
};

std::unique_ptr<webapps::PopupHost> make_gtk_popup_host(GtkPopupHostOptions options);

}  // namespace q7
