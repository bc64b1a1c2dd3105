// Voice: the area's state record and its `voice_` commands, and the parts dictation is built from.
//
//   models.h    the speech-model catalogue, model files, digest check, deletion (`SpeechModel` = `ModelEntry`)
//   download.h  model download with resume and verification, its progress events and cancellation
//   audio.h     the audio input layer (ALSA) and the microphone list
//   capture.h   the shared capture state (`CaptureBuffer` = `CaptureShared`), per-format data callbacks, errors
//   dsp.h       the `Recorder`: capture thread, resampling to 16 kHz (`open_microphone` = `start_recorder`)
//   engine.h    the local speech engine: `loaded_model` (= `speech_model_cache`, guarded by the model load
//               lock), `engine_lock` (= `transcription_lock` = the quit gate), transcription, idle release
//
// Commands (all spawned; their blocking work runs on the blocking pool):
//   voice_catalog {}                 → {models, dir, recommended, gpu}
//   voice_delete {model}             → null; the engine lets go of that model first
//   voice_devices {}                 → [{id, name, default}]
//   voice_download {model}           → null once installed; progress as `voice:download` events
//   voice_download_cancel {model}    → null
//
// Threads: every field of VoiceState has its own lock or is atomic; no code holds two of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/command.h"
#include "voice/audio.h"
#include "voice/download.h"
#include "voice/engine.h"
#include "voice/models.h"

namespace q7::voice {

class Recorder;

/// The running dictation (filled by `voice_start`).
struct ActiveDictation {
  uint64_t id = 0;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::thread> ticker;
};

/// Where the area finds its outside world; tests replace any of it.
struct VoiceEnvironment {
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  ModelCatalog catalog = builtin_catalog();
  DownloadSettings download;
  std::shared_ptr<AudioHost> audio;
  std::function<unsigned()> processors = processor_count;
  /// The idle release's wait (600 s); tests advance a clock instead.
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  SteadyClock now;
};

struct VoiceState {
  explicit VoiceState(VoiceEnvironment environment);

  std::mutex active_mutex;
  std::optional<ActiveDictation> active;
  std::atomic<uint64_t> next_id{0};
  DownloadRegistry downloads;
  // `transcribing` and `kept_recording` arrive with the stop road of dictation.

  VoiceEnvironment env;
  std::shared_ptr<LocalEngine> engine;
};

/// The real environment: the XDG data folder, the built-in catalogue, ALSA.
VoiceEnvironment default_voice_environment();

CommandTable voice_commands(std::shared_ptr<VoiceState> state);

/// Starts the one-shot idle release: after 600 s, drops the loaded model when no dictation runs, nothing
/// holds the engine, and the model has not been used for 600 s. Returns at once.
void schedule_model_unload(std::shared_ptr<VoiceState> state);
/// The body of that thread (sleep included); run directly by tests.
void unload_idle_speech_model(VoiceState& state);

}  // namespace q7::voice
