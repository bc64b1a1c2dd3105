// The state one microphone stream shares with the dictation (`CaptureShared`, also called `CaptureBuffer`),
// the stream's per-format data callbacks that fill it, and its error callback.
//
// Threads: the callbacks run on the stream's audio thread; readers take `pending` under the sample lock (only
// to swap it out) and `first_error` under the error lock; the counters are atomics read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "voice/audio.h"

namespace q7::voice {

/// A failure that silenced the microphone, in the words shown to the user.
struct MicrophoneError {
  std::string code;  // "device" or "blocked"
  std::string message;
};

struct CaptureShared {
  CaptureShared() { pending.reserve(96000); }

  Mutex sample_lock;
  std::vector<float> pending Q7_GUARDED_BY(sample_lock);  // mono samples at the device rate since the last take
  Mutex error_lock;
  std::optional<MicrophoneError> first_error Q7_GUARDED_BY(error_lock);
  std::atomic<uint64_t> frame_count{0};
  std::atomic<float> last_rms{0.0f};
  std::atomic<float> peak{0.0f};
  std::atomic<uint32_t> overrun_count{0};
};
using CaptureBuffer = CaptureShared;

/// The data callback for one sample format: converts each sample to a float in -1..1 (divisors 2^7, 2^15,
/// 2^31), averages each frame's channels into one sample, appends it to `pending`, then updates the level
/// figures and the frame count. None for the formats that are refused (24- and 64-bit integers, u32).
std::optional<DataCallback> capture_callback(SampleFormat format, std::shared_ptr<CaptureShared> shared,
                                             uint16_t channels);

/// The stream's error callback: an over- or under-run counts, a failure that silences the microphone is kept
/// (the first one only) with its text for the user, anything else is only logged.
void on_stream_error(CaptureShared& shared, const StreamError& error);

}  // namespace q7::voice
