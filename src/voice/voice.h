// Voice: the area's state record and its `voice_` commands, and the parts dictation is built from.
//
//   models.h    the speech-model catalogue, model files, digest check, deletion (`SpeechModel` = `ModelEntry`)
//   download.h  model download with resume and verification, its progress events and cancellation
//   audio.h     the audio input layer (ALSA) and the microphone list
//   capture.h   the shared capture state (`CaptureBuffer` = `CaptureShared`), per-format data callbacks, errors
//   dsp.h       the `Recorder`: capture thread, resampling to 16 kHz (`open_microphone` = `start_recorder`)
//   engine.h    the local speech engine: `loaded_model` (= `speech_model_cache`, guarded by the model load
//               lock), `engine_lock` (= `transcription_lock` = the quit gate), transcription, idle release
//   dictation.h the records of a dictation: configuration, events, result, the job a failed one keeps
//   transcript.h silence trim, glossary prompt, transcript clean-up, WAV, multipart body, service addresses
//   ticker.h    the dictation's ticker: levels, warnings, partial text
//   cloud.h     transcription by a service over HTTP
//
// Commands (all spawned; their blocking work runs on the blocking pool):
//   voice_catalog {}                 → {models, dir, recommended, gpu}
//   voice_delete {model}             → null; the engine lets go of that model first
//   voice_devices {}                 → [{id, name, default}]
//   voice_download {model}           → null once installed; progress as `voice:download` events
//   voice_download_cancel {model}    → null
//   voice_start {config, onEvent}    → {id, device}; DictationEvents stream through `onEvent`
//   voice_stop {id}                  → DictationResult once recognised
//   voice_cancel {id}                → null; also aborts that dictation's recognition
//   voice_retry {id, config?}        → DictationResult for the recording a failed recognition kept
//   voice_open_mic_settings {}       → null in background mode; else the text that says where to look (inline)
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
#include "util/mutex.h"
#include "util/runtime.h"
#include "voice/audio.h"
#include "voice/cloud.h"
#include "voice/dictation.h"
#include "voice/download.h"
#include "voice/engine.h"
#include "voice/models.h"
#include "voice/ticker.h"

namespace q7::voice {

class Recorder;

/// The running dictation (filled by `voice_start`). The ticker thread holds second references to the
/// recorder and the flags.
struct ActiveDictation {
  uint64_t id = 0;
  std::string device;  // the microphone actually opened
  DictationConfig config;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  std::thread ticker;
};

/// The recognition in progress: its dictation id and abort flag (none when nothing is registered).
struct Transcribing {
  uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> abort;
};

/// Where the area finds its outside world; tests replace any of it.
struct VoiceEnvironment {
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  ModelCatalog catalog = builtin_catalog();
  DownloadSettings download;
  std::shared_ptr<AudioHost> audio;
  std::function<unsigned()> processors = processor_count;
  /// Runs the idle release after its delay (600 s) on the async runtime, never before returning; tests hold
  /// the task instead.
  std::function<TimerHandle(std::chrono::seconds, std::function<void()>)> after =
      [](std::chrono::seconds delay, std::function<void()> task) { return spawn_after(delay, std::move(task)); };
  SteadyClock now;
  /// Background mode refuses the microphone.
  std::function<bool()> headless = [] { return false; };
  /// A transcription service's API key from the secret store (none when not stored).
  ApiKeyLookup api_key;
  /// The tickers' clock and partial recognizer (tests drive both).
  TickerClock ticker_clock;
  PartialRecognizer recognize;
};

struct VoiceState {
  explicit VoiceState(VoiceEnvironment environment);

  Mutex active_mutex;
  std::optional<ActiveDictation> active Q7_GUARDED_BY(active_mutex);
  std::atomic<uint64_t> next_id{0};
  DownloadRegistry downloads;
  Mutex transcribing_mutex;
  Transcribing transcribing Q7_GUARDED_BY(transcribing_mutex);
  Mutex kept_mutex;
  std::optional<RecognitionJob> kept_recording Q7_GUARDED_BY(kept_mutex);  // the retained recording slot

  VoiceEnvironment env;
  std::shared_ptr<LocalEngine> engine;

  Mutex unload_mutex;
  TimerHandle unload_timer Q7_GUARDED_BY(unload_mutex);  // the one pending idle release
};

/// The real environment: the XDG data folder, the built-in catalogue, ALSA.
VoiceEnvironment default_voice_environment();

CommandTable voice_commands(std::shared_ptr<VoiceState> state);

/// (Re)arms the one idle-release timer: 600 s after the latest call, drops the loaded model when no dictation
/// runs, nothing holds the engine, and the model has not been used for 600 s. An earlier pending release is
/// replaced, so any number of dictations leave one timer. The timer does not keep `state` alive. Returns at once.
void schedule_model_unload(const std::shared_ptr<VoiceState>& state);
/// The timer's body; run directly by tests.
void unload_idle_speech_model(VoiceState& state);

// ---- Dictation (session.cc) ----

/// voice_start, voice_stop, voice_cancel, voice_retry and voice_open_mic_settings (part of `voice_commands`).
CommandTable dictation_commands(std::shared_ptr<VoiceState> state);

/// Sets the dictation's stop flag, then its abort flag, joins its ticker and lets go of the rest. Blocking.
void stop_dictation(ActiveDictation dictation);
/// `stop_dictation` on a helper thread of its own; returns at once.
void retire_dictation(ActiveDictation dictation);
/// Stops the dictation and answers its configuration and whole 16 kHz recording; "recorder still in use" when
/// something else still holds the recorder. Blocking.
std::expected<std::pair<DictationConfig, std::vector<float>>, std::string> take_recorder(ActiveDictation dictation);

/// The model files a local dictation needs. Errors: "cannot resolve data dir: <why>", "unknown speech model:
/// <id>" (also for the voice-activity model), "<label> is not downloaded yet — download it in Settings ›
/// Dictation".
std::expected<LocalModelPaths, std::string> resolve_local_model(const VoiceState& state, const DictationConfig& config);

/// One finished recording to text with the configured engine, cleaned. Blocking (call it off the runtime's
/// workers or through `run_blocking`).
std::expected<Transcript, std::string> transcribe_recording(VoiceState& state, std::vector<float> samples,
                                                            const DictationConfig& config,
                                                            const std::shared_ptr<std::atomic<bool>>& abort,
                                                            bool mostly_silence);

/// Registers the recognition for `voice_cancel`, runs it and keeps the job in the retained recording slot when it
/// fails for another reason than "cancelled" (emptied otherwise). `start` is when the final step began.
std::expected<DictationResult, std::string> run_recognition(VoiceState& state, RecognitionJob job,
                                                            std::chrono::steady_clock::time_point start);

/// Exit: takes out and ends the running dictation, then aborts the recognition in progress.
void end_dictation_at_exit(VoiceState& state);
/// Exit: sets `quitting`, tries `engine_lock` every 10 ms for up to `wait`, empties `loaded_model` either way and
/// writes "q7: dictation still running at exit; its model may stay loaded" when the lock stayed busy. Answers
/// whether the lock was had.
bool release_engine_at_exit(LocalEngine& engine, std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace q7::voice
