// 200 GETs over TLS to the fake code host: one client whose connections and TLS sessions are shared between
// requests, against a fresh client (new connection, full handshake) for each request — what a program without
// a shared connection cache pays. And 200 comment POSTs of one client: each on a connection of its own, as every
// write goes (a new TCP connection and a TLS handshake, resuming the shared session where the server allows),
// against the same POSTs riding the kept connection as a read does; the difference per POST is what sending a
// write at most once costs (on loopback about 6 ms, against 0.2 ms on the kept connection and 7 ms for a GET of a
// fresh client). Run: build/bench/http_bench (Release build).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/http.h"
#include "support/fake_forge.h"

namespace q7::test {
void set_sandbox_dir(const std::filesystem::path& path);
}

namespace {

using q7::http::Client;
using q7::http::ClientOptions;
using q7::test::FakeForge;

constexpr int kGets = 200;

FakeForge& fake() {
  static FakeForge* forge = [] {
    char pattern[] = "/tmp/q7-http-bench-XXXXXX";
    q7::test::set_sandbox_dir(::mkdtemp(pattern));
    auto* made = new FakeForge();
    made->route("GET", "/x", q7::test::FakeAnswer{.body = R"({"login":"octo"})"});
    made->route("POST", "/comments", q7::test::FakeAnswer{.status = 201, .body = R"({"id":1})"});
    return made;
  }();
  return *forge;
}

ClientOptions trusting() {
  ClientOptions options;
  options.TEST_extra_ca_file = FakeForge::ca_file().string();
  return options;
}

void check(const std::expected<q7::http::Response, q7::http::Error>& answer, benchmark::State& state) {
  if (!answer || answer->status / 100 != 2) state.SkipWithError("a request failed");
}

void SharedConnectionCache(benchmark::State& state) {
  std::string url = fake().https_url() + "/x";
  for (auto _ : state) {
    Client client(trusting());
    for (int i = 0; i < kGets; ++i) check(client.perform({.url = url}), state);
  }
  state.counters["gets"] = kGets;
}

void FreshConnectionEach(benchmark::State& state) {
  std::string url = fake().https_url() + "/x";
  for (auto _ : state) {
    for (int i = 0; i < kGets; ++i) check(Client(trusting()).perform({.url = url}), state);
  }
  state.counters["gets"] = kGets;
}

// 200 comments; `kept` sends them as a read would go (the kept connection), otherwise as the writes they are.
void comments(benchmark::State& state, bool kept) {
  std::string base = fake().https_url();
  const std::string body = R"({"body":"Please rename this variable; it reads as a count."})";
  for (auto _ : state) {
    state.PauseTiming();
    Client client(trusting());
    check(client.perform({.url = base + "/x"}), state);  // the connection and the TLS session are made
    state.ResumeTiming();
    for (int i = 0; i < kGets; ++i) {
      check(client.perform({.method = "POST", .url = base + "/comments", .body = body, .reads_only = kept}), state);
    }
  }
  state.counters["posts"] = kGets;
}

void CommentsEachOnItsOwnConnection(benchmark::State& state) { comments(state, false); }
void CommentsOnTheKeptConnection(benchmark::State& state) { comments(state, true); }

BENCHMARK(SharedConnectionCache)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FreshConnectionEach)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CommentsOnTheKeptConnection)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CommentsEachOnItsOwnConnection)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
