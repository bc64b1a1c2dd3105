// A program on pipes for the benchmarks: lines written to its standard input, its standard output read line by
// line. The child keeps no other descriptor of the benchmark's.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace q7::bench {

/// This process's environment ("NAME=value" texts) but for the entries `leave_out` picks.
template <typename LeaveOut>
std::vector<std::string> environment_without(LeaveOut leave_out) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!leave_out(std::string_view(*e))) env.emplace_back(*e);
  }
  return env;
}

class PipedChild {
 public:
  /// Starts `argv` (the program's path first) with exactly the environment `env`.
  PipedChild(std::vector<std::string> argv, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PipedChild() {
    stop();
    if (from_ >= 0) ::close(from_);
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  /// Writes all of `text`; false when the child's input is closed.
  bool write_all(std::string_view text) {
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(to_, text.data() + off, text.size() - off);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  /// The next output line; none at the end of the output.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[1 << 16];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, size_t(n));
    }
  }

  /// Closes the child's input, ends it with SIGTERM when `terminate` (else lets it end on its own), and waits for
  /// it; its output then reads as ended.
  void stop(bool terminate = true) {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (pid_ > 0) {
      if (terminate) ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;
};

}  // namespace q7::bench
