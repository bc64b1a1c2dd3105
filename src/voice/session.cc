// Dictation sessions: start, stop, cancel, retry, recognition with either engine, and the voice part of the exit.
#include <pthread.h>

#include <system_error>

#include "core/headless.h"
#include "util/log.h"
#include "util/runtime.h"
#include "voice/dsp.h"
#include "voice/transcript.h"
#include "voice/voice.h"

namespace q7::voice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTrimMarginMs = 250;
// How long release_engine_at_exit sleeps between two tries for the engine lock.
constexpr auto kExitStep = std::chrono::milliseconds(10);

// A start later than now gives 0; a negative difference cast to unsigned would become a huge
// number.
uint64_t milliseconds_since(Clock::time_point start) {
  auto now = Clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::expected<uint64_t, std::string> read_id(std::string_view command, const Json& args) {
  ArgReader reader(command, args);
  auto id = reader.required<uint64_t>("id");
  if (!reader.ok()) return std::unexpected(reader.error());
  return id;
}

std::string config_error(std::string_view command, const std::string& reason) {
  return "invalid args `config` for command `" + std::string(command) + "`: " + reason;
}

// Whenever this returns null, error has been filled in. A call context without a channel factory
// is reported like a value of the wrong type.
std::shared_ptr<Channel> read_channel(const CallContext& call, const Json& args, std::string& error) {
  auto it = args.is_object() ? args.find("onEvent") : args.end();
  if (it == args.end() || it->is_null()) {
    error = "invalid args `onEvent` for command `voice_start`: command voice_start missing required key onEvent";
    return nullptr;
  }
  auto channel = call.channel ? call.channel(*it) : nullptr;
  if (!channel) {
    error = "invalid args `onEvent` for command `voice_start`: invalid type: " + std::string(it->type_name()) +
            ", expected a channel";
  }
  return channel;
}

// Takes the running dictation out of the slot when it is `id`.
std::optional<ActiveDictation> take_active(VoiceState& state, uint64_t id) {
  // The id check and the removal happen under one lock, so when a stop and a cancel for the same
  // dictation race, only one of them gets it.
  MutexLock lock(state.active_mutex);
  if (!state.active || state.active->id != id) return std::nullopt;
  std::optional<ActiveDictation> taken = std::move(state.active);
  // Moving from an optional leaves it engaged, so without the reset the slot would still seem to
  // hold a dictation.
  state.active.reset();
  return taken;
}

void preload_local_model(std::shared_ptr<LocalEngine> engine, std::filesystem::path model) {
  try {
    // The thread is detached, so it owns a share of the engine and its own copy of the path. The
    // result can be ignored: a model that failed to load is tried again, and the error reported,
    // when the recording is recognised.
    std::thread([engine = std::move(engine), model = std::move(model)] {
      (void)load_speech_model_locked(*engine, model);
    }).detach();
    // NOLINTNEXTLINE(bugprone-empty-catch): no thread to spare: the model loads when it is first used
  } catch (const std::system_error&) {
    // The model then loads when the recording is recognised.
  }
}

// Checks the arguments, retires an older dictation, resolves the model, opens the microphone,
// starts the ticker and only then publishes the dictation in the active slot. Several starts can
// overlap, so the slot is checked by id both before and after the slow steps.
CommandResult voice_start(const std::shared_ptr<VoiceState>& state, const CallContext& call, const Json& args) {
  auto config_value = args.is_object() ? args.find("config") : args.end();
  if (config_value == args.end() || config_value->is_null()) {
    return std::unexpected(config_error("voice_start", "command voice_start missing required key config"));
  }
  auto config = read_voice_config(*config_value);
  if (!config) return std::unexpected(config_error("voice_start", config.error()));
  std::string channel_error;
  auto events = read_channel(call, args, channel_error);
  if (!events) return std::unexpected(channel_error);

  if (state->env.headless()) {
    log_headless_skip("using the microphone");
    return std::unexpected("q7 runs in background mode (Q7_HEADLESS): no microphone");
  }
  // The id is drawn before the slow steps, so ids follow the order in which the starts got this
  // far, not the order in which their microphones opened.
  const uint64_t id = state->next_id.fetch_add(1) + 1;
  {
    std::optional<ActiveDictation> older;
    {
      MutexLock lock(state->active_mutex);
      // Only a lower id is removed; a start that overtook this one may already have stored its
      // dictation. The older one is moved out here and retired after the lock is released.
      if (state->active && state->active->id < id) {
        older = std::move(state->active);
        state->active.reset();
      }
    }
    if (older) retire_dictation(std::move(*older));
  }
  std::optional<LocalModelPaths> local;
  // Resolved before the microphone is opened, so a missing or unknown model ends the start without
  // any recording.
  if (!config->is_cloud()) {
    auto resolved = resolve_local_model(*state, *config);
    if (!resolved) return std::unexpected(resolved.error());
    local = std::move(*resolved);
  }
  // The result has two layers: the outer error means the blocking call itself failed, the inner
  // one that the microphone did not open.
  auto opened = run_blocking([state, device = config->device] { return open_microphone(state->env.audio, device); });
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(opened->error());
  // Shared between the dictation and its ticker; take_recorder later insists on being the last
  // holder.
  std::shared_ptr<Recorder> recorder(std::move(**opened));
  // Loads while the user is speaking, so the first partial pass or the final run may find the
  // model in the cache.
  if (local) preload_local_model(state->engine, local->model);

  ActiveDictation dictation;
  dictation.id = id;
  dictation.device = recorder->device_name();
  dictation.recorder = recorder;
  TickerInputs inputs;
  inputs.recorder = recorder;
  // The ticker gets the same two flags that stop_dictation sets; they are its only way to learn
  // that the dictation has ended.
  inputs.stop = dictation.stop;
  inputs.abort = dictation.abort;
  inputs.config = *config;
  inputs.local_model = local;
  // Partial text is made only with a local model, even if the config asks for it with a cloud
  // service.
  inputs.partials = local.has_value() && config->partials;
  inputs.limit_seconds = local ? kLocalLimitSeconds : kCloudLimitSeconds;
  inputs.events = std::move(events);
  inputs.engine = state->engine;
  inputs.clock = state->env.ticker_clock;
  inputs.recognize = state->env.recognize;
  try {
    dictation.ticker = std::thread([inputs = std::move(inputs)]() mutable {
      // Linux allows 15 characters in a thread name, and this one uses them all; a longer name
      // would be refused.
      pthread_setname_np(pthread_self(), "q7-voice-ticker");
      run_dictation_ticker(std::move(inputs));
    });
  } catch (const std::system_error& error) {
    // Nothing has been published yet, so the slot needs no cleaning up.
    return std::unexpected(std::string(error.what()));
  }
  // Moved only now, because the ticker's inputs were given a copy further up.
  dictation.config = std::move(*config);
  // Copied for the answer, since the dictation itself is about to move into the slot.
  std::string device = dictation.device;

  std::optional<ActiveDictation> replaced;
  {
    MutexLock lock(state->active_mutex);
    // If starts 5 and 6 overlap and 6 is stored first, 5 finds the higher id here and retires its
    // own dictation, so the newest start wins.
    if (state->active && state->active->id > id) {
      lock.unlock();
      retire_dictation(std::move(dictation));
      return std::unexpected("superseded by a newer dictation");
    }
    // The previous dictation has to be moved out first: assigning over one whose ticker thread is
    // still joinable would terminate the process.
    replaced = std::move(state->active);
    state->active = std::move(dictation);
  }
  if (replaced) retire_dictation(std::move(*replaced));
  OrderedJson answer = OrderedJson::object();
  answer["id"] = id;
  answer["device"] = device;
  return answer;
}

// Taking the dictation out of the slot decides who ends it, so a second stop, or a stop after a
// cancel, gets the error below. The samples then pass through silence trimming to run_recognition.
CommandResult voice_stop(const std::shared_ptr<VoiceState>& state, const Json& args) {
  auto id = read_id("voice_stop", args);
  if (!id) return std::unexpected(id.error());
  auto dictation = take_active(*state, *id);
  if (!dictation) return std::unexpected("this dictation already ended");
  // The reported latency starts here, so it includes waiting for the ticker as well as trimming
  // and recognition.
  const auto start = Clock::now();
  // Joining the ticker can take as long as a partial pass needs to notice its abort flag, hence
  // the blocking call.
  auto taken =
      run_blocking([dictation = std::move(*dictation)]() mutable { return take_recorder(std::move(dictation)); });
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::unexpected(taken->error());
  auto [config, recording] = std::move(**taken);

  // Taken before trimming, so it is the length of the whole recording. At 16 kHz, 40000 samples
  // give 2500 ms.
  const uint64_t audio_ms = recording.size() * 1000 / kSpeechRate;
  auto span = trim_silence(recording, kTrimMarginMs);
  // The span is used to make a separate copy of the trimmed samples, after which the full
  // recording can be freed.
  std::vector<float> samples(span.begin(), span.end());
  recording = {};
  const size_t voiced = count_voiced_frames(samples);
  // Silence counts as a success with empty text and a reason. No engine is run, and a recording
  // kept from an earlier failure stays available for retry.
  if (voiced == 0) {
    schedule_model_unload(state);
    DictationResult silence{.text = "",
                            .language = std::nullopt,
                            .audio_ms = audio_ms,
                            .latency_ms = milliseconds_since(start),
                            .engine = engine_label(config),
                            .reason = "silence"};
    return dictation_result_json(silence);
  }
  // The last field is mostly_silence: some speech was found, but fewer voiced frames than
  // kShortAudioFrames. It is passed on to clean_transcript.
  RecognitionJob job{std::move(config), std::move(samples), *id, audio_ms, voiced < kShortAudioFrames};
  auto result = run_recognition(*state, std::move(job), start);
  schedule_model_unload(state);
  if (!result) return std::unexpected(result.error());
  return dictation_result_json(*result);
}

// A dictation can be in either of two phases, so both are covered: still recording, when it is in
// the active slot, or being transcribed, when only its abort flag can be reached. An id found in
// neither is not an error.
CommandResult voice_cancel(const std::shared_ptr<VoiceState>& state, const Json& args) {
  auto id = read_id("voice_cancel", args);
  if (!id) return std::unexpected(id.error());
  if (auto dictation = take_active(*state, *id)) {
    auto stopped =
        run_blocking([dictation = std::move(*dictation)]() mutable { stop_dictation(std::move(dictation)); });
    if (!stopped) return std::unexpected(stopped.error());
  }
  {
    MutexLock lock(state->transcribing_mutex);
    // The id must match, or a late cancel for an old dictation would stop the transcription of a
    // newer one.
    if (state->transcribing.abort && state->transcribing.id == *id) state->transcribing.abort->store(true);
  }
  schedule_model_unload(state);
  return nullptr;
}

// Runs recognition again on the recording that the last failed attempt left behind. A config in
// the arguments replaces the stored one, so the retry can use another engine or model; without it
// the original settings apply.
CommandResult voice_retry(const std::shared_ptr<VoiceState>& state, const Json& args) {
  auto id = read_id("voice_retry", args);
  if (!id) return std::unexpected(id.error());
  std::optional<DictationConfig> config;
  if (auto value = args.find("config"); value != args.end() && !value->is_null()) {
    auto read = read_voice_config(*value);
    if (!read) return std::unexpected(config_error("voice_retry", read.error()));
    config = std::move(*read);
  }
  std::optional<RecognitionJob> job;
  {
    MutexLock lock(state->kept_mutex);
    if (!state->kept_recording) return std::unexpected("nothing to retry");
    if (state->kept_recording->id != *id) {
      return std::unexpected("nothing to retry: a newer dictation replaced this recording");
    }
    // The recording is taken out, so a second retry meanwhile finds nothing. If this attempt fails
    // too, run_recognition puts it back unless it was cancelled.
    job = std::move(state->kept_recording);
    state->kept_recording.reset();
  }
  if (config) job->config = std::move(*config);
  // Latency is counted from the retry, not from the original stop.
  auto result = run_recognition(*state, std::move(*job), Clock::now());
  schedule_model_unload(state);
  if (!result) return std::unexpected(result.error());
  return dictation_result_json(*result);
}

constexpr std::string_view kNoMicSettings =
    "q7 cannot open the microphone settings here — open your desktop's Sound settings";

}  // namespace

// Ends the ticker and waits for it. stop ends its loop, while abort cuts short a partial pass in
// progress; without abort the join would wait for that pass to finish. It must not run on the
// ticker's own thread, which cannot join itself.
void stop_dictation(ActiveDictation dictation) {
  dictation.stop->store(true);
  dictation.abort->store(true);
  if (dictation.ticker.joinable()) dictation.ticker.join();
}

// For a dictation whose audio nobody wants any more: a detached thread takes it over and does the
// waiting, so the caller can go on at once.
void retire_dictation(ActiveDictation dictation) {
  try {
    std::thread([dictation = std::move(dictation)]() mutable { stop_dictation(std::move(dictation)); }).detach();
  } catch (const std::system_error&) {
    stop_dictation(std::move(dictation));
  }
}

// Ends the recording and hands back its config and samples. The recorder is moved out before
// stop_dictation consumes the rest, and the join inside that call makes the ticker drop its share.
// Only then can the count be 1, which shows that nobody else is using the recorder when finish is
// called.
std::expected<std::pair<DictationConfig, std::vector<float>>, std::string> take_recorder(ActiveDictation dictation) {
  std::shared_ptr<Recorder> recorder = std::move(dictation.recorder);
  DictationConfig config = std::move(dictation.config);
  stop_dictation(std::move(dictation));
  if (!recorder || recorder.use_count() != 1) return std::unexpected("recorder still in use");
  return std::pair{std::move(config), recorder->finish()};
}

// Turns the configured model id into file paths. It is called at the start of a dictation and
// again when the recording is transcribed, so a model removed or set aside in between is noticed.
std::expected<LocalModelPaths, std::string> resolve_local_model(const VoiceState& state,
                                                                const DictationConfig& config) {
  auto dir = state.env.data_dir();
  if (!dir) return std::unexpected("cannot resolve data dir: " + dir.error());
  const SpeechModel* entry = state.env.catalog.find(config.model);
  // The voice detection model is in the same catalogue but cannot transcribe, so choosing it is
  // treated like an unknown id.
  if (entry == nullptr || entry->id == kVadModelId) return std::unexpected("unknown speech model: " + config.model);
  if (!speech_model_installed(*dir, *entry)) {
    // Set aside as damaged since the dictation started (its preload found it): that, not a missing download.
    if (state.engine && model_was_set_aside(*state.engine, model_file_path(*dir, *entry))) {
      return std::unexpected(std::string(kDamagedModelText));
    }
    return std::unexpected(entry->label + " is not downloaded yet — download it in Settings › Dictation");
  }
  LocalModelPaths paths{model_file_path(*dir, *entry), std::nullopt};
  // The detection model is optional: if it is not installed or fails its check, the path stays
  // empty and recognition runs without it.
  if (const SpeechModel* vad = state.env.catalog.find(kVadModelId); vad && speech_model_installed(*dir, *vad)) {
    auto path = model_file_path(*dir, *vad);
    if (verify_model_file(state.env.catalog, path)) paths.vad_model = path;
  }
  return paths;
}

// Blocks until the chosen engine is done. The glossary prompt is used twice: to guide the engine,
// and again in clean_transcript. An engine error skips the cleaning and goes back unchanged.
std::expected<Transcript, std::string> transcribe_recording(VoiceState& state, std::vector<float> samples,
                                                            const DictationConfig& config,
                                                            const std::shared_ptr<std::atomic<bool>>& abort,
                                                            bool mostly_silence) {
  const std::string prompt = glossary_prompt(config.vocabulary);
  // The empty error is only a starting value; both branches replace it or return before it is
  // read.
  std::expected<Transcript, std::string> raw = std::unexpected(std::string());
  if (config.is_cloud()) {
    // A lookup supplied by the environment takes precedence over the secret store.
    const ApiKeyLookup& key = state.env.api_key ? state.env.api_key : secret_store_api_key();
    raw = transcribe_cloud(samples, config, prompt, *abort, key);
  } else {
    auto paths = resolve_local_model(state, config);
    if (!paths) return std::unexpected(paths.error());
    // The final false asks for the full pass: beam search, with voice detection when its model is
    // there.
    auto options = build_local_options(config, paths->vad_model, false);
    auto local = local_transcription_job(*state.engine, paths->model, std::move(samples), options, *abort);
    if (!local) return std::unexpected(local.error());
    raw = Transcript{std::move(local->text), std::move(local->language)};
  }
  if (!raw) return raw;
  raw->text = clean_transcript(raw->text, prompt, config.drop_fillers, mostly_silence);
  return raw;
}

// Shared by stop and retry. Publishes an abort flag, runs the recognition, withdraws the flag and
// then decides whether the recording is kept.
std::expected<DictationResult, std::string> run_recognition(VoiceState& state, RecognitionJob job,
                                                            std::chrono::steady_clock::time_point start) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock lock(state.transcribing_mutex);
    // Published before the work starts, so that voice_cancel and end_dictation_at_exit can reach
    // the run through its flag.
    state.transcribing = Transcribing{job.id, abort};
  }
  auto outcome = run_blocking([&state, &job, abort] {
    // The samples are passed by value, so job keeps its own copy for a retry even though the
    // engine consumes the one it gets.
    return transcribe_recording(state, job.samples, job.config, abort, job.mostly_silence);
  });
  std::expected<Transcript, std::string> text = outcome ? std::move(*outcome) : std::unexpected(outcome.error());
  {
    MutexLock lock(state.transcribing_mutex);
    // Another run may have put its own flag here meanwhile, and that one must stay reachable, so
    // the entry is cleared only if the id is still this job's.
    if (state.transcribing.abort && state.transcribing.id == job.id) state.transcribing.abort.reset();
  }
  // Label and length are read now because job may be moved into kept_recording below.
  std::string engine = engine_label(job.config);
  const uint64_t audio_ms = job.audio_ms;
  {
    MutexLock lock(state.kept_mutex);
    // Whatever the outcome, an older recording is dropped. This one is kept only after a real
    // failure; a cancelled dictation is not offered for retry.
    state.kept_recording.reset();
    if (!text && text.error() != "cancelled") state.kept_recording = std::move(job);
  }
  // The recording is kept for voice_retry, which the window does not offer: the user is told it was not written.
  if (!text && text.error() == kDamagedModelText) {
    return std::unexpected(std::string(kDamagedModelText) + " (what was said could not be transcribed)");
  }
  if (!text) return std::unexpected(text.error());
  return DictationResult{std::move(text->text),     std::move(text->language), audio_ms,
                         milliseconds_since(start), std::move(engine),         std::nullopt};
}

// Stops a running dictation and waits for its ticker, then asks a running transcription to abort
// without waiting for it. release_engine_at_exit does the waiting.
void end_dictation_at_exit(VoiceState& state) {
  std::optional<ActiveDictation> running;
  {
    MutexLock lock(state.active_mutex);
    running = std::move(state.active);
    state.active.reset();
  }
  if (running) stop_dictation(std::move(*running));
  MutexLock lock(state.transcribing_mutex);
  if (state.transcribing.abort) state.transcribing.abort->store(true);
}

// Returns true if it got engine_lock, meaning no recognition was running when the cache was
// cleared. The flag is set first so that no new load begins; then the lock is polled until the
// deadline. A wait of 100 ms allows roughly ten tries.
bool release_engine_at_exit(LocalEngine& engine, std::chrono::milliseconds wait) {
  engine.quitting.store(true);
  const auto deadline = Clock::now() + wait;
  std::unique_lock gate(engine.engine_lock, std::try_to_lock);
  while (!gate.owns_lock() && Clock::now() < deadline) {
    std::this_thread::sleep_for(kExitStep);
    gate.try_lock();
  }
  {
    MutexLock cache(engine.model_load_lock);
    // The cache is cleared even without engine_lock. A run still in progress holds its own share,
    // so the model is then freed only when that run lets go.
    engine.loaded_model.reset();
  }
  const bool had = gate.owns_lock();
  if (gate.owns_lock()) gate.unlock();
  if (!had) log_line("q7: dictation still running at exit; its model may stay loaded");
  return had;
}

// Each handler captures the shared state, so the state lives at least as long as the table.
CommandTable dictation_commands(std::shared_ptr<VoiceState> state) {
  return {
      {"voice_start", CommandMode::kSpawned,
       [state](const CallContext& call, const Json& args) { return voice_start(state, call, args); }},
      {"voice_stop", CommandMode::kSpawned,
       [state](const CallContext&, const Json& args) { return voice_stop(state, args); }},
      {"voice_cancel", CommandMode::kSpawned,
       [state](const CallContext&, const Json& args) { return voice_cancel(state, args); }},
      {"voice_retry", CommandMode::kSpawned,
       [state](const CallContext&, const Json& args) { return voice_retry(state, args); }},
      {"voice_open_mic_settings", CommandMode::kInline,
       [state](const CallContext&, const Json&) -> CommandResult {
         // In background mode the request counts as done and returns null; otherwise the user is
         // told to open the settings by hand.
         if (state->env.headless()) {
           log_headless_skip("opening System Settings");
           return nullptr;
         }
         return std::unexpected(std::string(kNoMicSettings));
       }},
  };
}

}  // namespace q7::voice
