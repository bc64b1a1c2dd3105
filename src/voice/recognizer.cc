// Loading models and transcribing with whisper.cpp.
#include <fmt/format.h>
#include <ggml.h>
#include <whisper.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "util/log.h"
#include "util/owned.h"
#include "util/utf8.h"
#include "voice/engine.h"

namespace q7::voice {

// Owns one whisper context and frees it when the last holder lets go. A copy of the struct would
// free the same pointer twice, so the code hands it around as a shared_ptr or by reference.
struct SpeechContext {
  whisper_context* context = nullptr;
  ~SpeechContext() { whisper_free(context); }
};

namespace {

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";
constexpr std::string_view kSpectrogram = "Failed to calculate the spectrogram for some reason.";

// Turns a failed library call's code into text for the user. Only -1 has a sentence of its own;
// -6, for example, ends up in the generic text with the number appended.
std::string whisper_error(int code) {
  if (code == -1) return std::string(kSpectrogram);
  return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
}

// An empty function rather than a null callback, because a null callback makes the libraries go
// back to their default logger, which writes to stderr.
void drop_log(ggml_log_level, const char*, void*) {}

// Both libraries log every load and run to stderr; Q7_VOICE_DEBUG keeps that for a developer.
void quiet_libraries() {
  if (std::getenv("Q7_VOICE_DEBUG") != nullptr) return;
  static std::once_flag whisper_once;
  static std::once_flag ggml_once;
  std::call_once(whisper_once, [] { whisper_log_set(&drop_log, nullptr); });
  std::call_once(ggml_once, [] { ggml_log_set(&drop_log, nullptr); });
}

// The library takes C strings, so text with an embedded zero would be cut off there without
// notice; run_recognizer refuses it instead.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Called by the library while it computes; returning true stops the run. The flag must be the
// atomic passed as user data and must outlive the run.
bool abort_requested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); }

// The most probable of the candidates the library knows; a later one wins a tie.
std::optional<std::string> pick_candidate_language(const std::vector<std::string>& candidates,
                                                   const std::vector<float>& probabilities) {
  // Stays empty when no candidate is known to the library, and the caller then falls back to
  // automatic detection.
  std::optional<std::string> best;
  float best_p = 0;
  for (const auto& code : candidates) {
    int id = whisper_lang_id(code.c_str());
    // An unknown code gives a negative id, and the upper bound keeps the index inside the table.
    if (id < 0 || static_cast<size_t>(id) >= probabilities.size()) continue;
    float p = probabilities[static_cast<size_t>(id)];
    // The first known candidate is taken whatever its probability. strong_order also ranks NaN,
    // where a plain comparison would be false. With de at 0.4 and en at 0.4, in that order, en is
    // chosen.
    if (!best || std::strong_order(p, best_p) >= 0) {
      best = code;
      best_p = p;
    }
  }
  return best;
}

}  // namespace

bool processor_supports_engine() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

// The caller must hold model_load_lock, since this reads and replaces engine.loaded_model.
// load_speech_model_locked takes it by waiting, while the ticker's partial pass takes it only if
// it is free. The cheap refusals come first and the digest check last, just before the file is
// parsed.
std::expected<std::shared_ptr<SpeechContext>, std::string> load_speech_model(LocalEngine& engine,
                                                                             const fs::path& path) {
  // release_engine_at_exit sets this flag before it clears the cache under the same lock, so a
  // load that gets the lock afterwards cannot fill the cache again.
  if (engine.quitting.load()) return std::unexpected("q7 is quitting");
  // A cached model skips the processor, catalogue and digest checks, which it passed when it was
  // loaded. The returned pointer shares ownership, so the model outlives a cache reset during use.
  if (engine.loaded_model && engine.loaded_model->path == path) {
    touch_speech_model(engine);
    return engine.loaded_model->context;
  }
  if (!engine.processor_supported()) {
    return std::unexpected(
        "this processor cannot run local dictation (AVX2 needed) — use a transcription service in Settings › "
        "Dictation");
  }
  // The model parser trusts its input: only catalogue files, proved intact by their digest, reach it.
  if (engine.catalog.find_file(path.filename().string()) == nullptr) {
    return std::unexpected("cannot load speech model: " + to_valid_utf8(path.filename().string()) +
                           " is not one of the catalogue's models");
  }
  if (auto checked = verify_model_file(engine.catalog, path); !checked) {
    // A damaged model never reaches the parser, which sizes its buffers from the file's header: it is set aside,
    // so the catalogue offers it for download again.
    if (set_aside_damaged_model(path)) {
      log("q7 voice: {} (set aside as {}.damaged)", checked.error(), to_valid_utf8(path.filename().string()));
      // Remembered so that resolve_local_model can later tell a damaged model from one that was
      // never downloaded.
      MutexLock lock(engine.set_aside_mutex);
      engine.set_aside.insert(path);
      return std::unexpected(std::string(kDamagedModelText));
    }
    // The file could not be set aside, so the caller gets the reason the check failed instead of
    // the damaged-model text.
    return std::unexpected(checked.error());
  }
  touch_speech_model(engine);
  // This drops only the cache's share: a holder elsewhere keeps the old context alive until it is
  // done. If a later step fails, the cache stays empty and the next call starts from the
  // beginning.
  engine.loaded_model.reset();  // the old model goes before the new one is read
  quiet_libraries();
  std::string text = path.string();
  if (!is_valid_utf8(text)) return std::unexpected("model path is not valid UTF-8");
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = true;
  params.dtw_token_timestamps = false;
  auto context = std::make_shared<SpeechContext>();
  // Loaded without a state because run_recognizer makes a fresh one for each run; the context
  // itself holds the model and can be shared between runs.
  context->context = whisper_init_from_file_with_params_no_state(text.c_str(), params);
  if (context->context == nullptr) return std::unexpected(fmt::format("cannot load speech model: {}", kNoContext));
  engine.loaded_model = LoadedModel{path, context};
  touch_speech_model(engine);
  return context;
}

bool model_was_set_aside(LocalEngine& engine, const fs::path& model) {
  MutexLock lock(engine.set_aside_mutex);
  return engine.set_aside.contains(model);
}

// For callers that can afford to wait for a load in progress: the preload thread and the final
// transcription. If the preload is still reading the same model, the second caller waits and then
// finds it in the cache.
std::expected<std::shared_ptr<SpeechContext>, std::string> load_speech_model_locked(LocalEngine& engine,
                                                                                    const fs::path& path) {
  MutexLock lock(engine.model_load_lock);
  return load_speech_model(engine, path);
}

// Runs the final recognition on the calling thread, blocking until it is done. engine_lock is held
// over both the load and the run, so a partial pass cannot run beside it. Locks are taken in the
// order engine_lock, then model_load_lock, as in the ticker; the reverse order could deadlock.
std::expected<LocalTranscript, std::string> local_transcription_job(LocalEngine& engine, const fs::path& model,
                                                                    std::vector<float> samples,
                                                                    const LocalOptions& options,
                                                                    const std::atomic<bool>& abort) {
  std::lock_guard gate(engine.engine_lock);
  auto context = load_speech_model_locked(engine, model);
  if (!context) return std::unexpected(context.error());
  auto result = transcribe_local(engine, **context, samples, options, abort);
  // The job's share goes while engine_lock is still held, so whoever takes that lock next does not
  // find this job keeping the model alive.
  context->reset();
  // An abort cuts the recognizer short with the library's own failure; the dictation was cancelled.
  if (!result && abort.load()) return std::unexpected("cancelled");
  return result;
}

namespace {

// One complete run with its own state: check the strings, settle the language, set the parameters,
// recognise, then join the segments. The caller holds engine_lock.
std::expected<LocalTranscript, std::string> run_recognizer(LocalEngine& engine, const SpeechContext& context,
                                                           std::span<const float> samples, const LocalOptions& options,
                                                           const std::atomic<bool>& cancel) {
  auto start = std::chrono::steady_clock::now();
  std::vector<float> audio = pad_for_recognizer(samples);
  int threads = transcription_threads(engine.processors());
  if (options.language && has_nul(*options.language)) return std::unexpected("Language contains null byte");
  for (const auto& code : options.languages) {
    if (has_nul(code)) return std::unexpected("Language contains null byte");
  }
  if (has_nul(options.prompt)) return std::unexpected("Initial prompt contains null byte");
  // Owned frees the state on each of the return paths below.
  Owned<whisper_state, whisper_free_state> state(whisper_init_state(context.context));
  if (!state) return std::unexpected(fmt::format("speech model state: {}", kNoContext));
  auto n = static_cast<int>(audio.size());

  // A fixed language wins, and a single allowed language is used without detection. With several,
  // detection picks among them; with none, the library detects freely during the run.
  std::optional<std::string> language = options.language;
  if (!language && options.languages.size() == 1) language = options.languages.front();
  if (!language && options.languages.size() > 1) {
    // Detection reads the spectrogram stored in the state, so it has to be computed first.
    if (int code = whisper_pcm_to_mel_with_state(context.context, state.get(), audio.data(), n, threads); code != 0) {
      return std::unexpected("language detection: " + whisper_error(code));
    }
    // The library writes one probability for each id from 0 to the highest, hence the extra
    // element.
    std::vector<float> probabilities(static_cast<size_t>(whisper_lang_max_id()) + 1);
    int detected = whisper_lang_auto_detect_with_state(context.context, state.get(), 0, threads, probabilities.data());
    if (detected < 0) return std::unexpected("language detection: " + whisper_error(detected));
    // The library's own best guess is used only as an error signal, since it may be a language the
    // user did not allow.
    language = pick_candidate_language(options.languages, probabilities);
  }

  auto params = whisper_full_default_params(options.quick ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
  params.n_threads = threads;
  if (options.quick) {
    params.greedy.best_of = 1;
    // A step of zero turns off the retries at higher temperatures, which bounds the time of a
    // partial pass. The 0.2 below lets a poor decode be tried again at 0.2, 0.4 and so on up to
    // 1.0.
    params.temperature_inc = 0.0f;
  } else {
    params.beam_search.beam_size = 5;
    params.beam_search.patience = -1.0f;
    params.temperature_inc = 0.2f;
  }
  params.temperature = 0.0f;
  params.translate = false;
  params.no_timestamps = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  // The parameters keep raw pointers, so language, options.prompt and vad_path must stay alive and
  // unchanged until the run ends.
  params.language = language ? language->c_str() : "auto";
  if (!options.prompt.empty()) params.initial_prompt = options.prompt.c_str();
  // Declared outside the block because params.vad_model_path points into it.
  std::string vad_path;
  // Voice detection is optional: with a quick pass, no model or a path that is not UTF-8, the run
  // goes on without it.
  if (!options.quick && options.vad_model && is_valid_utf8(options.vad_model->string())) {
    vad_path = options.vad_model->string();
    params.vad = true;
    params.vad_model_path = vad_path.c_str();
  }
  params.abort_callback = &abort_requested;
  // The library wants a non-const pointer, but abort_requested only reads the flag.
  params.abort_callback_user_data = const_cast<std::atomic<bool>*>(&cancel);

  if (int code = whisper_full_with_state(context.context, state.get(), params, audio.data(), n); code != 0) {
    return std::unexpected("transcription failed: " + whisper_error(code));
  }
  // The flag may be set after the library last looked at it; the finished text is then dropped.
  if (cancel.load()) return std::unexpected("cancelled");
  std::string text;
  int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    if (const char* piece = whisper_full_get_segment_text_from_state(state.get(), i)) text += to_valid_utf8(piece);
  }
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  // For " Hello " begin is 1 and end is 5, so five characters are kept. Text of blanks alone gives
  // npos and becomes empty.
  text = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
  LocalTranscript transcript;
  transcript.text = std::move(text);
  // Reports the language that was set or picked before the run; otherwise the one the library
  // detected during it.
  if (language) {
    transcript.language = language;
  } else if (const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state.get()))) {
    transcript.language = code;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  transcript.elapsed_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return transcript;
}

}  // namespace

// Touches the model after failed runs too. The ticker uses this function as its recognizer unless
// its inputs bring another one.
std::expected<LocalTranscript, std::string> transcribe_local(LocalEngine& engine, const SpeechContext& context,
                                                             std::span<const float> samples,
                                                             const LocalOptions& options,
                                                             const std::atomic<bool>& cancel) {
  auto result = run_recognizer(engine, context, samples, options, cancel);
  touch_speech_model(engine);
  return result;
}

}  // namespace q7::voice
