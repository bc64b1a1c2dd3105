/*
 * Checks the arithmetic behind screenshots and paginated PDFs without a browser. Geometry reported
 * by a page is read from JSON, then combined with the requested region or element to choose
 * between the view and the full page, with a clip rectangle or a refusal. For paper, a reported
 * layout is cleaned up and then cut into vertical ranges in CSS px, which the tests compare with
 * hand-worked page edges.
 */
#include "browser/devtools/capture.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

// The view shows document rows 1000 to 1720 of 5000, so a position in the view becomes a position
// in the page by adding 1000 to y.
PageGeometry viewport_geometry() {
  PageGeometry g;
  g.viewport_width = 1280;
  g.viewport_height = 720;
  g.doc_width = 1280;
  g.doc_height = 5000;
  g.scroll_y = 1000;
  return g;
}

// Flattens a result or its error into one string, so a single table can hold both. Numbers are cut
// toward zero, not rounded: a width of 99.6 prints as 99.
std::string area_text(const std::expected<CaptureArea, std::string>& area) {
  if (!area) return area.error();
  std::string out = area->full_page ? "page" : "view";
  if (area->clip) {
    const auto& c = *area->clip;
    out += " " + std::to_string(int(c.x)) + "," + std::to_string(int(c.y)) + " " + std::to_string(int(c.width)) + "x" +
           std::to_string(int(c.height));
  }
  return out;
}

TEST(CaptureArea, ChoicesRegionsAndElements) {
  auto g = viewport_geometry();
  auto with_rect = [&](CaptureRect r, std::optional<std::string> element = std::nullopt) {
    auto copy = g;
    copy.rect = r;
    copy.element = element;
    return copy;
  };
  const std::string one = "pass one of ref / selector (an element), region or fullPage";
  struct Case {
    PageGeometry geometry;
    std::optional<CaptureRect> region;
    bool full;
    std::string want;
  };
  // The region from x -50 to 10 is trimmed to 0 to 10, hence 10 wide. An element 0.4 px over the
  // edge still counts as in view and is trimmed, but at 0.6 px the page is captured instead, at y
  // 10 + 1000 = 1010. Rows 4500 and -2000 map to 5500 and -1000, outside the 5000 px document, so
  // scrolling the document cannot reach them and the element must sit in an inner pane.
  for (const auto& c : std::vector<Case>{
           {g, std::nullopt, false, "view"},
           {g, std::nullopt, true, "page"},
           {with_rect({0, 0, 10, 10}), std::nullopt, true, one},
           {g, CaptureRect{0, 0, 10, 10}, true, one},
           {with_rect({0, 0, 10, 10}), CaptureRect{0, 0, 10, 10}, false, one},
           {g, CaptureRect{0, 0, 0, 10}, false, "region needs a width and a height (CSS px)"},
           {g, CaptureRect{-50, 5, 60, 20}, false, "view 0,5 10x20"},
           {g, CaptureRect{1300, 0, 50, 50}, false,
            "region is outside the visible page (1280×720 CSS px): use fullPage, or browser.scroll first"},
           {with_rect({-0.4, 10, 100, 20}), std::nullopt, false, "view 0,10 99x20"},
           {with_rect({-0.6, 10, 100, 20}), std::nullopt, false, "page 0,1010 100x20"},
           {with_rect({10, 900, 100, 50}), std::nullopt, false, "page 10,1900 100x50"},
           {with_rect({10, 4500, 100, 50}, "list item “Row 90”"), std::nullopt, false,
            "list item “Row 90” is scrolled out of view inside a scrolling pane: browser.scroll {ref} brings it into "
            "view, then take its screenshot"},
           {with_rect({10, -2000, 100, 50}), std::nullopt, false,
            "the element is scrolled out of view inside a scrolling pane: browser.scroll {ref} brings it into view, "
            "then "
            "take its screenshot"},
       }) {
    EXPECT_EQ(area_text(screenshot_capture_area(c.geometry, c.region, c.full)), c.want);
  }
  // Without a viewport size the right and bottom stay open.
  PageGeometry open;
  EXPECT_EQ(area_text(screenshot_capture_area(open, CaptureRect{10, 10, 5000, 20}, false)), "view 10,10 5000x20");
}

TEST(CaptureArea, ReadsThePagesGeometry) {
  auto g = read_page_geometry(Json::parse(
      R"j({"viewport":{"w":800,"h":600},"doc":{"w":800,"h":3000},"scroll":{"x":0,"y":50},"element":"button “Go”",
          "rect":{"x":1,"y":2,"w":3,"h":4}})j"));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g->viewport_width, 800);
  EXPECT_EQ(g->doc_height, 3000);
  EXPECT_EQ(g->scroll_y, 50);
  EXPECT_EQ(*g->element, "button “Go”");
  EXPECT_EQ(*g->rect, (CaptureRect{1, 2, 3, 4}));
  // A width that is not a number leaves the field unset and the read still succeeds; a reply that
  // is not an object, as below, is an error.
  EXPECT_FALSE(read_page_geometry(Json::parse(R"j({"viewport":{"w":"wide"}})j"))->viewport_width);
  EXPECT_EQ(read_page_geometry(Json("x")).error(), "page geometry: the page gave no geometry");
}

TEST(CaptureArea, ScreenshotFileNames) {
  // Times are in seconds since the epoch and written in UTC. The host is left out of the name when
  // the address has none.
  EXPECT_EQ(screenshot_file_name("https://example.com/a", 0), "Screenshot example.com 1970-01-01 at 00.00.00.png");
  EXPECT_EQ(screenshot_file_name("about:blank", 1706706309), "Screenshot 2024-01-31 at 13.05.09.png");
  EXPECT_EQ(screenshot_file_name("not a url", 951782400), "Screenshot 2000-02-29 at 00.00.00.png");
}

// The name turns up in the page limit message, and a zero margin leaves the whole sheet to the
// content, which keeps the sums below simple.
PdfPaper paper_of(double width, double height, double margin = 0) {
  return PdfPaper{.name = "test", .width = width, .height = height, .margin = margin};
}

TEST(PaperPages, ReadsTheLayout) {
  auto layout = read_page_layout(Json::parse(
      R"j({"width":1000,"height":3000,"spans":[[50,60],[10,20],[15,30],[30,40],"x",[5],[9,9]],"forced":[900,"a",300],
          "links":[{"href":"https://a.test/","x":1,"y":2,"w":3,"h":4},{"href":1,"x":1,"y":2,"w":3,"h":4},
                   {"href":"b","x":1}],"unrolled":null})j"));
  ASSERT_TRUE(layout) << layout.error();
  // Spans are sorted, and the overlapping 10 to 20 and 15 to 30 are merged. The one from 30 to 40
  // only touches its neighbour and stays separate, so a page can still be cut at 30. Malformed and
  // empty spans are dropped.
  EXPECT_EQ(layout->spans, (std::vector<std::pair<double, double>>{{10, 30}, {30, 40}, {50, 60}}));
  EXPECT_EQ(layout->forced, (std::vector<double>{300, 900}));
  ASSERT_EQ(layout->links.size(), 1u);
  EXPECT_EQ(layout->links[0].href, "https://a.test/");
  EXPECT_EQ(read_page_layout(Json::parse(R"j({"height":10})j")).error(), "the page reported no width");
  EXPECT_EQ(read_page_layout(Json::parse(R"j({"width":10,"height":-1})j")).error(), "the page reported no height");
}

TEST(PaperPages, CutsBetweenSpansAtBreaksAndWithinLimits) {
  // 75 points of paper per 100 CSS px: pages of 1000 px.
  auto paper = paper_of(75, 750);
  PageLayout layout{.width = 100, .height = 2500};
  auto pages = [&](const PageLayout& l) {
    auto plan = plan_pages(l, paper);
    return plan ? plan->pages : std::vector<std::pair<double, double>>{};
  };
  using Pages = std::vector<std::pair<double, double>>;
  EXPECT_EQ(pages(layout), (Pages{{0, 1000}, {1000, 2000}, {2000, 2500}}));
  EXPECT_DOUBLE_EQ(plan_pages(layout, paper)->scale, 0.75);
  // A line across the cut moves it up; touching lines keep the cut between them.
  auto lines = layout;
  // The plain cut at 1000 falls inside the second line, so it moves up to that line's start at
  // 980, which is also where the first line ends.
  lines.spans = {{950, 980}, {980, 1010}};
  EXPECT_EQ(pages(lines)[0], (std::pair<double, double>{0, 980}));
  // A span that would leave the page less than 40 % full is cut through.
  auto tall = layout;
  // Moving the cut to 300 would fill 30 % of the page, so it stays at 1000. The next case starts
  // at 400, exactly 40 %, and is moved.
  tall.spans = {{300, 1200}};
  EXPECT_EQ(pages(tall)[0], (std::pair<double, double>{0, 1000}));
  auto above = layout;
  above.spans = {{400, 1200}};
  EXPECT_EQ(pages(above)[0], (std::pair<double, double>{0, 400}));
  // Forced breaks come first; one too close to the top is passed over.
  auto forced = layout;
  // The break at 0.5 is skipped. The one at 700 makes a page of just 100 px, so the 40 % floor
  // does not hold back forced breaks, and full pages of 1000 px are counted on from there.
  forced.forced = {0.5, 600, 700};
  EXPECT_EQ(pages(forced), (Pages{{0, 600}, {600, 700}, {700, 1700}, {1700, 2500}}));
  // Wide pages shrink to fit; an empty document has no pages; a long one stops at 500.
  auto wide = layout;
  wide.width = 200;
  // 75 points over 200 px give 0.375, half the scale of the 100 px layout.
  EXPECT_DOUBLE_EQ(plan_pages(wide, paper)->scale, 0.375);
  EXPECT_TRUE(pages(PageLayout{.width = 100, .height = 0.5}).empty());
  // 500 pages of 1000 px hold exactly 500000 px, so one more pixel needs another page and refuses
  // the whole plan.
  EXPECT_EQ(plan_pages(PageLayout{.width = 100, .height = 500000}, paper).value().pages.size(), 500u);
  EXPECT_EQ(plan_pages(PageLayout{.width = 100, .height = 500001}, paper).error(),
            "the page would take more than 500 test pages — save it without paginated (one long page)");
}

}  // namespace
}  // namespace q7::browser
