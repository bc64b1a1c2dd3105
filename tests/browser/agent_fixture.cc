#include "browser/agent_fixture.h"

namespace q7::browser {

namespace fs = std::filesystem;

void NoEvents::emit(std::string_view name, const OrderedJson& payload) {
  std::lock_guard lock(mutex_);
  if (name == "browser:open") opens_.push_back(Json::parse(payload.dump()));
}

std::vector<Json> NoEvents::opens() {
  std::lock_guard lock(mutex_);
  return opens_;
}

BrowserArea make_recording_area(FakeTabHost& host, test::MainLoop& loop, const test::TempDir& base,
                                std::shared_ptr<EventSink> events, std::function<Json()> settings) {
  EngineOptions engine{.post_main = [&loop](std::function<void()> task) { loop.post(std::move(task)); },
                       .events = std::move(events),
                       .settings = std::move(settings),
                       .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                       .cache_dir = base / "cache"};
  BrowserArea area = make_browser_area(
      host, {{[dir = base.path()]() -> std::expected<fs::path, std::string> { return dir; }, {"q7app://app"}}, engine});
  loop.sync([&] { host.set_sink(area.engine.get()); });
  return area;
}

AgentDispatcher::AgentDispatcher()
    : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
            [](std::string_view w) { return w == "main"; }) {
  area_ = make_recording_area(host_, loop_, base_, events_, [this] { return settings_; });
}

AgentDispatcher::~AgentDispatcher() {
  loop_.sync([this] { host_.set_sink(nullptr); });
}

std::string AgentDispatcher::open(const std::string& url, Json extra) {
  extra["action"] = "open";
  extra["url"] = url;
  auto opened = run(extra);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  return opened ? (*opened)["tab"].get<std::string>() : "";
}

}  // namespace q7::browser
