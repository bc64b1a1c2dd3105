// Capture and signal processing: the resampler's response, the per-format callbacks, stream errors, and the
// recorder's capture thread over a fake audio host.
#include "voice/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "voice/capture.h"
#include "voice/fake_audio.h"

namespace q7::voice {
namespace {

// The phase is computed from the index in double precision for each sample instead of being summed
// up, so no error builds up over long signals.
std::vector<float> sine(double hz, uint32_t rate, size_t n, float amplitude = 0.5f, float offset = 0.0f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = offset + amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// Needs at least one sample: an empty span would divide zero by zero and give NaN. The sum is kept
// in double so that long inputs lose little precision.
double rms(std::span<const float> samples) {
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Passing true marks the end of the input, which makes the resampler give out the tail it holds
// back for its filter. This one-run result is the reference for the piecewise test.
std::vector<float> resample_all(uint32_t rate, std::span<const float> input) {
  Resampler r(rate);
  r.push(input, true);
  return r.take_output();
}

TEST(Resampler, SixteenKilohertzUnchanged) {
  // The ratio is output over input, 16000 / 8000, so it is above 1 when the rate is raised.
  EXPECT_DOUBLE_EQ(Resampler(8000).ratio(), 2.0);
  auto input = sine(440, 16000, 1000);
  // At 16 kHz the samples must come back bit for bit, without passing through a filter.
  EXPECT_EQ(resample_all(16000, input), input);
  EXPECT_EQ(resample_all(48000, std::vector<float>(48000, 0.0f)).size(), 16000u);
  EXPECT_EQ(resample_all(44100, std::vector<float>(44100, 0.0f)).size(), 16000u);
  // Ending an empty input gives nothing; the filter's tail alone must not appear as samples.
  EXPECT_TRUE(resample_all(48000, {}).empty());
}

TEST(Resampler, PassesSpeechBandAndDcAndStopsWhatWouldAlias) {
  // The middle of one second, away from the edges where the filter sees silence.
  auto middle = [](const std::vector<float>& out) { return std::span<const float>(out).subspan(2000, 12000); };
  auto one_khz = resample_all(48000, sine(1000, 48000, 48000));
  // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354. Dividing by it gives the gain, and
  // 0 dB means unchanged.
  double gain_db = 20 * std::log10(rms(middle(one_khz)) / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(std::fabs(gain_db), 0.5) << gain_db;

  auto dc = resample_all(48000, std::vector<float>(48000, 0.25f));
  // A constant input shows whether the filter's weights sum to one at each output position; a
  // ripple between positions would show up here as well.
  for (float v : middle(dc)) ASSERT_NEAR(v, 0.25f, 1e-4f);

  // The output can hold frequencies up to 8 kHz, so a tone of 10 kHz would fold back to 6 kHz,
  // into the speech band. At -40 dB at most a hundredth of its amplitude is left.
  auto ten_khz = resample_all(48000, sine(10000, 48000, 48000));
  double stop_db = 20 * std::log10(rms(middle(ten_khz)) / (0.5 / std::sqrt(2.0)));
  EXPECT_LE(stop_db, -40.0) << stop_db;
}

TEST(Resampler, PiecesGiveTheSameSamplesAsOneRun) {
  for (uint32_t rate : {48000u, 44100u, 8000u, 16000u}) {
    // The extra 17 samples keep the input from ending on a whole second, and the offset adds a
    // constant part to the tone.
    auto input = sine(700, rate, rate * 2 + 17, 0.4f, 0.1f);
    auto whole = resample_all(rate, input);
    Resampler pieces(rate);
    size_t at = 0;
    // The piece sizes run 1, 8, 57, 400, 2801 and so on, between 1 and 4093. They are irregular
    // but the same on each run, so a failure can be repeated.
    for (size_t step = 1; at < input.size(); step = step * 7 % 4093 + 1) {
      size_t n = std::min(step, input.size() - at);
      pieces.push(std::span<const float>(input).subspan(at, n), false);
      at += n;
      // While recording the output lags the input by the filter's reach.
      if (rate != 16000) {
        // After 48000 input samples at 48 kHz, for instance, no more than 16000 may be out.
        EXPECT_LE(pieces.output().size(), static_cast<size_t>(std::floor(at * pieces.ratio()))) << rate;
      }
    }
    // An empty last piece is enough to end the stream and release the held tail.
    pieces.push({}, true);
    // The comparison is exact, so the arithmetic for an output sample must not depend on where the
    // pieces were cut.
    EXPECT_EQ(pieces.output(), whole) << rate;
  }
}

// Runs one callback of `format` on `block` and answers the shared state.
template <class T>
std::shared_ptr<CaptureShared> deliver(SampleFormat format, uint16_t channels, const std::vector<T>& block,
                                       std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>()) {
  // T must be the C++ type of `format`, since the callback is chosen by the format and not by the
  // type of the block. The size passed counts samples over all channels, not frames. Passing an
  // earlier `shared` continues that recording.
  auto callback = capture_callback(format, shared, channels);
  EXPECT_TRUE(callback.has_value());
  (*callback)(block.data(), block.size());
  return shared;
}

TEST(CaptureCallbacks, ConvertEachFormatAndMixChannels) {
  // Signed samples are divided by half their range, so the lowest value gives exactly -1. Unsigned
  // ones are first shifted by their midpoint: (192 - 128) / 128 = 0.5 and (49152 - 32768) / 32768
  // = 0.5. Floating-point input passes unclamped, so 1.5 stays 1.5.
  EXPECT_EQ(deliver<int8_t>(SampleFormat::kI8, 1, {-128, 64})->pending, (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(deliver<uint8_t>(SampleFormat::kU8, 1, {0, 192})->pending, (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(deliver<int16_t>(SampleFormat::kI16, 1, {-32768, 16384})->pending, (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(deliver<uint16_t>(SampleFormat::kU16, 1, {0, 49152})->pending, (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(deliver<int32_t>(SampleFormat::kI32, 1, {INT32_MIN, 1 << 30})->pending, (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(deliver<float>(SampleFormat::kF32, 1, {1.5f, -0.25f})->pending, (std::vector<float>{1.5f, -0.25f}));
  EXPECT_EQ(deliver<double>(SampleFormat::kF64, 1, {0.1, -2.0})->pending, (std::vector<float>{0.1f, -2.0f}));
  // Formats without a conversion give no callback, which lets the recorder refuse them by name
  // before it opens a stream.
  for (SampleFormat refused :
       {SampleFormat::kI24, SampleFormat::kI64, SampleFormat::kU24, SampleFormat::kU32, SampleFormat::kU64}) {
    EXPECT_FALSE(capture_callback(refused, std::make_shared<CaptureShared>(), 1)) << format_name(refused);
  }

  // Stereo: each frame averaged; a trailing half frame is dropped.
  auto stereo = deliver<int16_t>(SampleFormat::kI16, 2, {32767, -32768, 32767, -32768, 5});
  // The expected mean, about -0.000015, is written as the same float steps so that it can be
  // compared exactly.
  float mixed = (32767.0f / 32768.0f - 1.0f) / 2.0f;
  EXPECT_EQ(stereo->pending, (std::vector<float>{mixed, mixed}));
  EXPECT_EQ(stereo->frame_count.load(), 2u);
  // A channel count of 0 counts as 1.
  EXPECT_EQ(deliver<int8_t>(SampleFormat::kI8, 0, {64, 64, 64})->frame_count.load(), 3u);
}

TEST(CaptureCallbacks, LevelsFollowEachBlockAndPeakOnlyRises) {
  auto shared = deliver<float>(SampleFormat::kF32, 1, {0.6f, -0.8f});
  // √((0.36 + 0.64) / 2) is about 0.707. The sign drops out here, and the peak likewise takes the
  // magnitude of -0.8.
  EXPECT_FLOAT_EQ(shared->last_rms.load(), std::sqrt((0.36f + 0.64f) / 2));
  EXPECT_FLOAT_EQ(shared->peak.load(), 0.8f);
  // 128 is the midpoint of unsigned 8-bit audio and converts to 0. The RMS is replaced with each
  // block, while the peak keeps the loudest sample so far.
  deliver<uint8_t>(SampleFormat::kU8, 1, {128, 128, 128}, shared);  // silence
  EXPECT_EQ(shared->last_rms.load(), 0.0f);
  EXPECT_FLOAT_EQ(shared->peak.load(), 0.8f);
  EXPECT_EQ(shared->frame_count.load(), 5u);
  deliver<float>(SampleFormat::kF32, 1, {}, shared);  // nothing whole: nothing changes
  deliver<int16_t>(SampleFormat::kI16, 2, {7}, shared);
  EXPECT_EQ(shared->last_rms.load(), 0.0f);
  EXPECT_EQ(shared->frame_count.load(), 5u);
  // A NaN sample spoils the RMS of its block but must not reach the peak, where it would make
  // later comparisons useless.
  deliver<float>(SampleFormat::kF32, 1, {NAN, 0.1f}, shared);
  EXPECT_TRUE(std::isnan(shared->last_rms.load()));
  EXPECT_FLOAT_EQ(shared->peak.load(), 0.8f);
}

TEST(CaptureCallbacks, StreamErrorsKeepTheFirstFailureAndCountRuns) {
  struct Case {
    StreamErrorKind kind;
    const char* code;
    const char* message;
  };
  // A lost device in its various forms shares the code "device" and differs in the message, while
  // missing permission has the code "blocked".
  for (Case c : {Case{StreamErrorKind::kDeviceBusy, "device",
                      "Another app took over the microphone. Stop to transcribe what was recorded."},
                 Case{StreamErrorKind::kDeviceGone, "device",
                      "The microphone was disconnected. Stop to transcribe what was recorded."},
                 Case{StreamErrorKind::kHostGone, "device",
                      "The system audio service stopped. Stop to transcribe what was recorded."},
                 Case{StreamErrorKind::kInvalidated, "device",
                      "The microphone's settings changed and it stopped. Stop to transcribe what was recorded."},
                 Case{StreamErrorKind::kPermission, "blocked",
                      "q7 has no microphone access. Allow it in the privacy settings."}}) {
    CaptureShared shared;
    // An error of unknown kind is not recorded, so it cannot take the place of a real failure that
    // follows.
    on_stream_error(shared, {StreamErrorKind::kOther, "odd"});
    EXPECT_FALSE(shared.first_error);
    on_stream_error(shared, {c.kind, "first"});
    // The later error would have its own message, so the checks below also prove that the first
    // one is kept.
    on_stream_error(shared, {StreamErrorKind::kDeviceGone, "later"});
    ASSERT_TRUE(shared.first_error);
    EXPECT_EQ(shared.first_error->code, c.code);
    EXPECT_EQ(shared.first_error->message, c.message);
  }
  CaptureShared shared;
  // Overruns are counted and do not become a failure, because the stream goes on after them.
  for (int i = 0; i < 3; ++i) on_stream_error(shared, {StreamErrorKind::kXrun, "overrun"});
  EXPECT_EQ(shared.overrun_count.load(), 3u);
  EXPECT_FALSE(shared.first_error);
}

TEST(Recorder, StartFailuresSayWhy) {
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> change;
    std::string error;
  };
  // Each case breaks one step of opening the microphone, and the message shows which: reading the
  // config, accepting the format, building the stream or starting it.
  std::vector<Case> cases = {
      {"format",
       [](FakeDevice& d) {
         d.config = StreamConfig{48000, 1, SampleFormat::kI24};
       },
       "unsupported microphone format i24"},
      {"config", [](FakeDevice& d) { d.config = std::unexpected("no capture here"); },
       "cannot open the microphone: no capture here"},
      {"build", [](FakeDevice& d) { d.build_error = "busy"; }, "cannot open the microphone: busy"},
      {"start", [](FakeDevice& d) { d.start_error = "refused"; }, "cannot start the microphone: refused"},
  };
  for (const Case& c : cases) {
    auto state = std::make_shared<FakeState>();
    // Indexing the map creates the device with its defaults, and the case then changes what it
    // needs.
    c.change(state->devices["fake:1"]);
    state->default_id = "fake:1";
    auto recorder = start_recorder(std::make_shared<FakeHost>(state), std::nullopt);
    ASSERT_FALSE(recorder) << c.name;
    EXPECT_EQ(recorder.error(), c.error) << c.name;
  }
  auto none = std::make_shared<FakeState>();
  EXPECT_EQ(start_recorder(std::make_shared<FakeHost>(none), "fake:9").error(), "no microphone found");

  // No report in time: the caller gives up, and the late stream is released at once.
  auto slow = std::make_shared<FakeState>();
  // The device takes 300 ms to give its config while the caller waits 20 ms, so the caller gives
  // up before a stream exists. The loop below would hang if the late stream were kept.
  slow->devices["fake:1"].config_delay = std::chrono::milliseconds(300);
  slow->devices["fake:1"].endless = true;
  slow->default_id = "fake:1";
  auto late = start_recorder(std::make_shared<FakeHost>(slow), std::nullopt, std::chrono::milliseconds(20));
  EXPECT_EQ(late.error(), "the microphone did not start");
  while (slow->streams_released.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(Recorder, RecordsTheWholeSignalAtSixteenKilohertz) {
  auto state = std::make_shared<FakeState>();
  FakeDevice& mic = state->devices["fake:default"];
  mic.name = std::nullopt;  // unreadable: "microphone"
  // 96100 frames at 48 kHz, a length that does not divide by three. Both channels carry the same
  // value, so mixing them to mono gives the tone back.
  auto tone = sine(500, 48000, 48000 * 2 + 100, 0.5f);
  for (float v : tone) {
    mic.signal.push_back(static_cast<int16_t>(v * 32767));
    mic.signal.push_back(static_cast<int16_t>(v * 32767));
  }
  state->default_id = "fake:default";
  // An id that is not there records from the default.
  auto recorder = start_recorder(std::make_shared<FakeHost>(state), "fake:gone");
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_EQ((*recorder)->device_name(), "microphone");
  EXPECT_EQ((*recorder)->device_rate(), 48000u);
  auto shared = (*recorder)->shared();
  while (shared->frame_count.load() < tone.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Resampling during the recording takes samples out of the pending buffer. The exact length
  // checked afterwards shows that they are not lost or counted twice.
  EXPECT_GT((*recorder)->resample_and_copy_tail(0).first, 0u);
  auto audio = finish_recorder(std::move(*recorder));
  // 96100 / 3 gives 32033 whole samples.
  EXPECT_EQ(audio.size(), tone.size() / 3);  // floor(frames × 16000 / 48000)
  // The check starts 1000 samples in, away from the edge where the filter meets silence.
  EXPECT_NEAR(rms(std::span<const float>(audio).subspan(1000, 20000)), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(state->streams_released.load(), 1);
}

TEST(Recorder, DroppingARecorderReleasesTheStreamAndTheLimitEndsCapture) {
  auto state = std::make_shared<FakeState>();
  state->devices["fake:1"].endless = true;
  // 14,400,000 frames at 16 kHz are 15 minutes. The low rate keeps the frame count small, and
  // without resampling the final length can be compared with it directly.
  state->devices["fake:1"].config = StreamConfig{16000, 1, SampleFormat::kI16};  // the limit: 14,400,000 frames
  state->default_id = "fake:1";
  auto host = std::make_shared<FakeHost>(state);
  {
    auto recorder = start_recorder(host, std::nullopt);
    ASSERT_TRUE(recorder);
  }
  // Checked without waiting, so destroying the recorder must itself wait until its stream is
  // released.
  EXPECT_EQ(state->streams_released.load(), 1);

  auto recorder = start_recorder(host, std::nullopt);
  ASSERT_TRUE(recorder);
  while (state->streams_released.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read after the stream's release, when no more callbacks can add frames, so the count is final.
  // The recorder is still held here: the limit released the stream, not the destructor.
  uint64_t frames = (*recorder)->shared()->frame_count.load();
  EXPECT_GT(frames, 14400000u);
  auto audio = finish_recorder(std::move(*recorder));
  // Reaching the limit stops the capture but keeps what was recorded, including the frames of the
  // last block beyond the limit.
  EXPECT_EQ(audio.size(), frames);
}

}  // namespace
}  // namespace q7::voice
