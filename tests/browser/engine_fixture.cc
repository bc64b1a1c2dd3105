#include "browser/engine_fixture.h"

#include <thread>

#include "browser/data/tab_files.h"
#include "browser/tab_info_reader.h"

namespace q7::browser {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void RecordingEvents::emit(std::string_view event, const OrderedJson& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), answer_to_text(payload));
  changed_.notify_all();
}

std::optional<std::string> RecordingEvents::wait_for(std::string_view name,
                                                     std::function<bool(const std::string&)> match) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, 10s, [&] {
    for (const auto& [event, payload] : events_) {
      if (event == name && match(payload)) {
        found = payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t RecordingEvents::count(std::string_view name) {
  std::lock_guard lock(mutex_);
  return std::ranges::count_if(events_, [&](const auto& e) { return e.first == name; });
}

BrowserEngineTest::BrowserEngineTest()
    : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
            [](std::string_view w) { return w == "main" || w == "w2"; }) {
  EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                       .events = events_,
                       .settings =
                           [this] {
                             std::lock_guard lock(figures_mutex_);
                             return settings_;
                           },
                       .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                       .cache_dir = base_ / "cache",
                       .hidden_save_delay = 20ms,
                       .history_save_delay = 50ms,
                       .window_profile = [this](const std::string& window) -> std::optional<std::string> {
                         std::lock_guard lock(figures_mutex_);
                         if (auto it = window_profiles_.find(window); it != window_profiles_.end()) return it->second;
                         return std::nullopt;
                       },
                       .process_figures = [this](uint32_t pid) -> std::optional<ProcessFigures> {
                         std::lock_guard lock(figures_mutex_);
                         if (auto it = figures_.find(pid); it != figures_.end()) return it->second;
                         return std::nullopt;
                       },
                       .system_figures = [] { return SystemFigures{.ram = 0, .q7 = 1, .pressure = "normal"}; },
                       .wake_settle_delay = 50ms,
                       .sleep_settle_limit = 100ms};
  host_.TEST_set_capabilities({.state_bytes = true, .process_ids = true});
  area_ = make_browser_area(
      host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
  loop_.sync([this] { host_.set_sink(area_.engine.get()); });
  table_ = browser_commands(area_.engine, true);
}

BrowserEngineTest::~BrowserEngineTest() {
  loop_.sync([this] { host_.set_sink(nullptr); });
  // A delayed history write may hold the engine a moment longer: the state it writes from outlives it.
  std::weak_ptr<BrowserEngine> engine = area_.engine;
  auto state = area_.state;
  table_.clear();
  area_ = {};
  for (int i = 0; i < 10000 && !engine.expired(); ++i) std::this_thread::sleep_for(1ms);
}

CommandResult BrowserEngineTest::call(const std::string& name, const Json& args, const std::string& window) {
  CallContext context{window, events_, {}};
  for (const auto& command : table_) {
    if (command.name == name) return command.body(context, args);
  }
  return std::unexpected(command_not_found(name));
}

TabInfo BrowserEngineTest::open(const std::string& url, Json extra) {
  extra["url"] = url;
  auto answer = call("browser_tab_open", {{"args", extra}});
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  return tab_info_from_text(answer_to_text(*answer)).value();
}

std::optional<std::string> BrowserEngineTest::loaded(const std::string& id) {
  return events_->wait_for("browser:tab", [&](const std::string& p) {
    return has(p, "\"id\":\"" + id + "\"") && has(p, "\"loading\":false");
  });
}

}  // namespace q7::browser
