#include "voice/capture.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "util/log.h"

namespace q7::voice {

namespace {

template <class T>
T read_sample(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Integer samples are scaled by half their range into [-1, 1); unsigned ones are centred on that half first.
template <class T>
float to_float(T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<float>(x);
  } else {
    constexpr float half = static_cast<float>(uint64_t{1} << (sizeof(T) * 8 - 1));
    if constexpr (std::is_signed_v<T>) return static_cast<float>(x) / half;
    return (static_cast<float>(x) - half) / half;
  }
}

// One block of `n` interleaved samples: no logging, no allocation beyond growing `pending`.
template <class T>
void deliver(CaptureShared& shared, uint16_t channels, const void* data, size_t n) {
  const size_t c = channels == 0 ? 1 : channels;
  const size_t frames = n / c;
  const auto* bytes = static_cast<const unsigned char*>(data);
  float squares = 0.0f;
  float loudest = 0.0f;
  {
    MutexLock lock(shared.sample_lock);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (size_t ch = 0; ch < c; ++ch) sum += to_float(read_sample<T>(bytes + (f * c + ch) * sizeof(T)));
      float v = sum / static_cast<float>(c);
      shared.pending.push_back(v);
      squares += v * v;
      if (!std::isnan(v)) loudest = std::max(loudest, std::fabs(v));
    }
  }
  if (frames == 0) return;
  shared.last_rms.store(std::sqrt(squares / static_cast<float>(frames)), std::memory_order_relaxed);
  if (loudest > shared.peak.load(std::memory_order_relaxed)) shared.peak.store(loudest, std::memory_order_relaxed);
  shared.frame_count.fetch_add(frames);
}

template <class T>
DataCallback callback_for(std::shared_ptr<CaptureShared> shared, uint16_t channels) {
  return [shared = std::move(shared), channels](const void* data, size_t n) { deliver<T>(*shared, channels, data, n); };
}

constexpr std::string_view kStopHint = " Stop to transcribe what was recorded.";

}  // namespace

std::string_view format_name(SampleFormat format) {
  static constexpr std::array<std::string_view, 12> kNames = {"i8",  "i16", "i24", "i32", "i64", "u8",
                                                              "u16", "u24", "u32", "u64", "f32", "f64"};
  return kNames[static_cast<size_t>(format)];
}

std::optional<DataCallback> capture_callback(SampleFormat format, std::shared_ptr<CaptureShared> shared,
                                             uint16_t channels) {
  switch (format) {
    case SampleFormat::kI8:
      return callback_for<int8_t>(std::move(shared), channels);
    case SampleFormat::kI16:
      return callback_for<int16_t>(std::move(shared), channels);
    case SampleFormat::kI32:
      return callback_for<int32_t>(std::move(shared), channels);
    case SampleFormat::kU8:
      return callback_for<uint8_t>(std::move(shared), channels);
    case SampleFormat::kU16:
      return callback_for<uint16_t>(std::move(shared), channels);
    case SampleFormat::kF32:
      return callback_for<float>(std::move(shared), channels);
    case SampleFormat::kF64:
      return callback_for<double>(std::move(shared), channels);
    default:
      return std::nullopt;
  }
}

void on_stream_error(CaptureShared& shared, const StreamError& error) {
  std::optional<MicrophoneError> stored;
  switch (error.kind) {
    case StreamErrorKind::kXrun:
      shared.overrun_count.fetch_add(1);
      return;
    case StreamErrorKind::kDeviceBusy:
      stored = MicrophoneError{"device", "Another app took over the microphone." + std::string(kStopHint)};
      break;
    case StreamErrorKind::kDeviceGone:
      stored = MicrophoneError{"device", "The microphone was disconnected." + std::string(kStopHint)};
      break;
    case StreamErrorKind::kHostGone:
      stored = MicrophoneError{"device", "The system audio service stopped." + std::string(kStopHint)};
      break;
    case StreamErrorKind::kPermission:
      stored = MicrophoneError{"blocked", "q7 has no microphone access. Allow it in the privacy settings."};
      break;
    case StreamErrorKind::kInvalidated:
      stored = MicrophoneError{"device", "The microphone's settings changed and it stopped." + std::string(kStopHint)};
      break;
    case StreamErrorKind::kOther:
      log_line("q7 voice: microphone: " + error.text);
      return;
  }
  log_line("q7 voice: microphone stopped: " + error.text);
  MutexLock lock(shared.error_lock);
  if (!shared.first_error) shared.first_error = std::move(stored);
}

}  // namespace q7::voice
