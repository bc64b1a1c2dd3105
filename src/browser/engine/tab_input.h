// Trusted input into tabs' views and their pop-ups' views: the steps an agent sends as native input and the
// clicks and key presses of the test commands. Built by the engine and reached as `engine.input()`; it reaches
// the views through the tab host on the main thread and tells the engine of each input through `InputHost`, so
// the gesture rules know what came from the user's side.
//
// Threads: every call blocks on the main thread and must run off it (async commands).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser/engine/tab_host.h"

namespace q7::browser {

struct AppTabHooks;

/// What the input service asks of the engine; the engine implements it.
class InputHost {
 public:
  virtual ~InputHost() = default;
  /// Trusted input goes to the tab's page, or to its pop-up `popup`'s, now.
  virtual void note_trusted_input(const std::string& tab, std::optional<uint64_t> popup) = 0;
  /// Runs `task` on the main thread and waits for its answer. Error: the main thread's.
  virtual std::expected<void, std::string> run_on_main(std::function<std::expected<void, std::string>()> task) = 0;
};

class TabInput {
 public:
  /// The hooks are the engine's, set once before the first tab.
  TabInput(TabHost& views, InputHost& host, const AppTabHooks& hooks) : views_(views), host_(host), hooks_(hooks) {}

  /// Trusted input steps for the tab's view (the host's `native_input`).
  std::expected<void, std::string> native_input(const std::string& tab, std::vector<NativeInputStep> steps);
  /// Trusted input steps for the view of the tab's pop-up `popup` (the host's `popup_native_input`).
  std::expected<void, std::string> popup_native_input(const std::string& tab, uint64_t popup,
                                                      std::vector<NativeInputStep> steps);
  /// A trusted left click at (x, y) of the tab's view.
  std::expected<void, std::string> TEST_click(const std::string& tab, double x, double y);
  /// A trusted key press in the tab's view (`accelerator` in GTK's form); "<tab>.popup<n>" presses it in
  /// that pop-up window of the tab.
  std::expected<void, std::string> TEST_key(const std::string& tab, const std::string& accelerator);

 private:
  TabHost& views_;
  InputHost& host_;
  const AppTabHooks& hooks_;
};

}  // namespace q7::browser
