// The browser engine on the recording tab host, with a main loop and the browser's command table: the fixture of
// the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "browser/browser.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {

/// Keeps every event the engine emits, to wait for one.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override;
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  /// The first event of that name whose payload text passes `match`, waiting for it up to a generous limit.
  std::optional<std::string> wait_for(std::string_view name, std::function<bool(const std::string&)> match);
  size_t count(std::string_view name);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class BrowserEngineTest : public ::testing::Test {
 protected:
  BrowserEngineTest();
  ~BrowserEngineTest() override;

  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main");
  TabInfo open(const std::string& url, Json extra = Json::object());
  /// The tab's first record that says it finished loading.
  std::optional<std::string> loaded(const std::string& id);

  test::TempDir base_;
  std::mutex figures_mutex_;
  std::map<uint32_t, ProcessFigures> figures_;
  std::map<std::string, std::string> window_profiles_;  // what each window's workspace names
  Json settings_ = Json::object();
  test::MainLoop loop_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  FakeTabHost host_;
  BrowserArea area_;
  CommandTable table_;
};

}  // namespace q7::browser
