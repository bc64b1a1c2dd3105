/*
 * Turns the shell's callback-style window picture into a blocking call. The work is posted to the
 * main thread, the caller sleeps on a condition variable, and the PNG header is read for the size
 * before the picture is returned.
 */
#include "app/ui_snapshot.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/mutex.h"

namespace q7 {

namespace {

// Shared with the shell's callback, which may come after the caller gave up waiting.
struct SnapshotWait {
  Mutex mutex;
  std::condition_variable ready;
  std::optional<Result<std::string>> result Q7_GUARDED_BY(mutex);
};

uint32_t big_endian_u32(std::string_view bytes) {
  uint32_t value = 0;
  // Bytes 00 00 05 00 give 1280. The cast keeps bytes above 0x7f from being sign-extended into the
  // upper bits.
  for (char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> png_size(std::string_view png) {
  constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  // 24 bytes are the signature (8), chunk length (4), chunk type (4), width (4) and height (4).
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") return std::nullopt;
  return std::pair{big_endian_u32(png.substr(16, 4)), big_endian_u32(png.substr(20, 4))};
}

std::expected<UiPicture, std::string> take_ui_snapshot(Shell& shell, std::string label, SnapshotArea area,
                                                       std::chrono::milliseconds limit) {
  auto wait = std::make_shared<SnapshotWait>();
  auto deliver = [wait](Result<std::string> png) {
    MutexLock lock(wait->mutex);
    wait->result = std::move(png);
    wait->ready.notify_all();
  };
  shell.run_on_main([&shell, deliver, label, area] {
    // Looked up on the main thread, because the window may have closed since the work was posted.
    if (!shell.has_window(label)) return deliver(std::unexpected(Error{ErrorCode::kNotFound, "no window"}));
    shell.snapshot_area(label, area, deliver);
  });
  MutexLock lock(wait->mutex);
  if (!lock.wait_for(wait->ready, limit, [&]() Q7_REQUIRES(wait->mutex) { return wait->result.has_value(); })) {
    return std::unexpected(std::string(kSnapshotTimeoutError));
  }
  if (!*wait->result) {
    if (wait->result->error().code == ErrorCode::kNotFound) {
      return std::unexpected("no q7 window `" + label + "` (app.windows lists them)");
    }
    return std::unexpected(wait->result->error().message);
  }
  auto size = png_size(**wait->result);
  if (!size) return std::unexpected(std::string("the window's picture is not a PNG image"));
  return UiPicture{std::move(**wait->result), size->first, size->second};
}

}  // namespace q7
