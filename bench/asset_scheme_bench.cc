// The local-file scheme's ranged reads of a 1 GiB file against a cpp-httplib static mount of the same folder on
// 127.0.0.1: 4 MiB pieces at spread-out offsets (MB/s) and one-byte reads at such offsets (seek latency). The
// scheme side is the handler's whole answer (both root checks, the descriptor checks and the read) without the
// web engine's IPC; the baseline includes its loopback HTTP round trip. The file is sparse, so both read the
// page cache, never the disk.
// Run: build/bench/asset_scheme_bench. Compare the two rows of each pair.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "assets/asset_scheme.h"
#include "project/paths.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFileSize = 1ull << 30;
constexpr uint64_t kPiece = 4ull << 20;

const fs::path& folder() {
  static const fs::path dir = [] {
    const char* tmp = ::getenv("TMPDIR");
    fs::path base = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-asset";
    fs::remove_all(base);
    fs::create_directories(base);
    int fd = ::open((base / "big.webm").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) std::abort();
    ::close(fd);
    return *q7::canonical_form(base);
  }();
  return dir;
}

// Offsets spread over the file, the same sequence for both sides.
uint64_t next_offset(uint64_t& seed, uint64_t length) {
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  return (seed >> 11) % (kFileSize - length);
}

std::string range_of(uint64_t first, uint64_t length) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
}

std::string asset_uri() {
  std::string out = "q7asset://localhost/";
  for (unsigned char c : (folder() / "big.webm").string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

void scheme_reads(benchmark::State& state, uint64_t length) {
  const std::vector<fs::path> allowed = {folder()};
  const std::string uri = asset_uri();
  uint64_t seed = 7;
  for (auto _ : state) {
    q7::SchemeRequest request{"main", "GET", uri, {{"Range", range_of(next_offset(seed, length), length)}}};
    auto response = q7::serve_asset(allowed, q7::read_asset_request(request));
    if (response.status != 206 || response.body.size() != length) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

struct Mount {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Mount() {
    server.set_mount_point("/", folder().string());
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Mount() {
    server.stop();
    thread.join();
  }
};

void httplib_reads(benchmark::State& state, uint64_t length) {
  static Mount mount;
  httplib::Client client("127.0.0.1", mount.port);
  client.set_keep_alive(true);
  uint64_t seed = 7;
  for (auto _ : state) {
    auto response = client.Get("/big.webm", {{"Range", range_of(next_offset(seed, length), length)}});
    if (!response || response->status != 206 || response->body.size() != length) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(response->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_SchemeRanged4MiB(benchmark::State& state) { scheme_reads(state, kPiece); }
void BM_HttplibRanged4MiB(benchmark::State& state) { httplib_reads(state, kPiece); }
void BM_SchemeSeek(benchmark::State& state) { scheme_reads(state, 1); }
void BM_HttplibSeek(benchmark::State& state) { httplib_reads(state, 1); }

BENCHMARK(BM_SchemeRanged4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttplibRanged4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchemeSeek)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttplibSeek)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
