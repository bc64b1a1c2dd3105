// An update package of 1 GiB on its way from the download to the install: written to its package file a MiB at
// a time (as the download streams it), its prehashed minisign signature checked, and the file copied into place
// atomically. The goal: the process's peak resident memory stays below 64 MB, whatever the package's size. The
// signing key and the signature are made with the minisign command (installed by scripts/install-deps.sh).
// Run: build/bench/update_package_bench. Q7_BENCH_UPDATE_MB sets the package's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "updates/minisign.h"
#include "updates/updater.h"
#include "util/files.h"
#include "util/process.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;

uint64_t package_megabytes() {
  const char* text = ::getenv("Q7_BENCH_UPDATE_MB");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<uint64_t>(std::atoi(text)) : 1024;
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool run(const std::vector<std::string>& argv) {
  q7::ProcessSpec spec;
  spec.argv = argv;
  auto done = q7::run_process(spec);
  return done && done->success();
}

void BM_update_package(benchmark::State& state) {
  const char* tmp = ::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "q7-bench-update";
  fs::create_directories(dir);
  const fs::path source = dir / "package.bin", key = dir / "key.sec", pub = dir / "key.pub";
  const uint64_t bytes = package_megabytes() << 20;
  std::string block(1u << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::error_code ec;
  if (fs::file_size(source, ec) != bytes) {
    q7::UniqueFd out(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (uint64_t at = 0; at < bytes; at += block.size()) {
      if (::write(out.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        state.SkipWithError("cannot write the package");
        return;
      }
    }
  }
  fs::remove(key, ec);
  fs::remove(pub, ec);
  if (!run({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}) ||
      !run({"minisign", "-S", "-s", key.string(), "-m", source.string(), "-x", (dir / "package.minisig").string(), "-t",
            "bench"})) {
    state.SkipWithError("minisign could not make the key or the signature");
    return;
  }
  auto public_key = q7::updates::parse_minisign_public_key(q7::read_file(pub).value_or(""));
  const std::string signature = q7::read_file(dir / "package.minisig").value_or("");
  if (!public_key) {
    state.SkipWithError("no public key");
    return;
  }
  const long before = peak_kib();
  for (auto _ : state) {
    auto package = q7::updates::UpdatePackage::create(dir);
    if (!package) {
      state.SkipWithError("no package file");
      return;
    }
    q7::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    for (ssize_t n = 0; (n = ::read(in.get(), block.data(), block.size())) > 0;) {
      if (!package->append(std::string_view(block.data(), static_cast<size_t>(n)))) {
        state.SkipWithError("cannot append");
        return;
      }
    }
    auto verified = q7::updates::verify_minisign_file(*public_key, package->fd(), signature);
    if (!verified) {
      state.SkipWithError(("not verified: " + verified.error()).c_str());
      return;
    }
    if (!q7::atomic_copy_file(dir / "installed.bin", package->fd())) state.SkipWithError("not installed");
  }
  const long after = peak_kib();
  std::printf("update package of %llu MiB: peak resident %.1f MB (%.1f MB before the package)\n",
              static_cast<unsigned long long>(package_megabytes()), after / 1024.0, before / 1024.0);
  state.counters["peak_mb"] = after / 1024.0;
  fs::remove(dir / "installed.bin", ec);
}

}  // namespace

BENCHMARK(BM_update_package)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
