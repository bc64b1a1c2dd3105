// Pictures of tab pages: the pictures kept with tabs and the screenshots agents and the interface take.
#include "browser/data/tab_files.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/pictures.h"
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"
#include "browser/engine/screenshots.h"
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

std::expected<Json, std::string> picture_page_op(BrowserEngine& engine, const std::string& tab, std::string op,
                                                 Json args, std::chrono::milliseconds timeout) {
  return engine.calls().page_call_in_frame(
      agent_op_request(tab, std::nullopt, std::nullopt, std::move(op), std::move(args), timeout));
}

std::expected<PageGeometry, std::string> page_geometry_of(BrowserEngine& engine, const std::string& tab, Json target) {
  auto answer = picture_page_op(engine, tab, "geometry", std::move(target), 10s);
  if (!answer) return std::unexpected(answer.error());
  return read_page_geometry(*answer);
}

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

}  // namespace q7::browser
