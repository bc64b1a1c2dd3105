/*
 * Answers two agent actions on one tab, a picture and a PDF, by turning the action's loose
 * arguments into a checked request, calling the engine and shaping the result as JSON. Both stop
 * at the first failure and hand back its text. The picture path measures the page when the request
 * needs it, draws marks if asked, captures, and takes the marks away again before it looks at
 * whether the capture worked. The PDF path settles the paper, prints, and then either returns the
 * bytes or saves them as a file.
 */
#include "browser/agent/agent_capture.h"

#include <chrono>

#include "browser/agent/agent_frames.h"
#include "browser/agent/agent_ops.h"
#include "browser/data/records.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/pictures.h"
#include "browser/engine/engine.h"
#include "browser/engine/page_print.h"
#include "browser/engine/screenshots.h"
#include "util/base64.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

Json screenshot_answer(const ScreenshotResult& shot) {
  return screenshot_result_json(ScreenshotRecord{.bytes = shot.picture,
                                                 .jpeg = shot.jpeg,
                                                 .width = shot.width,
                                                 .height = shot.height,
                                                 .element = shot.element,
                                                 .scaled = shot.scaled});
}

}  // namespace

std::expected<Json, std::string> run_screenshot_action(BrowserEngine& engine, const Action& a, const std::string& tab) {
  auto jpeg = screenshot_format_is_jpeg(a.text("format"));
  if (!jpeg) return std::unexpected(jpeg.error());
  bool element = a.has("ref") || a.has("selector");
  bool full_page = a.flag("fullPage") == true;
  bool annotate = a.flag("annotate") == true;
  if (annotate && (element || full_page)) {
    return std::unexpected(std::string("annotate marks the visible page or a region, not an element or the full page"));
  }
  ScreenshotRequest request{.tab = tab, .full_page = full_page, .jpeg = *jpeg};
  if (a.value("width").is_number()) request.width = a.value("width").get<double>();
  if (a.has("region")) {
    if (auto box = optional_box4_from_value(a.value("region")); box && *box) {
      request.region = CaptureRect{(*box)->x, (*box)->y, (*box)->w, (*box)->h};
    }
  }
  // The part in view alone needs nothing of the page, so it is taken even while a dialog holds the page.
  if (element || full_page || request.region || annotate) {
    Json target = Json::object();
    for (const char* key : {"ref", "selector"}) {
      if (a.has(key)) target[key] = a.value(key);
    }
    auto geometry = page_geometry_of(engine, tab, std::move(target));
    if (!geometry) return std::unexpected(geometry.error());
    request.geometry = std::move(*geometry);
  }
  // Where pictures cannot be taken, a bad region or target is still reported first, and the
  // general refusal comes only for a request that was sound in itself.
  if (!engine.snapshots().takes()) {
    if (request.geometry) {
      if (auto area = screenshot_capture_area(*request.geometry, request.region, full_page); !area) {
        return std::unexpected(area.error());
      }
    }
    return std::unexpected(std::string(kScreenshotRefusal));
  }
  Json marks;
  FrameMarks framed;
  if (annotate) {
    auto shown = picture_page_op(engine, tab, "annotate", Json{{"show", true}}, 10s);
    if (!shown) return std::unexpected(shown.error());
    marks = std::move(*shown);
    // Frames of another site draw their own marks; their boxes are carried up into the page's viewport.
    if (engine.capabilities().frames) framed = annotate_frames(engine, tab, marks);
  }
  // The result stays unchecked until the marks are gone. Returning here on a failure would leave
  // them drawn on the user's page.
  auto shot = take_tab_screenshot(engine, request);
  if (annotate) {
    (void)picture_page_op(engine, tab, "annotate", Json{{"show", false}}, 10s);
    clear_frame_marks(engine, tab, framed.asked);
  }
  if (!shot) return std::unexpected(shot.error());
  Json answer = screenshot_answer(*shot);
  if (annotate && marks.is_object()) {
    Json list = marks.value("marks", Json::array());
    for (auto& mark : framed.marks) list.push_back(std::move(mark));
    // Marks of a region are given in the picture's own units: from its top-left corner.
    if (request.region) {
      // The geometry is present here, because a region alone is enough to have it measured above.
      // With a clip starting at 100, 200 the offsets are -100 and -200, so a mark at 130, 250
      // lands at 30, 50 in the picture.
      auto area = screenshot_capture_area(*request.geometry, request.region, false);
      if (area && area->clip)
        list = offset_marks_into_view(list, -area->clip->x, -area->clip->y, area->clip->width, area->clip->height);
    }
    answer["marks"] = std::move(list);
    answer["viewport"] = marks.value("viewport", Json());
  }
  return answer;
}

std::expected<Json, std::string> run_pdf_action(BrowserEngine& engine, const Action& a, const std::string& tab) {
  bool paginated = a.flag("paginated") == true;
  std::optional<PdfPaper> paper;
  if (!paginated) {
    if (a.has("paper") || a.has("landscape") || a.has("margin")) {
      return std::unexpected(std::string("paper, landscape and margin are for paginated: true"));
    }
    // The capability matters only for the form without pages. A paginated request goes through the
    // paper check instead.
    if (!engine.capabilities().pdf) return std::unexpected(std::string(kPdfRefusal));
  } else {
    std::optional<double> margin;
    if (a.value("margin").is_number()) margin = a.value("margin").get<double>();
    auto resolved = resolve_pdf_paper(a.text("paper"), a.flag("landscape") == true, margin);
    if (!resolved) return std::unexpected(resolved.error());
    paper = *resolved;
  }
  // An empty paper is how the print call learns that no pagination was asked for.
  auto pdf = print_tab_pdf(engine, tab, paper);
  if (!pdf) return std::unexpected(pdf.error());
  Json answer;
  if (a.flag("data") == true) {
    // `bytes` is the size of the PDF itself, not of the text beside it: base64 turns 3 bytes into
    // 4 characters, so a PDF of 3000 bytes has 4000 characters of `data`.
    answer = Json{{"mimeType", "application/pdf"}, {"data", base64_encode(*pdf)}, {"bytes", pdf->size()}};
  } else {
    auto saved = save_page_bytes(engine, tab, *pdf, "pdf");
    if (!saved) return saved;
    answer = std::move(*saved);
  }
  if (paginated) answer["pages"] = pdf_page_count(*pdf);
  return answer;
}

}  // namespace q7::browser
