// A recording from start to finish: the capture thread "q7-voice-capture" that opens the microphone and runs
// its stream, the resampler from the device's rate to the 16 kHz speech recognition takes, and the finished
// 16 kHz mono recording.
//
// Threads: `start_recorder` blocks up to 60 s (run it on the blocking pool). `resample_pending` and the reads
// of a Recorder may come from any thread (the recorder lock guards the buffers); the capture thread is joined
// when the Recorder is finished or dropped, so a dropped recording always frees the microphone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.h"
#include "voice/audio.h"
#include "voice/capture.h"

namespace q7::voice {

inline constexpr uint32_t kSpeechRate = 16000;

/// Windowed-sinc conversion to 16 kHz with 512 phases (nearest lower phase), fed piece by piece. Only the
/// device samples the filter still needs are kept, so a long recording does not hold its device-rate copy.
class Resampler {
 public:
  explicit Resampler(uint32_t device_rate);

  /// Appends device-rate samples and converts what the filter can already see; with `flush`, also the tail,
  /// with silence past the end. Answers the samples made by this call.
  std::span<const float> push(std::span<const float> samples, bool flush);
  /// Every 16 kHz sample made so far.
  const std::vector<float>& output() const { return output_; }
  std::vector<float> take_output() { return std::move(output_); }

  uint32_t device_rate() const { return device_rate_; }
  double ratio() const { return ratio_; }

 private:
  void convert(bool flush);

  uint32_t device_rate_;
  double ratio_;
  unsigned taps_;
  std::vector<float> table_;  // 512 rows of 2N coefficients; empty at 16 kHz
  std::vector<float> tail_;   // device samples from `tail_start_` on
  uint64_t tail_start_ = 0;
  std::vector<float> output_;
};

/// An open microphone and its recording.
class Recorder {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& device_name() const { return device_name_; }
  uint32_t device_rate() const { return device_rate_; }
  const std::shared_ptr<CaptureShared>& shared() const { return shared_; }

  /// Converts what was captured since the last call (the dictation's ticker calls it every 60 ms).
  void resample_pending();
  /// Converts what is pending, then answers the length of the 16 kHz recording and a copy of its last `max`
  /// samples (the partial passes' window), in one hold of the recorder lock.
  std::pair<size_t, std::vector<float>> resample_and_copy_tail(size_t max);
  /// Stops the capture and answers the whole recording at 16 kHz; the recorder holds nothing afterwards.
  std::vector<float> finish();

  /// Releases the stream and joins the capture thread; safe to call twice.
  void stop_capture_thread();

 private:
  friend std::expected<std::unique_ptr<Recorder>, std::string> start_recorder(std::shared_ptr<AudioHost>,
                                                                              std::optional<std::string>,
                                                                              std::chrono::milliseconds);
  friend std::vector<float> finish_recorder(std::unique_ptr<Recorder>);
  Recorder(uint32_t rate, std::string name, std::shared_ptr<CaptureShared> shared,
           std::shared_ptr<std::atomic<bool>> stop, std::thread thread);

  uint32_t device_rate_;
  std::string device_name_;
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<std::atomic<bool>> capture_stop_;
  std::thread thread_;
  Mutex lock_;  // the recorder lock
  Resampler resampler_ Q7_GUARDED_BY(lock_);
  std::vector<float> spare_ Q7_GUARDED_BY(lock_);
};

/// Opens the microphone `device` (an id from the list; the default input when it is absent, does not parse or
/// is gone) on the capture thread and waits for its report. Errors: "no microphone found", "cannot open the
/// microphone: …", "unsupported microphone format <name>", "cannot start the microphone: …", "the microphone did
/// not start". Also known as `open_microphone`.
std::expected<std::unique_ptr<Recorder>, std::string> start_recorder(
    std::shared_ptr<AudioHost> host, std::optional<std::string> device,
    std::chrono::milliseconds wait = std::chrono::seconds(60));
inline auto open_microphone(std::shared_ptr<AudioHost> host, std::optional<std::string> device) {
  return start_recorder(std::move(host), std::move(device));
}

/// Stops the capture and answers the whole recording at 16 kHz.
std::vector<float> finish_recorder(std::unique_ptr<Recorder> recorder);

}  // namespace q7::voice
