#include "browser/devtools/pictures.h"

#include <algorithm>

#include "util/base64.h"

namespace q7::browser {
namespace {

uint32_t picture_be16(std::string_view b, size_t at) { return (uint32_t(uint8_t(b[at])) << 8) | uint8_t(b[at + 1]); }

uint32_t picture_be32(std::string_view b, size_t at) { return (picture_be16(b, at) << 16) | picture_be16(b, at + 2); }

std::optional<std::pair<uint32_t, uint32_t>> jpeg_pixel_size(std::string_view b) {
  if (b.size() < 12 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8) return std::nullopt;
  size_t at = 2;
  while (at + 10 <= b.size()) {
    if (uint8_t(b[at]) != 0xFF) {
      ++at;
      continue;
    }
    uint8_t marker = uint8_t(b[at + 1]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return std::pair{picture_be16(b, at + 7), picture_be16(b, at + 5)};
    }
    at += 2 + picture_be16(b, at + 2);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ScreenshotKind, std::string> parse_screenshot_kind(std::string_view text) {
  if (text == "visible") return ScreenshotKind::kVisible;
  if (text == "full" || text == "fullPage") return ScreenshotKind::kFull;
  if (text == "element") return ScreenshotKind::kElement;
  return std::unexpected("a screenshot is of visible, full or element (got “" + std::string(text) + "”)");
}

std::expected<void, std::string> check_screenshot_target(std::string_view text) {
  if (text == "clipboard" || text == "downloads") return {};
  return std::unexpected("a screenshot goes to the clipboard or downloads (got “" + std::string(text) + "”)");
}

std::expected<bool, std::string> screenshot_format_is_jpeg(const std::optional<std::string>& format) {
  if (!format || *format == "png") return false;
  if (*format == "jpeg" || *format == "jpg") return true;
  return std::unexpected("format is png or jpeg (got “" + *format + "”)");
}

std::optional<std::pair<uint32_t, uint32_t>> picture_pixel_size(std::string_view bytes) {
  constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (bytes.size() >= 24 && bytes.starts_with(kPng)) return std::pair{picture_be32(bytes, 16), picture_be32(bytes, 20)};
  return jpeg_pixel_size(bytes);
}

double screenshot_width_within_bounds(double width, bool clipped) {
  return clipped ? std::clamp(width, 16.0, 16384.0) : std::clamp(width, 200.0, 2400.0);
}

Json screenshot_result_json(const ScreenshotRecord& r) {
  Json out = {{"mimeType", r.jpeg ? "image/jpeg" : "image/png"},
              {"data", base64_encode(r.bytes)},
              {"bytes", r.bytes.size()},
              {"width", r.width ? Json(*r.width) : Json()},
              {"height", r.height ? Json(*r.height) : Json()},
              {"from", r.from}};
  if (r.scaled) {
    out["scaledDown"] = "the picture was made smaller to stay within 16384 px a side and 40 megapixels";
  }
  if (r.element) out["element"] = *r.element;
  return out;
}

}  // namespace q7::browser
