#include "desktop_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/test_env.h"

namespace q7::test {
namespace {

// With Q7_TEST_SLOW_MS set, requests and waits that take longer are written to stderr with their time, so that
// the idle time of the real-desktop tests can be found (ctest shows it with --output-on-failure or -V).
void note_if_slow(std::chrono::steady_clock::time_point start, const std::string& what) {
  static const long limit = [] {
    const char* text = std::getenv("Q7_TEST_SLOW_MS");
    return text ? std::atol(text) : 0L;
  }();
  if (limit <= 0) return;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (took.count() >= limit)
    std::fprintf(stderr, "[slow %.1f s] %s\n", took.count() / 1000.0, what.substr(0, 240).c_str());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> private_desktop_env() {
  auto base = sandbox_dir();
  return {{"HOME", (base / "home").string()},
          {"XDG_DATA_HOME", (base / "data").string()},
          {"XDG_CONFIG_HOME", (base / "config").string()},
          {"XDG_CACHE_HOME", (base / "cache").string()},
          {"XDG_RUNTIME_DIR", (base / "runtime").string()}};
}

bool have_xvfb() { return ::access("/usr/bin/xvfb-run", X_OK) == 0; }

DesktopProcess::DesktopProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                               bool driver, std::filesystem::path program) {
  if (program.empty()) program = desktop_binary();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  // A start number of our own makes parallel xvfb-run -a searches collide less.
  std::random_device device;
  std::string server = std::to_string(100 + device() % 800);
  std::string screen = "1600x1000x24";
  for (const auto& [key, value] : env) {
    if (key == kScreenVariable) screen = value;
  }
  // Key autorepeat off (-r): the tests press keys with XTEST, and on a busy machine a release that comes late
  // made the server repeat the key ("renamed.txt" typed as "renamedd.txt"). A client's request (`xset r off`)
  // leaves it on for the XTEST keyboard the keys come from, so the server starts without it.
  std::vector<std::string> argv = {
      "/usr/bin/xvfb-run", "-a", "-n", server, "-s", "-screen 0 " + screen + " -nolisten tcp -r", program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    if (driver) ::setenv("Q7_TEST_DRIVER", "stdin", 1);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, false); });
}

void DesktopProcess::read_lines(int fd, bool is_stdout) {
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      err_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      auto parsed = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      if (!parsed.is_discarded()) lines_.push_back(std::move(parsed));
    }
    changed_.notify_all();
  }
  ::close(fd);
  if (is_stdout) {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

DesktopProcess::~DesktopProcess() {
  if (in_fd_ >= 0) ::close(in_fd_);  // the driver quits the application at the end of its input
  if (pid_ > 0 && !wait_exit(std::chrono::seconds(10))) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(3))) {
      ::kill(-pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // anything left of the group (a stray Xvfb)
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::optional<nlohmann::json> DesktopProcess::request(nlohmann::json line, std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  int id = 0;
  {
    // Requests may come from several threads at once (one waiting on a page while another acts on it).
    std::lock_guard sending(send_mutex_);
    id = next_id_++;
    line["id"] = id;
    std::string text = line.dump() + "\n";
    if (::write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  }
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.contains("id") && l["id"] == id) {
        found = l;
        return true;
      }
    }
    return false;
  });
  lock.unlock();
  note_if_slow(start, line.dump());
  return found;
}

std::optional<nlohmann::json> DesktopProcess::eval(const std::string& body, const std::string& window) {
  return request({{"ctl", "eval"}, {"win", window}, {"js", body}});
}

bool DesktopProcess::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ready = eval("return document.documentElement.dataset.ready || null;");
    if (ready && ready->value("ok", nlohmann::json()) == "1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::optional<nlohmann::json> DesktopProcess::wait_event(const std::string& event,
                                                         std::optional<nlohmann::json> payload,
                                                         std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.value("event", "") == event && (!payload || l["payload"] == *payload)) {
        found = l;
        return true;
      }
    }
    return false;
  });
  lock.unlock();
  note_if_slow(start, "wait for " + event);
  return found;
}

std::optional<nlohmann::json> DesktopProcess::wait_event_if(const std::string& event,
                                                            const std::function<bool(const nlohmann::json&)>& match,
                                                            std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.value("event", "") == event && match(l["payload"])) {
        found = l;
        return true;
      }
    }
    return false;
  });
  lock.unlock();
  note_if_slow(start, "wait for " + event + " (matching)");
  return found;
}

std::string DesktopProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace q7::test
