// The ticker of one dictation ("q7-voice-ticker"): every 60 ms it brings the 16 kHz recording up to date, sends
// the input level, raises the warnings (digital silence, no audio, drop-outs, a capture failure, the time limit)
// and, for the local engine when asked, runs quick recognition passes over the last 30 s for partial text.
//
// Threads: runs on its own thread until its stop flag is set. It only ever tries the engine's locks, so it never
// waits behind a final recognition, a model load, the idle release or the exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/command.h"
#include "voice/dictation.h"
#include "voice/engine.h"

namespace q7::voice {

class Recorder;

/// The files of a local model (`LocalModelPaths`).
struct LocalModelPaths {
  std::filesystem::path model;
  std::optional<std::filesystem::path> vad_model;  // only when installed and intact
};

/// The options of a local recognition from the configuration: fixed language, candidates, glossary prompt.
LocalOptions build_local_options(const DictationConfig& config, std::optional<std::filesystem::path> vad_model,
                                 bool quick);

/// The ticker's clock: `now` and the 60 ms sleep. Tests give a clock that only moves when the ticker sleeps.
struct TickerClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

/// One recognition pass over the window; the real one is `transcribe_local`.
using PartialRecognizer = std::function<std::expected<LocalTranscript, std::string>(
    LocalEngine&, const SpeechContext&, std::span<const float>, const LocalOptions&, const std::atomic<bool>&)>;

struct TickerInputs {
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> abort;
  DictationConfig config;
  std::optional<LocalModelPaths> local_model;  // local engine only
  bool partials = false;
  uint64_t limit_seconds = 900;
  std::shared_ptr<Channel> events;  // may be null: nothing is sent
  std::shared_ptr<LocalEngine> engine;
  TickerClock clock;
  PartialRecognizer recognize;  // empty: `transcribe_local`
};

inline constexpr uint64_t kLocalLimitSeconds = 900;
inline constexpr uint64_t kCloudLimitSeconds = 720;

/// The ticker loop; returns once the stop flag is seen. Send failures are ignored.
void run_dictation_ticker(TickerInputs inputs);

/// The level shown for a block's root mean square: -60 dBFS and below 0, -10 dBFS and above 1.
float level_from_rms(float rms);

}  // namespace q7::voice
