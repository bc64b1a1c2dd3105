/*
 * Turns a page's JSON answers into plans for a picture or a paper copy, keeping no state between
 * calls. For a screenshot, `read_page_geometry` makes the answer a `PageGeometry`, from which
 * `screenshot_capture_area` chooses what to capture and how to clip it. For paper,
 * `read_page_layout` comes before `plan_pages`, which relies on its positive sizes and its sorted,
 * joined spans. Both readers refuse or pass over numbers that are not finite, so none of the
 * page's reach the arithmetic.
 */
#include "browser/devtools/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "browser/address/url.h"

namespace q7::browser {
namespace {

constexpr std::string_view kOneChoice = "pass one of ref / selector (an element), region or fullPage";

// None also when `object` is not an object, so the null of `geometry_member_object` can be passed
// straight in.
std::optional<double> finite_geometry_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// The reference points into `object` and is valid only while that lives; a missing or unsuitable
// member gives a shared null.
const Json& geometry_member_object(const Json& object, const char* key) {
  static const Json kNone;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : kNone;
}

// The box clipped to the viewport (an unknown size leaves that side open), or none when less than 1 px is left.
std::optional<CaptureRect> clip_to_viewport(const PageGeometry& g, const CaptureRect& box) {
  // In an 800×600 viewport, a box at (-20, 590) of 100×50 becomes (0, 590) of 80×10: the edges are
  // clipped, then the size is taken from them.
  double left = std::max(box.x, 0.0), top = std::max(box.y, 0.0);
  double right = box.x + box.width, bottom = box.y + box.height;
  if (g.viewport_width) right = std::min(right, *g.viewport_width);
  if (g.viewport_height) bottom = std::min(bottom, *g.viewport_height);
  if (right - left < 1 || bottom - top < 1) return std::nullopt;
  return CaptureRect{left, top, right - left, bottom - top};
}

std::string viewport_number_text(std::optional<double> v) {
  return std::to_string(static_cast<long long>(std::llround(v.value_or(0))));
}

}  // namespace

std::expected<PageGeometry, std::string> read_page_geometry(const Json& answer) {
  if (!answer.is_object()) return std::unexpected(std::string("page geometry: the page gave no geometry"));
  PageGeometry g;
  const auto& viewport = geometry_member_object(answer, "viewport");
  g.viewport_width = finite_geometry_member(viewport, "w");
  g.viewport_height = finite_geometry_member(viewport, "h");
  const auto& doc = geometry_member_object(answer, "doc");
  // A missing document size falls back to the viewport's, then to 0.
  g.doc_width = finite_geometry_member(doc, "w").value_or(g.viewport_width.value_or(0));
  g.doc_height = finite_geometry_member(doc, "h").value_or(g.viewport_height.value_or(0));
  const auto& scroll = geometry_member_object(answer, "scroll");
  g.scroll_x = finite_geometry_member(scroll, "x").value_or(0);
  g.scroll_y = finite_geometry_member(scroll, "y").value_or(0);
  if (auto e = answer.find("element"); e != answer.end() && e->is_string()) g.element = e->get<std::string>();
  const auto& rect = geometry_member_object(answer, "rect");
  // No `rect` object means no element was measured, which is fine; one lacking a finite side is an
  // error.
  if (rect.is_object()) {
    auto x = finite_geometry_member(rect, "x"), y = finite_geometry_member(rect, "y"),
         w = finite_geometry_member(rect, "w"), h = finite_geometry_member(rect, "h");
    if (!x || !y || !w || !h)
      return std::unexpected(std::string("page geometry: the element's box is not a rectangle"));
    g.rect = CaptureRect{*x, *y, *w, *h};
  }
  return g;
}

std::expected<CaptureArea, std::string> screenshot_capture_area(const PageGeometry& g,
                                                                const std::optional<CaptureRect>& region,
                                                                bool full_page) {
  if (full_page) {
    if (region || g.rect) return std::unexpected(std::string(kOneChoice));
    return CaptureArea{.full_page = true};
  }
  if (region && g.rect) return std::unexpected(std::string(kOneChoice));
  if (!region && !g.rect) return CaptureArea{};
  if (region) {
    // Written as negations so that a NaN size is refused too.
    if (!(region->width > 0) || !(region->height > 0)) {
      return std::unexpected(std::string("region needs a width and a height (CSS px)"));
    }
    auto clip = clip_to_viewport(g, *region);
    if (!clip) {
      return std::unexpected("region is outside the visible page (" + viewport_number_text(g.viewport_width) +
                             "\xC3\x97" + viewport_number_text(g.viewport_height) +
                             " CSS px): use fullPage, or browser.scroll first");
    }
    return CaptureArea{.clip = clip};
  }
  const auto& box = *g.rect;
  // Half a pixel of slack absorbs fractional layout: in an 800 px wide viewport a box ending at
  // 800.3 still counts as inside, and the clip trims it to 800.
  bool inside = box.x >= -0.5 && box.y >= -0.5 && (!g.viewport_width || box.x + box.width <= *g.viewport_width + 0.5) &&
                (!g.viewport_height || box.y + box.height <= *g.viewport_height + 0.5);
  if (inside) return CaptureArea{.clip = clip_to_viewport(g, box)};
  // A box reaching past the viewport is captured from the whole page, so it moves to document
  // coordinates: y 700 with the page scrolled by 300 becomes 1000. If that lies wholly outside the
  // document, page scrolling cannot explain its place, hence the message about a pane.
  CaptureRect page{box.x + g.scroll_x, box.y + g.scroll_y, box.width, box.height};
  if (page.x >= g.doc_width || page.y >= g.doc_height || page.x + page.width <= 0 || page.y + page.height <= 0) {
    return std::unexpected(
        g.element.value_or("the element") +
        " is scrolled out of view inside a scrolling pane: browser.scroll {ref} brings it into view, "
        "then take its screenshot");
  }
  return CaptureArea{.full_page = true, .clip = page};
}

std::string screenshot_file_name(std::string_view url, int64_t unix_seconds) {
  using namespace std::chrono;
  // `floor` rounds towards the past, so times before 1970 work too: -1 gives 1969-12-31 at
  // 23.59.59.
  sys_seconds at{seconds(unix_seconds)};
  auto day = floor<days>(at);
  year_month_day date{day};
  hh_mm_ss time{at - day};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u at %02d.%02d.%02d", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
  auto parsed = parse_url(url);
  if (parsed && parsed->host && !parsed->host->empty()) return "Screenshot " + *parsed->host + " " + stamp + ".png";
  return std::string("Screenshot ") + stamp + ".png";
}

std::expected<PageLayout, std::string> read_page_layout(const Json& answer) {
  PageLayout layout;
  auto width = finite_geometry_member(answer, "width"), height = finite_geometry_member(answer, "height");
  if (!width || *width <= 0) return std::unexpected(std::string("the page reported no width"));
  if (!height || *height <= 0) return std::unexpected(std::string("the page reported no height"));
  layout.width = *width;
  layout.height = *height;
  auto array_of = [&](const char* key) -> const Json& {
    static const Json kEmpty = Json::array();
    auto it = answer.find(key);
    return it != answer.end() && it->is_array() ? *it : kEmpty;
  };
  std::vector<std::pair<double, double>> spans;
  for (const auto& s : array_of("spans")) {
    if (!s.is_array() || s.size() < 2 || !s[0].is_number() || !s[1].is_number()) continue;
    double start = s[0].get<double>(), end = s[1].get<double>();
    if (std::isfinite(start) && std::isfinite(end) && end > start) spans.emplace_back(start, end);
  }
  // Joining needs the order by start. (10, 50), (40, 80) and (80, 90) become (10, 80) and (80,
  // 90): spans that only touch stay apart, as a cut at 80 harms neither.
  std::ranges::sort(spans);
  for (const auto& span : spans) {
    if (!layout.spans.empty() && layout.spans.back().second > span.first) {
      layout.spans.back().second = std::max(layout.spans.back().second, span.second);
    } else {
      layout.spans.push_back(span);
    }
  }
  for (const auto& f : array_of("forced")) {
    if (f.is_number() && std::isfinite(f.get<double>())) layout.forced.push_back(f.get<double>());
  }
  std::ranges::sort(layout.forced);
  for (const auto& l : array_of("links")) {
    if (!l.is_object() || !l.contains("href") || !l["href"].is_string()) continue;
    auto x = finite_geometry_member(l, "x"), y = finite_geometry_member(l, "y"), w = finite_geometry_member(l, "w"),
         h = finite_geometry_member(l, "h");
    if (x && y && w && h) layout.links.push_back({l["href"].get<std::string>(), *x, *y, *w, *h});
  }
  return layout;
}

std::expected<PagePlan, std::string> plan_pages(const PageLayout& layout, const PdfPaper& paper) {
  PagePlan plan{.links = layout.links, .paper = paper, .layout_width = layout.width};
  // Shrinks the layout to the printable width but never enlarges it past 0.75 points per px, the
  // natural size of a CSS px (1/96 inch against 1/72). A4 with margin 36 has 523.28 points across,
  // so a layout 1046.56 px wide gets scale 0.5, and `h`, the px one page holds, is 769.89 / 0.5 =
  // 1539.78.
  plan.scale = std::min((paper.width - 2 * paper.margin) / layout.width, 0.75);
  double h = (paper.height - 2 * paper.margin) / plan.scale;
  if (!(h > 0) || !std::isfinite(h)) return std::unexpected(std::string("the paper leaves no room inside its margins"));
  double top = 0;
  // Each cut lies below `top`, so the loop ends; a remainder of half a pixel or less gets no page
  // of its own.
  while (top < layout.height - 0.5) {
    if (plan.pages.size() == kMostPaperPages) {
      return std::unexpected("the page would take more than 500 " + paper.name +
                             " pages \xE2\x80\x94 save it without paginated (one long page)");
    }
    double end = top + h;
    double limit = std::min(end, layout.height) - 0.5;
    // The list is sorted, so this finds the nearest break. Those within 1 px of the top or half a
    // pixel of the page's end are passed over, as they would only leave a sliver.
    auto forced = std::ranges::find_if(layout.forced, [&](double f) { return top + 1 < f && f < limit; });
    double cut = end;
    if (forced != layout.forced.end()) {
      cut = *forced;
    } else if (end >= layout.height) {
      cut = layout.height;
    } else {
      // Walks the spans from the last one up to find the one the cut would pass through. With
      // `top` 0 and `h` 1000, a span 900–1100 moves the cut up to 900, but a span 300–1100 starts
      // above 400 and is cut at 1000. The first span that ends at or above the cut stops the
      // search, because sorted, separate spans before it end higher still.
      for (auto span = layout.spans.rbegin(); span != layout.spans.rend(); ++span) {
        if (span->first >= cut) continue;
        if (span->second <= cut) break;
        if (span->first < top + 0.4 * h) {
          cut = end;
          break;
        }
        cut = span->first;
      }
    }
    plan.pages.emplace_back(top, cut);
    top = cut;
  }
  return plan;
}

}  // namespace q7::browser
