// Pictures of a tab's page on WebKitGTK: the view's own snapshot (the part in view or the whole document),
// cut and scaled with cairo, written as PNG (cairo) or JPEG (gdk-pixbuf); and a picture put on the clipboard.
//
// Threads: main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "browser/engine/tab_host.h"

namespace q7 {

/// The object-data key under which a tab's page view carries its tab id (a text), for the window's pictures.
inline constexpr const char* kTabIdKey = "q7-tab-id";

/// A part of a picture and the size it comes out at, in pixels.
struct PictureCut {
  double x = 0, y = 0, w = 0, h = 0;
  double out_w = 0, out_h = 0;
};

/// The part of a `width` × `height` picture that `clip` names in CSS px (`scale` pixels each), the whole picture
/// without one; it comes out `out_width` wide when that is given (whole pixels), else at its own size, keeping
/// its proportions. None when the part is empty.
template <typename Rect>
std::optional<PictureCut> cut_picture(double width, double height, double scale, const std::optional<Rect>& clip,
                                      std::optional<double> out_width) {
  PictureCut cut{.w = width, .h = height};
  if (clip) {
    cut.x = std::clamp(clip->x * scale, 0.0, width);
    cut.y = std::clamp(clip->y * scale, 0.0, height);
    cut.w = std::min(clip->w * scale, width - cut.x);
    cut.h = std::min(clip->h * scale, height - cut.y);
  }
  if (!(cut.w >= 1 && cut.h >= 1)) return std::nullopt;
  cut.out_w = out_width && *out_width >= 1 ? std::floor(*out_width) : std::round(cut.w);
  cut.out_h = std::max(1.0, std::round(cut.h * cut.out_w / cut.w));
  return cut;
}

/// Takes the picture; `done` runs on the main thread once WebKit answers (never before this returns).
void take_view_snapshot(WebKitWebView* view, const browser::SnapshotRequest& request, browser::SnapshotDone done);

/// Cuts and scales a captured surface as the request asks and encodes it. `css_scale` is the surface's pixels
/// per CSS px.
std::expected<browser::SnapshotPicture, std::string> encode_snapshot(cairo_surface_t* surface, double css_scale,
                                                                     const browser::SnapshotRequest& request);

/// Puts the picture (PNG or JPEG bytes) on the clipboard of the widget's display.
std::expected<void, std::string> copy_picture_to_clipboard(GtkWidget* widget, std::string_view bytes);

}  // namespace q7
