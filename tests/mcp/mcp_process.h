// The real `q7 mcp` as a child process with its standard input and output on pipes, for the MCP tests.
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/piped_child.h"
#include "support/test_env.h"
#include "util/json.h"

extern char** environ;

namespace q7::mcp::test {

using namespace std::chrono_literals;

class McpProcess {
 public:
  /// Starts `q7 mcp` with the environment of the test less every Q7_CONTROL_*, Q7_ROLE and Q7_MCP_TOOLS, plus `env`.
  /// Its output is read from the start, or only from `start_reading()` on when `read_output` is false.
  explicit McpProcess(const std::vector<std::pair<std::string, std::string>>& env, bool read_output = true) {
    std::string program = q7::test::client_binary().string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("Q7_CONTROL_") || entry.starts_with("Q7_ROLE=") || entry.starts_with("Q7_MCP_TOOLS="))
        continue;
      env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string word = "mcp";
    char* argv[] = {program.data(), word.data(), nullptr};
    // The control server's sockets in this process are not close-on-exec: keep them out of the child, or its
    // copy of the listening socket would keep the port open after the server stops.
    auto child = q7::test::spawn_piped(program.c_str(), argv, envp.data(), {.close_other_fds = true});
    pid_ = child.pid;
    to_child_ = child.to_child;
    from_child_ = child.from_child;
    if (read_output) start_reading();
  }
  ~McpProcess() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    close_output();
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Hands each output line to `sink` instead of keeping it (for long runs); before `start_reading()` only.
  void set_line_sink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }
  void start_reading() {
    if (!reader_.joinable() && from_child_ >= 0) reader_ = std::thread([this] { read_lines(); });
  }
  /// Waits until every writer of the output has closed it and each line has been taken.
  void wait_output_end() {
    if (reader_.joinable()) reader_.join();
  }
  /// Closes the agent's end of the output, as an agent that went away does (before any reading only).
  void close_output() {
    if (from_child_ >= 0 && !reader_.joinable()) ::close(from_child_);
    if (!reader_.joinable()) from_child_ = -1;
  }
  void send_raw(std::string_view text) {
    ASSERT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send(const Json& message) { send_raw(to_compact(message) + "\n"); }
  /// Writes all of `text`, waiting while the pipe is full; false once the input is closed or fails. Any thread.
  bool write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(to_child_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  /// Sends a request and waits for its reply.
  std::optional<Json> ask(const Json& id, std::string_view method, Json params = nullptr,
                          std::chrono::milliseconds wait = 10s) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    send(request);
    return reply(id, wait);
  }
  std::optional<Json> reply(const Json& id, std::chrono::milliseconds wait = 10s) {
    return wait_for([&](const Json& line) { return line.contains("id") && line["id"] == id; }, wait);
  }
  /// The next output line that `match` accepts; earlier lines that it does not accept stay queued.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, wait, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (match(*it)) {
          found = std::move(*it);
          lines_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> raw_lines() {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  /// Waits for the exit code (-1 after a signal or when it does not end within `wait`).
  int wait_exit(std::chrono::milliseconds wait = 10s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string text = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (sink_) {
          sink_(text);
          continue;
        }
        std::lock_guard lock(mutex_);
        raw_.push_back(text);
        lines_.push_back(Json::parse(text, nullptr, false));
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::function<void(std::string_view)> sink_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> lines_;
  std::vector<std::string> raw_;
};

}  // namespace q7::mcp::test
