// What the real-desktop tests share: a fixture site on loopback and a test case that starts the real q7-desktop
// (test hooks on) and drives it through its line driver.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_process.h"

namespace q7::test {

/// A fixture site on a free port of a loopback address (127.0.0.1 unless given; another one is another site),
/// served from a thread of its own. `routes` sets the server's handlers before it takes its first request;
/// handlers may read `port()` of the site they belong to.
class LoopbackSite {
 public:
  explicit LoopbackSite(const std::function<void(httplib::Server&)>& routes, const std::string& address = "127.0.0.1");
  ~LoopbackSite();
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  std::string address_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

/// A test case with the real q7-desktop under xvfb-run, started with test hooks and ready once its interface page
/// has loaded (skipped where xvfb-run is missing).
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override;
  /// Quits the desktop the way its driver does at the end of its input, then starts it again on the same
  /// folders; false when it did not come back.
  bool restart();
  /// Stops the desktop before the case's own sites and servers go, so none waits on a connection it still holds.
  void TearDown() override { app_.reset(); }
  /// Environment added to the private HOME and XDG folders and the test hooks; override to add more.
  virtual std::vector<std::pair<std::string, std::string>> extra_env() { return {}; }

  /// A command of the main window's interface; {"err": "no answer"} when none came in time.
  nlohmann::json command(const std::string& cmd, nlohmann::json args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(90));
  /// A browser-agent action through the main window.
  nlohmann::json agent(nlohmann::json action);

  std::optional<DesktopProcess> app_;

 private:
  void start();
};

}  // namespace q7::test
