#include "shell/gtk/snapshots.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "util/owned.h"

namespace q7 {
namespace {

using Surface = Owned<cairo_surface_t, cairo_surface_destroy>;
using Pixbuf = Owned<GdkPixbuf, g_object_unref>;
using ErrorPtr = Owned<GError, g_error_free>;

struct SnapshotCall {
  browser::SnapshotRequest request;
  browser::SnapshotDone done;
  double css_scale = 1;
  bool drawn = true;
};

cairo_status_t snapshot_append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::expected<std::string, std::string> encode_png(cairo_surface_t* surface) {
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, snapshot_append_png, &png);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string("PNG: ") + cairo_status_to_string(status));
  return png;
}

std::expected<std::string, std::string> encode_jpeg(cairo_surface_t* surface, int width, int height) {
  Pixbuf pixbuf(gdk_pixbuf_get_from_surface(surface, 0, 0, width, height));
  if (!pixbuf) return std::unexpected(std::string("JPEG: the picture could not be read"));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", &raw, "quality", "85", nullptr)) {
    ErrorPtr error(raw);
    return std::unexpected(std::string("JPEG: ") + (error ? error->message : "cannot encode"));
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

void on_view_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* raw = nullptr;
  Surface surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw));
  if (!surface) {
    ErrorPtr error(raw);
    return call->done(
        std::unexpected(std::string("the page gave no picture: ") + (error ? error->message : "unknown")));
  }
  auto picture = encode_snapshot(surface.get(), call->css_scale, call->request);
  // A view off screen has no pixels to crop a part from; it is answered as not drawn all the same.
  if (!picture && !call->drawn) picture = browser::SnapshotPicture{};
  if (picture) picture->drawn = call->drawn;
  call->done(std::move(picture));
}

}  // namespace

std::expected<browser::SnapshotPicture, std::string> encode_snapshot(cairo_surface_t* surface, double css_scale,
                                                                     const browser::SnapshotRequest& request) {
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
    return std::unexpected(std::string("the page's picture is not an image"));
  double page_w = cairo_image_surface_get_width(surface);
  double page_h = cairo_image_surface_get_height(surface);
  auto cut = cut_picture(page_w, page_h, css_scale, request.clip, request.width);
  if (!cut) return std::unexpected(std::string("the requested part of the page is empty"));
  const double x = cut->x, y = cut->y, w = cut->w, h = cut->h;
  double out_w = cut->out_w, out_h = cut->out_h;
  bool scaled = false;
  double limit = browser::kSnapshotMaxSide;
  double pixels = double(browser::kSnapshotMaxMegapixels) * 1e6;
  double shrink = std::min({1.0, limit / out_w, limit / out_h, std::sqrt(pixels / (out_w * out_h))});
  if (shrink < 1.0) {
    out_w = std::max(1.0, std::floor(out_w * shrink));
    out_h = std::max(1.0, std::floor(out_h * shrink));
    scaled = true;
  }
  int iw = static_cast<int>(out_w), ih = static_cast<int>(out_h);
  Surface out(cairo_image_surface_create(request.jpeg ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, iw, ih));
  if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(std::string("the picture is too large: ") +
                           cairo_status_to_string(cairo_surface_status(out.get())));
  }
  {
    Owned<cairo_t, cairo_destroy> cr(cairo_create(out.get()));
    if (request.jpeg) {
      // JPEG has no transparency: what the page leaves clear is white.
      cairo_set_source_rgb(cr.get(), 1, 1, 1);
      cairo_paint(cr.get());
    }
    cairo_scale(cr.get(), out_w / w, out_h / h);
    cairo_set_source_surface(cr.get(), surface, -x, -y);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
    cairo_paint(cr.get());
  }
  cairo_surface_flush(out.get());
  auto bytes = request.jpeg ? encode_jpeg(out.get(), iw, ih) : encode_png(out.get());
  if (!bytes) return std::unexpected(bytes.error());
  return browser::SnapshotPicture{.bytes = std::move(*bytes),
                                  .width = static_cast<uint32_t>(iw),
                                  .height = static_cast<uint32_t>(ih),
                                  .scaled = scaled};
}

void take_view_snapshot(WebKitWebView* view, const browser::SnapshotRequest& request, browser::SnapshotDone done) {
  GtkWidget* widget = GTK_WIDGET(view);
  // The page's CSS px in the surface's pixels: the page zoom times the display's scale.
  double css_scale = webkit_web_view_get_zoom_level(view) * gtk_widget_get_scale_factor(widget);
  auto* call = new SnapshotCall{request, std::move(done), css_scale > 0 ? css_scale : 1.0,
                                gtk_widget_get_mapped(widget) != FALSE};
  webkit_web_view_get_snapshot(
      view, request.full_document ? WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT : WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_view_snapshot, call);
}

std::expected<void, std::string> copy_picture_to_clipboard(GtkWidget* widget, std::string_view bytes) {
  Owned<GdkPixbufLoader, g_object_unref> loader(gdk_pixbuf_loader_new());
  GError* raw = nullptr;
  bool read =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw) &&
      gdk_pixbuf_loader_close(loader.get(), &raw);
  ErrorPtr error(raw);
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (pixbuf == nullptr)
    return std::unexpected(std::string("the picture could not be read: ") + (error ? error->message : "unknown"));
  gtk_clipboard_set_image(gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD), pixbuf);
  return {};
}

}  // namespace q7
