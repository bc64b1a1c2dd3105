// Pictures of a tab's page on WebKitGTK: the view's own snapshot (the part in view or the whole document),
// cut and scaled with cairo, written as PNG (cairo) or JPEG (gdk-pixbuf); and a picture put on the clipboard.
//
// Threads: main thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "browser/engine/tab_host.h"

namespace q7 {

/// Takes the picture; `done` runs on the main thread once WebKit answers (never before this returns).
void take_view_snapshot(WebKitWebView* view, const browser::SnapshotRequest& request, browser::SnapshotDone done);

/// Cuts and scales a captured surface as the request asks and encodes it. `css_scale` is the surface's pixels
/// per CSS px.
std::expected<browser::SnapshotPicture, std::string> encode_snapshot(cairo_surface_t* surface, double css_scale,
                                                                     const browser::SnapshotRequest& request);

/// Puts the picture (PNG or JPEG bytes) on the clipboard of the widget's display.
std::expected<void, std::string> copy_picture_to_clipboard(GtkWidget* widget, std::string_view bytes);

}  // namespace q7
