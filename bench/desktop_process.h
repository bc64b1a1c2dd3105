// The real q7-desktop for the benchmarks that need its window: started in a private home, driven on standard input
// (JSON lines of the test driver), in its own process group. Needs a display: run under `xvfb-run -a`.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "util/json.h"

namespace q7::bench {

namespace fs = std::filesystem;

inline fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }
/// The build's own q7-desktop, or Q7_BENCH_DESKTOP's (another build's, to compare with in the same run).
inline fs::path desktop_path() {
  const char* other = std::getenv("Q7_BENCH_DESKTOP");
  if (other != nullptr && *other != '\0') return other;
  return self_path().parent_path().parent_path() / "bin" / "q7-desktop";
}

/// A fresh folder under /tmp for one desktop's home and control folder.
inline fs::path temp_base(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  return ::mkdtemp(pattern.data());
}

class Desktop {
 public:
  /// `control`: agent control on, outside agents allowed, no confirmations.
  Desktop(const fs::path& base, bool control) : base_(base) {
    fs::create_directories(base / "run");
    fs::permissions(base / "run", fs::perms::owner_all, fs::perm_options::replace);
    if (control) {
      fs::create_directories(base / "control");
      fs::permissions(base / "control", fs::perms::owner_all, fs::perm_options::replace);
      std::ofstream(base / "control" / "config.json") << R"({"enabled":true,"external":true,"confirm":"none"})";
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    start_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int log = ::open((base / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      std::string b = base.string();
      ::setenv("Q7_TEST_DRIVER", "stdin", 1);
      ::setenv("HOME", (b + "/home").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (b + "/run").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (b + "/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (b + "/config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (b + "/cache").c_str(), 1);
      ::setenv("Q7_CONTROL_DIR", (b + "/control").c_str(), 1);
      std::string exe = desktop_path().string();
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // Every line the desktop writes is read at once, so that it never waits on a full pipe; answers are kept.
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Desktop() {
    if (pid_ <= 0) return;
    ::close(in_);
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::kill(-pid_, SIGKILL);
    reader_.join();
    ::close(out_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const fs::path& base() const { return base_; }
  pid_t pid() const { return pid_; }

  /// The processor time the window's processes have used so far, in seconds: its own and the engine's, which
  /// share its process group.
  double group_cpu_seconds() const {
    long ticks = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t name_end = text.rfind(')');  // the program's name may hold spaces and parentheses
      if (name_end == std::string::npos) continue;
      std::istringstream fields(text.substr(name_end + 2));
      std::string field;
      long group = 0, user = 0, system = 0;
      for (int at = 0; at <= 12 && fields >> field; ++at) {
        if (at == 2) group = std::atol(field.c_str());
        if (at == 11) user = std::atol(field.c_str());
        if (at == 12) system = std::atol(field.c_str());
      }
      if (group == pid_) ticks += user + system;
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  /// Runs `js` (an async function body) in the main window; the answer's `ok` value, or none on an error.
  std::optional<Json> eval(const std::string& js, std::chrono::seconds wait = std::chrono::seconds(300)) {
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++last_id_;
    }
    std::string line = to_compact(Json{{"id", id}, {"ctl", "eval"}, {"win", "main"}, {"js", js}}) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, wait, [&] { return answers_.contains(id) || ended_; })) return std::nullopt;
    auto found = answers_.find(id);
    if (found == answers_.end()) return std::nullopt;
    Json answer = std::move(found->second);
    answers_.erase(found);
    if (!answer.contains("ok")) {
      last_error_ = to_compact(answer);
      return std::nullopt;
    }
    return answer["ok"];
  }

  /// Presses an accelerator ("CmdOrCtrl+P", "p") on the main window as the window system delivers keys (the page
  /// sees a trusted key); false when the driver refused it.
  bool keys(const std::string& accelerator, std::chrono::seconds wait = std::chrono::seconds(30)) {
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++last_id_;
    }
    std::string line = to_compact(Json{{"id", id}, {"ctl", "keys"}, {"win", "main"}, {"keys", accelerator}}) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, wait, [&] { return answers_.contains(id) || ended_; })) return false;
    auto found = answers_.find(id);
    if (found == answers_.end()) return false;
    const bool ok = found->second.contains("ok");
    if (!ok) last_error_ = to_compact(found->second);
    answers_.erase(found);
    return ok;
  }

  /// Seconds from the start until the page says it is ready; negative on failure.
  double wait_ready() {
    for (int i = 0; i < 4000; ++i) {
      auto ready = eval("return document.documentElement.dataset.ready||null;", std::chrono::seconds(30));
      // g++ 12 reports an access past a temporary once it inlines this text comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
      if (ready && *ready == "1") {
#pragma GCC diagnostic pop
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      }
      if (ended()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  /// The last error answer, and the start of the desktop's standard error.
  std::string why() {
    std::ifstream log(base_ / "stderr.txt");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex_);
    return last_error_ + " " + text.substr(0, 400);
  }

 private:
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(buffer.data() + start, end - start);
        if (!line.starts_with("{\"id\":")) continue;  // events and channel lines
        auto answer = parse_json(line);
        if (!answer || !(*answer)["id"].is_number_integer()) continue;
        const int id = (*answer)["id"].get<int>();
        std::lock_guard lock(mutex_);
        answers_[id] = std::move(*answer);
        arrived_.notify_all();
      }
      buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  fs::path base_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int, Json> answers_;
  int last_id_ = 0;
  bool ended_ = false;
  std::string last_error_;
};

}  // namespace q7::bench
