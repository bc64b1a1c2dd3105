// The real q7-desktop with agent control on (external agents, no confirmation cards), a project open, and the
// endpoint's address, token and process read from its endpoint file: for tests that act on it as an agent does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/client_runner.h"
#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7::test {

class AgentDesktopTest : public DesktopTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    control_ = dir_.path() / "control";
    project_ = dir_.path() / "proj";
    std::filesystem::create_directories(control_);
    std::filesystem::create_directories(project_);
    std::filesystem::permissions(control_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    write_text(control_ / "config.json", R"({"enabled":true,"external":true,"confirm":"none"})");
    prepare_project();
    return agent_env();
  }
  /// Fills the project folder before the desktop starts.
  virtual void prepare_project() {}

  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    using namespace std::chrono_literals;
    for (int i = 0; i < 600 && !std::filesystem::exists(control_ / "endpoint.json"); ++i)
      std::this_thread::sleep_for(100ms);
    auto published = nlohmann::json::parse(read_text(control_ / "endpoint.json"), nullptr, false);
    ASSERT_TRUE(published.is_object()) << "no control endpoint: " << app_->stderr_text();
    std::string endpoint = published.value("endpoint", "");
    port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    token_ = published.value("token", "");
    pid_ = published.value("pid", 0);
    ASSERT_FALSE(token_.empty());
    auto opened = q7({"project.open", "path=" + project_.string()});
    ASSERT_EQ(opened.code, 0) << opened.err;
  }

  std::vector<std::pair<std::string, std::string>> agent_env() const {
    auto env = private_desktop_env();
    env.emplace_back("Q7_CONTROL_DIR", control_.string());
    env.emplace_back("Q7_SECRETS_BACKEND", "file");
    return env;
  }
  /// The real `q7` client against this desktop.
  cli::test::Ran q7(const std::vector<std::string>& words) { return cli::test::run_q7(words, agent_env()); }
  /// True while the desktop runs and its interface answers a command.
  bool answers() { return command("platform_caps", nlohmann::json::object()).contains("ok"); }

  TempDir dir_;
  std::filesystem::path control_;
  std::filesystem::path project_;
  int port_ = 0;
  int pid_ = 0;
  std::string token_;
};

}  // namespace q7::test
