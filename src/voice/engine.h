// The local speech engine: the one cached model (`loaded_model`, also called `speech_model_cache`), the locks
// that order loads, transcriptions, deletions and the idle release, and the transcription itself (whisper.cpp).
//
// Locks, in the only order in which they are ever held together:
//   `engine_lock` (= `transcription_lock` = the quit gate): held by a transcription from before it fetches the
//       model until it has dropped its reference; the idle release and the exit only try it;
//   `model_load_lock` (the lock of `loaded_model`): every load, unload and release of the cache;
//   `last_used_mutex`: the time the cache was last used, held only to read or write it.
// A transcription holds its own reference to the context, so emptying the cache never pulls a model from under
// a running transcription; the memory goes when the last reference does.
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
#include <set>
#include <span>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "voice/models.h"

namespace q7::voice {

/// A loaded whisper context without decoding state (defined where whisper.cpp is included).
struct SpeechContext;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct LoadedModel {
  fs::path path;
  std::shared_ptr<SpeechContext> context;
};

/// Whether this processor runs the engine's build (AVX2, FMA, F16C); checked before every load.
bool processor_supports_engine();

struct LocalEngine {
  explicit LocalEngine(const ModelCatalog& catalog = builtin_catalog(), SteadyClock now = {});

  // Guards no member: it orders a transcription against the idle release and the exit (see above), which only
  // try it.
  std::mutex engine_lock;
  std::atomic<bool> quitting{false};
  Mutex model_load_lock;
  std::optional<LoadedModel> loaded_model Q7_GUARDED_BY(model_load_lock);
  Mutex last_used_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_used Q7_GUARDED_BY(last_used_mutex);
  /// The model files this run found damaged and set aside (a preload's finding reaches the dictation it was for).
  Mutex set_aside_mutex;
  std::set<fs::path> set_aside Q7_GUARDED_BY(set_aside_mutex);

  ModelCatalog catalog;
  SteadyClock now;
  /// Processors a transcription may use; the affinity mask unless a test says otherwise.
  std::function<unsigned()> processors = processor_count;
  /// Whether this processor can run the engine's build; asked before a model is read.
  std::function<bool()> processor_supported = processor_supports_engine;
};

/// What the user is told of a model found damaged, whichever road found it; it is set aside, so the catalogue offers
/// it for download again.
inline constexpr std::string_view kDamagedModelText =
    "the speech model was damaged and has been set aside — download it again in Settings › Dictation";

/// Whether this run set `model` aside as damaged.
bool model_was_set_aside(LocalEngine& engine, const fs::path& model);

/// Settings of one local transcription (`LocalOptions`).
struct LocalOptions {
  std::vector<std::string> languages;  // candidates, used when `language` is absent
  std::string prompt;                  // initial prompt; empty: none
  std::optional<std::string> language;
  std::optional<fs::path> vad_model;
  bool quick = false;  // partial pass: greedy, no fallback, no voice-activity model
};

struct LocalTranscript {
  uint64_t elapsed_ms = 0;
  std::string text;
  std::optional<std::string> language;
};

/// Sets the last-use time to now.
void touch_speech_model(LocalEngine& engine);

/// The cached context for `path`, loading it (after `verify_model_file`) when the cache holds another or none.
/// The caller holds `model_load_lock`. Errors: "q7 is quitting", "this processor cannot run local dictation
/// (AVX2 needed) — …" (the build would stop at its first instruction otherwise), "cannot load speech model: <file>
/// is not one of the catalogue's models" (the library's parser is not hardened), the file check's text,
/// "model path is not valid UTF-8", "cannot load speech model: Failed to create a new whisper context.".
std::expected<std::shared_ptr<SpeechContext>, std::string> load_speech_model(LocalEngine& engine, const fs::path& path)
    Q7_REQUIRES(engine.model_load_lock);
/// The same, taking `model_load_lock` for the call.
std::expected<std::shared_ptr<SpeechContext>, std::string> load_speech_model_locked(LocalEngine& engine,
                                                                                    const fs::path& path);

/// Empties the cache when it holds `path` (also `unload_speech_model`); takes `model_load_lock` only.
void evict_loaded_model(LocalEngine& engine, const fs::path& path);

/// Recognizer threads for a processor count: at most 8, and 4 when the count reads 0.
int transcription_threads(unsigned processors);

/// Audio shorter than 17,600 samples (1.1 s) is padded with zeros to that length.
std::vector<float> pad_for_recognizer(std::span<const float> samples);

/// One transcription with its own decoding state. `cancel` stops the recognizer early ("transcription failed:
/// …"), or turns a finished run into "cancelled". Moves the last-use time whatever the outcome.
std::expected<LocalTranscript, std::string> transcribe_local(LocalEngine& engine, const SpeechContext& context,
                                                             std::span<const float> samples,
                                                             const LocalOptions& options,
                                                             const std::atomic<bool>& cancel);

/// The final recognition of a dictation: waits for `engine_lock`, fetches the model, transcribes, then drops
/// its reference before the lock. A run the abort flag cut short answers "cancelled".
std::expected<LocalTranscript, std::string> local_transcription_job(LocalEngine& engine, const fs::path& model,
                                                                    std::vector<float> samples,
                                                                    const LocalOptions& options,
                                                                    const std::atomic<bool>& abort);

/// The check of the idle release: with no dictation running (`dictation_running` false), and both engine
/// locks free right now, empties the cache when it was last used 600 s or more ago (or never).
void release_idle_speech_model(LocalEngine& engine, bool dictation_running);

}  // namespace q7::voice
