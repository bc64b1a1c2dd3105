/*
 * Watches a recording from its own thread and reports on it through events until the stop flag is
 * set. Each tick reads the counters the recorder shares, sends the input level, and checks for
 * silence, capture errors, stalls, drop-outs and the time limit. With a local model it also
 * transcribes the latest audio now and then and sends the text as a preview. These passes share
 * the engine with the final transcription, so they take its locks only when they are free. Most
 * warnings are sent once per recording, which the flags in the class keep track of.
 */
#include "voice/ticker.h"

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include "util/log.h"
#include "voice/dsp.h"
#include "voice/transcript.h"

namespace q7::voice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(60);
constexpr size_t kPartialWindow = 480000;  // 30 s at 16 kHz
constexpr size_t kPartialStep = 8000;      // half a second of new audio between passes
// Counted from the end of the previous pass, so a slow computer still gets a rest between passes.
constexpr auto kPartialGap = std::chrono::milliseconds(1200);

constexpr std::string_view kSilenceMessage = "The microphone sends only silence — q7 may not have microphone access.";
constexpr std::string_view kStallMessage = "No audio is coming from the microphone.";
constexpr std::string_view kGlitchMessage =
    "Audio keeps dropping out: the computer is very busy, some words may be missed.";

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The negated test also turns NaN into 0. Values from 2 to the power of 64 are capped, because
// casting them would be undefined.
uint64_t whole_seconds(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

class Ticker {
 public:
  // Time comes from the clock in the inputs, and so do the sleeps, so the two always agree.
  // Without a local model options_ stays empty and no partial pass runs.
  explicit Ticker(TickerInputs in) : in_(std::move(in)) {
    start_ = in_.clock.now();
    last_partial_ = start_;
    if (in_.local_model) options_ = build_local_options(in_.config, in_.local_model->vad_model, true);
    if (!in_.recognize) in_.recognize = transcribe_local;
  }

  void run() {
    // A stop that arrives during the sleep still lets one more tick run before the loop ends.
    while (!in_.stop->load()) {
      in_.clock.sleep(kTick);
      tick();
    }
  }

 private:
  void send(DictationEvent event) {
    if (in_.events) in_.events->send(dictation_event_json(event));
  }
  void warn(std::string_view code, std::string message) { send(WarningEvent{std::string(code), std::move(message)}); }

  void tick() {
    in_.recorder->resample_pending();
    const auto& shared = *in_.recorder->shared();
    float level = level_from_rms(shared.last_rms.load());
    uint32_t rate = in_.recorder->device_rate();
    // Recorded time comes from the frame count, not the clock: 96000 frames at 48000 Hz are 2
    // seconds. An unknown rate of 0 is replaced by 1 to avoid dividing by zero.
    double seconds = static_cast<double>(shared.frame_count.load()) / (rate == 0 ? 1.0 : static_cast<double>(rate));
    send(LevelEvent{level, seconds});

    // Only a peak of exactly zero counts, so the faintest noise is enough to prevent this warning.
    if (!silence_warned_ && seconds > 1.2 && shared.peak.load() == 0.0f) {
      silence_warned_ = true;
      warn("silence", std::string(kSilenceMessage));
    }
    uint64_t whole = whole_seconds(seconds);
    // Once set, this stays set and watch is no longer called.
    if (whole >= in_.limit_seconds) limit_reached_ = true;
    if (!limit_reached_) watch();
    check_limit(whole);
    if (in_.partials && options_ && seconds >= 1.0 && in_.clock.now() - last_partial_ >= kPartialGap) partial_pass();
  }

  // Sends warnings only; nothing here ends the recording. With a limit of 300 seconds the first
  // comes at 240 and the second at 300. Adding 60 to the elapsed time, rather than subtracting it
  // from the limit, avoids wrapping below zero.
  void check_limit(uint64_t whole) {
    const uint64_t minutes = in_.limit_seconds / 60;
    if (whole >= in_.limit_seconds && !limit_warned_) {
      limit_warned_ = true;
      warn("limit", fmt::format("Recording limit reached ({} min) — transcribing.", minutes));
    } else if (whole + 60 >= in_.limit_seconds && !limit_soon_warned_) {
      limit_soon_warned_ = true;
      warn("limit-soon", fmt::format("1 minute left — one dictation is limited to {} min.", minutes));
    }
  }

  // Capture failure, missing audio and drop-outs. An event from the first two ends the tick's checks; the
  // overrun counter is then compared on the next tick, so nothing is lost.
  void watch() {
    const auto& shared = *in_.recorder->shared();
    double elapsed = seconds_between(start_, in_.clock.now());
    uint64_t frames = shared.frame_count.load();
    uint32_t overruns = shared.overrun_count.load();
    std::optional<MicrophoneError> error;
    {
      auto& capture = *in_.recorder->shared();
      MutexLock lock(capture.error_lock);
      error = capture.first_error;
    }
    if (error && !error_shown_) {
      error_shown_ = true;
      warn(error->code, error->message);
      return;
    }
    // New frames end a stall. Without them a warning comes after 2.5 seconds, or after 6 if no
    // frame has arrived yet, which leaves a device time to start. A capture error already shown
    // suppresses it.
    if (frames != last_frames_) {
      last_frames_ = frames;
      last_change_ = elapsed;
      if (stall_warned_) {
        stall_warned_ = false;
        send(ClearEvent{"stall"});
        return;
      }
    } else if (!stall_warned_ && !error_shown_ && elapsed - last_change_ >= (frames == 0 ? 6.0 : 2.5)) {
      stall_warned_ = true;
      warn("stall", std::string(kStallMessage));
      return;
    }
    // A counter that went backwards counts as nothing new; from 4 to 7 gives 3.
    uint32_t fresh = overruns >= last_overruns_ ? overruns - last_overruns_ : 0;
    last_overruns_ = overruns;
    if (fresh > 0) log("q7 voice: {} audio buffer glitch(es) at {:.2f} s", fresh, elapsed);
    // Drop-outs in the first second are logged but not counted towards the warning, and as
    // last_overruns_ has already moved on they are not counted later either.
    if (elapsed < 1.0 || glitch_warned_) return;
    // One entry per drop-out, kept for five seconds. One at 3.0 s and two at 7.5 s make three
    // entries, enough for the warning.
    for (uint32_t i = 0; i < fresh; ++i) dropouts_.push_back(elapsed);
    while (!dropouts_.empty() && dropouts_.front() < elapsed - 5.0) dropouts_.pop_front();
    if (dropouts_.size() >= 3) {
      glitch_warned_ = true;
      warn("glitch", std::string(kGlitchMessage));
    }
  }

  // Never waits for a lock: if the engine is busy, the pass is skipped and the next tick tries
  // again, because last_partial_ has not changed.
  void partial_pass() {
    LocalEngine& engine = *in_.engine;
    std::unique_lock gate(engine.engine_lock, std::try_to_lock);
    if (!gate) return;
    std::shared_ptr<SpeechContext> context;
    {
      MutexLock load(engine.model_load_lock, std::defer_lock);
      if (!load.try_lock()) return;
      auto loaded = load_speech_model(engine, in_.local_model->model);
      if (!loaded) return;
      context = std::move(*loaded);
    }
    auto [total, window] = in_.recorder->resample_and_copy_tail(kPartialWindow);
    // total is the length of the whole recording, not of the window. After a pass at 40000 samples
    // the next one waits for 48000.
    if (total < next_partial_size_) return;
    if (count_voiced_frames(window) == 0) return;
    auto result = in_.recognize(engine, *context, window, *options_, *in_.abort);
    if (result) {
      bool short_audio = count_voiced_frames(window) < kShortAudioFrames;
      std::string text = clean_transcript(result->text, options_->prompt, in_.config.drop_fillers, short_audio);
      // The final text follows a stop, so a preview finished after it is dropped.
      if (!text.empty() && !in_.stop->load()) send(PartialEvent{std::move(text)});
    }
    // Also done after a failed recognition, so that it is not repeated on every tick.
    last_partial_ = in_.clock.now();
    next_partial_size_ = total + kPartialStep;
  }

  TickerInputs in_;
  std::optional<LocalOptions> options_;
  Clock::time_point start_;
  Clock::time_point last_partial_;
  size_t next_partial_size_ = kPartialStep;
  uint64_t last_frames_ = 0;
  // Seconds since start_, like elapsed in watch.
  double last_change_ = 0.0;
  uint32_t last_overruns_ = 0;
  std::deque<double> dropouts_;
  bool silence_warned_ = false;
  bool error_shown_ = false;
  // The only one of these flags that is cleared again, so a second stall is reported too.
  bool stall_warned_ = false;
  bool glitch_warned_ = false;
  bool limit_warned_ = false;
  bool limit_soon_warned_ = false;
  bool limit_reached_ = false;
};

}  // namespace

// Used with quick set for previews and unset for the final transcription, so both get the same
// language settings and glossary.
LocalOptions build_local_options(const DictationConfig& config, std::optional<std::filesystem::path> vad_model,
                                 bool quick) {
  LocalOptions options;
  options.language = fixed_language(config);
  options.languages = local_languages(config);
  options.prompt = glossary_prompt(config.vocabulary);
  options.vad_model = std::move(vad_model);
  options.quick = quick;
  return options;
}

// Maps -60 dB to 0 and -10 dB to 1. An rms of 0.1 is -20 dB and gives 0.8. The first test keeps
// zero and NaN away from the logarithm.
float level_from_rms(float rms) {
  if (!(rms > 0.000001f)) return 0.0f;
  float level = (20.0f * std::log10(rms) + 60.0f) / 50.0f;
  return std::clamp(level, 0.0f, 1.0f);
}

// Blocks until the stop flag is set, so it needs a thread of its own.
void run_dictation_ticker(TickerInputs inputs) { Ticker(std::move(inputs)).run(); }

}  // namespace q7::voice
