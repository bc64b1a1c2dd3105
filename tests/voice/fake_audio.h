// A fake audio host for tests of capture and dictation: devices by id, each delivering a prepared 16-bit signal
// in blocks of 480 frames from its own audio thread, optionally at a pace, then zeros while `endless`.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voice/audio.h"

namespace q7::voice {

// A fake audio host: devices by id, each delivering a prepared signal in blocks from its own audio thread.
struct FakeDevice {
  std::optional<std::string> name = "Fake mic";
  std::expected<StreamConfig, std::string> config = StreamConfig{48000, 2, SampleFormat::kI16};
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  std::vector<int16_t> signal;        // interleaved, delivered once, 480 frames a block
  bool endless = false;               // keep delivering blocks of zeros until released
  std::chrono::microseconds pace{0};  // pause after each block (10 ms for 480 frames at 48 kHz: real time)
  std::chrono::milliseconds config_delay{0};
};

struct FakeState {
  std::mutex mutex;
  std::map<std::string, FakeDevice> devices;
  std::optional<std::string> default_id;
  std::atomic<int> streams_released{0};
};

class FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeState> state, FakeDevice device, DataCallback data)
      : state_(std::move(state)), device_(std::move(device)), data_(std::move(data)) {}
  ~FakeStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ++state_->streams_released;
  }
  std::expected<void, std::string> start() override {
    if (device_.start_error) return std::unexpected(*device_.start_error);
    thread_ = std::thread([this] {
      size_t block = 480 * device_.config->channels;
      for (size_t at = 0; at < device_.signal.size() && !stop_; at += block) {
        data_(device_.signal.data() + at, std::min(block, device_.signal.size() - at));
        std::this_thread::sleep_for(device_.pace);
      }
      std::vector<int16_t> zeros(block);
      while (device_.endless && !stop_) {
        data_(zeros.data(), zeros.size());
        std::this_thread::sleep_for(device_.pace);
      }
    });
    return {};
  }

 private:
  std::shared_ptr<FakeState> state_;
  FakeDevice device_;
  DataCallback data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakeInput : public InputDevice {
 public:
  FakeInput(std::shared_ptr<FakeState> state, FakeDevice device)
      : state_(std::move(state)), device_(std::move(device)) {}
  std::optional<std::string> name() override { return device_.name; }
  std::expected<StreamConfig, std::string> default_config() override {
    std::this_thread::sleep_for(device_.config_delay);
    return device_.config;
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const StreamConfig&, DataCallback data,
                                                                        ErrorCallback) override {
    if (device_.build_error) return std::unexpected(*device_.build_error);
    return std::make_unique<FakeStream>(state_, device_, std::move(data));
  }

 private:
  std::shared_ptr<FakeState> state_;
  FakeDevice device_;
};

class FakeHost : public AudioHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  std::expected<std::vector<Microphone>, std::string> list_microphones() override { return std::vector<Microphone>{}; }
  std::unique_ptr<InputDevice> open_device(std::string_view id) override { return open(std::string(id)); }
  std::unique_ptr<InputDevice> open_default() override {
    return state_->default_id ? open(*state_->default_id) : nullptr;
  }

 private:
  std::unique_ptr<InputDevice> open(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->devices.find(id);
    if (it == state_->devices.end()) return nullptr;
    return std::make_unique<FakeInput>(state_, it->second);
  }
  std::shared_ptr<FakeState> state_;
};

}  // namespace q7::voice
