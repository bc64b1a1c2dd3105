// Dictation, each measure beside its baseline in one run:
//
//   BM_StopToResult / BM_WhisperCliOnTheTrimmedWav
//     A local dictation of espeak-ng speech from a real-time fake microphone with partial passes on; voice_stop is
//     sent while a partial pass is in flight, and the time until its result is measured. The baseline is
//     whisper-cli (built from the same whisper.cpp source) on the same recording, trimmed as voice_stop trims it,
//     with the final pass's settings (beam 5, temperature fallback 0.2 with one candidate, no timestamps, flash
//     attention, non-speech tokens suppressed, English, two threads): what a user would wait for with the command-line
//     tool.
//
//   BM_RecordingCpu / BM_ArecordCpu
//     Processor time while a dictation records for 5 s from a real-time ALSA device (the monitor of a PulseAudio
//     null sink, daemon started here, speech playing into it), against arecord capturing the same device in the
//     same format for the same time. Ours counts the capture thread, the resampler and the ticker.
//
//   cmake --build build-release --target whisper-cli dictation_bench && build-release/bench/dictation_bench
//
// The model is Q7_BENCH_SPEECH_MODEL, else the tiny random-weight model of the voice tests whose decoder stops at
// once (build/tests/voice/tiny-speech-stop.bin): the speaking one decodes random words through every fallback
// temperature, which measures nothing but the decoder's worst case on both sides. The process's HOME is a temporary
// folder (its .asoundrc names the device).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/voice/fake_audio.h"
#include "../tests/voice/pulse_daemon.h"
#include "voice/dsp.h"
#include "voice/transcript.h"
#include "voice/voice.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using q7::Json;
using q7::OrderedJson;
namespace voice = q7::voice;

const fs::path kBin = fs::canonical("/proc/self/exe").parent_path();
constexpr unsigned kThreads = 2;

fs::path model_path() {
  if (const char* model = std::getenv("Q7_BENCH_SPEECH_MODEL")) return model;
  return kBin.parent_path() / "tests" / "voice" / "tiny-speech-stop.bin";
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The bench's folder (its HOME too), the speech at 48 kHz, the trimmed 16 kHz WAV, and a data folder whose models
// folder holds the speech model.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("q7-dictation-bench-" + std::to_string(getpid()));
  std::vector<int16_t> speech48k;
  fs::path trimmed_wav = dir / "trimmed.wav";
  voice::ModelCatalog catalog;

  Fixture() {
    fs::create_directories(dir / "data");
    setenv("HOME", dir.c_str(), 1);
    const std::string text =
        "Dictation turns speech into text on this machine. The model listens and writes the words down.";
    if (!sh("cd " + dir.string() + " && espeak-ng -s 150 -w speech.wav '" + text +
            "' && sox speech.wav -r 48000 speech48k.wav && sox speech48k.wav -e signed -b 16 -t raw speech48k.raw")) {
      return;
    }
    std::ifstream raw(dir / "speech48k.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), {});
    speech48k.assign(24000, 0);  // half a second of quiet first
    speech48k.resize(24000 + bytes.size() / 2);
    std::memcpy(speech48k.data() + 24000, bytes.data(), bytes.size() / 2 * 2);
    speech48k.resize(speech48k.size() + 24000, 0);
    write_trimmed_wav();
    install_model();
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The recording as the recorder makes it from this signal, trimmed with voice_stop's margin.
  void write_trimmed_wav() {
    auto audio = std::make_shared<voice::FakeState>();
    audio->devices["fake"].config = voice::StreamConfig{48000, 1, voice::SampleFormat::kI16};
    audio->devices["fake"].signal = speech48k;
    auto recorder = voice::start_recorder(std::make_shared<voice::FakeHost>(audio), "fake");
    if (!recorder) return;
    auto shared = (*recorder)->shared();
    while (shared->frame_count.load() < speech48k.size()) std::this_thread::sleep_for(5ms);
    auto recording = voice::finish_recorder(std::move(*recorder));
    std::ofstream(trimmed_wav, std::ios::binary) << voice::encode_wav16(voice::trim_silence(recording, 250), 16000);
  }

  void install_model() {
    if (!fs::exists(model_path())) return;
    fs::path target = voice::models_dir(dir / "data") / model_path().filename();
    fs::create_directories(target.parent_path());
    fs::copy_file(model_path(), target, fs::copy_options::overwrite_existing);
    catalog.entries.push_back({"bench", "Benchmark model", target.filename().string(),
                               voice::sha256_file_hex(target).value_or(""), "", "https://127.0.0.1",
                               fs::file_size(target), 1, voice::ModelTier::kFast});
  }
  bool ready() const { return !speech48k.empty() && fs::exists(trimmed_wav) && !catalog.entries.empty(); }
};

const Fixture& fixture() {
  static const Fixture once;
  return once;
}

class NoEvents : public q7::EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};
class NoChannel : public q7::Channel {
 public:
  bool send(const OrderedJson&) override { return true; }
  bool send_bytes(std::string_view) override { return true; }
};

// The voice_ commands over a VoiceState of the bench's own.
struct Voice {
  std::shared_ptr<voice::VoiceState> state;
  q7::CommandTable commands;
  std::shared_ptr<NoChannel> channel = std::make_shared<NoChannel>();

  explicit Voice(voice::VoiceEnvironment env) {
    env.data_dir = []() -> std::expected<fs::path, std::string> { return fixture().dir / "data"; };
    env.catalog = fixture().catalog;
    env.after = [](std::chrono::seconds, std::function<void()> task) {  // the idle release acts at once
      return q7::spawn_after(std::chrono::milliseconds(0), std::move(task));
    };
    state = std::make_shared<voice::VoiceState>(std::move(env));
    state->engine->processors = [] { return kThreads; };
    commands = voice::voice_commands(state);
  }
  q7::CommandResult call(std::string_view name, const Json& args) {
    auto command = std::ranges::find(commands, name, &q7::Command::name);
    q7::CallContext context{"main", std::make_shared<NoEvents>(),
                            [this](const Json&) -> std::shared_ptr<q7::Channel> { return channel; }, nullptr};
    return command->body(context, args);
  }
};

void BM_StopToResult(benchmark::State& state) {
  if (!fixture().ready()) return state.SkipWithError("no speech (espeak-ng, sox) or no model");
  auto in_flight = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    auto audio = std::make_shared<voice::FakeState>();
    voice::FakeDevice& mic = audio->devices["fake"];
    mic.config = voice::StreamConfig{48000, 1, voice::SampleFormat::kI16};
    mic.signal = fixture().speech48k;
    mic.pace = 10ms;     // 480 frames at 48 kHz: real time
    mic.endless = true;  // quiet after the speech, so that partial passes go on
    audio->default_id = "fake";
    voice::VoiceEnvironment env;
    env.audio = std::make_shared<voice::FakeHost>(audio);
    env.recognize = [in_flight](voice::LocalEngine& engine, const voice::SpeechContext& context,
                                std::span<const float> samples, const voice::LocalOptions& options,
                                const std::atomic<bool>& cancel) {
      in_flight->store(true);
      auto result = voice::transcribe_local(engine, context, samples, options, cancel);
      in_flight->store(false);
      return result;
    };
    Voice v(std::move(env));
    auto started = v.call("voice_start", {{"config", {{"model", "bench"}, {"language", "en"}, {"partials", true}}},
                                          {"onEvent", {{"$chan", 1}}}});
    if (!started) return state.SkipWithError(started.error().c_str());
    // The whole speech has been heard and a partial pass is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(fixture().speech48k.size() / 48));
    for (int i = 0; i < 6000 && !in_flight->load(); ++i) std::this_thread::sleep_for(5ms);
    if (!in_flight->load()) return state.SkipWithError("no partial pass started");
    auto begin = std::chrono::steady_clock::now();
    auto result = v.call("voice_stop", {{"id", (*started)["id"]}});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!result) return state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}

void BM_WhisperCliOnTheTrimmedWav(benchmark::State& state) {
  fs::path cli = kBin / "whisper-cli";
  if (!fs::exists(cli)) return state.SkipWithError("build the whisper-cli target first");
  if (!fixture().ready()) return state.SkipWithError("no speech (espeak-ng, sox) or no model");
  std::string threads = std::to_string(kThreads);
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl(cli.c_str(), "whisper-cli", "-m", model_path().c_str(), "-f", fixture().trimmed_wav.c_str(), "-t",
            threads.c_str(), "-l", "en", "-nt", "-fa", "-sns", "-bs", "5", "-bo", "1", "-tp", "0", "-tpi", "0.2", "-np",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("whisper-cli failed");
  }
}

// The PulseAudio daemon, the device "q7monitor" in the bench HOME's .asoundrc, and speech playing into the sink
// for as long as the benchmarks run.
struct SoundServer {
  voice::PulseDaemon daemon{fixture().dir};
  pid_t player = -1;
  SoundServer() {
    std::ofstream(fixture().dir / ".asoundrc") << "pcm.q7monitor { type pulse device \"q7sink.monitor\" }\n";
    player = fork();
    if (player == 0) {
      setpgid(0, 0);
      std::string loop =
          "while true; do paplay --device=q7sink " + (fixture().dir / "speech48k.wav").string() + "; done";
      execlp("sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SoundServer() {
    ::kill(-player, SIGKILL);
    waitpid(player, nullptr, 0);
  }
};

SoundServer& sound_server() {
  static SoundServer once;
  return once;
}

constexpr auto kRecording = 5s;

void BM_RecordingCpu(benchmark::State& state) {
  if (!fixture().ready() || !sound_server().daemon.running()) return state.SkipWithError("no sound server");
  double cpu = 0;
  for (auto _ : state) {
    voice::VoiceEnvironment env;
    env.audio = voice::alsa_audio_host();
    Voice v(std::move(env));
    double before = cpu_seconds();
    Json config = {{"engine", "cloud"},
                   {"cloudProvider", "custom"},
                   {"cloudBaseUrl", "http://127.0.0.1:9/v1"},
                   {"device", "alsa:q7monitor"}};
    auto started = v.call("voice_start", {{"config", config}, {"onEvent", {{"$chan", 1}}}});
    if (!started) return state.SkipWithError(started.error().c_str());
    std::this_thread::sleep_for(kRecording);
    auto cancelled = v.call("voice_cancel", {{"id", (*started)["id"]}});
    if (!cancelled) return state.SkipWithError(cancelled.error().c_str());
    cpu += cpu_seconds() - before;
  }
  state.counters["cpu_ms_per_s"] =
      cpu * 1000 / static_cast<double>(state.iterations()) / std::chrono::duration<double>(kRecording).count();
}

void BM_ArecordCpu(benchmark::State& state) {
  if (!fixture().ready() || !sound_server().daemon.running()) return state.SkipWithError("no sound server");
  if (!sh("command -v arecord")) return state.SkipWithError("arecord is not installed (alsa-utils)");
  double cpu = 0;
  std::string seconds = std::to_string(std::chrono::seconds(kRecording).count());
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stderr);
      execlp("arecord", "arecord", "-q", "-D", "q7monitor", "-f", "FLOAT_LE", "-c", "1", "-r", "48000", "-d",
             seconds.c_str(), "-t", "raw", "/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("arecord failed");
    cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  state.counters["cpu_ms_per_s"] =
      cpu * 1000 / static_cast<double>(state.iterations()) / std::chrono::duration<double>(kRecording).count();
}

BENCHMARK(BM_StopToResult)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_WhisperCliOnTheTrimmedWav)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_RecordingCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArecordCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
