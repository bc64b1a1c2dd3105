// Speech-model download: resumes the partial file, reports progress as `voice:download` payloads, verifies
// size and digest before the file gets its final name, and fetches the voice-activity model beside a speech
// model. Addresses are https only, and so is every redirect hop.
//
// Threads: `download_model` and `fetch_model_file` block for the whole transfer (run them on the blocking pool);
// `cancel_download` may be called from any thread and is seen within about 100 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http.h"
#include "util/json.h"
#include "util/mutex.h"
#include "voice/models.h"

namespace q7::voice {

/// How downloads talk to the server; tests shorten the stall and trust their own certificate authority.
struct DownloadSettings {
  http::ClientOptions client = [] {
    auto options = http::default_client_options();
    options.user_agent = "q7-desktop";
    options.connect_timeout = std::chrono::seconds(20);
    return options;
  }();
  /// No body data for this long ends the attempt ("no data for 30 s" in the message whatever it is).
  std::chrono::seconds stall{30};
  std::chrono::milliseconds progress_interval{120};
};

/// The running downloads: model id → its cancel flag. An id is present exactly while its download runs.
struct DownloadRegistry {
  Mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags Q7_GUARDED_BY(mutex);
};

/// Receives each `DownloadProgress` payload {id, received, total, state[, error]}.
using ProgressSink = std::function<void(const OrderedJson& payload)>;

/// The body of `voice_download`: registers the id, fetches the model (with events), then the voice-activity
/// model when it is missing (without events, its outcome ignored), unregisters, and sends "error" for any
/// failure but "cancelled".
std::expected<void, std::string> download_model(DownloadRegistry& downloads, const ModelCatalog& catalog,
                                                const fs::path& data_dir, const DownloadSettings& settings,
                                                const std::string& id, const ProgressSink& emit);

/// One file: "done" at once when installed; else resume from the partial file, then verify and rename.
/// `emit` may be empty (no events).
std::expected<void, std::string> fetch_model_file(const fs::path& data_dir, const SpeechModel& entry,
                                                  const DownloadSettings& settings, const std::atomic<bool>& cancel,
                                                  const ProgressSink& emit);

/// Sets the cancel flag of the download of `id`, if one runs.
void cancel_download(DownloadRegistry& downloads, const std::string& id);

/// One progress payload, keys in their fixed order.
OrderedJson download_progress(const std::string& id, uint64_t received, uint64_t total, std::string_view state,
                              const std::string* error = nullptr);

}  // namespace q7::voice
