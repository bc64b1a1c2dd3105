// Pictures of tab pages: the pictures kept with tabs, the screenshot rules shared by agents and the
// interface, and the interface's picture commands.
#include <future>

#include "browser/agent/agent_frames.h"
#include "browser/agent/agent_ops.h"
#include "browser/browser.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/pictures.h"
#include "browser/engine/screenshots.h"
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"
#include "browser/data/tab_files.h"
#include "util/base64.h"
#include "util/files.h"

namespace q7::browser {

using namespace std::chrono_literals;

// ---- The engine's side ----

std::optional<std::string> BrowserEngine::tab_picture(const std::string& tab) {
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it != tables_->tabs.end() && it->second.picture) return it->second.picture;
  }
  auto path = tab_state_path(tabstate_dir(), tab, "jpg");
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// ---- Screenshots ----

namespace {

using Answer = std::expected<Json, std::string>;

Answer snapshot_page_op(BrowserEngine& engine, const std::string& tab, std::string op, Json args,
                        std::chrono::milliseconds timeout) {
  return engine.calls().page_call_in_frame(
      agent_op_request(tab, std::nullopt, std::nullopt, std::move(op), std::move(args), timeout));
}

std::expected<PageGeometry, std::string> page_geometry_of(BrowserEngine& engine, const std::string& tab, Json target) {
  auto answer = snapshot_page_op(engine, tab, "geometry", std::move(target), 10s);
  if (!answer) return std::unexpected(answer.error());
  return read_page_geometry(*answer);
}

Json screenshot_answer(const ScreenshotResult& shot) {
  return screenshot_result_json(ScreenshotRecord{.bytes = shot.picture,
                                                 .jpeg = shot.jpeg,
                                                 .width = shot.width,
                                                 .height = shot.height,
                                                 .element = shot.element,
                                                 .scaled = shot.scaled});
}

}  // namespace

std::expected<ScreenshotResult, std::string> take_tab_screenshot(BrowserEngine& engine,
                                                                 const ScreenshotRequest& request) {
  CaptureArea area;
  if (request.geometry) {
    auto planned = screenshot_capture_area(*request.geometry, request.region, request.full_page);
    if (!planned) return std::unexpected(planned.error());
    area = *planned;
  }
  if (!engine.snapshots().takes()) return std::unexpected(std::string(kScreenshotRefusal));
  SnapshotRequest snap{.full_document = area.full_page, .jpeg = request.jpeg};
  if (area.clip) snap.clip = TabRect{area.clip->x, area.clip->y, area.clip->width, area.clip->height};
  if (request.width) snap.width = screenshot_width_within_bounds(*request.width, area.clip.has_value());
  auto picture = engine.snapshots().capture(request.tab, snap, 10s);
  if (!picture) return std::unexpected(picture.error());
  ScreenshotResult out{.picture = std::move(picture->bytes), .jpeg = request.jpeg, .scaled = picture->scaled};
  if (request.geometry) out.element = request.geometry->element;
  if (auto size = picture_pixel_size(out.picture)) {
    out.width = size->first;
    out.height = size->second;
  }
  // A view that is not on screen shows the user nothing: what it gives, of all of it or of a part, is blank or
  // stale. A whole picture that small comes of such a view too; a part of a page may be that small.
  bool small = out.width && out.height && (*out.width < kSmallestDrawnSide || *out.height < kSmallestDrawnSide);
  if (!picture->drawn || (!area.clip && small)) return std::unexpected(std::string(kTabNotDrawn));
  return out;
}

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
    auto shown = snapshot_page_op(engine, tab, "annotate", Json{{"show", true}}, 10s);
    if (!shown) return std::unexpected(shown.error());
    marks = std::move(*shown);
    // Frames of another site draw their own marks; their boxes are carried up into the page's viewport.
    if (engine.capabilities().frames) framed = annotate_frames(engine, tab, marks);
  }
  auto shot = take_tab_screenshot(engine, request);
  if (annotate) {
    (void)snapshot_page_op(engine, tab, "annotate", Json{{"show", false}}, 10s);
    clear_frame_marks(engine, tab, framed.asked);
  }
  if (!shot) return std::unexpected(shot.error());
  Json answer = screenshot_answer(*shot);
  if (annotate && marks.is_object()) {
    Json list = marks.value("marks", Json::array());
    for (auto& mark : framed.marks) list.push_back(std::move(mark));
    // Marks of a region are given in the picture's own units: from its top-left corner.
    if (request.region) {
      auto area = screenshot_capture_area(*request.geometry, request.region, false);
      if (area && area->clip)
        list = offset_marks_into_view(list, -area->clip->x, -area->clip->y, area->clip->width, area->clip->height);
    }
    answer["marks"] = std::move(list);
    answer["viewport"] = marks.value("viewport", Json());
  }
  return answer;
}

// ---- Interface commands ----

namespace {

std::expected<Json, std::string> tab_screenshot(BrowserEngine& engine, const std::string& id, ScreenshotKind kind,
                                                const std::string& to) {
  if (!engine.snapshots().takes()) return std::unexpected(std::string(kScreenshotRefusal));
  if (!engine.tab_info(id)) return std::unexpected("no tab " + id);
  if (auto awake = engine.sleep().ensure_tab_awake(id); !awake) return std::unexpected(awake.error());
  ScreenshotRequest request{.tab = id, .full_page = kind == ScreenshotKind::kFull};
  if (kind != ScreenshotKind::kVisible) {
    Json target = Json::object();
    if (kind == ScreenshotKind::kElement) {
      // The user points at the element on the page; the picker waits for their click or Escape.
      auto picked = snapshot_page_op(engine, id, "pick", Json::object(), 300s);
      if (!picked) return std::unexpected(picked.error());
      if (!picked->is_object() || !(*picked)["ref"].is_string())
        return std::unexpected(std::string("nothing was picked"));
      target["ref"] = (*picked)["ref"];
    }
    auto geometry = page_geometry_of(engine, id, std::move(target));
    if (!geometry) return std::unexpected(geometry.error());
    request.geometry = std::move(*geometry);
  }
  auto shot = take_tab_screenshot(engine, request);
  if (!shot) return std::unexpected(shot.error());
  Json size = {{"width", shot->width ? Json(*shot->width) : Json()},
               {"height", shot->height ? Json(*shot->height) : Json()}};
  if (to == "clipboard") {
    if (auto copied = engine.snapshots().copy_picture(id, shot->picture); !copied)
      return std::unexpected(copied.error());
    size["bytes"] = shot->picture.size();
    return size;
  }
  auto info = engine.tab_info(id);
  auto name = screenshot_file_name(
      info ? info->url : "",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto saved = engine.downloads().save(id, name, shot->picture);
  if (!saved) return std::unexpected(saved.error());
  return Json{{"bytes", saved->bytes},        {"download", saved->download}, {"name", saved->path.filename().string()},
              {"path", saved->path.string()}, {"width", size["width"]},      {"height", size["height"]}};
}

// A thumbnail is wanted for a tab the user does not look at as well, so it is taken whether drawn or not.
std::optional<std::string> fresh_thumbnail(BrowserEngine& engine, const std::string& id, std::optional<double> width) {
  if (!engine.snapshots().takes()) return std::nullopt;
  auto info = engine.tab_info(id);
  if (!info || info->asleep) return std::nullopt;
  SnapshotRequest request{.jpeg = true};
  if (width && *width > 0) request.width = screenshot_width_within_bounds(*width, true);
  auto picture = engine.snapshots().capture(id, request, 10s);
  if (!picture) return std::nullopt;
  return base64_encode(picture->bytes);
}

}  // namespace

void add_picture_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(async("browser_tab_screenshot", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_screenshot", args);
    auto id = a.required<std::string>("id");
    auto what = a.required<std::string>("what");
    auto to = a.required<std::string>("to");
    if (!a.ok()) return std::unexpected(a.error());
    auto kind = parse_screenshot_kind(what);
    if (!kind) return std::unexpected(kind.error());
    if (auto target = check_screenshot_target(to); !target) return std::unexpected(target.error());
    auto shot = tab_screenshot(*engine, id, *kind, to);
    if (!shot) return std::unexpected(shot.error());
    return *shot;
  }));
  table.push_back(async("browser_thumbnail", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_thumbnail", args);
    auto id = a.required<std::string>("id");
    auto width = a.optional<double>("width");
    if (!a.ok()) return std::unexpected(a.error());
    auto picture = fresh_thumbnail(*engine, id, width);
    return picture ? Json(*picture) : Json();
  }));
  table.push_back(async("browser_tab_picture", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_picture", args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    auto picture = engine->tab_picture(id);
    return picture ? Json(base64_encode(*picture)) : Json();
  }));
}

}  // namespace q7::browser
