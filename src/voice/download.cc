/*
 * Brings a speech model onto disk through a partial file that a later call can resume, and reports
 * each stage as a progress payload. download_model registers a cancel flag under the model's id;
 * fetch_model_file then measures the partial file, runs transfer for the bytes still needed and
 * leaves the final check to verify_and_install_model. During a transfer the HTTP callbacks share
 * one Attempt, whose marks say why a callback gave up. The registry is touched only under its
 * mutex, which is not held while bytes move, so cancel_download can get in.
 */
#include "voice/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "util/error.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace q7::voice {

namespace {

constexpr std::string_view kStalled = "download interrupted: no data for 30 s — try again to resume";
constexpr int kMaxRedirects = 10;

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

std::expected<http::RedirectStep, std::string> https_only(const std::string& next,
                                                          const std::vector<std::string>& visited) {
  if (!starts_with_https(next)) return std::unexpected("redirect to an address that is not https");
  // Ten visited addresses still pass; the eleventh is refused.
  if (visited.size() > kMaxRedirects) return std::unexpected("too many redirects");
  return http::RedirectStep::kFollow;
}

// A missing file and an empty one both give 0, and both mean starting from the first byte.
uint64_t size_or_zero(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The start offset of "bytes START-END/TOTAL", or none when it does not read so.
std::optional<uint64_t> content_range_start(const http::HeaderMap& headers) {
  auto value = http::header_value(headers, "content-range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  uint64_t start = 0;
  size_t i = 6;
  if (i >= value->size() || !std::isdigit(static_cast<unsigned char>((*value)[i]))) return std::nullopt;
  for (; i < value->size() && std::isdigit(static_cast<unsigned char>((*value)[i])); ++i) {
    start = start * 10 + static_cast<uint64_t>((*value)[i] - '0');
  }
  return start;
}

// One attempt at the body: what the transfer callbacks share.
struct Attempt {
  // These are references to the caller's objects, so an Attempt must not outlive the transfer call
  // that builds it. It is initialised by position, which makes the order of the first five fields
  // matter.
  const fs::path& part;
  const SpeechModel& entry;
  const DownloadSettings& settings;
  const ProgressSink& emit;
  uint64_t offset;  // where the file resumes; 0 after a restart
  // Counts bytes of the file, not of this answer: a resume at 700 starts it at 700.
  uint64_t received = 0;
  // Set by the first status that is not a redirect; transfer uses it to tell a download that never
  // began from one that broke off.
  bool headers = false;
  bool restart = false;   // a 206 that does not start at the offset: start the file over
  bool overflow = false;  // more than the entry's size arrived
  std::optional<std::string> failure;
  UniqueFd file;
  std::chrono::steady_clock::time_point last_event;

  bool on_headers(long status) {
    if (status >= 300 && status < 400) return true;  // a redirect hop: the rule decides
    headers = true;
    // An error answer opens no file, so the partial file keeps its bytes for a later try.
    if (status < 200 || status >= 300) return true;
    if (status == 206 && offset > 0) {
      // Nothing has been read yet, so the headers are still at hand through `range_start`.
      if (range_start != offset) {
        // A missing or unreadable Content-Range also differs from the offset and leads here.
        // Appending such a body could put bytes in the wrong place.
        restart = true;
        return false;
      }
    } else {
      offset = 0;  // a whole file (a 200 to a range request included) starts over
    }
    // Resuming appends, anything else truncates. With 700 bytes on disk and a 200 answer, offset
    // was just set to 0, so the old bytes go; appending the whole file after them would corrupt
    // it.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC);
    file = UniqueFd(::open(part.c_str(), flags, 0644));
    if (!file) {
      failure = system_message(errno);
      return false;
    }
    received = offset;
    last_event = std::chrono::steady_clock::now();
    return true;
  }

  bool on_data(std::string_view piece) {
    // write may take fewer bytes than offered, so the loop goes on with the remainder and retries
    // when a signal interrupts it.
    while (!piece.empty()) {
      ssize_t n = ::write(file.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = system_message(errno);
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
      received += static_cast<uint64_t>(n);
    }
    auto now = std::chrono::steady_clock::now();
    if (emit && now - last_event >= settings.progress_interval) {
      last_event = now;
      emit(download_progress(entry.id, received, entry.bytes, "downloading"));
    }
    // Exactly entry.bytes is a full file and no overflow; a single byte more ends the transfer.
    if (received > entry.bytes) {
      overflow = true;  // no need to read on: the size check will refuse it
      return false;
    }
    return true;
  }

  std::optional<uint64_t> range_start;
};

// kComplete means there is nothing more to fetch, not that the file is good: an overflow reports
// it too, and verification decides.
enum class Outcome { kComplete, kRestart };

std::expected<Outcome, std::string> transfer(const fs::path& part, const SpeechModel& entry,
                                             const DownloadSettings& settings, const std::atomic<bool>& cancel,
                                             const ProgressSink& emit, uint64_t offset, const http::Client& client) {
  Attempt attempt{part, entry, settings, emit, offset};
  http::Request request;
  request.url = entry.url + "/" + entry.file;
  if (!starts_with_https(request.url)) return std::unexpected("download failed: only https addresses are allowed");
  if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  request.timeout = std::chrono::milliseconds(0);
  request.stall_timeout = settings.stall;
  request.cancel = &cancel;
  request.redirect = https_only;
  request.body_cap = 64 * 1024;  // the body of an error answer is never needed whole
  request.on_headers = [&attempt](long status, const http::HeaderMap& headers) {
    // Must be set before on_headers runs, which compares it with the offset.
    attempt.range_start = content_range_start(headers);
    return attempt.on_headers(status);
  };
  request.on_data = [&attempt](std::string_view piece) { return attempt.on_data(piece); };
  auto answer = client.perform(request);
  // Closes the partial file before its size is read here or the caller removes or verifies it.
  attempt.file = UniqueFd();
  // The marks left by the callbacks come before the client's own answer, so a full disk is
  // reported as such and not as an interrupted download.
  if (attempt.failure) return std::unexpected(*attempt.failure);
  if (attempt.restart) return Outcome::kRestart;
  if (attempt.overflow) return Outcome::kComplete;
  if (!answer) {
    if (cancel.load()) {
      // The partial file stays, and the payload carries its size on disk, which is where the next
      // download resumes.
      if (emit) emit(download_progress(entry.id, size_or_zero(part), entry.bytes, "cancelled"));
      return std::unexpected("cancelled");
    }
    const http::Error& error = answer.error();
    if (!attempt.headers) return std::unexpected("download failed: " + error.message);
    if (error.kind == http::ErrorKind::kTimeout) return std::unexpected(std::string(kStalled));
    return std::unexpected("download interrupted: " + error.message);
  }
  if (answer->status < 200 || answer->status >= 300) {
    return std::unexpected(
        fmt::format("download failed: HTTP {} {}", answer->status, http::reason_phrase(answer->status)));
  }
  return Outcome::kComplete;
}

}  // namespace

OrderedJson download_progress(const std::string& id, uint64_t received, uint64_t total, std::string_view state,
                              const std::string* error) {
  OrderedJson payload = OrderedJson::object();
  put_fields(payload, "id", id, "received", received, "total", total, "state", state);
  if (error != nullptr) payload["error"] = *error;
  return payload;
}

std::expected<void, std::string> fetch_model_file(const fs::path& data_dir, const SpeechModel& entry,
                                                  const DownloadSettings& settings, const std::atomic<bool>& cancel,
                                                  const ProgressSink& emit) {
  auto send = [&](uint64_t received, std::string_view state) {
    if (emit) emit(download_progress(entry.id, received, entry.bytes, state));
  };
  if (speech_model_installed(data_dir, entry)) {
    send(entry.bytes, "done");
    return {};
  }
  if (auto made = make_directories(models_dir(data_dir)); !made) return std::unexpected(made.error().message);
  fs::path part = model_part_path(data_dir, entry);
  uint64_t offset = size_or_zero(part);
  // A partial file larger than the entry cannot be the start of it, so it is thrown away. One of
  // exactly the right size skips the transfer and goes straight to verification.
  if (offset > entry.bytes) {
    std::error_code ignored;
    fs::remove(part, ignored);
    offset = 0;
  }
  if (offset < entry.bytes) {
    http::Client client(settings.client);
    // A server that answers a range with another range gets one more chance, from the start.
    for (int round = 0;; ++round) {
      auto outcome = transfer(part, entry, settings, cancel, emit, offset, client);
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == Outcome::kComplete) break;
      if (round > 0) return std::unexpected("download failed: the server answered the wrong range");
      std::error_code ignored;
      fs::remove(part, ignored);
      // With offset 0 the next request carries no Range header and asks for the whole file.
      offset = 0;
    }
  }
  send(size_or_zero(part), "verifying");
  if (auto installed = verify_and_install_model(data_dir, entry); !installed) return installed;
  send(entry.bytes, "done");
  return {};
}

void cancel_download(DownloadRegistry& downloads, const std::string& id) {
  MutexLock lock(downloads.mutex);
  if (auto it = downloads.flags.find(id); it != downloads.flags.end()) it->second->store(true);
}

std::expected<void, std::string> download_model(DownloadRegistry& downloads, const ModelCatalog& catalog,
                                                const fs::path& data_dir, const DownloadSettings& settings,
                                                const std::string& id, const ProgressSink& emit) {
  // The entry is used until the end of this call, so the catalog must stay alive and unchanged for
  // that long.
  const SpeechModel* entry = catalog.find(id);
  if (entry == nullptr) return std::unexpected("unknown model: " + id);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock lock(downloads.mutex);
    // Lookup and insertion are one step under the lock, so two callers with the same id cannot
    // both start; the second gets the error.
    if (!downloads.flags.emplace(id, flag).second) return std::unexpected("this model is already downloading");
  }
  auto result = fetch_model_file(data_dir, *entry, settings, *flag, emit);
  const SpeechModel* vad = catalog.find(kVadModelId);
  if (result && vad != nullptr && entry != vad && !speech_model_installed(data_dir, *vad)) {
    // The companion registers under its own id too, so it never writes the same partial file as an explicit
    // download of it; when one runs, that one brings it.
    bool registered = false;
    {
      MutexLock lock(downloads.mutex);
      // Both ids share the same flag, so cancelling either one stops the companion's transfer.
      registered = downloads.flags.emplace(vad->id, flag).second;
    }
    if (registered) {
      (void)fetch_model_file(data_dir, *vad, settings, *flag, {});
      MutexLock lock(downloads.mutex);
      downloads.flags.erase(vad->id);
    }
  }
  {
    MutexLock lock(downloads.mutex);
    downloads.flags.erase(id);
  }
  // The id is already unregistered here, so a listener that retries on "error" is not told that
  // the model is still downloading. For "cancelled", transfer has sent the event itself.
  if (!result && result.error() != "cancelled" && emit) {
    emit(download_progress(id, 0, entry->bytes, "error", &result.error()));
  }
  return result;
}

}  // namespace q7::voice
