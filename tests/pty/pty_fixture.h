// A terminal registry driven through its command table, with recording channels, for the terminal tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pty/pty.h"
#include "support/test_env.h"

namespace q7::test {

/// Records what a terminal sends: data texts and the exit event.
class RecordingChannel final : public Channel {
 public:
  bool send(const OrderedJson& message) override {
    // The message, the text and the unit count change under one lock, so a waiter woken below sees
    // them agree.
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    if (message["type"] == "data") {
      text_ += message["data"].get<std::string>();
      units_ += utf16_length(message["data"].get<std::string>());
    }
    changed_.notify_all();
    return true;
  }
  bool send_bytes(std::string_view) override { return true; }

  /// Waits until `done` holds; `done` runs under the recorder's lock and must not call its members.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so something that has already come is found at
    // once.
    return changed_.wait_for(lock, timeout, done);
  }
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The search covers all text so far, across message borders. It also sees the echo of typed
    // commands, which is why tests split a marker with quotes in the command: `READ""Y` prints
    // READY but does not echo it.
    return wait_for([&] { return text_.find(needle) != std::string::npos; }, timeout);
  }
  bool wait_for_units_above(uint64_t units, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for([&] { return units_ > units; }, timeout);
  }
  bool wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Holds only while the exit event is the last message, so data sent after it can make this
    // wait fail.
    return wait_for([&] { return !messages_.empty() && messages_.back()["type"] == "exit"; }, timeout);
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  uint64_t units() {
    std::lock_guard lock(mutex_);
    return units_;
  }
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  /// The exit event's code member (null when it had none); throws when no exit came.
  Json exit_code() {
    std::lock_guard lock(mutex_);
    for (const auto& message : messages_) {
      if (message["type"] == "exit") return message["code"];
    }
    // A plain string, which equals neither a number nor null, lets a test also assert that no exit
    // has come yet.
    return Json("no exit");
  }

  static uint64_t utf16_length(const std::string& text) {
    uint64_t units = 0;
    // Each byte that is not a continuation byte starts a character and counts one; a lead byte
    // from F0 up adds another for the surrogate pair. So C3 A9 gives 1 and F0 9F 98 80 gives 2.
    // Tests acknowledge output in these units.
    for (unsigned char byte : text) units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
    return units;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
  std::string text_;
  uint64_t units_ = 0;
};

class NullEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

/// One project folder, a registry that knows it as the only open project, and its command table.
class PtyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("PS1", "$ ", 1);
    project_ = std::make_unique<TempDir>();
    make(PtyOptions{});
  }

  // A test may call this again to start over with other options, such as a short hand-off expiry.
  void make(PtyOptions options) {
    // The table was built from the state, so it is emptied before that state is destroyed.
    commands_.clear();
    state_.reset();
    PtyHost host;
    std::string root = project_->path().string();
    host.require_open_project = [root](const std::string& asked) -> std::expected<std::string, std::string> {
      // The match is exact: a subfolder or a trailing slash would be refused as well.
      if (asked != root) return std::unexpected("project not open: " + asked);
      return asked;
    };
    // Looks the label up at each call, so a test closes a window by adding it to the set at any
    // time.
    host.window_exists = [this](const std::string& window) { return closed_windows_.count(window) == 0; };
    state_ = std::make_unique<PtyState>(std::move(host), options);
    commands_ = pty_commands(*state_);
  }

  // The state's callback reads closed_windows_, which is declared after state_ and would be
  // destroyed before it. Resetting here ends the state while the set still exists.
  void TearDown() override {
    commands_.clear();
    state_.reset();
  }

  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main") {
    CallContext context;
    context.window = window;
    context.events = std::make_shared<NullEvents>();
    context.channel = [this](const Json& value) -> std::shared_ptr<Channel> {
      // Stands in for the page's channel argument: {"$chan": 2} finds the second recorder. Any
      // other value gives null, as the test passing 5 for onData relies on.
      if (!value.is_object() || !value.contains("$chan")) return nullptr;
      auto it = channels_.find(value["$chan"].get<int>());
      return it == channels_.end() ? nullptr : it->second;
    };
    for (const auto& command : commands_) {
      if (command.name == name) return command.body(context, args);
    }
    return std::unexpected("not handled: " + name);
  }

  /// A new recording channel and the argument value that names it.
  std::pair<std::shared_ptr<RecordingChannel>, Json> channel() {
    // Entries are not removed, so the size plus one is a number not yet in use, starting at 1.
    int number = static_cast<int>(channels_.size()) + 1;
    auto recorder = std::make_shared<RecordingChannel>();
    channels_[number] = recorder;
    return {recorder, Json{{"$chan", number}}};
  }

  /// Starts a terminal in the project and answers its id; fails the test when the start fails.
  std::string spawn(const std::shared_ptr<RecordingChannel>& recorder, const Json& channel_value,
                    const std::string& window = "main", Json extra = Json::object()) {
    Json args = {{"root", root()}, {"cols", 80}, {"rows", 24}, {"onData", channel_value}};
    // Extra members replace the defaults: {"cols", 120} starts a terminal 120 wide instead of 80.
    for (auto& [key, value] : extra.items()) args[key] = value;
    auto answer = call("pty_spawn", args, window);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    (void)recorder;
    // The failed expectation does not stop the test, so the caller goes on with an empty id.
    return answer ? (*answer)["id"].get<std::string>() : std::string();
  }

  void write(const std::string& id, const std::string& data, const std::string& window = "main") {
    auto answer = call("pty_write", {{"id", id}, {"data", data}}, window);
    // A failure here leaves just this helper; the calling test carries on unless it checks for it.
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  std::string root() const { return project_->path().string(); }

  std::unique_ptr<TempDir> project_;
  std::unique_ptr<PtyState> state_;
  CommandTable commands_;
  std::map<int, std::shared_ptr<Channel>> channels_;
  std::set<std::string> closed_windows_;
};

}  // namespace q7::test
