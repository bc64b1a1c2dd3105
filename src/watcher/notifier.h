// A debouncing file-change notifier on inotify: watches folders recursively and hands settled changes to a
// handler, one batch at a time, on its own thread.
//
// A change is handed over once no further notification for the same path arrived for the quiet time, or,
// for a path that keeps changing, once it has been pending for the longest delay. A lost-notification
// report of the kernel (queue overflow) becomes an event with the rescan flag and no paths. Folders created
// or moved in later are watched as they appear, and what they already hold is reported as created. Bulky
// folders other than ".git" (node_modules, target, ...) and the object store of a ".git" folder are not
// descended into: nothing in them is ever reported one by one.
//
// Lifetime: create, add the watches, then start. Destroying the notifier stops its thread and waits for it;
// never destroy it from inside its own handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace q7 {

enum class WatchEventKind {
  kAny,
  kAccess,
  kCreateAny,
  kCreateFile,
  kCreateFolder,
  kCreateOther,
  kModifyAny,
  kModifyData,
  kModifyMetadata,
  kModifyName,
  kModifyOther,
  kRemoveAny,
  kRemoveFile,
  kRemoveFolder,
  kRemoveOther,
  kOther,
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::kAny;
  std::vector<std::filesystem::path> paths;  // absolute
  bool rescan = false;                       // notifications were lost: the state of `paths` (or all) is unknown
};

/// Either events or errors.
struct WatchBatch {
  std::vector<WatchEvent> events;
  std::vector<std::string> errors;
};

struct NotifierOptions {
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds longest_delay{1000};  // a path that keeps changing is reported at least this often
};

class DebouncingNotifier {
 public:
  using Handler = std::function<void(WatchBatch batch)>;

  /// Fails with the system's text when inotify cannot be set up.
  static Result<std::unique_ptr<DebouncingNotifier>> create(NotifierOptions options, Handler handler);

  virtual ~DebouncingNotifier() = default;
  /// Watches `folder` and every folder below it. REQUIRES: before `start`. Fails when `folder` itself cannot
  /// be watched; folders below it that cannot be watched are reported as errors in a later batch.
  virtual Result<void> watch_recursive(const std::filesystem::path& folder) = 0;
  /// Starts the notifier's thread.
  virtual void start() = 0;
};

}  // namespace q7
