// The cache, its locks and the idle release; whisper.cpp itself is used in recognizer.cc.
#include "voice/engine.h"

#include <algorithm>

namespace q7::voice {

namespace {
constexpr auto kIdleLimit = std::chrono::seconds(600);
}  // namespace

LocalEngine::LocalEngine(const ModelCatalog& catalog_in, SteadyClock now_in)
    : catalog(catalog_in),
      now(now_in ? std::move(now_in) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

// The clock is read before the mutex is taken, so a supplied clock function never runs under it.
void touch_speech_model(LocalEngine& engine) {
  auto now = engine.now();
  MutexLock lock(engine.last_used_mutex);
  engine.last_used = now;
}

void evict_loaded_model(LocalEngine& engine, const fs::path& path) {
  MutexLock lock(engine.model_load_lock);
  // Only the cache's own reference goes; the context survives while another holder keeps it.
  if (engine.loaded_model && engine.loaded_model->path == path) engine.loaded_model.reset();
}

int transcription_threads(unsigned processors) {
  // Zero needs its own case, as the minimum below would pass it on as 0 threads; 6 gives 6 and 32
  // gives 8.
  if (processors == 0) return 4;
  return static_cast<int>(std::min(processors, 8u));
}

std::vector<float> pad_for_recognizer(std::span<const float> samples) {
  constexpr size_t kShortest = 17600;
  std::vector<float> padded(samples.begin(), samples.end());
  if (padded.size() < kShortest) padded.resize(kShortest, 0.0f);
  return padded;
}

void release_idle_speech_model(LocalEngine& engine, bool dictation_running) {
  if (dictation_running) return;
  // Both locks are tried, never waited for: when either is held, the model stays until a later
  // call.
  std::unique_lock gate(engine.engine_lock, std::try_to_lock);
  if (!gate) return;
  MutexLock cache(engine.model_load_lock, std::defer_lock);
  if (!cache.try_lock()) return;
  std::optional<std::chrono::steady_clock::time_point> used;
  {
    MutexLock lock(engine.last_used_mutex);
    used = engine.last_used;
  }
  // Last used at 100 s, the model stays at 699 s and goes at 700 s.
  if (!used || engine.now() - *used >= kIdleLimit) engine.loaded_model.reset();
}

}  // namespace q7::voice
