// Shared pieces of the workspace tests: the store folder of the test's own data folder, a recording event
// sink, and a caller of the command table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app_dirs.h"
#include "stores/kv_store.h"
#include "support/test_env.h"
#include "util/json.h"
#include "workspaces/workspaces.h"

namespace q7::ws::test {

// Gives the workspace tests direct access to the stores on disk and a way to run commands without
// a real window. The store helpers all resolve their paths through data_dir, so they work on the
// same folder as the code under test. WsHarness looks a command up by name and runs it with a sink
// that records emitted events until a test takes them.
struct Event {
  std::string name;
  Json payload;
};

// The window label given to emit_to is dropped, so a test cannot tell a targeted event from a
// broadcast. emit_to leaves the locking to emit, because the mutex is not recursive.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    // Hands over the events and empties the list under one lock, so each event is returned once.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

inline std::filesystem::path data_dir() { return *app_data_dir(); }
inline std::filesystem::path store_file(std::string_view key) { return *kv_store_path(data_dir(), key); }
// A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
inline void store(std::string_view key, const Json& value) { ASSERT_TRUE(kv_store_write(data_dir(), key, value)); }
// Goes around kv_store_write, so a test can store text that is not JSON.
inline void store_text(std::string_view key, const std::string& text) { q7::test::write_text(store_file(key), text); }
inline Json stored(std::string_view key) { return *kv_store_read(data_dir(), key); }

/// A catalogue of workspaces with the given ids, each {"name": id, projects: [], webApps: []}.
inline Json catalog_of(std::initializer_list<const char*> ids, int rev = 1) {
  Json catalog{{"v", 1}, {"rev", rev}, {"items", Json::object()}, {"order", Json::array()}};
  for (const char* id : ids) {
    catalog["items"][id] = Json{{"name", id}, {"projects", Json::array()}, {"webApps", Json::array()}};
    // Keeps the order of the arguments; an id given twice would be listed twice here but have one
    // item.
    catalog["order"].push_back(id);
  }
  return catalog;
}

/// The command table with its state and a recorded event sink; windows in `open` count as open.
class WsHarness {
 public:
  // The callback holds this and reads closed_ at each question, so a later close() takes effect at
  // once, and the harness must stay at its address.
  WsHarness()
      : table_(ws_commands(state_, [this](std::string_view label) { return !closed_.contains(std::string(label)); })) {}

  CommandResult call(std::string_view window, std::string_view name, const Json& args = Json::object()) {
    for (const Command& command : table_) {
      if (command.name == name) {
        CallContext context{std::string(window), sink_, {}};
        return command.body(context, args);
      }
    }
    return std::unexpected(command_not_found(name));
  }
  // Returns null after a failed command, because EXPECT lets the test go on.
  Json ok(std::string_view window, std::string_view name, const Json& args = Json::object()) {
    auto answer = call(window, name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
    return answer ? Json(*answer) : Json();
  }
  std::string err(std::string_view window, std::string_view name, const Json& args = Json::object()) {
    auto answer = call(window, name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? answer->dump() : "");
    return answer ? "" : answer.error();
  }
  void close(const std::string& label) { closed_.insert(label); }
  std::vector<Event> events() { return sink_->take(); }
  WsState& state() { return state_; }
  const CommandTable& table() const { return table_; }

 private:
  // Declared before table_, which is built from it and so must be destroyed first.
  WsState state_;
  std::set<std::string> closed_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  CommandTable table_;
};

}  // namespace q7::ws::test
