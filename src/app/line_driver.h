// The JSON-lines driver of the desktop application, spoken by `q7-harness` (over the recording shell) and by
// `q7-desktop` when Q7_TEST_DRIVER=stdin (over the real shell, for end-to-end tests).
//
// In, one JSON object a line:
//   {"id":1,"win":"main","cmd":"fs_read_text","args":{...}}      a command as the window's page would call it;
//                                                                 "origin" overrides the page origin (default:
//                                                                 the interface's); an argument value
//                                                                 {"$chan":7} becomes a channel
//   {"id":2,"ctl":"open_window","label":"w2"}                    control lines: open_window, close_window
//                                                                 (label), focus (win), drop (win, paths),
//                                                                 advance_clock (ms), wait (ms),
//                                                                 second_launch (args, cwd), eval (win, js: an
//                                                                 async function body),
//                                                                 snapshot (win, path),
//                                                                 scheme (scheme, win, method, uri, headers: an
//                                                                 object) -> {"status","headers","body":base64},
//                                                                 labels, menu (win: the menu bar it
//                                                                 shows, or null), keys (win, keys: an
//                                                                 accelerator text pressed on it)
//   "concurrent": true on a command line (q7-desktop's stdin driver): the lines after it do not wait for
//                                                                 its answer (a call that waits for the user)
// Out, one JSON object a line:
//   {"id":1,"ok":<answer>} or {"id":1,"err":"<error text>"}      exactly one per input line
//   {"event":"fs:changed","win":"main","payload":...}            whenever an event reaches a window
//   {"chan":7,"win":"main","data":...}                           channel messages ("bytes":"<base64>" for raw
//                                                                 byte messages)
//
// Threads: `handle` runs on the main thread; answers, events and channel lines may be written from any thread
// (the output function must be safe for that and write each line whole).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop_app.h"

namespace q7 {

class LineDriver {
 public:
  using Output = std::function<void(const std::string& line)>;

  LineDriver(DesktopApp& app, Shell& shell, Output output) : app_(app), shell_(shell), output_(std::move(output)) {}

  /// Handles one input line (a lone surrogate escape read as U+FFFD). `done` runs once the line's answer was
  /// written (possibly later, from any thread).
  void handle(std::string_view line, std::function<void()> done);

  /// Writes an event line.
  void event(std::string_view window, std::string_view event, const OrderedJson& payload);

 private:
  void control(const Json& id, const Json& request, const std::function<void()>& done);
  void answer(const Json& id, const CommandResult& result);

  DesktopApp& app_;
  Shell& shell_;
  Output output_;
};

}  // namespace q7
