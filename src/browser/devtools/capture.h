// What a picture or a paper copy of a tab's page takes from the page: the capture area of a screenshot from
// the page's geometry, the name of a screenshot file, and where a document is cut into paper pages.
// Threads: pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools/devtools_checks.h"
#include "util/json.h"

namespace q7::browser {

struct CaptureRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CaptureRect&) const = default;
};

/// The page's geometry as its `geometry` operation reports it, in CSS px. A size that is not a number stays
/// unset (no limit on that side).
struct PageGeometry {
  std::optional<double> viewport_width, viewport_height;
  double doc_width = 0, doc_height = 0;
  double scroll_x = 0, scroll_y = 0;
  std::optional<std::string> element;  // the target's description
  std::optional<CaptureRect> rect;     // the target's box in the viewport
};
/// Reads the page's answer; error "page geometry: <reason>" when it is not an object.
std::expected<PageGeometry, std::string> read_page_geometry(const Json& answer);

/// What to capture: the viewport or the whole page, and the clip within it.
struct CaptureArea {
  bool full_page = false;
  std::optional<CaptureRect> clip;
  bool operator==(const CaptureArea&) const = default;
};
/// Chooses the area for `fullPage`, a region of the viewport or the geometry's element (in that order of
/// checks), with the refusals for conflicting or empty choices and for elements inside scrolling panes.
std::expected<CaptureArea, std::string> screenshot_capture_area(const PageGeometry& geometry,
                                                                const std::optional<CaptureRect>& region,
                                                                bool full_page);

/// "Screenshot <host> 2024-01-31 at 13.05.09.png" (UTC), without the host when the address has none.
std::string screenshot_file_name(std::string_view url, int64_t unix_seconds);

// ---- Paper pages ----

struct PageLink {
  std::string href;
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PageLink&) const = default;
};

/// The page's report of its document for cutting, in document CSS px: spans a cut must not pass through
/// (sorted, overlapping ones joined), forced breaks (sorted) and the links to keep.
struct PageLayout {
  double width = 0, height = 0;
  std::vector<std::pair<double, double>> spans;
  std::vector<double> forced;
  std::vector<PageLink> links;
};
/// Reads the `pageLayout` answer, passing over unusable members. Errors "the page reported no width" and
/// "the page reported no height".
std::expected<PageLayout, std::string> read_page_layout(const Json& answer);

struct PagePlan {
  std::vector<std::pair<double, double>> pages;  // top and bottom of each paper page, in CSS px
  std::vector<PageLink> links;
  PdfPaper paper;
  double scale = 0;  // points per CSS px
  double layout_width = 0;
};
/// The most paper pages a paginated PDF has.
inline constexpr size_t kMostPaperPages = 500;
/// Cuts the document into paper pages: at forced breaks, never through a span unless keeping it whole would
/// leave a page less than 40 % full; at most 500 pages.
std::expected<PagePlan, std::string> plan_pages(const PageLayout& layout, const PdfPaper& paper);

}  // namespace q7::browser
