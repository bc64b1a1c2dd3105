/*
 * Serves the window commands pages call and the picks of the application menu. `window_commands`
 * builds a table of closures that share one WindowsArea, the holder of the shell, the window
 * record, the menu and the optional quit and update hooks. New windows, whether asked for by
 * command or by menu, go through `open_app_window`, which settles the label, stores start-up data,
 * places the window and opens it. `window_snapshot` alone is spawned, since it blocks until the
 * main thread has delivered a picture.
 */
#include "app/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/ui_snapshot.h"
#include "core/headless.h"
#include "fs/file_ops.h"
#include "util/base64.h"
#include "util/log.h"

namespace q7 {
namespace {

constexpr size_t kMaxLabelBytes = 64;
// In logical units, added after dividing by the scale; the two edge values below are compared with
// unscaled window and monitor coordinates.
constexpr double kNewWindowOffset = 28;
constexpr int32_t kEdgeSlack = 16;
constexpr int32_t kEdgeInset = 64;

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string no_window(std::string_view label) { return fmt::format("no window {}", label); }

// Three outcomes: null is a success without a value, a fitting value is a success with one, and
// anything else is the error text.
template <class T>
std::expected<std::optional<T>, std::string> optional_member(const Json& value) {
  if (value.is_null()) return std::optional<T>();
  auto converted = json_member_as<T>(value);
  if (!converted)
    return std::unexpected(fmt::format("invalid type: {}, expected {}", value.type_name(), converted.error()));
  return std::optional<T>(std::move(*converted));
}

// The members in the order an array gives them.
constexpr std::string_view kOptionKeys[] = {"label", "init", "x", "y", "focus"};

std::expected<void, std::string> read_option(NewWindowOptions& options, std::string_view key, const Json& value) {
  auto fail = [](const std::string& why) { return std::unexpected(why); };
  if (key == "label") {
    auto label = optional_member<std::string>(value);
    if (!label) return fail(label.error());
    options.label = *label;
  } else if (key == "init") {
    // A null counts as no start-up data, so nothing is stored for the window; an empty object is
    // stored.
    if (!value.is_null()) options.init = value;
  } else if (key == "x" || key == "y") {
    auto number = optional_member<double>(value);
    if (!number) return fail(number.error());
    (key == "x" ? options.x : options.y) = *number;
  } else if (key == "focus") {
    auto focus = optional_member<bool>(value);
    if (!focus) return fail(focus.error());
    options.focus = *focus;
  }
  return {};
}

std::vector<WindowRect> visible_window_rects(const Shell& shell) {
  std::vector<WindowRect> rects;
  for (const auto& label : shell.window_labels()) {
    auto facts = shell.window_facts(label);
    // Unknown facts are read cautiously for visibility but not for minimizing: a window must be
    // known to be visible, while an unknown minimized state lets it pass.
    if (!facts || facts->visible != true || facts->minimized == true) continue;
    if (!facts->scale || *facts->scale <= 0 || !facts->x || !facts->y || !facts->width || !facts->height) continue;
    // Brings positions and sizes to logical units, so that windows on monitors of different scale
    // can be compared with one point: a width of 2560 at scale 2 becomes 1280.
    double s = *facts->scale;
    rects.push_back({label, *facts->x / s, *facts->y / s, *facts->width / s, *facts->height / s});
  }
  return rects;
}

// Where a window without a given position goes: beside the focused window, when there is one.
std::optional<std::pair<double, double>> position_beside_focused(const Shell& shell) {
  auto focused = shell.focused_window();
  if (!focused) return std::nullopt;
  auto facts = shell.window_facts(*focused);
  if (!facts || !facts->x || !facts->y || !facts->scale || *facts->scale <= 0) return std::nullopt;
  // A focused window at x 200 with scale 2 gives 100 + 28 = 128.
  return std::pair{*facts->x / *facts->scale + kNewWindowOffset, *facts->y / *facts->scale + kNewWindowOffset};
}

std::expected<std::string, std::string> settle_label(WindowsArea& area, const std::optional<std::string>& given) {
  if (given) {
    if (!is_valid_window_label(*given)) return std::unexpected("invalid window label: " + *given);
    if (area.shell.has_window(*given)) return std::unexpected(fmt::format("window {} already exists", *given));
    return *given;
  }
  while (true) {
    // Each round draws a new counter value, so the label changes even within the same millisecond
    // and the loop moves on from a label in use.
    auto label = generated_window_label(now_ms(), area.windows->next_counter());
    if (!area.shell.has_window(label)) return label;
  }
}

// Null means no rect. An array must hold exactly four numbers in the order x, y, width, height,
// while an object names the last two "w" and "h".
std::expected<std::optional<WindowRect>, std::string> read_rect(const Json& value) {
  if (value.is_null()) return std::nullopt;
  WindowRect rect;
  double* members[] = {&rect.x, &rect.y, &rect.width, &rect.height};
  if (value.is_array()) {
    if (value.size() < 4)
      return std::unexpected(fmt::format("invalid length {}, expected struct Rect with 4 elements", value.size()));
    if (value.size() > 4) return std::unexpected("trailing characters: expected fewer elements in array");
    for (size_t i = 0; i < 4; ++i) {
      auto number = json_member_as<double>(value[i]);
      if (!number)
        return std::unexpected(fmt::format("invalid type: {}, expected {}", value[i].type_name(), number.error()));
      *members[i] = *number;
    }
    return rect;
  }
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct Rect", value.type_name()));
  RecordReader reader(value);
  rect.x = reader.required<double>("x");
  rect.y = reader.required<double>("y");
  rect.width = reader.required<double>("w");
  rect.height = reader.required<double>("h");
  // The four reads above are checked together here; `rect` must not be used before this test.
  if (!reader.ok()) return std::unexpected(reader.error().message);
  return rect;
}

CommandResult null_answer() { return Json(nullptr); }

}  // namespace

bool is_valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label == "_closed") return false;
  // Tested byte by byte against ASCII, so any character outside it fails, whatever the locale.
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The time is hexadecimal and the counter decimal, with nothing between them: 255 and 7 give
// "wff7". At most 1 + 16 + 20 = 37 characters, so the result stays within the label rules.
std::string generated_window_label(uint64_t now, uint64_t counter) { return fmt::format("w{:x}{}", now, counter); }

std::expected<NewWindowOptions, std::string> read_new_window_options(const Json& value) {
  NewWindowOptions options;
  if (value.is_null()) return options;
  if (value.is_array()) {
    // A shorter array is fine and leaves the remaining options unset: ["a", null, 10] sets the
    // label and x only.
    if (value.size() > std::size(kOptionKeys)) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct NewWindowOptions with 5 elements", value.size()));
    }
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_option(options, kOptionKeys[i], value[i]); !read) return std::unexpected(read.error());
    }
    return options;
  }
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct NewWindowOptions", value.type_name()));
  }
  // Goes through the known keys, not the object's members: unknown members are ignored, and with
  // several bad values the first in this order is reported.
  for (auto key : kOptionKeys) {
    if (auto found = value.find(key); found != value.end()) {
      if (auto read = read_option(options, key, *found); !read) return std::unexpected(read.error());
    }
  }
  return options;
}

// Judges only the given point, the window's top left corner. For a 1920 by 1080 monitor at 0, 0 it
// accepts x from -16 to 1855 and y from -16 to 1015, so a corner may stick out slightly but not
// sit at the far right or bottom edge. The sums are done in 64 bits, so a large monitor position
// plus its size cannot overflow.
bool position_on_some_monitor(int32_t x, int32_t y, const std::vector<Monitor>& monitors) {
  return std::ranges::any_of(monitors, [x, y](const Monitor& m) {
    int64_t mx = m.x, my = m.y;
    return x >= mx - kEdgeSlack && y >= my - kEdgeSlack && x < mx + int64_t(m.width) - kEdgeInset &&
           y < my + int64_t(m.height) - kEdgeInset;
  });
}

void keep_window_on_screen(Shell& shell, const std::string& label) {
  auto facts = shell.window_facts(label);
  auto monitors = shell.monitors();
  // Without a known position or any monitor there is nothing to judge by, and the window stays
  // where it is.
  if (!facts || !facts->x || !facts->y || monitors.empty()) return;
  if (!position_on_some_monitor(*facts->x, *facts->y, monitors)) shell.center_window(label);
}

// Among the windows under the point, other than the caller's, takes the most recently focused one,
// as focus order stands in for stacking order here. Coordinates must be in the units of `rects`.
std::optional<std::string> choose_window_at(const std::vector<WindowRect>& rects,
                                            const std::vector<std::string>& focus_order, std::string_view caller,
                                            double x, double y) {
  auto rank = [&focus_order](const std::string& label) {
    auto found = std::ranges::find(focus_order, label);
    return static_cast<size_t>(found - focus_order.begin());  // not in the list: after every listed window
  };
  const WindowRect* best = nullptr;
  for (const auto& rect : rects) {
    if (rect.label == caller) continue;
    // The right and bottom edges are outside, so two windows that touch do not both claim the
    // shared edge. Written as a negated test, it also skips rects with NaN members.
    if (!(rect.x <= x && x < rect.x + rect.width && rect.y <= y && y < rect.y + rect.height)) continue;
    // With the focus order b, a the ranks are b 0, a 1 and any other label 2; labels of equal rank
    // are settled by name, so the answer does not depend on the order of `rects`.
    if (best == nullptr || std::pair(rank(rect.label), rect.label) < std::pair(rank(best->label), best->label)) {
      best = &rect;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->label;
}

std::expected<std::string, std::string> open_app_window(WindowsArea& area, const NewWindowOptions& options) {
  auto label = settle_label(area, options.label);
  if (!label) return label;
  // Stored before the window opens, because its page may ask for it with `window_init` as soon as
  // it loads.
  if (options.init) area.windows->put_init(*label, *options.init);

  // In headless mode the window is hidden and unfocused whatever the options say. Otherwise only
  // an explicit false prevents focus; leaving the option out counts as true.
  bool headless = is_headless();
  // The page, title and smallest size are every q7 window's; a new one opens smaller than the main window.
  WindowOptions build{.label = *label,
                      .width = 1280,
                      .height = 820,
                      .visible = !headless,
                      .focus = options.focus != false && !headless};
  // A position needs both values; x or y alone is ignored and the window goes beside the focused
  // one. With no focused window either, x and y stay unset and the placing is left to the shell.
  if (options.x && options.y) {
    build.x = options.x;
    build.y = options.y;
  } else if (auto beside = position_beside_focused(area.shell)) {
    build.x = beside->first;
    build.y = beside->second;
  }
  if (auto built = area.shell.open_window(build); !built)
    return std::unexpected("cannot create window: " + built.error().text());
  if (headless) {
    // A parked window skips the on-screen check. The marker is written after opening, so that the
    // labels handed to it come from the shell's current list.
    area.shell.park_window(*label);
    write_headless_marker(area.shell.window_labels());
  } else {
    keep_window_on_screen(area.shell, *label);
  }
  return label;
}

// Ids handled completely here return early; what remains is sent to one window's page as the event
// "menu", provided the id is of the forwarded kind. The hooks are optional, and without one its
// pick does nothing.
void app_menu_pick(WindowsArea& area, std::string_view id) {
  if (id == "quit") {
    if (area.quit) area.quit->flush_webviews_then_exit(QuitRequest{});
    return;
  }
  if (id == "new_window" || id == "new_window_2") {
    if (auto opened = open_app_window(area, {}); !opened) log("new window failed: {}", opened.error());
    return;
  }
  if (id == "agents_pause") {
    if (area.toggle_agents_pause) area.toggle_agents_pause();
    return;
  }
  // Does not return, unlike the branches above: the id still goes through the forwarding test
  // below.
  if (id == "check_updates" && area.wake_update_check) area.wake_update_check();
  if (!is_forwarded_menu_id(id) || is_left_out_menu_id(id)) return;
  // The menu's marks change even when no window is open to receive the pick.
  if (id.starts_with("stage_mode_")) area.menu->set_stage_mode_checks(id);
  if (auto target = pick_app_window(area.shell, area.windows.get())) {
    area.shell.emit_to(*target, "menu", Json(std::string(id)));
  }
}

// An agent's picture paints over the pages it may not see. The calling page names the parts of itself around
// them (`veil`: its views' rects); another window's page cannot, so a picture of it that would show such a page
// is refused.
std::expected<SnapshotArea, std::string> agent_veil(WindowsArea& a, const Json& args, bool own_window) {
  SnapshotArea veil;
  if (a.tabs_hidden_from_agents) veil.veiled_tabs = a.tabs_hidden_from_agents();
  // Only the calling page can name its own rects, so for another window the shell is told to
  // refuse instead of paint over.
  veil.refuse_veiled = !own_window;
  if (!own_window || !args.contains("veil")) return veil;
  const Json& rects = args["veil"];
  if (!rects.is_array()) return std::unexpected("expected an array of rects");
  for (const Json& item : rects) {
    auto one = read_rect(item);
    if (!one) return std::unexpected(one.error());
    // A null item is skipped, not treated as an error.
    if (*one) veil.veiled_rects.push_back({(*one)->x, (*one)->y, (*one)->width, (*one)->height});
  }
  return veil;
}

// Runs off the main thread: it waits for the page to render.
CommandResult window_snapshot(WindowsArea& a, const CallContext& call, const Json& args) {
  ArgReader reader("window_snapshot", args);
  auto label = reader.optional<std::string>("label");
  auto width = reader.optional<double>("width");
  const bool for_agent = reader.optional<bool>("agent").value_or(false);
  if (!reader.ok()) return std::unexpected(reader.error());
  // Read apart from the other arguments because a rect may be an array or an object; a missing one
  // becomes null and means no rect.
  auto rect = read_rect(args.is_object() && args.contains("rect") ? args["rect"] : Json(nullptr));
  if (!rect) return std::unexpected(invalid_args_text("rect", "window_snapshot", rect.error()));
  SnapshotArea area;
  area.width = width;
  if (*rect) area.rect = SnapshotArea::Rect{(*rect)->x, (*rect)->y, (*rect)->width, (*rect)->height};
  const std::string target = label.value_or(call.window);
  if (for_agent) {
    // Ownership is decided by comparing labels, so a page that names its own window is treated
    // like one that names none.
    auto veiled = agent_veil(a, args, target == call.window);
    if (!veiled) return std::unexpected(invalid_args_text("veil", "window_snapshot", veiled.error()));
    area.veiled_tabs = std::move(veiled->veiled_tabs);
    area.veiled_rects = std::move(veiled->veiled_rects);
    area.refuse_veiled = veiled->refuse_veiled;
  }
  auto picture = take_ui_snapshot(a.shell, target, area);
  if (!picture) return std::unexpected(picture.error());
  Json out = Json::object();
  out["data"] = base64_encode(picture->png);
  out["height"] = picture->height;
  out["mimeType"] = "image/png";
  out["width"] = picture->width;
  return out;
}

// Every closure holds its own shared pointer to the area, so the area lives as long as the table's
// entries do. `add` refers to the local table and must not outlive this function.
CommandTable window_commands(std::shared_ptr<WindowsArea> area) {
  CommandTable table;
  auto add = [&table, area](std::string name,
                            std::function<CommandResult(WindowsArea&, const CallContext&, const Json&)> body) {
    table.push_back({std::move(name), CommandMode::kInline,
                     [area, body = std::move(body)](const CallContext& call, const Json& args) {
                       return body(*area, call, args);
                     }});
  };

  add("window_at", [](WindowsArea& a, const CallContext& call, const Json& args) -> CommandResult {
    ArgReader reader("window_at", args);
    auto x = reader.required<double>("x");
    auto y = reader.required<double>("y");
    if (!reader.ok()) return std::unexpected(reader.error());
    auto hit = choose_window_at(visible_window_rects(a.shell), a.windows->focus_order(), call.window, x, y);
    return hit ? Json(*hit) : Json(nullptr);
  });
  add("window_close", [](WindowsArea& a, const CallContext&, const Json& args) -> CommandResult {
    ArgReader reader("window_close", args);
    auto label = reader.required<std::string>("label");
    if (!reader.ok()) return std::unexpected(reader.error());
    if (!a.shell.has_window(label)) return std::unexpected(no_window(label));
    if (auto closed = a.shell.request_close(label); !closed) return std::unexpected(closed.error().text());
    return null_answer();
  });
  add("window_flushed", [](WindowsArea& a, const CallContext& call, const Json& args) -> CommandResult {
    ArgReader reader("window_flushed", args);
    auto round = reader.required<uint64_t>("round");
    auto unsaved = reader.required<std::vector<std::string>>("unsaved");
    if (!reader.ok()) return std::unexpected(reader.error());
    // The window is taken from the call, not from the arguments, so a page reports its unsaved
    // items only for itself.
    if (a.quit) a.quit->state()->flushed(call.window, round, unsaved);
    return null_answer();
  });
  add("window_focus", [](WindowsArea& a, const CallContext&, const Json& args) -> CommandResult {
    ArgReader reader("window_focus", args);
    auto label = reader.required<std::string>("label");
    if (!reader.ok()) return std::unexpected(reader.error());
    if (!a.shell.has_window(label)) return std::unexpected(no_window(label));
    a.shell.unminimize_window(label);
    // Headless windows are restored but never given the focus.
    if (!is_headless()) a.shell.focus_window(label);
    return null_answer();
  });
  add("window_fullscreen", [](WindowsArea& a, const CallContext&, const Json& args) -> CommandResult {
    ArgReader reader("window_fullscreen", args);
    auto label = reader.required<std::string>("label");
    auto on = reader.optional<bool>("on");
    if (!reader.ok()) return std::unexpected(reader.error());
    if (!a.shell.has_window(label)) return std::unexpected(no_window(label));
    auto current = a.shell.window_facts(label).value_or(WindowFacts{}).fullscreen;
    // Without `on` this is a query. It comes before the headless test, so the state can be read in
    // background mode although it cannot be changed.
    if (!on) {
      if (!current) return std::unexpected(fmt::format("cannot read the full-screen state of {}", label));
      return Json(*current);
    }
    if (is_headless()) return std::unexpected(std::string("full screen is not available in background mode"));
    // Nothing to do when the state already matches. An unknown state counts as off: a request for
    // off succeeds at once, while a request for on still goes to the shell.
    if (current == on || (!current && !*on)) return Json(*on);
    if (auto set = a.shell.set_fullscreen(label, *on); !set) return std::unexpected(set.error().text());
    return Json(*on);
  });
  add("window_init", [](WindowsArea& a, const CallContext& call, const Json&) -> CommandResult {
    // The data is handed out once; a second call, for instance after a reload, gets null.
    return a.windows->take_init(call.window).value_or(Json(nullptr));
  });
  add("window_list", [](WindowsArea& a, const CallContext&, const Json&) -> CommandResult {
    auto labels = a.shell.window_labels();
    // Sorted so that the answer does not depend on the order in which the shell lists its windows.
    std::ranges::sort(labels);
    OrderedJson list = OrderedJson::array();
    for (const auto& label : labels) {
      auto facts = a.shell.window_facts(label).value_or(WindowFacts{});
      OrderedJson entry;
      entry["label"] = label;
      entry["title"] = facts.title.value_or("");
      entry["focused"] = facts.focused.value_or(false);
      list.push_back(std::move(entry));
    }
    return ordered_answer(list);
  });
  add("window_new", [](WindowsArea& a, const CallContext&, const Json& args) -> CommandResult {
    // Missing options become null, which `read_new_window_options` takes as all defaults.
    Json value = args.is_object() && args.contains("options") ? args["options"] : Json(nullptr);
    auto options = read_new_window_options(value);
    if (!options) return std::unexpected(invalid_args_text("options", "window_new", options.error()));
    auto opened = open_app_window(a, *options);
    if (!opened) return std::unexpected(opened.error());
    return Json(*opened);
  });
  add("window_quit_ready", [](WindowsArea& a, const CallContext& call, const Json&) -> CommandResult {
    if (a.quit) a.quit->state()->mark_ready(call.window);
    return null_answer();
  });
  add("window_send", [](WindowsArea& a, const CallContext&, const Json& args) -> CommandResult {
    ArgReader reader("window_send", args);
    auto label = reader.required<std::string>("label");
    if (!reader.ok()) return std::unexpected(reader.error());
    if (!a.shell.has_window(label)) return std::unexpected(no_window(label));
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    a.shell.emit_to(label, "window:message", payload);
    return null_answer();
  });
  // Applies to the entry added last, so it must directly follow `window_send`; a command added in
  // between would receive the setting instead.
  table.back().free_text = {"payload"};
  add("window_stage_mode", [](WindowsArea& a, const CallContext&, const Json& args) -> CommandResult {
    ArgReader reader("window_stage_mode", args);
    auto mode = reader.required<std::string>("mode");
    if (!reader.ok()) return std::unexpected(reader.error());
    // The prefix turns "fit" into "stage_mode_fit", the form in which `app_menu_pick` passes its
    // ids. Any other mode is answered with null and leaves the marks alone.
    if (mode == "fit" || mode == "scroll" || mode == "canvas") a.menu->set_stage_mode_checks("stage_mode_" + mode);
    return null_answer();
  });
  add("app_menu_items", [](WindowsArea& a, const CallContext&, const Json&) -> CommandResult {
    return ordered_answer(app_menu_items_json(a.menu->items()));
  });
  add("app_menu_pick", [](WindowsArea& a, const CallContext&, const Json& args) -> CommandResult {
    ArgReader reader("app_menu_pick", args);
    auto id = reader.required<std::string>("id");
    if (!reader.ok()) return std::unexpected(reader.error());
    app_menu_pick(a, id);
    return null_answer();
  });
  // Pushed directly because `add` makes every command inline. Run on the main thread, it would
  // wait for work queued to that same thread until the 15 second limit ran out.
  table.push_back({"window_snapshot", CommandMode::kSpawned,
                   [area](const CallContext& call, const Json& args) { return window_snapshot(*area, call, args); }});
  return table;
}

}  // namespace q7
