/*
 * Records a microphone on a thread of its own and converts the sound to kSpeechRate.
 * start_recorder launches the thread and waits for its one report; from then on samples arrive in
 * the pending buffer of CaptureShared, and the Recorder swaps them out and pushes them through its
 * Resampler when asked. lock_ guards the resampler and the spare buffer; sample_lock is taken
 * inside it, just for the swap, so a slow conversion does not hold up the capture side. finish
 * stops the thread first and flushes the resampler last.
 */
#include "voice/dsp.h"

#include <pthread.h>

#include <cmath>
#include <future>
#include <numbers>
#include <system_error>

namespace q7::voice {

namespace {

// Number of steps between two input samples for which filter weights are tabulated.
constexpr unsigned kPhases = 512;
constexpr uint64_t kLimitSeconds = 900;  // fifteen minutes of audio, then the stream is released

// What the capture thread reports once: the stream runs (rate and name), or why it does not.
struct CaptureReport {
  uint32_t rate = 0;
  std::string name;
};
using ReportPromise = std::promise<std::expected<CaptureReport, std::string>>;

// The stream is opened, run and released on this thread. Each path sets the report exactly once,
// since a second set_value would throw. The shared pointers come by value because start_recorder
// may give up and detach the thread, which then has to keep these objects alive itself.
void run_capture_thread(std::shared_ptr<AudioHost> host, std::optional<std::string> id,
                        std::shared_ptr<CaptureShared> shared, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<ReportPromise> report) {
  auto fail = [&](std::string text) { report->set_value(std::unexpected(std::move(text))); };
  std::unique_ptr<InputDevice> device = id ? host->open_device(*id) : nullptr;
  // An id that cannot be opened falls back to the default microphone instead of failing.
  if (!device) device = host->open_default();
  if (!device) return fail("no microphone found");
  std::string name = device->name().value_or("microphone");
  auto config = device->default_config();
  if (!config) return fail("cannot open the microphone: " + config.error());
  auto data = capture_callback(config->format, shared, config->channels);
  if (!data) return fail("unsupported microphone format " + std::string(format_name(config->format)));
  auto stream = device->build_stream(*config, std::move(*data),
                                     [shared](const StreamError& error) { on_stream_error(*shared, error); });
  if (!stream) return fail("cannot open the microphone: " + stream.error());
  if (auto started = (*stream)->start(); !started) return fail("cannot start the microphone: " + started.error());
  report->set_value(CaptureReport{config->rate, name});
  // The limit counts frames, not time: at 48000 Hz it is 900 * 48000 = 43200000.
  const uint64_t limit = kLimitSeconds * static_cast<uint64_t>(config->rate);
  // Polling every 20 ms bounds how long stop_capture_thread waits for this loop. Reaching the
  // limit ends the capture too, while the samples gathered so far stay available to the Recorder.
  while (!stop->load() && shared->frame_count.load() <= limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stream->reset();
}

}  // namespace

Resampler::Resampler(uint32_t device_rate)
    : device_rate_(device_rate), ratio_(static_cast<double>(kSpeechRate) / std::max<uint32_t>(device_rate, 1)) {
  // Going down in rate, the filter must span more input. For a device at twice the speech rate,
  // ratio_ is 0.5, taps_ is 32 and each row holds 64 weights.
  taps_ = ratio_ >= 1.0 ? 16u : static_cast<unsigned>(std::ceil(16.0 / ratio_));
  if (device_rate_ == kSpeechRate) return;
  const unsigned width = 2 * taps_;
  // The cutoff lies a little below half of the lower of the two rates, because higher frequencies
  // would fold back into the output as noise.
  const double cutoff = 0.94 * std::min(ratio_, 1.0);
  const double n = taps_;
  table_.resize(static_cast<size_t>(kPhases) * width);
  for (unsigned p = 0; p < kPhases; ++p) {
    std::vector<double> row(width);
    double sum = 0;
    for (unsigned k = 0; k < width; ++k) {
      // Distance, in input samples, from the output instant to tap k; it matches the index j in
      // convert, so the two formulas must change together.
      double x = static_cast<double>(p) / kPhases + (n - 1 - k);
      double cx = cutoff * x;
      double sinc = std::fabs(cx) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * cx) / (std::numbers::pi * cx);
      double w = x / (n + 1);
      // A Blackman window, which fades the sinc out towards both ends; at w = 0 it is 0.42 + 0.5 +
      // 0.08 = 1.
      double window = std::fabs(w) >= 1 ? 0.0
                                        : 0.42 - 0.5 * std::cos(std::numbers::pi * (w + 1)) +
                                              0.08 * std::cos(2 * std::numbers::pi * (w + 1));
      row[k] = sinc * window;
      sum += row[k];
    }
    // Dividing by the sum makes the weights of each row add up to 1, so a steady level keeps its
    // loudness at every phase.
    for (unsigned k = 0; k < width; ++k) table_[p * width + k] = static_cast<float>(row[k] / sum);
  }
}

// Returns just the samples this call added, as a view into output_; a later push may reallocate
// the buffer and invalidate it.
std::span<const float> Resampler::push(std::span<const float> samples, bool flush) {
  size_t before = output_.size();
  tail_.insert(tail_.end(), samples.begin(), samples.end());
  convert(flush);
  return std::span<const float>(output_).subspan(before);
}

void Resampler::convert(bool flush) {
  const uint64_t length = tail_start_ + tail_.size();
  if (device_rate_ == kSpeechRate) {
    output_.insert(output_.end(), tail_.begin(), tail_.end());
    tail_start_ = length;
    tail_.clear();
    return;
  }
  const auto end = static_cast<uint64_t>(std::floor(static_cast<double>(length) * ratio_));
  const int64_t n = taps_;
  const unsigned width = 2 * taps_;
  // The size of output_ doubles as the index of the next output sample, so nothing may be removed
  // from it between pushes.
  for (uint64_t i = output_.size(); i < end; ++i) {
    double t = static_cast<double>(i) / ratio_;
    auto b = static_cast<int64_t>(std::floor(t));
    // b + n is the last input the filter touches. Until it has arrived the sample waits for the
    // next push; on a flush it is computed anyway, with the missing input counted as silence.
    if (!flush && static_cast<uint64_t>(b + n) >= length) break;
    auto phase =
        std::min<unsigned>(kPhases - 1, static_cast<unsigned>(std::floor((t - static_cast<double>(b)) * kPhases)));
    // For t = 10.25, b is 10 and the phase is 0.25 * 512 = 128.
    const float* row = &table_[static_cast<size_t>(phase) * width];
    float y = 0.0f;
    for (unsigned k = 0; k < width; ++k) {
      int64_t j = b - n + 1 + k;
      if (j < 0 || static_cast<uint64_t>(j) >= length) continue;
      // j counts from the start of the recording, while tail_ begins at tail_start_, hence the
      // subtraction.
      y += tail_[static_cast<size_t>(j - static_cast<int64_t>(tail_start_))] * row[k];
    }
    output_.push_back(y);
  }
  // Keep only what the next output sample's taps reach back to.
  auto next_b = static_cast<int64_t>(std::floor(static_cast<double>(output_.size()) / ratio_));
  // With ratio_ 0.5, taps_ 32 and 100 samples written, next_b is 200 and input before 169 can go.
  // Dropping more would put the index in the sum above below zero.
  int64_t keep_from = std::max<int64_t>(0, next_b - n + 1);
  if (static_cast<uint64_t>(keep_from) > tail_start_) {
    auto drop = std::min<uint64_t>(static_cast<uint64_t>(keep_from) - tail_start_, tail_.size());
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<ptrdiff_t>(drop));
    tail_start_ += drop;
  }
}

Recorder::Recorder(uint32_t rate, std::string name, std::shared_ptr<CaptureShared> shared,
                   std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : device_rate_(rate),
      device_name_(std::move(name)),
      shared_(std::move(shared)),
      capture_stop_(std::move(stop)),
      thread_(std::move(thread)),
      resampler_(rate) {
  // The buffer is swapped with the pending one, so the capture side gets memory that is already
  // allocated.
  spare_.reserve(96000);
}

Recorder::~Recorder() { stop_capture_thread(); }

// May run twice, from finish and again from the destructor: joinable is false after the first
// join. Destroying a thread that is still joinable would end the program.
void Recorder::stop_capture_thread() {
  capture_stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

void Recorder::resample_pending() {
  MutexLock lock(lock_);
  {
    MutexLock samples(shared_->sample_lock);
    std::swap(shared_->pending, spare_);
  }
  resampler_.push(spare_, false);
  spare_.clear();
}

std::expected<std::unique_ptr<Recorder>, std::string> start_recorder(std::shared_ptr<AudioHost> host,
                                                                     std::optional<std::string> device,
                                                                     std::chrono::milliseconds wait) {
  auto shared = std::make_shared<CaptureShared>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<ReportPromise>();
  auto answer = report->get_future();
  std::thread thread;
  try {
    thread = std::thread([host, device, shared, stop, report]() mutable {
      pthread_setname_np(pthread_self(), "q7-voice-capture");
      run_capture_thread(std::move(host), std::move(device), std::move(shared), std::move(stop), std::move(report));
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  // A thread that dies without a report breaks the promise; one that is late is told to stop and let go.
  std::expected<CaptureReport, std::string> ready = std::unexpected("the microphone did not start");
  if (answer.wait_for(wait) == std::future_status::ready) {
    try {
      ready = answer.get();
    } catch (const std::future_error&) {  // NOLINT(bugprone-empty-catch): a broken promise leaves the error set above
    }
  }
  if (!ready) {
    stop->store(true);
    // Joining could block for as long as the device takes to open. The detached thread owns what
    // it uses, and with the flag set it leaves its loop at the first check.
    thread.detach();
    return std::unexpected(ready.error());
  }
  return std::unique_ptr<Recorder>(new Recorder(ready->rate, ready->name, shared, stop, std::move(thread)));
}

std::pair<size_t, std::vector<float>> Recorder::resample_and_copy_tail(size_t max) {
  MutexLock lock(lock_);
  {
    MutexLock samples(shared_->sample_lock);
    std::swap(shared_->pending, spare_);
  }
  resampler_.push(spare_, false);
  spare_.clear();
  const auto& out = resampler_.output();
  // With 50000 samples and a max of 16000 the copy starts at 34000. The full count is returned
  // beside it, so the caller knows where the tail lies in the recording.
  size_t from = out.size() > max ? out.size() - max : 0;
  return {out.size(), std::vector<float>(out.begin() + static_cast<ptrdiff_t>(from), out.end())};
}

std::vector<float> Recorder::finish() {
  // Must come first: once the thread has ended, the swap below picks up everything captured. The
  // flush then produces the final samples that were still waiting for input to their right.
  stop_capture_thread();
  MutexLock lock(lock_);
  std::vector<float> rest;
  {
    MutexLock samples(shared_->sample_lock);
    std::swap(shared_->pending, rest);
  }
  resampler_.push(rest, true);
  return resampler_.take_output();
}

std::vector<float> finish_recorder(std::unique_ptr<Recorder> recorder) { return recorder->finish(); }

}  // namespace q7::voice
