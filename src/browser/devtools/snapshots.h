// Pictures of tab pages from their live views (the host's `snapshots` capability) and putting one on the
// clipboard. Built by the engine and reached as `engine.snapshots()`; it reaches the tabs only through
// `SnapshotHost`. The screenshot rules and answers built on it are in engine/screenshots.h and pictures.h.
//
// Threads: the calls block and must run off the main thread; the host's calls run on the main thread. No
// state of its own, so nothing to guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"

namespace q7::browser {

/// A rectangle of a page or a window, in CSS or logical pixels.
struct TabRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const TabRect&) const = default;
};

/// What a picture of a tab's page takes; sizes in CSS px of the page.
struct SnapshotRequest {
  /// The whole document, else the part of the page in view.
  bool full_document = false;
  /// A part of that source; none: all of it.
  std::optional<TabRect> clip;
  /// The picture's width in pixels, its height in proportion; none: as captured.
  std::optional<double> width;
  bool jpeg = false;
};

/// No picture is larger than this: one made larger is made smaller, with `scaled` set.
inline constexpr uint32_t kSnapshotMaxSide = 16384;
inline constexpr uint32_t kSnapshotMaxMegapixels = 40;

struct SnapshotPicture {
  std::string bytes;  // PNG, or JPEG when asked
  uint32_t width = 0, height = 0;
  bool scaled = false;
  /// False when the view is not on screen: what the user sees of it is nothing.
  bool drawn = true;
};
using SnapshotDone = std::function<void(std::expected<SnapshotPicture, std::string>)>;

/// What pictures ask of the tabs; the engine implements it over its tab host.
class SnapshotHost {
 public:
  virtual ~SnapshotHost() = default;
  /// Runs `task` on the main thread and waits for it as the engine's requests do.
  virtual std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> task) = 0;
  /// Main thread, as are the calls below: whether the tab has a view.
  virtual bool has_view(std::string_view tab) = 0;
  virtual void snapshot(std::string_view tab, const SnapshotRequest& request, SnapshotDone done) = 0;
  /// The window that shows the tab's view; none for an unknown tab.
  virtual std::optional<std::string> view_window(std::string_view tab) = 0;
  virtual std::expected<void, std::string> copy_picture(std::string_view window, std::string_view png) = 0;
};

class Snapshots {
 public:
  Snapshots(std::unique_ptr<SnapshotHost> host, bool takes) : host_(std::move(host)), takes_(takes) {}

  /// Whether the host takes pictures of pages.
  bool takes() const { return takes_; }
  /// A picture of the tab's live page, waited for at most `timeout`. Errors: "no tab <id>", the host's,
  /// "snapshot timed out", "main thread dropped the request" (the host let go of it unanswered).
  std::expected<SnapshotPicture, std::string> capture(const std::string& tab, const SnapshotRequest& request,
                                                      std::chrono::milliseconds timeout);
  /// Puts a picture on the clipboard of the window that shows the tab. Errors: "no tab <id>", the host's.
  std::expected<void, std::string> copy_picture(const std::string& tab, const std::string& png);
  /// A small JPEG of the tab's page to keep with its state; none without pictures or when the view gives none
  /// within two seconds.
  std::optional<std::string> state_picture(const std::string& tab);

 private:
  std::unique_ptr<SnapshotHost> host_;
  bool takes_ = false;
};

}  // namespace q7::browser
