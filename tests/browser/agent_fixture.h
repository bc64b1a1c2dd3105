// The browser engine on the recording tab host, driven through the agent dispatcher: the fixture of the agent
// tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {

/// Drops every event but "browser:open", whose payloads it keeps in order.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view name, const OrderedJson& payload) override;
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
  std::vector<Json> opens();

 private:
  std::mutex mutex_;
  std::vector<Json> opens_;
};

/// The browser area over the recording `host` as the agent fixtures build it: main-thread tasks go to `loop`, files
/// under `base`, and the host reports to the area's engine (until the fixture sets the sink back to none).
BrowserArea make_recording_area(FakeTabHost& host, test::MainLoop& loop, const test::TempDir& base,
                                std::shared_ptr<EventSink> events, std::function<Json()> settings);

class AgentDispatcher : public ::testing::Test {
 protected:
  AgentDispatcher();
  ~AgentDispatcher() override;
  std::expected<Json, std::string> run(const Json& request, std::optional<std::string> by = std::nullopt) {
    return run_agent_action(area_, request, by);
  }
  /// Opens a tab through the dispatcher and answers its id.
  std::string open(const std::string& url, Json extra = Json::object());

  test::TempDir base_;
  std::shared_ptr<NoEvents> events_ = std::make_shared<NoEvents>();
  test::MainLoop loop_;
  Json settings_ = Json::object();
  FakeTabHost host_;
  BrowserArea area_;
};

}  // namespace q7::browser
