/*
 * Turns encoded image bytes into one tightly packed RGBA buffer through gdk-pixbuf, and maps
 * folder names to the paths GLib has for them. The two functions share no state. Image data passes
 * from the loader to a pixbuf, then to a four-channel pixbuf, and is copied out row by row.
 */
#include "platform/images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/glib_error.h"

namespace q7::platform {

Result<RgbaImage> decode_image(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing tells the loader that the data has ended, so a file cut short may fail only there; the
  // pixbuf is taken only after both calls succeed.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string why = take_gerror_text(error, "not an image");
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(Error{ErrorCode::kParse, why});
  }
  // Always four channels of eight bits.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  // The loader owns the pixbuf it handed out, so it is released only once `rgba` holds its own
  // reference or a new copy.
  g_object_unref(loader);
  RgbaImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(size_t{image.width} * image.height * 4);
  for (uint32_t row = 0; row < image.height; ++row) {
    // Rows start `stride` bytes apart, which may exceed width * 4; copying only the pixels drops
    // padding, so at width 3 row 2 lands at offset 24.
    image.rgba.append(reinterpret_cast<const char*>(pixels) + size_t(row) * stride, size_t{image.width} * 4);
  }
  g_object_unref(rgba);
  return image;
}

std::optional<std::filesystem::path> user_special_dir(std::string_view name) {
  static constexpr std::pair<std::string_view, GUserDirectory> kDirs[] = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},    {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD},  {"music", G_USER_DIRECTORY_MUSIC},
      {"picture", G_USER_DIRECTORY_PICTURES},   {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS},
  };
  for (const auto& [known, directory] : kDirs) {
    // The match is exact, case included: "Desktop" finds nothing.
    if (known != name) continue;
    const char* path = g_get_user_special_dir(directory);
    if (path == nullptr || *path == '\0') return std::nullopt;
    return std::filesystem::path(path);
  }
  return std::nullopt;
}

}  // namespace q7::platform
