// Pictures of tab pages: the host's capture, asked for on the main thread and awaited here.
#include "browser/devtools/snapshots.h"

#include <future>

namespace q7::browser {

std::expected<SnapshotPicture, std::string> Snapshots::capture(const std::string& tab, const SnapshotRequest& request,
                                                               std::chrono::milliseconds timeout) {
  using Picture = std::expected<SnapshotPicture, std::string>;
  auto slot = std::make_shared<std::promise<Picture>>();
  auto result = slot->get_future();
  // Only the host's answer holds the promise: an answer the host drops unsent breaks it, and the wait ends.
  auto accepted = host_->on_main([this, tab, request,
                                  slot = std::move(slot)]() mutable -> std::expected<void, std::string> {
    if (!host_->has_view(tab)) return std::unexpected("no tab " + tab);
    host_->snapshot(tab, request, [slot = std::move(slot)](Picture picture) { slot->set_value(std::move(picture)); });
    return {};
  });
  if (!accepted) return std::unexpected(accepted.error());
  if (result.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string("snapshot timed out"));
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The host let go of the picture's answer without giving one (its view went while the picture was taken).
    return std::unexpected(std::string("main thread dropped the request"));
  }
}

std::expected<void, std::string> Snapshots::copy_picture(const std::string& tab, const std::string& png) {
  return host_->on_main([this, tab, png]() -> std::expected<void, std::string> {
    auto window = host_->view_window(tab);
    if (!window) return std::unexpected("no tab " + tab);
    return host_->copy_picture(*window, png);
  });
}

std::optional<std::string> Snapshots::state_picture(const std::string& tab) {
  if (!takes_) return std::nullopt;
  auto picture = capture(tab, SnapshotRequest{.width = 480, .jpeg = true}, std::chrono::seconds(2));
  if (!picture || picture->bytes.empty()) return std::nullopt;
  return std::move(picture->bytes);
}

}  // namespace q7::browser
