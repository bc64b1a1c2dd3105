/*
 * Builds the callbacks through which terminals check a project root and a window; `apps` is held
 * by shared ownership, `shell` only by reference.
 */
#include "pty/app_host.h"

#include <chrono>
#include <future>

#include "project/app_state.h"
#include "shell/shell.h"

namespace q7 {

PtyHost make_pty_host(std::shared_ptr<AppState> apps, Shell& shell, std::shared_ptr<TerminalControl> control) {
  PtyHost host;
  host.require_open_project = [apps](const std::string& root) -> std::expected<std::string, std::string> {
    auto checked = apps->require_open_project(root);
    if (!checked) return std::unexpected(checked.error());
    return checked->string();
  };
  host.window_exists = [&shell](const std::string& window) {
    // Shared with the queued task, which may run after the wait below has given up and still needs
    // somewhere to put its answer.
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    shell.run_on_main([&shell, answer, window] { answer->set_value(shell.has_window(window)); });
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return true;
    return result.get();
  };
  host.control = std::move(control);
  return host;
}

}  // namespace q7
