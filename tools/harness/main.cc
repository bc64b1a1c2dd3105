// q7-harness: the desktop application's areas wired to the recording shell, driven by JSON lines on stdin
// (protocol in src/app/line_driver.h). Window "main" is open at start; HOME and the XDG folders come from the
// environment. Each command line is answered before the next is read, so answers come in input order; events
// and channel messages come as their own lines whenever they happen.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/desktop_app.h"
#include "app/line_driver.h"
#include "app/quit.h"
#include "app/startup.h"
#include "config/config.h"
#include "core/headless.h"
#include "shell/fake_shell.h"
#include "util/log.h"
#include "util/runtime.h"

int main() {
  q7::record_process_start();
  std::mutex out_mutex;
  auto output = [&out_mutex](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
  };

  if (q7::is_headless()) {
    if (auto home = q7::prepare_headless_home(); !home) {
      q7::log("q7 headless: cannot use the headless home {}", home.error().text());
      return 101;
    }
  }
  q7::FakeShell shell;
  std::unique_ptr<q7::DesktopApp> app;
  try {
    app = std::make_unique<q7::DesktopApp>(shell, q7::build_app_config());
  } catch (const std::exception& error) {
    q7::log("q7-harness: cannot register the areas: {}", error.what());
    return 101;
  }
  q7::LineDriver driver(*app, shell, output);
  shell.set_event_observer([&driver](std::string_view window, std::string_view event, const q7::Json& payload) {
    driver.event(window, event, payload);
  });
  if (auto setup = app->setup(); !setup) {
    q7::log("q7-harness: setup failed: {}", setup.error().text());
    return 101;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    driver.handle(line, [done] { done->store(true); });
    auto quitting = [&shell, quit = app->states().find<q7::QuitState>()] {
      return shell.exit_code() && quit && quit->exit_requested();
    };
    while (!done->load() && !quitting()) shell.pump(std::chrono::milliseconds(5));
    shell.pump();
    // A quit round ended the application (the menu's quit): like q7-desktop, end with its code. Closing the last
    // window does not end the harness, so scripts can go on.
    if (quitting()) {
      std::fflush(stdout);
      std::_Exit(*shell.exit_code());
    }
  }
  std::fflush(stdout);
  // Detached area threads may still run; end without running destructors under them.
  std::_Exit(0);
}
