// The start the window cases share: q7-desktop with its display and its main window found.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "display_env.h"
#include "x_display.h"

namespace q7::test {

/// Starts q7-desktop with `env` into `app`, then finds its display (`display`, `x_env`) and its window titled "q7"
/// (`window`); a part that does not come fails the test.
inline void start_shown_desktop(const DisplayEnv& env, std::optional<DesktopProcess>& app,
                                std::optional<XDisplay>& display, DisplayEnv& x_env, std::string& window) {
  app.emplace(std::vector<std::string>{}, env);
  ASSERT_TRUE(app->wait_ready()) << "the interface never got ready: " << app->stderr_text();
  auto found = XDisplay::of_process_group(app->process_group());
  ASSERT_TRUE(found) << "no display of q7-desktop";
  display.emplace(std::move(*found));
  x_env = display_of(app->process_group());
  ASSERT_FALSE(x_env.empty()) << "no display of q7-desktop";
  window = window_titled(x_env, "^q7$");
  ASSERT_FALSE(window.empty()) << "no q7 window on the display";
}

}  // namespace q7::test
