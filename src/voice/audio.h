// The audio input layer under dictation: a host lists microphones and opens one; a device tells its default
// capture configuration and builds an input stream that calls back with interleaved sample blocks on its own
// audio thread. `alsa_audio_host()` is the real one (ALSA, through which PipeWire and PulseAudio arrive as the
// default device); tests give a fake.
//
// Threads: hosts and devices are used from one thread at a time; the callbacks of a stream run on its audio
// thread until the stream is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::voice {

/// One entry of `voice_devices`: {id, name, default}.
struct Microphone {
  std::string id;
  std::string name;
  bool is_default = false;
};

/// The sample formats a device may offer, named as the texts of "unsupported microphone format <name>".
enum class SampleFormat { kI8, kI16, kI24, kI32, kI64, kU8, kU16, kU24, kU32, kU64, kF32, kF64 };
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::kF32;
};

enum class StreamErrorKind {
  kDeviceBusy,   // another program took the device
  kDeviceGone,   // unplugged
  kHostGone,     // the sound server stopped
  kPermission,   // no access
  kInvalidated,  // the device's settings changed under the stream
  kXrun,         // a buffer over- or under-run
  kOther,
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::kOther;
  std::string text;  // the library's own words
};

/// A block of `samples` interleaved values of the stream's format.
using DataCallback = std::function<void(const void* data, size_t samples)>;
using ErrorCallback = std::function<void(const StreamError& error)>;

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops the callbacks and frees the device
  virtual std::expected<void, std::string> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  /// The name to show; none when it cannot be read.
  virtual std::optional<std::string> name() = 0;
  /// The configuration the device captures with; fails for a device that cannot capture.
  virtual std::expected<StreamConfig, std::string> default_config() = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const StreamConfig& config,
                                                                                DataCallback data,
                                                                                ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  /// Capture devices in the host's order; errors read "cannot list microphones: <why>".
  virtual std::expected<std::vector<Microphone>, std::string> list_microphones() = 0;
  /// The device with this id (as `list_microphones` gives it), or none when it does not parse or is not there.
  virtual std::unique_ptr<InputDevice> open_device(std::string_view id) = 0;
  /// The default input device, or none.
  virtual std::unique_ptr<InputDevice> open_default() = 0;
};

/// ALSA: PCMs whose IOID is absent or "Input", ids "alsa:<NAME>", the default "alsa:default".
std::shared_ptr<AudioHost> alsa_audio_host();

}  // namespace q7::voice
