// Command-line runs of `q7` (`status`, `run control.whoami`, and `mcp` with no request) from start to exit
// against a control endpoint served in this process, side by side with two floors: a small C++ client doing the
// same connect + hello + call, linked as `q7` is (the C++ runtime inside), and `git --version`, a small program
// that starts and exits; and with the desktop program running the client itself, as it did before the light
// client existed. Reported per road: wall time of a whole run and the child's peak resident memory; the ratios
// to both floors are printed at the end. Run: build/bench/client_start_bench (Release build).
// BM_RunAgainstGitVersionAlternating runs `q7 run` and `git --version` in turns within each round.
// Two roads find the endpoint: a q7 terminal's (its variables) and an agent's outside q7 (endpoint.json in a control
// folder, whose owner the client checks first). BM_EndpointFileAgainstTerminalAlternating runs `q7 run` by both in
// turns, as the first benchmark does against git. This process keeps as many sockets open as a desktop with a
// browser has (kDesktopSockets), since the owner check may read the kernel's socket tables.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/control_dir.h"
#include "control/host_internal.h"
#include "control/server.h"
#include "control/tokens.h"
#include "owned_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace q7::control;

class NullHost final : public ControlHost {
 public:
  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams) override { co_return q7::Json::object(); }
  asio::awaitable<RpcResult> call_action(ControlCaller, CallParams, std::chrono::milliseconds) override {
    co_return q7::Json::object();
  }
  std::string actions_version_text() override { return "0:0:0"; }
};

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Loopback connections kept open, two table rows each: about what a desktop with a browser and a few tools has.
constexpr int kDesktopSockets = 120;

// Connected loopback pairs that do nothing but stay open.
struct IdleSockets {
  std::vector<int> fds;
  IdleSockets() {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(server, kDesktopSockets) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      return;
    }
    fds.push_back(server);
    for (int i = 0; i < kDesktopSockets; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
      fds.push_back(client);
      fds.push_back(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  ~IdleSockets() {
    for (int fd : fds) ::close(fd);
  }
};

uint16_t control_port() {
  static IdleSockets idle;
  static std::unique_ptr<ControlListener> listener = [] {
    auto tokens = std::make_shared<TokenMap>();
    // The token endpoint.json publishes, which the server shows it holds to a client found through the file.
    tokens->register_token(kToken, {.external = true});
    return std::move(*listen_control(std::make_shared<NullHost>(), tokens));
  }();
  return listener->port();
}

// A control folder whose endpoint.json names this process and its endpoint, as a running q7 writes it.
const fs::path& control_folder() {
  static q7::bench::OwnedFolder dir{fs::temp_directory_path() / ("q7-client-bench-ctl-" + std::to_string(::getpid()))};
  static const bool written = [] {
    fs::create_directories(dir.path());
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    q7::control::EndpointFile file{
        "tcp:127.0.0.1:" + std::to_string(control_port()), static_cast<uint32_t>(::getpid()), "bench", 1, true, kToken};
    return q7::control::write_endpoint_file(dir.path(), file).has_value();
  }();
  (void)written;
  return dir.path();
}

// How a run finds the endpoint: a q7 terminal's variables, or endpoint.json.
enum class Road { kTerminal, kEndpointFile };

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// q7-desktop alone in a folder: with no client program next to it, it runs the client in its own process. The
// folder goes with the record at exit (a cleanup that read the path after the path itself was destroyed ended
// every run with std::bad_alloc).
struct LoneDesktop {
  q7::bench::OwnedFolder dir{fs::temp_directory_path() / ("q7-client-bench-" + std::to_string(::getpid()))};
  fs::path program = dir.path() / "q7-desktop";
  LoneDesktop() {
    std::error_code ec;
    fs::remove(program, ec);
    fs::create_hard_link(build_dir() / "bin" / "q7-desktop", program, ec);
    if (ec) fs::copy_file(build_dir() / "bin" / "q7-desktop", program, fs::copy_options::overwrite_existing);
  }
};

const fs::path& lone_desktop() {
  static const LoneDesktop lone;
  return lone.program;
}

// A program of the build as a package installs it: copied, whole, into a folder of its own. The file the linker
// wrote starts some 10 % slower than a copy of the same bytes on this machine (its pages come into the page cache as
// the linker wrote them), and `git --version` is run as installed, so the clients are too.
struct InstalledPrograms {
  q7::bench::OwnedFolder dir{fs::temp_directory_path() / ("q7-client-bench-bin-" + std::to_string(::getpid()))};
  std::string of(const fs::path& built) {
    fs::path copy = dir.path() / built.filename();
    if (!fs::exists(copy)) fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    return copy.string();
  }
};

std::string installed(const fs::path& built) {
  static InstalledPrograms programs;
  return programs.of(built);
}

struct RunResult {
  int status = -1;
  std::string out;
};

// Starts `argv` with the endpoint in its environment (or its control folder) and waits for its end; answers its
// exit status and output.
RunResult run_once(const std::vector<std::string>& argv, Road road = Road::kTerminal) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("Q7_CONTROL_") || entry.starts_with("Q7_ROLE=")) continue;
    env_text.emplace_back(entry);
  }
  if (road == Road::kTerminal) {
    env_text.push_back("Q7_CONTROL_SOCKET=tcp:127.0.0.1:" + std::to_string(control_port()));
    env_text.push_back(std::string("Q7_CONTROL_TOKEN=") + kToken);
  } else {
    env_text.push_back("Q7_CONTROL_DIR=" + control_folder().string());
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argp.front(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  RunResult result;
  if (error == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, size_t(n));
    ::waitpid(pid, &result.status, 0);
  }
  ::close(out[0]);
  return result;
}

bool succeeded(const RunResult& ran) { return WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0; }

// The first `name` on PATH, or the name itself.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    auto colon = folders.find(':');
    fs::path candidate = fs::path(std::string(folders.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
  }
  return name;
}

// Mean wall milliseconds per road over every repetition, for the ratios printed at the end.
struct Means {
  std::map<std::string, std::pair<double, int>> sums;
  void add(const std::string& name, double ms, int runs) {
    sums[name].first += ms;
    sums[name].second += runs;
  }
  double of(const std::string& name) const {
    auto it = sums.find(name);
    return it == sums.end() || it->second.second == 0 ? 0 : it->second.first / it->second.second;
  }
};

Means& means() {
  static Means kept;  // filled by the benchmarks, read once by main
  return kept;
}

void runs(benchmark::State& state, const std::string& road, const std::vector<std::string>& argv) {
  double total_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    RunResult ran = run_once(argv);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!succeeded(ran)) {
      state.SkipWithError(("the run failed: " + argv.front()).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    total_ms += seconds * 1000;
  }
  state.counters["wall_ms"] = total_ms / double(state.iterations());
  means().add(road, total_ms, static_cast<int>(state.iterations()));
  // One more run through the probe for the peak memory.
  std::vector<std::string> probed = {(build_dir() / "bench" / "peak_rss").string()};
  probed.insert(probed.end(), argv.begin(), argv.end());
  RunResult measured = run_once(probed);
  if (succeeded(measured)) state.counters["peak_rss_mib"] = std::stod(measured.out) / 1024.0;
}

void BM_SmallClient(benchmark::State& state) {
  runs(state, "BM_SmallClient", {installed(build_dir() / "bench" / "small_control_client"), "app.info"});
}
void BM_GitVersion(benchmark::State& state) { runs(state, "BM_GitVersion", {on_path("git"), "--version"}); }
void BM_LightClientStatus(benchmark::State& state) {
  runs(state, "BM_LightClientStatus", {installed(build_dir() / "bin" / "q7"), "status"});
}
void BM_LightClientWhoami(benchmark::State& state) {
  runs(state, "BM_LightClientWhoami", {installed(build_dir() / "bin" / "q7"), "run", "control.whoami"});
}
// The MCP server's start: with its input at an end at once, it starts, finds no request and exits.
void BM_LightClientMcp(benchmark::State& state) {
  runs(state, "BM_LightClientMcp", {installed(build_dir() / "bin" / "q7"), "mcp"});
}
// The desktop program's road today: it hands the run to q7 next to it.
void BM_DesktopHandOffStatus(benchmark::State& state) {
  runs(state, "BM_DesktopHandOffStatus", {(build_dir() / "bin" / "q7-desktop").string(), "ctl", "status"});
}
// The road before the light client: the desktop program running the client itself.
void BM_DesktopInProcessStatus(benchmark::State& state) {
  runs(state, "BM_DesktopInProcessStatus", {lone_desktop().string(), "ctl", "status"});
}

// One side of an alternating benchmark: a command, and how it finds the endpoint.
struct Side {
  const char* name;
  std::vector<std::string> argv;
  Road road = Road::kTerminal;
};

// `first` and `second` in alternating runs, taking turns going first, so that both see the same machine: each round
// is 20 runs of each, its ratio the first's median over the second's; min/median/max of the rounds' ratios at the
// end.
void alternate(benchmark::State& state, const Side& first, const Side& second) {
  auto timed = [](const Side& side) {
    auto start = std::chrono::steady_clock::now();
    RunResult ran = run_once(side.argv, side.road);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return succeeded(ran) ? ms : -1;
  };
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    std::vector<double> first_ms, second_ms;
    for (int run = 0; run < 20; ++run) {
      const bool first_first = run % 2 == 0;
      const double a = timed(first_first ? first : second), b = timed(first_first ? second : first);
      if (a < 0 || b < 0) return state.SkipWithError("a run failed");
      first_ms.push_back(first_first ? a : b);
      second_ms.push_back(first_first ? b : a);
    }
    const double ratio = median(first_ms) / median(second_ms);
    std::printf("round: %s %.2f ms, %s %.2f ms (medians of 20), %.2f\n", first.name, median(first_ms), second.name,
                median(second_ms), ratio);
    ratios.push_back(ratio);
    state.SetIterationTime(median(first_ms) / 1000);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s over %s min/median/max %.2f/%.2f/%.2f\n", first.name, second.name, ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
}

// `q7 run control.whoami` against `git --version`.
void BM_RunAgainstGitVersionAlternating(benchmark::State& state) {
  alternate(state, {"q7 run", {installed(build_dir() / "bin" / "q7"), "run", "control.whoami"}},
            {"git --version", {on_path("git"), "--version"}});
}

// `q7 run control.whoami` through endpoint.json against the same through a terminal's variables.
void BM_EndpointFileAgainstTerminalAlternating(benchmark::State& state) {
  const std::vector<std::string> q7_run = {installed(build_dir() / "bin" / "q7"), "run", "control.whoami"};
  alternate(state, {"q7 run through endpoint.json", q7_run, Road::kEndpointFile},
            {"the terminal road", q7_run, Road::kTerminal});
}

BENCHMARK(BM_SmallClient)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitVersion)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightClientStatus)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightClientWhoami)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightClientMcp)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopHandOffStatus)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopInProcessStatus)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunAgainstGitVersionAlternating)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndpointFileAgainstTerminalAlternating)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Means& m = means();
  for (const char* road : {"BM_LightClientStatus", "BM_LightClientWhoami", "BM_LightClientMcp"}) {
    if (m.of(road) <= 0) continue;
    if (m.of("BM_SmallClient") > 0) std::printf("%s / small client: %.2f\n", road, m.of(road) / m.of("BM_SmallClient"));
    if (m.of("BM_GitVersion") > 0) std::printf("%s / git --version: %.2f\n", road, m.of(road) / m.of("BM_GitVersion"));
  }
  return 0;
}
