// The dictation ticker over a fake microphone and a test clock: the clock moves only when the ticker sleeps
// (60 ms plus 20 ms of simulated work per tick), and a script changes the capture figures at given times.
#include "voice/ticker.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "voice/dsp.h"
#include "voice/fake_audio.h"
#include "voice_fixtures.h"

namespace q7::voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStep = 80ms;  // one tick: the 60 ms sleep and 20 ms of work

struct Rig {
  std::shared_ptr<FakeState> audio = std::make_shared<FakeState>();
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  Clock::time_point start = Clock::time_point() + 1h;
  Clock::time_point now = start;
  std::vector<double> event_times;  // when each message was sent, in seconds from the start
  /// Runs after every sleep with the seconds since the start.
  std::function<void(double)> script = [](double) {};

  Rig() {
    audio->devices["fake:1"].config = StreamConfig{16000, 1, SampleFormat::kI16};
    audio->default_id = "fake:1";
    auto opened = start_recorder(std::make_shared<FakeHost>(audio), std::nullopt);
    EXPECT_TRUE(opened) << opened.error();
    recorder = std::move(*opened);
  }
  CaptureShared& shared() { return *recorder->shared(); }
  double seconds() const { return std::chrono::duration<double>(now - start).count(); }
  /// Frames as a steady microphone delivers them: `rate` per second since `from`.
  void deliver_until(double t, double from = 0.0, float peak = 0.2f) {
    if (t < from) return;
    shared().frame_count = static_cast<uint64_t>((t - from) * 16000);
    shared().peak = peak;
  }
  void push_samples(const std::vector<float>& samples) {
    std::lock_guard lock(shared().sample_lock);
    shared().pending.insert(shared().pending.end(), samples.begin(), samples.end());
  }

  TickerInputs inputs(double until) {
    TickerInputs in;
    in.recorder = recorder;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.abort = std::make_shared<std::atomic<bool>>(false);
    in.events = channel;
    in.engine = std::make_shared<LocalEngine>();
    in.clock.now = [this] { return now; };
    in.clock.sleep = [this, stop = in.stop, until](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 60ms);
      now += kStep;
      script(seconds());
      if (seconds() >= until - 1e-9) stop->store(true);
    };
    return in;
  }
  void run(TickerInputs in) { run_dictation_ticker(std::move(in)); }
  /// The non-level messages with the time they were sent.
  std::vector<std::pair<double, OrderedJson>> notices() { return timed_; }

  std::vector<std::pair<double, OrderedJson>> timed_;
};

// Wraps the channel so that each message carries the test clock's time.
class TimedChannel : public Channel {
 public:
  explicit TimedChannel(Rig& rig) : rig_(rig) {}
  bool send(const OrderedJson& message) override {
    if (message["type"] == "level") {
      ++levels;
      last_level = message;
    } else {
      rig_.timed_.emplace_back(rig_.seconds(), message);
    }
    return true;
  }
  bool send_bytes(std::string_view) override { return true; }
  int levels = 0;
  OrderedJson last_level;

 private:
  Rig& rig_;
};

struct Seen {
  double at;
  std::string json;
};

std::vector<Seen> run_timed(Rig& rig, TickerInputs in, std::shared_ptr<TimedChannel>* channel_out = nullptr) {
  auto channel = std::make_shared<TimedChannel>(rig);
  in.events = channel;
  rig.run(std::move(in));
  if (channel_out) *channel_out = channel;
  std::vector<Seen> out;
  for (auto& [at, message] : rig.notices()) out.push_back({at, to_compact(message)});
  return out;
}

std::string warning(std::string_view code, std::string_view message) {
  OrderedJson w = OrderedJson::object();
  w["type"] = "warning";
  w["code"] = code;
  w["message"] = message;
  return to_compact(w);
}

const std::string kStall = warning("stall", "No audio is coming from the microphone.");
const std::string kClearStall = R"({"type":"clear","code":"stall"})";

TEST(DictationTicker, NothingDeliveredStallsAtSixSecondsWithoutASilenceWarning) {
  Rig rig;
  std::shared_ptr<TimedChannel> channel;
  auto seen = run_timed(rig, rig.inputs(8.0), &channel);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NEAR(seen[0].at, 6.0, 1e-9);
  EXPECT_EQ(seen[0].json, kStall);
  EXPECT_EQ(channel->levels, 100);  // one level event per tick
  EXPECT_EQ(to_compact(channel->last_level), R"({"type":"level","level":0.0,"seconds":0.0})");
}

TEST(DictationTicker, ExactZerosWarnOnceAboutSilence) {
  Rig rig;
  rig.script = [&](double t) { rig.deliver_until(t, 0.0, 0.0f); };
  auto seen = run_timed(rig, rig.inputs(5.0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NEAR(seen[0].at, 1.28, 1e-9);  // the first tick past 1.2 s of audio
  EXPECT_EQ(seen[0].json, warning("silence", "The microphone sends only silence — q7 may not have microphone access."));
}

TEST(DictationTicker, AudioThatStopsStallsAfterTwoAndAHalfSecondsAndClearsWhenItResumes) {
  Rig rig;
  rig.script = [&](double t) {
    if (t < 3.0) rig.deliver_until(t);
    if (t > 8.0 && t < 9.0) rig.deliver_until(t - 5.0);  // resumes
    // then stops again from 9 s
  };
  auto seen = run_timed(rig, rig.inputs(13.0));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].json, kStall);
  EXPECT_NEAR(seen[0].at, 5.52, 1e-9);  // the last change at 2.96 s
  EXPECT_EQ(seen[1].json, kClearStall);
  EXPECT_NEAR(seen[1].at, 8.08, 1e-9);
  EXPECT_EQ(seen[2].json, kStall);
  EXPECT_NEAR(seen[2].at, 11.52, 1e-9);  // the last change at 8.96 s
}

TEST(DictationTicker, ACaptureErrorIsShownOnceAndEndsTheStallWarnings) {
  Rig rig;
  rig.script = [&](double t) {
    if (t < 1.0) rig.deliver_until(t);
    if (t > 2.0 && t < 2.1) {
      std::lock_guard lock(rig.shared().error_lock);
      rig.shared().first_error = MicrophoneError{"device", "The microphone was disconnected."};
    }
  };
  auto seen = run_timed(rig, rig.inputs(8.0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json, warning("device", "The microphone was disconnected."));
}

TEST(DictationTicker, ThreeDropOutsWithinFiveSecondsAfterTheFirstSecondWarnOnce) {
  Rig rig;
  rig.script = [&](double t) {
    rig.deliver_until(t);
    auto at = [&](double when) { return std::abs(t - when) < 0.01; };
    if (at(0.4)) rig.shared().overrun_count += 2;  // the first second only sets the baseline
    if (at(3.2) || at(4.0) || at(8.8) || at(9.6) || at(12.0)) rig.shared().overrun_count += 1;
  };
  testing::internal::CaptureStderr();
  auto seen = run_timed(rig, rig.inputs(14.0));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("q7 voice: 2 audio buffer glitch(es) at 0.40 s\n"), std::string::npos) << err;
  EXPECT_NE(err.find("q7 voice: 1 audio buffer glitch(es) at 3.20 s\n"), std::string::npos) << err;
  size_t lines = 0;
  for (size_t at = err.find("audio buffer glitch"); at != std::string::npos;
       at = err.find("audio buffer glitch", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 6u);  // one per rise
  // 3.2 and 4.0 make two; by 8.8 the first has left the 5 s window, by 9.6 the second; 12.0 is the third
  // within 5 s of 8.8 and 9.6.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NEAR(seen[0].at, 12.0, 1e-9);
  EXPECT_EQ(seen[0].json,
            warning("glitch", "Audio keeps dropping out: the computer is very busy, some words may be missed."));
}

TEST(DictationTicker, LimitWarningsForEachEngineAndLevelsGoOnAfterTheLimit) {
  struct Case {
    uint64_t limit;
    double soon;
    double reached;
    const char* minutes;
  };
  for (Case c : {Case{kLocalLimitSeconds, 840.0, 900.0, "15"}, Case{kCloudLimitSeconds, 660.0, 720.0, "12"}}) {
    Rig rig;
    rig.script = [&](double t) { rig.deliver_until(t); };
    auto in = rig.inputs(c.reached + 20);
    in.limit_seconds = c.limit;
    std::shared_ptr<TimedChannel> channel;
    auto seen = run_timed(rig, std::move(in), &channel);
    ASSERT_EQ(seen.size(), 2u) << c.limit;
    EXPECT_NEAR(seen[0].at, c.soon, 0.081);
    EXPECT_GE(seen[0].at, c.soon);
    EXPECT_EQ(seen[0].json,
              warning("limit-soon", std::string("1 minute left — one dictation is limited to ") + c.minutes + " min."));
    EXPECT_NEAR(seen[1].at, c.reached, 0.081);
    EXPECT_GE(seen[1].at, c.reached);
    EXPECT_EQ(seen[1].json,
              warning("limit", std::string("Recording limit reached (") + c.minutes + " min) — transcribing."));
    EXPECT_EQ(channel->levels, static_cast<int>(std::lround((c.reached + 20) / 0.08)));
  }
}

#ifdef Q7_TINY_MODEL_DIR
// Partial passes with the real engine locks and model load, and a recognizer that notes when it ran.
struct PartialRig : Rig {
  test::TempDir data;
  std::vector<std::pair<double, size_t>> passes;  // time and window length
  std::string answer = "hello there";

  TickerInputs partial_inputs(double until) {
    TickerInputs in = inputs(until);
    auto catalog = tiny_catalog(data.path());
    in.engine = std::make_shared<LocalEngine>(catalog);
    in.engine->processors = [] { return 2u; };
    in.local_model = LocalModelPaths{models_dir(data.path()) / "tiny-speech-stop.bin", std::nullopt};
    in.partials = true;
    in.config.drop_fillers = true;
    in.recognize = [this](LocalEngine&, const SpeechContext&, std::span<const float> window,
                          const LocalOptions& options,
                          const std::atomic<bool>&) -> std::expected<LocalTranscript, std::string> {
      EXPECT_TRUE(options.quick);
      passes.emplace_back(seconds(), window.size());
      return LocalTranscript{0, answer, "en"};
    };
    return in;
  }
};

TEST(DictationTicker, PartialPassesWaitForOneSecondOfAudioTheGapAndEightThousandSamples) {
  {
    // Steady voiced audio from the start: 1.2 s after the start, then every 1.2 s.
    PartialRig rig;
    rig.script = [&](double t) {
      rig.deliver_until(t);
      rig.push_samples(tone16k(1280, 0.1f));
    };
    auto seen = run_timed(rig, rig.partial_inputs(4.0));
    ASSERT_EQ(rig.passes.size(), 3u);
    EXPECT_NEAR(rig.passes[0].first, 1.2, 1e-9);
    EXPECT_EQ(rig.passes[0].second, 15u * 1280);
    EXPECT_NEAR(rig.passes[1].first, 2.4, 1e-9);
    EXPECT_NEAR(rig.passes[2].first, 3.6, 1e-9);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].json, R"({"type":"partial","text":"hello there"})");
  }
  {
    // Audio from 2 s on: no pass before one second of it.
    PartialRig rig;
    rig.script = [&](double t) {
      if (t < 2.0) return;
      rig.deliver_until(t, 2.0);
      rig.push_samples(tone16k(1280, 0.1f));
    };
    run_timed(rig, rig.partial_inputs(3.5));
    ASSERT_EQ(rig.passes.size(), 1u);
    EXPECT_NEAR(rig.passes[0].first, 3.04, 1e-9);
  }
  {
    // A second of audio counted but the 16 kHz buffer fills slowly: the pass waits for 8,000 samples. Text that
    // cleans to nothing sends no partial.
    PartialRig rig;
    rig.answer = "um [Music]";
    rig.script = [&](double t) {
      rig.deliver_until(t);
      rig.push_samples(tone16k(200, 0.1f));
    };
    auto seen = run_timed(rig, rig.partial_inputs(3.5));
    ASSERT_FALSE(rig.passes.empty());
    EXPECT_NEAR(rig.passes[0].first, 3.2, 1e-9);  // 40 ticks × 200 samples
    EXPECT_EQ(rig.passes[0].second, 8000u);
    EXPECT_TRUE(seen.empty());
  }
  {
    // Quiet audio never reaches the recognizer; nor does anything while a final recognition holds the engine.
    PartialRig rig;
    rig.script = [&](double t) {
      rig.deliver_until(t);
      rig.push_samples(std::vector<float>(1280, 0.001f));
    };
    run_timed(rig, rig.partial_inputs(3.0));
    EXPECT_TRUE(rig.passes.empty());

    PartialRig busy;
    auto in = busy.partial_inputs(3.0);
    auto engine = in.engine;
    std::lock_guard gate(engine->engine_lock);
    busy.script = [&](double t) {
      busy.deliver_until(t);
      busy.push_samples(tone16k(1280, 0.1f));
    };
    std::thread([&] { run_timed(busy, std::move(in)); }).join();
    EXPECT_TRUE(busy.passes.empty());
  }
}
#endif

}  // namespace
}  // namespace q7::voice
