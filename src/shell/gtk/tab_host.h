// Browser tabs on WebKitGTK: one web view per tab, placed in the tab layer (a GtkFixed over the interface
// view) of the window that shows it.
//
// Each store key gets its own WebKitWebContext and website data manager, never WebKit's default ones: data
// under the store's data folder (SQLite cookies), cache under its cache folder, ephemeral for in-memory
// stores. Tab contexts register no URI scheme and run their web processes in WebKit's sandbox when the system
// allows it. The page helper and its channel ("ipc") live in an isolated script world that the page cannot
// reach; the page's own world may post only to "q7page", whose messages the browser treats as untrusted.
//
// Threads: main thread only. Create after GTK is initialised; destroy before the windows.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "browser/engine/tab_host.h"

namespace q7 {

/// The isolated script world of the page helper; pop-ups related to a tab run their helper in it too.
inline constexpr const char* kTabHelperWorld = "q7agent";

/// Gives the tab layer of an open window, or null.
using TabLayerLookup = std::function<GtkWidget*(std::string_view window)>;

/// The web view that answers the new-window request being decided: whoever builds a pop-up during the request
/// puts its view here, and the request's "create" handler hands it to WebKit.
struct NewWindowSlot {
  GtkWidget* view = nullptr;
};

std::unique_ptr<browser::TabHost> make_gtk_tab_host(TabLayerLookup layers,
                                                    std::shared_ptr<NewWindowSlot> slot = nullptr);
/// The web view of an open tab of a host made by `make_gtk_tab_host`, or null.
GtkWidget* gtk_tab_view(browser::TabHost& host, std::string_view tab);

/// The page dialogs of pop-up `popup` (its web view `view`, opened by `tab`) become the tab's, flagged as a
/// pop-up's: held, reported and answered through the tab, shown to the user over the pop-up unless headless.
void gtk_tab_adopt_popup_dialogs(browser::TabHost& host, std::string_view tab, uint64_t popup, GtkWidget* view);
/// The pop-up goes: a dialog of it still open is cancelled and reported closed.
void gtk_tab_forget_popup_dialogs(browser::TabHost& host, uint64_t popup);

/// Clears the environment switches that would open WebKit's inspector server or turn its sandbox off; call
/// before the first web context exists.
void clear_webkit_debug_environment();

/// Whether WebKit's bubblewrap sandbox can start here: bwrap is installed and unprivileged user namespaces work.
/// Forks once to try.
bool web_sandbox_can_start();

}  // namespace q7
