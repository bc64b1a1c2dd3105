// Decoding images (PNG, JPEG, GIF, ICO and the other formats of the system's image loaders) into RGBA pixels,
// and the folders of the user's own files (desktop, documents, downloads...).
//
// Threads: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7::platform {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  /// width * height * 4 bytes, rows top to bottom, red, green, blue, alpha (not premultiplied).
  std::string rgba;
};

/// Decodes an image file's bytes. Failure (kParse): the image loader's reason.
Result<RgbaImage> decode_image(std::string_view bytes);

/// One of the user's own folders by its freedesktop name: "desktop", "document", "download", "music",
/// "picture", "public", "template", "video". None when unknown or not configured.
std::optional<std::filesystem::path> user_special_dir(std::string_view name);

}  // namespace q7::platform
