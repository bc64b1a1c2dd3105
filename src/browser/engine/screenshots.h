// Screenshots of tab pages: the picture a request asks for (the part in view, a region, one element or the
// whole page) taken from the tab's live view, for the agent's `screenshot` action and the interface's
// `browser_tab_screenshot`, `browser_thumbnail` and `browser_tab_picture`.
//
// Threads: runtime workers only (each call waits for the main thread).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "browser/devtools/capture.h"
#include "util/json.h"

namespace q7::browser {

class BrowserEngine;

struct ScreenshotRequest {
  std::string tab;
  std::optional<CaptureRect> region;  // of the visible page, CSS px
  std::optional<double> width;        // wanted picture width, px
  std::optional<PageGeometry> geometry;
  bool full_page = false;
  bool jpeg = false;
};

struct ScreenshotResult {
  std::string picture;
  std::optional<std::string> element;
  std::optional<uint32_t> width, height;
  bool jpeg = false;
  bool scaled = false;
};

/// Without a geometry a picture of the part in view; with one, the capture area it gives. Errors: the area's,
/// the capture's, and the not-drawn text for a whole picture of a view that is not on screen.
std::expected<ScreenshotResult, std::string> take_tab_screenshot(BrowserEngine& engine,
                                                                 const ScreenshotRequest& request);

/// A page-model op of the tab's top document for its pictures (geometry, annotate, pick), waited for up to
/// `timeout`.
std::expected<Json, std::string> picture_page_op(BrowserEngine& engine, const std::string& tab, std::string op,
                                                 Json args, std::chrono::milliseconds timeout);
/// The geometry of the tab's page, or of the element `target` names ({ref} or {selector}; {} for the page).
std::expected<PageGeometry, std::string> page_geometry_of(BrowserEngine& engine, const std::string& tab, Json target);

}  // namespace q7::browser
