// Files dragged from the file manager onto a window: the window's web view still handles the drop itself
// (pages see the files as usual), and the shell reports the dropped local paths to the host, once per drop,
// so that the core can grant them to that window.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace q7 {

using FileDropReport = std::function<void(const std::vector<std::string>& paths)>;

/// Watches `view` for drops of "text/uri-list" and calls `report` with the local paths of each drop (never
/// with an empty list). The watch lives as long as the widget.
void watch_file_drops(GtkWidget* view, FileDropReport report);

/// The local paths of the URIs of a drop ("file:///tmp/a%20b" → "/tmp/a b"); other URIs are skipped.
std::vector<std::string> local_paths_of_uris(const std::vector<std::string>& uris);

/// The order of one drop's signals. The drop's data may arrive while the pointer moves over the view (the
/// web view asks for it to decide what the drop does) or only after the drop: the paths are reported when
/// both the drop and its data have been seen, once. Drags are told apart by an id (their context).
class DropSequence {
 public:
  /// Data of drag `drag` arrived; answers the paths to report when the drop already happened.
  std::optional<std::vector<std::string>> on_data(uintptr_t drag, std::vector<std::string> paths);
  /// Drag `drag` was dropped; answers the paths to report when its data already arrived.
  std::optional<std::vector<std::string>> on_drop(uintptr_t drag);
  /// The pointer moves with drag `drag` over the view: a drop still waiting for its data is given up when
  /// this is another drag (so a later drag that happens to get the same id is never taken for it).
  void on_motion(uintptr_t drag);

 private:
  uintptr_t data_drag_ = 0;
  std::vector<std::string> data_;
  uintptr_t dropped_drag_ = 0;
};

}  // namespace q7
