// Shared pieces of the dictation tests: a channel that records what the ticker sends, a catalogue made of the
// tiny generated speech models, and signals.
#pragma once

#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "core/command.h"
#include "voice/models.h"

namespace q7::voice {

class RecordingChannel : public Channel {
 public:
  bool send(const OrderedJson& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    return true;
  }
  bool send_bytes(std::string_view) override { return true; }
  std::vector<OrderedJson> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  /// The messages other than level events.
  std::vector<OrderedJson> notices() {
    std::vector<OrderedJson> out;
    for (auto& m : messages()) {
      if (m["type"] != "level") out.push_back(m);
    }
    return out;
  }
  size_t count(std::string_view type) {
    size_t n = 0;
    for (auto& m : messages()) n += m["type"] == type;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<OrderedJson> messages_;
};

/// A sine at 16 kHz.
inline std::vector<float> tone16k(size_t samples, float amplitude = 0.3f, double hz = 440) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
  }
  return out;
}

#ifdef Q7_TINY_MODEL_DIR
/// A catalogue whose entries are the tiny models ("speaking" decodes random words, "quiet" ends at once), copied
/// into `data_dir`'s models folder with their true digests.
inline ModelCatalog tiny_catalog(const std::filesystem::path& data_dir) {
  const std::filesystem::path source = Q7_TINY_MODEL_DIR;
  ModelCatalog catalog;
  for (auto [id, file] : {std::pair{"speaking", "tiny-speech.bin"}, std::pair{"quiet", "tiny-speech-stop.bin"}}) {
    auto target = models_dir(data_dir) / file;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(source / file, target, std::filesystem::copy_options::overwrite_existing);
    catalog.entries.push_back(SpeechModel{id, std::string("Tiny ") + id, file, *sha256_file_hex(target), "",
                                          "https://127.0.0.1", std::filesystem::file_size(target), 8,
                                          ModelTier::kFast});
  }
  return catalog;
}
#endif

}  // namespace q7::voice
