// Calls the fs and project command tables the way the router would, recording the events they emit.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/command.h"
#include "fs/fs_commands.h"
#include "fs/search_commands.h"
#include "project/app_state.h"
#include "watcher/project_watcher.h"

namespace q7::test {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    emit(event, payload);
    std::lock_guard lock(mutex);
    windows.emplace_back(window);
  }
  std::vector<std::pair<std::string, OrderedJson>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, OrderedJson>> events;  // payloads as sent, members in order
  std::vector<std::string> windows;                         // the window of each event sent to one
};

// A channel back to the page that keeps what it was sent, a message written as text (core/written_answer.h) as
// the page reads it; `close()` is the page going away.
class RecordingChannel final : public Channel {
 public:
  bool send(const OrderedJson& message) override {
    std::lock_guard lock(mutex);
    if (messages.size() >= close_after) closed = true;
    if (closed) return false;
    if (!message.is_binary()) {
      messages.push_back(message);
      return true;
    }
    auto read = parse_ordered_json(answer_to_text(message));
    messages.push_back(read ? std::move(*read) : OrderedJson("not JSON: " + answer_to_text(message)));
    return true;
  }
  bool send_bytes(std::string_view) override { return !closed; }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  std::vector<OrderedJson> take() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }
  std::mutex mutex;
  std::vector<OrderedJson> messages;
  bool closed = false;
  size_t close_after = SIZE_MAX;  // the page goes away once it has this many messages
};

class Commands {
 public:
  explicit Commands(AppState& state) {
    for (auto& c : fs_commands(state)) table_.push_back(std::move(c));
    for (auto& c : project_commands(state, start_project_watcher)) table_.push_back(std::move(c));
    for (auto& c : search_commands(state, unsaved)) table_.push_back(std::move(c));
  }
  /// An argument {"$chan": n} is `channel`.
  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main") {
    CallContext ctx{window, sink, {}};
    ctx.channel = [this](const Json& value) -> std::shared_ptr<Channel> {
      return value.is_object() && value.contains("$chan") ? channel : nullptr;
    };
    for (const auto& c : table_) {
      if (c.name == name) return c.body(ctx, args);
    }
    return std::unexpected(command_not_found(name));
  }
  std::shared_ptr<UnsavedBuffers> unsaved = std::make_shared<UnsavedBuffers>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

 private:
  CommandTable table_;
};

inline std::string bytes_of(const Json& value) {
  const auto& bin = value.get_binary();
  return std::string(bin.begin(), bin.end());
}

}  // namespace q7::test
