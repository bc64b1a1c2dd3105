// `q7-harness` as a live child process with its standard input and output on pipes, for tests that talk to it
// while it runs (its control endpoint, its exit roads). One-shot runs use harness_client.h instead.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/piped_child.h"
#include "support/test_env.h"
#include "util/json.h"

extern char** environ;

namespace q7::test {

class HarnessProcess {
 public:
  /// Starts the harness with the environment of the test less every Q7_CONTROL_*, plus Q7_CONTROL_DIR and
  /// `extra_env` ("NAME=value").
  explicit HarnessProcess(const std::filesystem::path& control_folder, const std::vector<std::string>& extra_env = {}) {
    std::string program = (bin_dir() / "q7-harness").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("Q7_CONTROL_")) env_text.emplace_back(*e);
    }
    env_text.push_back("Q7_CONTROL_DIR=" + control_folder.string());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The signals a test process may ignore start with their default action, as under a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {program.data(), nullptr};
    auto child = spawn_piped(program.c_str(), argv, envp.data(), {.close_other_fds = true, .attributes = &attributes});
    posix_spawnattr_destroy(&attributes);
    pid_ = child.pid;
    to_child_ = child.to_child;
    from_child_ = child.from_child;
    reader_ = std::thread([this] { read_lines(); });
  }
  /// Closes its input (which ends it); one that is still there after 10 s is killed.
  ~HarnessProcess() {
    close_input();
    if (wait_exit(std::chrono::seconds(10)) == kStillRunning && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    ::close(from_child_);
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  static constexpr int kStillRunning = -2;

  pid_t pid() const { return pid_; }
  void send(const Json& line) {
    std::string text = to_compact(line) + "\n";
    ASSERT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  /// The exit code (-1 after a signal), or kStillRunning when it has not ended within `wait`.
  int wait_exit(std::chrono::milliseconds wait) {
    if (exit_code_) return *exit_code_;
    auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return kStillRunning;
  }
  /// The next output line that `match` accepts (earlier non-matching lines stay queued).
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, wait, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (match(*it)) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Json> answer(int id, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return wait_for([id](const Json& l) { return l.contains("id") && l["id"] == id; }, wait);
  }
  std::optional<Json> event(const std::string& name, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return wait_for([&](const Json& l) { return l.value("event", "") == name; }, wait);
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        Json line = Json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> lines_;
};

}  // namespace q7::test
