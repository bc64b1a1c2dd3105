// A recording stand-in for the window shell, and helpers to run the control_ commands as the router would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/control.h"
#include "control/terminal_integration.h"
#include "core/command.h"

namespace q7::control::test {

struct SentEvent {
  std::string window;  // "*" for a broadcast
  std::string event;
  Json payload;
};

class FakeWindows final : public ControlWindows, public EventSink {
 public:
  std::set<std::string> existing{"main", "w2"};
  std::set<std::string> unreachable;

  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return existing.contains(std::string(label));
  }
  std::expected<void, std::string> send_to_window(std::string_view label, std::string_view event,
                                                  const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    if (unreachable.contains(std::string(label))) return std::unexpected("the page is not loaded");
    record(std::string(label), event, payload);
    return {};
  }
  void broadcast(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    record("*", event, payload);
  }
  Facts window_facts(std::string_view label) override { return {"q7 \u2014 " + std::string(label), false}; }
  // EventSink, for command calls.
  void emit(std::string_view event, const OrderedJson& payload) override { broadcast(event, payload); }
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    (void)send_to_window(window, event, payload);
  }

  /// Waits for the next event named `event` (any window) that was not taken yet.
  std::optional<SentEvent> take(std::string_view event, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    std::unique_lock lock(mutex_);
    std::optional<SentEvent> found;
    cv_.wait_for(lock, wait, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->event == event) {
          found = *it;
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.event == event; });
  }

 private:
  void record(std::string window, std::string_view event, const Json& payload) {
    events_.push_back({std::move(window), std::string(event), payload});
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SentEvent> events_;
};

/// Runs one command of `table` as the router would, from the page of `window`.
inline CommandResult run_command(const CommandTable& table, const std::shared_ptr<FakeWindows>& windows,
                                 std::string_view name, const Json& args, std::string window = "main") {
  for (const auto& command : table) {
    if (command.name == name) {
      CallContext call;
      call.window = std::move(window);
      call.events = windows;
      return command.body(call, args);
    }
  }
  return std::unexpected(command_not_found(name));
}

/// A running endpoint in `folder` whose windows are a `FakeWindows`, and the environment a terminal of window
/// "main" gets, plus Q7_CONTROL_DIR: what a client started by a test needs to reach it.
struct LiveEndpoint {
  std::shared_ptr<ControlState> state;
  std::shared_ptr<FakeWindows> windows;
  std::vector<std::pair<std::string, std::string>> env;
};

inline std::expected<LiveEndpoint, std::string> start_live_endpoint(const std::filesystem::path& folder,
                                                                    ControlHooks hooks = {}) {
  ControlOptions options;
  options.control_folder = folder;
  options.version = "1.1.3";
  options.hooks = std::move(hooks);
  LiveEndpoint live;
  live.state = load_control_settings(options);
  live.windows = std::make_shared<FakeWindows>();
  set_control_windows(*live.state, live.windows);
  if (auto started = start_control_server(live.state); !started) return std::unexpected(started.error());
  if (!attach_control_env(*live.state, "main", live.env)) {
    return std::unexpected(std::string("no terminal control environment"));
  }
  live.env.emplace_back("Q7_CONTROL_DIR", folder.string());
  return live;
}

}  // namespace q7::control::test
