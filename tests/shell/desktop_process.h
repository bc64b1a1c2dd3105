// The real q7-desktop under `xvfb-run -a`, driven through Q7_TEST_DRIVER=stdin (JSON lines, see
// src/app/line_driver.h). The process runs in its own process group, which the destructor ends for sure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace q7::test {

/// An entry of this name in a DesktopProcess's environment sets the X screen ("1280x720x24"; 1600x1000x24 unless
/// given).
inline constexpr const char* kScreenVariable = "Q7_TEST_XVFB_SCREEN";

/// HOME and the XDG folders of a q7 started by a test, all inside the test's own sandbox.
std::vector<std::pair<std::string, std::string>> private_desktop_env();

class DesktopProcess {
 public:
  /// Starts `xvfb-run -a q7-desktop args...` with the extra environment; `driver` adds Q7_TEST_DRIVER=stdin.
  /// `program` is the build's q7-desktop unless given (an installed copy, say).
  DesktopProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                 bool driver = true, std::filesystem::path program = {});
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  /// Sends a line (with a fresh "id") and waits for its answer line.
  std::optional<nlohmann::json> request(nlohmann::json line,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(90));
  /// Runs an async function body in a window's page; the answer line.
  std::optional<nlohmann::json> eval(const std::string& body, const std::string& window = "main");
  /// Waits until the interface page of the main window has run its start-up script; false on time-out.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  /// Waits for an event line matching `event` (and payload, when given).
  std::optional<nlohmann::json> wait_event(const std::string& event, std::optional<nlohmann::json> payload = {},
                                           std::chrono::milliseconds timeout = std::chrono::seconds(150));
  /// Waits for an event line whose payload passes `match`.
  std::optional<nlohmann::json> wait_event_if(const std::string& event,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(150));
  /// Waits for the process to end on its own; its exit code, or none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text();
  /// The process group of xvfb-run and everything it started.
  int process_group() const { return pid_; }

 private:
  void read_lines(int fd, bool is_stdout);

  int pid_ = -1;
  int in_fd_ = -1;
  int next_id_ = 1000;     // guarded by send_mutex_
  std::mutex send_mutex_;  // one line written at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;
  std::string err_;
  std::optional<int> exit_code_;
  std::thread out_reader_;
  std::thread err_reader_;
};

/// True when xvfb-run is installed (end-to-end tests skip without it).
bool have_xvfb();

}  // namespace q7::test
