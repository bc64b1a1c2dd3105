// Terminal output throughput against `script` on the same command, and keystroke echo latency.
//
// Q7_PTY_BENCH_BYTES sets the amount of output (default 500M, as `head -c` reads it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty/pty.h"
#include "script_baseline.h"

namespace q7 {
namespace {

using Clock = std::chrono::steady_clock;

/// Counts what arrives; another thread acknowledges it, as the interface does.
class CountingChannel final : public Channel {
 public:
  // Any message whose type is not "data" counts as the end of the terminal and releases a wait for
  // `exited`.
  bool send(const OrderedJson& message) override {
    std::lock_guard lock(mutex_);
    // g++ 12 reports an access past a temporary once it inlines this JSON comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    if (message["type"] == "data") {
#pragma GCC diagnostic pop
      const auto& text = message["data"].get_ref<const std::string&>();
      // Counts UTF-16 code units in UTF-8 text: continuation bytes add nothing, other bytes add
      // one, and a four-byte lead adds a second for the surrogate pair. So "é" (C3 A9) gives 1 and
      // an emoji (F0 9F 98 80) gives 2.
      for (unsigned char byte : text) units_ += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
      last_ = text;
    } else {
      exited_ = true;
    }
    changed_.notify_all();
    return true;
  }
  // Accepted but not counted, so output sent this way would neither raise `units_` nor wake a
  // waiter.
  bool send_bytes(std::string_view) override { return true; }
  bool send_data(std::string text) override {
    std::lock_guard lock(mutex_);
    for (unsigned char byte : text) units_ += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
    // Holds the latest chunk alone, not the output so far.
    last_ = std::move(text);
    changed_.notify_all();
    return true;
  }

  uint64_t units() {
    std::lock_guard lock(mutex_);
    return units_;
  }
  // Has no time limit, unlike `wait`. The comparison is strict, so pass the count already seen.
  void wait_units_above(uint64_t units) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return units_ > units; });
  }
  // `done` runs with `mutex_` held, so it must not call back into this channel. Answers false if
  // 120 seconds pass before it holds.
  bool wait(const std::function<bool(const std::string& last, bool exited)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return done(last_, exited_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t units_ = 0;
  std::string last_;
  bool exited_ = false;
};

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

std::string bench_bytes() {
  const char* value = std::getenv("Q7_PTY_BENCH_BYTES");
  return value != nullptr && *value != '\0' ? value : "500M";
}

// `state` is declared first and so destroyed last, after the command table built from it.
struct Terminal {
  Terminal() {
    ::setenv("SHELL", "/bin/sh", 1);
    commands = pty_commands(state);
    context.window = "main";
    context.events = std::make_shared<NoEvents>();
    // Every channel request gets the same counter, whatever its argument. The lambda keeps `this`,
    // so a Terminal must stay where it was constructed.
    context.channel = [this](const Json&) -> std::shared_ptr<Channel> { return channel; };
    auto answer = call("pty_spawn", {{"root", std::filesystem::temp_directory_path().string()},
                                     {"cols", 120},
                                     {"rows", 40},
                                     {"onData", Json{{"$chan", 1}}}});
    // A failed spawn shows only as an empty id.
    id = answer ? (*answer)["id"].get<std::string>() : "";
  }
  CommandResult call(const std::string& name, const Json& args) {
    for (const auto& command : commands) {
      if (command.name == name) return command.body(context, args);
    }
    return std::unexpected("no command");
  }

  PtyState state;
  CommandTable commands;
  CallContext context;
  std::shared_ptr<CountingChannel> channel = std::make_shared<CountingChannel>();
  std::string id;
};

/// Seconds for `command` through a q7 terminal whose output is acknowledged as it arrives.
double q7_seconds(const std::string& command) {
  Terminal terminal;
  // With echo off, the command line written below does not come back as output and get counted.
  terminal.call("pty_write", {{"id", terminal.id}, {"data", "stty -echo\n"}});
  // Time for the shell to start and run `stty` before the clock does.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<bool> done{false};
  // Acknowledgements are differences: with 1,000 units acknowledged and 1,500 seen, the next call
  // sends 500. The field is named `bytes` but carries the channel's units.
  std::thread acker([&] {
    uint64_t acked = 0;
    while (!done) {
      uint64_t seen = terminal.channel->units();
      if (seen > acked) {
        terminal.call("pty_ack", {{"id", terminal.id}, {"bytes", seen - acked}});
        acked = seen;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto start = Clock::now();
  // `exit` ends the shell once the command is through, which brings the message the wait below
  // looks for.
  terminal.call("pty_write", {{"id", terminal.id}, {"data", command + "; exit\n"}});
  terminal.channel->wait([](const std::string&, bool exited) { return exited; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Must be set before the join, or the acker would loop forever. The time is already taken, so
  // the acker's last sleep is not in it.
  done = true;
  acker.join();
  return seconds;
}

void BM_OutputThroughputAgainstScript(benchmark::State& state) {
  // `tr` turns the zero bytes into letters, so each byte of output is one unit.
  const std::string command = "head -c " + bench_bytes() + " /dev/zero | tr '\\0' a";
  double q7_total = 0, script_total = 0;
  for (auto _ : state) {
    q7_total += q7_seconds(command);
    script_total += bench::script_seconds(command);
  }
  state.counters["q7_s"] = q7_total / state.iterations();
  state.counters["script_s"] = script_total / state.iterations();
  // `script_seconds` answers 0 when it cannot start its pipe, hence the guard. 3 s against 2 s
  // gives 1.5; above 1, q7 is the slower.
  state.counters["q7_over_script"] = script_total > 0 ? q7_total / script_total : 0;
}
/// Times each round and reports the median in microseconds.
class Rounds {
 public:
  void start() { start_ = Clock::now(); }
  void stop() { micros_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start_).count()); }
  void report(benchmark::State& state) {
    if (micros_.empty()) return;
    std::sort(micros_.begin(), micros_.end());
    // For an even count this is the upper of the middle two: of 4 rounds, index 2, the third
    // smallest.
    state.counters["p50_us"] = micros_[micros_.size() / 2];
  }

 private:
  Clock::time_point start_;
  std::vector<double> micros_;
};

// Real time, because the work happens in other threads and processes, which this thread's CPU time
// would miss.
BENCHMARK(BM_OutputThroughputAgainstScript)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_KeystrokeEcho(benchmark::State& state) {
  Terminal terminal;
  // Keys go to a program that echoes them itself, as an interactive shell's line editor does.
  terminal.call("pty_write", {{"id", terminal.id}, {"data", "stty raw -echo; cat\n"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The starting count takes in the prompt and anything else printed during start-up, so the first
  // round waits for output beyond it.
  uint64_t units = terminal.channel->units();
  terminal.call("pty_ack", {{"id", terminal.id}, {"bytes", units}});
  char key = 'a';
  Rounds rounds;
  for (auto _ : state) {
    rounds.start();
    terminal.call("pty_write", {{"id", terminal.id}, {"data", std::string(1, key)}});
    terminal.channel->wait_units_above(units);
    rounds.stop();
    units = terminal.channel->units();
    // The key is one ASCII letter, so its echo is one unit. Acknowledged after `stop`, outside the
    // measured time.
    terminal.call("pty_ack", {{"id", terminal.id}, {"bytes", uint64_t{1}}});
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
  }
  rounds.report(state);
}
BENCHMARK(BM_KeystrokeEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same keys through `script`, over pipes to its standard input and output.
void BM_KeystrokeEchoScript(benchmark::State& state) {
  int to_script[2], from_script[2];
  // Close-on-exec drops the child's spare pipe ends at `execlp`; the `dup2` copies on 0 and 1 stay
  // open. Otherwise `script` would hold the write end of its own input and never see it close.
  if (::pipe2(to_script, O_CLOEXEC) != 0 || ::pipe2(from_script, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_script[0], 0);
    ::dup2(from_script[1], 1);
    ::execlp("script", "script", "-q", "/dev/null", "-c", "stty raw -echo; cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_script[0]);
  ::close(from_script[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buffer[4096];
  ::fcntl(from_script[0], F_SETFL, O_NONBLOCK);
  // Drains start-up output without blocking, so the first timed read does not return it as an
  // echo. Blocking mode is then restored, since the timed read must wait.
  while (::read(from_script[0], buffer, sizeof buffer) > 0) {
  }
  ::fcntl(from_script[0], F_SETFL, 0);
  char key = 'a';
  Rounds rounds;
  for (auto _ : state) {
    rounds.start();
    // One blocking read is the wait for the echo. On failure the loop breaks before `stop`, so the
    // unfinished round is not recorded.
    if (::write(to_script[1], &key, 1) != 1 || ::read(from_script[0], buffer, sizeof buffer) <= 0) {
      state.SkipWithError("script ended");
      break;
    }
    rounds.stop();
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
  }
  rounds.report(state);
  ::close(to_script[1]);
  ::close(from_script[0]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_KeystrokeEchoScript)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace q7

BENCHMARK_MAIN();
