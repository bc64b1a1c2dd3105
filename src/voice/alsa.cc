// The ALSA audio host: device hints for the list, one PCM per device, and a reading thread per stream (the
// stream's audio thread), which waits at most 50 ms at a time so that dropping the stream is never held up.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "util/owned.h"
#include "voice/audio.h"

namespace q7::voice {

namespace {

constexpr std::string_view kPrefix = "alsa:";

using Pcm = Owned<snd_pcm_t, snd_pcm_close>;
using HwParams = Owned<snd_pcm_hw_params_t, snd_pcm_hw_params_free>;

// ALSA writes its own complaints (an unknown PCM, a missing card) to stderr; our messages say what matters.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void silence_library() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet_alsa); });
}

std::string alsa_text(int err) { return snd_strerror(err); }

struct Hint {
  std::string name;
  std::optional<std::string> description;  // first line of DESC
  std::optional<std::string> ioid;
};

std::expected<std::vector<Hint>, std::string> device_hints() {
  void** hints = nullptr;
  if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return std::unexpected(alsa_text(err));
  std::vector<Hint> found;
  auto take = [](void* hint, const char* key) -> std::optional<std::string> {
    char* value = snd_device_name_get_hint(hint, key);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
  };
  for (void** hint = hints; *hint != nullptr; ++hint) {
    auto name = take(*hint, "NAME");
    if (!name) continue;
    Hint entry{*name, take(*hint, "DESC"), take(*hint, "IOID")};
    if (entry.description) entry.description = entry.description->substr(0, entry.description->find('\n'));
    found.push_back(std::move(entry));
  }
  snd_device_name_free_hint(hints);
  return found;
}

std::optional<std::string> description_of(const std::string& pcm_name) {
  auto hints = device_hints();
  if (!hints) return std::nullopt;
  for (const auto& hint : *hints) {
    if (hint.name == pcm_name && hint.description && !hint.description->empty()) return hint.description;
  }
  return std::nullopt;
}

snd_pcm_format_t alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::kF32:
      return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::kI16:
      return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::kI32:
      return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::kF64:
      return SND_PCM_FORMAT_FLOAT64_LE;
    case SampleFormat::kU16:
      return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::kI8:
      return SND_PCM_FORMAT_S8;
    case SampleFormat::kU8:
      return SND_PCM_FORMAT_U8;
    case SampleFormat::kI24:
      return SND_PCM_FORMAT_S24_LE;
    case SampleFormat::kU24:
      return SND_PCM_FORMAT_U24_LE;
    case SampleFormat::kU32:
      return SND_PCM_FORMAT_U32_LE;
    default:
      return SND_PCM_FORMAT_UNKNOWN;
  }
}

StreamErrorKind classify(int err, snd_pcm_t* pcm) {
  switch (-err) {
    case EPIPE:
      return StreamErrorKind::kXrun;
    case ENODEV:
    case EBADFD:
      return StreamErrorKind::kDeviceGone;
    case EACCES:
    case EPERM:
      return StreamErrorKind::kPermission;
    case EBUSY:
      return StreamErrorKind::kDeviceBusy;
    case ESTRPIPE:
      return StreamErrorKind::kInvalidated;
    case EIO: {
      // The sound-server plugins (PulseAudio, PipeWire) answer EIO once their server is gone.
      auto type = snd_pcm_type(pcm);
      return type == SND_PCM_TYPE_IOPLUG || type == SND_PCM_TYPE_EXTPLUG ? StreamErrorKind::kHostGone
                                                                         : StreamErrorKind::kOther;
    }
    default:
      return StreamErrorKind::kOther;
  }
}

class AlsaStream final : public InputStream {
 public:
  AlsaStream(Pcm pcm, StreamConfig config, snd_pcm_uframes_t period, DataCallback data, ErrorCallback error)
      : pcm_(std::move(pcm)), config_(config), period_(period), data_(std::move(data)), error_(std::move(error)) {}
  ~AlsaStream() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  std::expected<void, std::string> start() override {
    // Setting the hardware parameters left the stream prepared. Preparing it once more sets the sound-server
    // plugins polling without pause until the server's first block arrives (half a core for a second or two).
    if (snd_pcm_state(pcm_.get()) != SND_PCM_STATE_PREPARED) {
      if (int err = snd_pcm_prepare(pcm_.get()); err < 0) return std::unexpected(alsa_text(err));
    }
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

 private:
  void read_loop() {
    size_t frame_bytes = static_cast<size_t>(snd_pcm_format_physical_width(alsa_format(config_.format)) / 8) *
                         std::max<uint16_t>(config_.channels, 1);
    std::vector<unsigned char> buffer(period_ * frame_bytes);
    // Read first: a capture stream starts with its first read, and the sound-server plugins answer a wait
    // before that with an error.
    while (!stop_) {
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buffer.data(), period_);
      if (n == -EAGAIN) {
        int ready = snd_pcm_wait(pcm_.get(), 50);
        if (ready >= 0) continue;
        n = ready;
      }
      if (n >= 0) {
        data_(buffer.data(), static_cast<size_t>(n) * std::max<uint16_t>(config_.channels, 1));
        continue;
      }
      if (!handle(static_cast<int>(n))) return;
    }
  }

  // Reports one failure; false when reading cannot go on.
  bool handle(int err) {
    StreamErrorKind kind = classify(err, pcm_.get());
    error_(StreamError{kind, alsa_text(err)});
    if (kind == StreamErrorKind::kXrun) {
      return snd_pcm_prepare(pcm_.get()) >= 0;
    }
    if (kind != StreamErrorKind::kOther) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an odd error: do not spin on it
    return snd_pcm_state(pcm_.get()) != SND_PCM_STATE_DISCONNECTED;
  }

  Pcm pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class AlsaDevice final : public InputDevice {
 public:
  AlsaDevice(Pcm pcm, std::string name) : pcm_(std::move(pcm)), name_(std::move(name)) {}

  std::optional<std::string> name() override { return description_of(name_); }

  std::expected<StreamConfig, std::string> default_config() override {
    HwParams params = new_params();
    if (!params) return std::unexpected("out of memory");
    if (int err = snd_pcm_hw_params_any(pcm_.get(), params.get()); err < 0) return std::unexpected(alsa_text(err));
    StreamConfig config;
    unsigned rate = 48000;
    int dir = 0;
    if (int err = snd_pcm_hw_params_set_rate_near(pcm_.get(), params.get(), &rate, &dir); err < 0) {
      return std::unexpected(alsa_text(err));
    }
    config.rate = rate;
    unsigned channels = 0;
    if (int err = snd_pcm_hw_params_get_channels_min(params.get(), &channels); err < 0) {
      return std::unexpected(alsa_text(err));
    }
    config.channels = static_cast<uint16_t>(std::max(channels, 1u));
    // The first format the device offers in this order; a device with only 24- or 64-bit integers is named so
    // that the refusal says which.
    for (SampleFormat format :
         {SampleFormat::kF32, SampleFormat::kI16, SampleFormat::kI32, SampleFormat::kF64, SampleFormat::kU16,
          SampleFormat::kI8, SampleFormat::kU8, SampleFormat::kI24, SampleFormat::kU24, SampleFormat::kU32}) {
      if (snd_pcm_hw_params_test_format(pcm_.get(), params.get(), alsa_format(format)) == 0) {
        config.format = format;
        return config;
      }
    }
    for (auto [alsa, format] :
         {std::pair{SND_PCM_FORMAT_S24_3LE, SampleFormat::kI24}, std::pair{SND_PCM_FORMAT_S20_3LE, SampleFormat::kI24},
          std::pair{SND_PCM_FORMAT_S24_BE, SampleFormat::kI24}}) {
      if (snd_pcm_hw_params_test_format(pcm_.get(), params.get(), alsa) == 0) {
        config.format = format;
        return config;
      }
    }
    return std::unexpected("the device offers no sample format that can be read");
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const StreamConfig& config, DataCallback data,
                                                                        ErrorCallback error) override {
    HwParams params = new_params();
    if (!params) return std::unexpected("out of memory");
    snd_pcm_t* pcm = pcm_.get();
    unsigned rate = config.rate;
    unsigned period_us = 20000;
    unsigned buffer_us = 200000;
    snd_pcm_uframes_t period = 0;
    int err = snd_pcm_hw_params_any(pcm, params.get());
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, params.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, params.get(), alsa_format(config.format));
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, params.get(), config.channels);
    if (err >= 0) err = snd_pcm_hw_params_set_rate_near(pcm, params.get(), &rate, nullptr);
    if (err >= 0) err = snd_pcm_hw_params_set_buffer_time_near(pcm, params.get(), &buffer_us, nullptr);
    if (err >= 0) err = snd_pcm_hw_params_set_period_time_near(pcm, params.get(), &period_us, nullptr);
    if (err >= 0) err = snd_pcm_hw_params(pcm, params.get());
    if (err >= 0) err = snd_pcm_hw_params_get_period_size(params.get(), &period, nullptr);
    if (err < 0) return std::unexpected(alsa_text(err));
    return std::make_unique<AlsaStream>(std::move(pcm_), config, std::max<snd_pcm_uframes_t>(period, 64),
                                        std::move(data), std::move(error));
  }

 private:
  static HwParams new_params() {
    snd_pcm_hw_params_t* params = nullptr;
    if (snd_pcm_hw_params_malloc(&params) < 0) return nullptr;
    return HwParams(params);
  }

  Pcm pcm_;
  std::string name_;
};

std::unique_ptr<InputDevice> open_pcm(const std::string& name) {
  silence_library();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return nullptr;
  return std::make_unique<AlsaDevice>(Pcm(pcm), name);
}

class AlsaHost final : public AudioHost {
 public:
  std::expected<std::vector<Microphone>, std::string> list_microphones() override {
    silence_library();
    auto hints = device_hints();
    if (!hints) return std::unexpected("cannot list microphones: " + hints.error());
    std::vector<Microphone> microphones;
    for (const auto& hint : *hints) {
      if (hint.ioid && *hint.ioid != "Input") continue;
      std::string id = std::string(kPrefix) + hint.name;
      std::string name = hint.description && !hint.description->empty() ? *hint.description : id;
      microphones.push_back({id, name, hint.name == "default"});
    }
    return microphones;
  }

  std::unique_ptr<InputDevice> open_device(std::string_view id) override {
    if (!id.starts_with(kPrefix) || id.size() == kPrefix.size()) return nullptr;
    return open_pcm(std::string(id.substr(kPrefix.size())));
  }

  std::unique_ptr<InputDevice> open_default() override { return open_pcm("default"); }
};

}  // namespace

std::shared_ptr<AudioHost> alsa_audio_host() { return std::make_shared<AlsaHost>(); }

}  // namespace q7::voice
