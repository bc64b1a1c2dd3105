// The trusted route of the agent's input actions: the page model says where an action lands and checks it as
// for in-page input, the host sends the window system's own events to the tab's view, and the page model reads
// back what the page made of them. Every answer carries `input` "native".
//
// Threads: runs on the action's worker thread; `send` and `page_op` do their own hops to the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/agent/actions.h"
#include "browser/engine/tab_host.h"
#include "util/json.h"

namespace q7::browser {

/// Runs an op of the agent page model in one document of the action's tab.
using NativePageOp =
    std::function<std::expected<Json, std::string>(std::string_view op, Json args, std::chrono::seconds limit)>;

struct NativeRoute {
  /// Runs an op of the agent page model in the action's tab (in the frame the action acts in).
  NativePageOp page_op;
  /// Sends steps to the tab's view.
  std::function<std::expected<void, std::string>(std::vector<NativeInputStep> steps)> send;
  /// Waits between two looks at the page (a test passes one that does not wait).
  std::function<void(std::chrono::milliseconds)> pause;
  /// Answers the file chooser the tab's page opened (waiting a little for it) with checked paths; null where
  /// the host holds no page dialogs.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& files)> answer_chooser;
  /// Where a point of the acting page's viewport lands in the view, for an action in a frame of another site;
  /// none: the page's own document, whose points are the view's.
  std::function<std::expected<std::pair<double, double>, std::string>(double x, double y)> to_view = {};
  /// The page model of the document that holds the keyboard focus now, which a key may have moved into or out of
  /// a frame of another site; none: `page_op`.
  std::function<std::expected<NativePageOp, std::string>()> focused = {};
  /// Makes the iframe `iframe` (a ref an op answered as `inFrame`) the frame `page_op` acts in; none where the
  /// host does not reach frames of another site.
  std::function<std::expected<void, std::string>(const std::string& iframe)> enter = {};
};

/// Which button a pointer action presses.
enum class MouseButton { kLeft, kRight, kMiddle };
/// "left" (or none), "right", "middle", exact words; else "button must be left, right or middle (got “…”)".
std::expected<MouseButton, std::string> parse_mouse_button(const std::optional<std::string>& text);

/// What the page says of the field the keys went to (its `keyState` answer): whether it saw the key at all,
/// whether its handlers took it, whether the engine edited, and whether the field holds one line.
struct FieldInputState {
  bool seen = false, taken = false, edited = false, single_line = false;
};
/// Each flag is true only where its member is the JSON value true; anything but an object gives four false.
FieldInputState read_field_input_state(const Json& answer);

/// A key chord ("Meta+Enter", "Control+a", "+", "Control++") as a key step. Modifier words: Control (Ctrl),
/// Meta (Cmd, Command, Super), Shift, Alt (Option), any letter case. Error: "unknown modifier “…” in “…”".
std::expected<NativeInputStep, std::string> native_chord(std::string_view chord);

/// `click` with `input` "native": the page's `point`, move, press and release (`clickCount`, `double`,
/// `button`, `modifiers`), then the page's count of trusted presses.
std::expected<Json, std::string> native_click(const NativeRoute& route, const Json& args);
/// `check` with `input` "native": a trusted click on the box (or its label) when its state differs.
std::expected<Json, std::string> native_check(const NativeRoute& route, const Json& args);
/// `type` with `mode` "keys", "insert" or "paste".
std::expected<Json, std::string> native_type(const NativeRoute& route, const Json& args, TypeMode mode);
/// `press` with `input` "native".
std::expected<Json, std::string> native_press(const NativeRoute& route, const Json& args);
/// `scroll` with `input` "native" by `dx` / `dy`: a wheel under the target (or the page's middle).
std::expected<Json, std::string> native_scroll(const NativeRoute& route, const Json& args);
/// `selectOption` of a select with `input` "native": a trusted click opens the page's own pop-up menu, which
/// picks the option `chooseFind` named (the first wanted value); `chooseState` reads the choice back. A select
/// shown as a list takes a trusted click on each wanted row instead: a plain click on the first (which clears
/// what was chosen before), Control held for the others of a `multiple` one.
std::expected<Json, std::string> native_select(const NativeRoute& route, const Json& element,
                                               const std::vector<std::string>& values);
/// `upload` with `input` "native": the paths are checked, a trusted click on the target opens the page's file
/// chooser, and the chooser is answered with the paths.
std::expected<Json, std::string> native_upload(const NativeRoute& route, const Json& element,
                                               const std::vector<std::string>& paths);
/// `drag` with `input` "native": press on `from`, `steps` moves, release on `to` (or at `x`, `y`).
std::expected<Json, std::string> native_drag(const NativeRoute& route, const Json& args);
/// Moves the pointer onto the element the args name, as a person's hand does (menus that open on pointer-over).
std::expected<Json, std::string> native_hover(const NativeRoute& route, const Json& args);

}  // namespace q7::browser
