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

AgentDispatcher::AgentDispatcher()
    : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
            [](std::string_view w) { return w == "main"; }) {
  EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                       .events = events_,
                       .settings = [this] { return settings_; },
                       .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                       .cache_dir = base_ / "cache"};
  area_ = make_browser_area(
      host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
  loop_.sync([this] { host_.set_sink(area_.engine.get()); });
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
