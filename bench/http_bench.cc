// 200 GETs over TLS to the fake code host: one client whose connections and TLS sessions are shared between
// requests, against a fresh client (new connection, full handshake) for each request — what a program without
// a shared connection cache pays. Run: build/bench/http_bench (Release build).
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
  if (!answer || answer->status != 200) state.SkipWithError("a request failed");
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

BENCHMARK(SharedConnectionCache)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FreshConnectionEach)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
