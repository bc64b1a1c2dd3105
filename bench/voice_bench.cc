// Local transcription against whisper-cli built from the same whisper.cpp source: the same model, the same 11 s
// of espeak-ng speech, the same threads and settings (greedy, no timestamps, flash attention, non-speech tokens
// suppressed, no temperature fallback, English; two threads unless Q7_BENCH_THREADS says otherwise). Each iteration
// loads the model and transcribes, as the CLI does in its process.
//
//   cmake --build build --target whisper-cli voice_bench && build/bench/voice_bench
//
// The model: Q7_BENCH_SPEECH_MODEL when set (a real model file), else the tiny random-weight model that the
// voice tests generate (build/tests/voice/tiny-speech.bin).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "voice/engine.h"

namespace {

namespace fs = std::filesystem;
using q7::voice::LocalEngine;
using q7::voice::LocalOptions;

const fs::path kBin = fs::canonical("/proc/self/exe").parent_path();

fs::path model_path() {
  if (const char* model = std::getenv("Q7_BENCH_SPEECH_MODEL")) return model;
  return kBin.parent_path() / "tests" / "voice" / "tiny-speech.bin";
}

struct Speech {
  fs::path dir = fs::temp_directory_path() / ("q7-voice-bench-" + std::to_string(getpid()));
  fs::path wav = dir / "speech16k.wav";
  std::vector<float> samples;

  Speech() {
    fs::create_directories(dir);
    std::string text =
        "Dictation turns speech into text on this machine. The model listens to the recording, finds the words and "
        "writes them down, one sentence after another, until the speaker stops.";
    std::string command = "espeak-ng -s 150 -w " + (dir / "speech.wav").string() + " '" + text + "' && sox " +
                          (dir / "speech.wav").string() + " -r 16000 -c 1 -b 16 " + wav.string() + " && sox " +
                          wav.string() + " -e floating-point -b 32 -t raw " + (dir / "speech.raw").string();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return;
    std::ifstream raw(dir / "speech.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), {});
    samples.resize(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  }
  ~Speech() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Speech& speech() {
  static const Speech once;
  return once;
}

// Two threads unless Q7_BENCH_THREADS says otherwise: both sides spin-wait in OpenMP, so more threads than
// free cores measure the machine's load rather than the code.
unsigned threads() {
  const char* wanted = std::getenv("Q7_BENCH_THREADS");
  return wanted != nullptr ? static_cast<unsigned>(std::atoi(wanted)) : 2u;
}

// The built-in catalogue, with the benchmark's model added when it is not one of them (only catalogue files
// are loaded).
q7::voice::ModelCatalog catalog_with_model() {
  q7::voice::ModelCatalog catalog = q7::voice::builtin_catalog();
  std::string file = model_path().filename().string();
  if (catalog.find_file(file) == nullptr) {
    catalog.entries.push_back({"bench", "Benchmark model", file, q7::voice::sha256_file_hex(model_path()).value_or(""),
                               "", "https://127.0.0.1", fs::file_size(model_path()), 1, q7::voice::ModelTier::kFast});
  }
  return catalog;
}

void BM_TranscribeLocal(benchmark::State& state) {
  if (speech().samples.empty() || !fs::exists(model_path())) return state.SkipWithError("no speech or no model");
  LocalOptions options{.language = "en", .quick = true};
  std::atomic<bool> cancel{false};
  auto catalog = catalog_with_model();
  timespec cpu_start{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
  for (auto _ : state) {
    LocalEngine engine(catalog);
    engine.processors = threads;
    auto result = q7::voice::local_transcription_job(engine, model_path(), speech().samples, options, cancel);
    if (!result) return state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result->text);
  }
  timespec cpu_end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
  double cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) + (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
  // Processor time as well as wall time: on a busy machine it is the steadier of the two.
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
  state.counters["audio_s"] = static_cast<double>(speech().samples.size()) / 16000.0;
}

void BM_WhisperCli(benchmark::State& state) {
  fs::path cli = kBin / "whisper-cli";
  if (!fs::exists(cli)) return state.SkipWithError("build the whisper-cli target first");
  if (speech().samples.empty() || !fs::exists(model_path())) return state.SkipWithError("no speech or no model");
  std::string t = std::to_string(threads());
  double cpu = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl(cli.c_str(), "whisper-cli", "-m", model_path().c_str(), "-f", speech().wav.c_str(), "-t", t.c_str(), "-l",
            "en", "-nt", "-fa", "-sns", "-nf", "-bs", "1", "-bo", "1", "-np", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("whisper-cli failed");
    cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
}

BENCHMARK(BM_TranscribeLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
