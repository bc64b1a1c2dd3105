// The control endpoint's round trip against the floor a user would compare it with: a bare asio line-echo server
// on the same loopback and runtime that answers each read's lines in one write. Reported: ping latency p50/p99 over one
// connection, and throughput with 8 connections × 64 requests in flight, each alone and both in alternate rounds,
// with the server's CPU per request (the process's CPU less the clients' threads'). Run: build/bench/control_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/host_internal.h"
#include "control/server.h"
#include "control/tokens.h"
#include "util/runtime_asio.h"

namespace {

using namespace q7::control;
using asio::ip::tcp;

class NullHost final : public ControlHost {
 public:
  asio::awaitable<RpcResult> list_actions(ControlCaller, ListParams) override { co_return q7::Json::object(); }
  asio::awaitable<RpcResult> call_action(ControlCaller, CallParams, std::chrono::milliseconds) override {
    co_return q7::Json::object();
  }
  std::string actions_version_text() override { return "0:0:0"; }
};

// The floor: reads what has arrived and answers every whole line in it with a line of the size of a ping
// answer, all of them in one write (as a server that batches its answers does).
asio::awaitable<void> echo_session(tcp::socket socket) {
  static const std::string answer = R"({"id":1,"jsonrpc":"2.0","result":{}})"
                                    "\n";
  std::string buffer(65536, '\0');
  std::string answers;
  size_t kept = 0;  // bytes of an unfinished line at the front of the buffer
  for (;;) {
    asio::error_code ec;
    size_t n = co_await socket.async_read_some(asio::buffer(buffer.data() + kept, buffer.size() - kept),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string_view read(buffer.data(), kept + n);
    answers.clear();
    size_t start = 0;
    for (size_t end; (end = read.find('\n', start)) != std::string_view::npos; start = end + 1) answers += answer;
    kept = read.size() - start;
    std::memmove(buffer.data(), buffer.data() + start, kept);
    if (kept == buffer.size()) buffer.resize(buffer.size() * 2);
    if (answers.empty()) continue;
    co_await asio::async_write(socket, asio::buffer(answers), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> echo_accept(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    asio::error_code ec;
    tcp::socket socket(asio::make_strand(q7::runtime_io_context()));
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

uint16_t echo_port() {
  static uint16_t port = [] {
    auto acceptor =
        std::make_shared<tcp::acceptor>(q7::runtime_io_context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    uint16_t p = acceptor->local_endpoint().port();
    asio::co_spawn(q7::runtime_io_context(), echo_accept(acceptor), asio::detached);
    return p;
  }();
  return port;
}

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

uint16_t control_port() {
  static std::unique_ptr<ControlListener> listener = [] {
    auto tokens = std::make_shared<TokenMap>();
    tokens->register_token(kToken, {});
    return std::move(*listen_control(std::make_shared<NullHost>(), tokens));
  }();
  return listener->port();
}

// A blocking line client.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Reads what has arrived (waiting for something) and answers how many line ends it completed; 0 when the
  // connection ended.
  size_t read_some_lines() {
    if (pos_ < len_) {
      size_t kept = size_t(std::count(buf_ + pos_, buf_ + len_, '\n'));
      pos_ = len_;
      if (kept > 0) return kept;
    }
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n <= 0) return 0;
    return size_t(std::count(buf_, buf_ + n, '\n'));
  }
  // Reads until `lines` line ends have arrived.
  void read_lines(size_t lines) {
    while (lines > 0) {
      if (pos_ == len_) {
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n <= 0) return;
        pos_ = 0;
        len_ = size_t(n);
      }
      char* end = static_cast<char*>(std::memchr(buf_ + pos_, '\n', len_ - pos_));
      if (end == nullptr) {
        pos_ = len_;
        continue;
      }
      pos_ = size_t(end - buf_) + 1;
      --lines;
    }
  }

 private:
  int fd_ = -1;
  char buf_[65536];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// CPU seconds used so far by the whole process / by the calling thread.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

const std::string kPing = R"({"id":1,"jsonrpc":"2.0","method":"ping"})"
                          "\n";

void round_trips(benchmark::State& state, uint16_t port) {
  Client client(port);
  client.send(std::string(R"({"id":0,"method":"hello","params":{"token":")") + kToken + "\"}}\n");
  client.read_lines(1);
  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    client.send(kPing);
    client.read_lines(1);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_ControlPing(benchmark::State& state) { round_trips(state, control_port()); }
void BM_EchoLine(benchmark::State& state) { round_trips(state, echo_port()); }
BENCHMARK(BM_ControlPing)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_EchoLine)->Iterations(100000)->UseRealTime();

// 8 connections, each keeping 64 requests in flight for the whole of a round: a thread per connection, started
// once, sends a ping for every answer it reads. One round is kPerRound answers on every connection (its last 64
// drain at the end).
class InFlightLoad {
 public:
  static constexpr int kConnections = 8;
  static constexpr int kDepth = 64;
  static constexpr int kPerRound = kDepth * 32;

  explicit InFlightLoad(uint16_t port) {
    for (int i = 0; i < kDepth; ++i) batch_ += kPing;
    for (int i = 0; i < kConnections; ++i) {
      clients_.push_back(std::make_unique<Client>(port));
      clients_.back()->send(std::string(R"({"id":0,"method":"hello","params":{"token":")") + kToken + "\"}}\n");
      clients_.back()->read_lines(1);
    }
    for (auto& client : clients_) threads_.emplace_back([this, c = client.get()] { serve(*c); });
  }
  ~InFlightLoad() {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void round() {
    std::unique_lock hold(lock_);
    ++round_;
    finished_ = 0;
    client_cpu_ = 0;
    wake_.notify_all();
    done_.wait(hold, [this] { return finished_ == kConnections; });
  }
  // One round, timed: its seconds, and the server's CPU microseconds per request (the process's CPU less the
  // clients').
  struct Cost {
    double seconds;
    double server_cpu_us;
  };
  Cost timed_round() {
    double cpu_before = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    round();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double process = process_cpu_seconds() - cpu_before;
    std::lock_guard hold(lock_);
    return {seconds, (process - client_cpu_) * 1e6 / (kConnections * kPerRound)};
  }

 private:
  void serve(Client& client) {
    pthread_setname_np(pthread_self(), "bench-client");  // apart from the server's threads in a profile
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      double cpu_start = thread_cpu_seconds();
      int sent = kDepth;
      client.send(batch_);
      for (int answered = 0; answered < kPerRound;) {
        int arrived = static_cast<int>(client.read_some_lines());
        if (arrived == 0) break;
        answered += arrived;
        int more = std::min(arrived, kPerRound - sent);
        if (more > 0) client.send(batch_.substr(0, kPing.size() * size_t(more)));
        sent += more;
      }
      double cpu = thread_cpu_seconds() - cpu_start;
      std::lock_guard hold(lock_);
      client_cpu_ += cpu;
      if (++finished_ == kConnections) done_.notify_one();
    }
  }

  std::vector<std::unique_ptr<Client>> clients_;
  std::string batch_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  uint64_t round_ = 0;
  int finished_ = 0;
  double client_cpu_ = 0;  // CPU seconds of the clients in the current round
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: joined before the state they use goes
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void in_flight(benchmark::State& state, uint16_t port) {
  InFlightLoad load(port);
  std::vector<double> cpu;
  for (auto _ : state) cpu.push_back(load.timed_round().server_cpu_us);
  state.SetItemsProcessed(state.iterations() * InFlightLoad::kConnections * InFlightLoad::kPerRound);
  state.counters["server_cpu_us"] = median(cpu);
}

void BM_ControlPing8x64(benchmark::State& state) { in_flight(state, control_port()); }
void BM_EchoLine8x64(benchmark::State& state) { in_flight(state, echo_port()); }
BENCHMARK(BM_ControlPing8x64)->UseRealTime();
BENCHMARK(BM_EchoLine8x64)->UseRealTime();

// The two servers in alternate rounds, so that load from elsewhere on the machine, which comes and goes, falls
// on both alike. Reported: medians over pairs of rounds of control's throughput over the echo's, of each
// server's CPU per request, and of the echo's CPU per request over control's.
void BM_ControlOverEcho8x64(benchmark::State& state) {
  InFlightLoad control(control_port());
  InFlightLoad echo(echo_port());
  std::vector<double> ratios, control_cpu, echo_cpu, cpu_ratios;
  for (auto _ : state) {
    auto control_cost = control.timed_round();
    auto echo_cost = echo.timed_round();
    ratios.push_back(echo_cost.seconds / control_cost.seconds);
    control_cpu.push_back(control_cost.server_cpu_us);
    echo_cpu.push_back(echo_cost.server_cpu_us);
    cpu_ratios.push_back(echo_cost.server_cpu_us / control_cost.server_cpu_us);
  }
  state.counters["ratio_median"] = median(ratios);
  state.counters["control_cpu_us"] = median(control_cpu);
  state.counters["echo_cpu_us"] = median(echo_cpu);
  state.counters["cpu_ratio_median"] = median(cpu_ratios);
}
BENCHMARK(BM_ControlOverEcho8x64)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
