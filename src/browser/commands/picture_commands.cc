// The interface's pictures of tabs: a screenshot saved or copied, a thumbnail, and the picture a sleeping tab
// keeps.
#include <chrono>

#include "browser/browser.h"
#include "browser/devtools/pictures.h"
#include "browser/engine/screenshots.h"
#include "util/base64.h"

namespace q7::browser {

using namespace std::chrono_literals;

namespace {

// Takes pictures of tabs for the interface. A screenshot wakes the tab, works out the area when
// more than the visible part is wanted, and then goes to the clipboard or into a download; its
// failures come back as error texts. A thumbnail is a small JPEG of a tab that is awake, and the
// kept picture is read from the engine without a new capture. For these two, having no picture is
// a null answer and not an error.
std::expected<Json, std::string> tab_screenshot(BrowserEngine& engine, const std::string& id, ScreenshotKind kind,
                                                const std::string& to) {
  if (!engine.snapshots().takes()) return std::unexpected(std::string(kScreenshotRefusal));
  if (!engine.tab_info(id)) return std::unexpected("no tab " + id);
  if (auto awake = engine.sleep().ensure_tab_awake(id); !awake) return std::unexpected(awake.error());
  ScreenshotRequest request{.tab = id, .full_page = kind == ScreenshotKind::kFull};
  // The visible part needs no geometry. A full page asks for it with an empty target, an element
  // with a target that holds the picked ref.
  if (kind != ScreenshotKind::kVisible) {
    Json target = Json::object();
    if (kind == ScreenshotKind::kElement) {
      // The user points at the element on the page; the picker waits for their click or Escape.
      auto picked = picture_page_op(engine, id, "pick", Json::object(), 300s);
      if (!picked) return std::unexpected(picked.error());
      // The type is tested before the member is read. A missing ref and one that is not a string
      // end the same way.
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
  // A size that is not known is sent as null, so both members are there in either answer.
  Json size = {{"width", shot->width ? Json(*shot->width) : Json()},
               {"height", shot->height ? Json(*shot->height) : Json()}};
  // The command has checked the target before, so anything but "clipboard" means a saved file
  // here. The copy answers with width, height and bytes; the saved file adds its download, name
  // and path.
  if (to == "clipboard") {
    if (auto copied = engine.snapshots().copy_picture(id, shot->picture); !copied)
      return std::unexpected(copied.error());
    size["bytes"] = shot->picture.size();
    return size;
  }
  // The tab is looked up again because a pick may have taken up to five minutes: the name follows
  // the address it has now, and a tab closed meanwhile gives an empty one.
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
  // A sleeping tab is left asleep: a thumbnail is not worth waking it, unlike a screenshot the
  // user asked for.
  if (!info || info->asleep) return std::nullopt;
  SnapshotRequest request{.jpeg = true};
  // A width of zero or below counts as not given, and the request keeps its default. Other widths
  // are brought within bounds first.
  if (width && *width > 0) request.width = screenshot_width_within_bounds(*width, true);
  auto picture = engine.snapshots().capture(id, request, 10s);
  // A failed or late capture loses its reason here, since the caller is told no more than that
  // there is no picture.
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
    // The kind and the target are both checked before the tab is touched, so a wrong word neither
    // wakes it nor starts a pick.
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
    // Works for a sleeping tab as well, as the tab is neither woken nor captured.
    auto picture = engine->tab_picture(id);
    return picture ? Json(base64_encode(*picture)) : Json();
  }));
}

}  // namespace q7::browser
