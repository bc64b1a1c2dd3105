// Pictures of tab pages as agents and the interface get them: the words of a screenshot request, the size a
// PNG or JPEG says it has, the bounds of a wanted width, and the JSON a screenshot answers with.
// Threads: pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace q7::browser {

/// What a picture of a tab takes, by the words "visible", "full" or "fullPage", "element".
enum class ScreenshotKind { kVisible, kFull, kElement };
/// Exact words; else "a screenshot is of visible, full or element (got “<text>”)".
std::expected<ScreenshotKind, std::string> parse_screenshot_kind(std::string_view text);
/// "clipboard" or "downloads"; else "a screenshot goes to the clipboard or downloads (got “<text>”)".
std::expected<void, std::string> check_screenshot_target(std::string_view text);
/// An agent's `format`: none or "png" gives false, "jpeg" or "jpg" true; else "format is png or jpeg (got “<text>”)".
std::expected<bool, std::string> screenshot_format_is_jpeg(const std::optional<std::string>& format);

/// The answer for a tab whose view shows no pixels.
inline constexpr std::string_view kTabNotDrawn =
    "this tab is not drawn (only the visible tab of a Browser view on the stage is): show it with browser.select, "
    "or open a Browser view (stage.open app=browser) — both change what the user sees";
/// A picture without a clip narrower or lower than this shows a tab that is not drawn.
inline constexpr uint32_t kSmallestDrawnSide = 9;

/// Width and height from a PNG header (at least 24 bytes with the signature) or a JPEG's first frame header;
/// none when the bytes give none.
std::optional<std::pair<uint32_t, uint32_t>> picture_pixel_size(std::string_view bytes);

/// A wanted width held within 16–16384 px for a clipped picture, 200–2400 px for a whole one.
double screenshot_width_within_bounds(double width, bool clipped);

/// One screenshot as agents receive it.
struct ScreenshotRecord {
  std::string bytes;
  bool jpeg = false;
  std::optional<uint32_t> width, height;
  std::string from = "view";
  std::optional<std::string> element;
  bool scaled = false;
};
/// {bytes, data (Base64), element?, from, height, mimeType, scaledDown?, width}.
Json screenshot_result_json(const ScreenshotRecord& record);

}  // namespace q7::browser
