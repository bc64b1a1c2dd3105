// The stores this run found unreadable and set aside, kept for the windows: each window lists them when its page
// starts ("store_set_asides") and hears of later ones as they happen ("store:set-aside").
//
// Threads: `record` and `list` may run on any thread; they share one lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.h"
#include "util/files.h"
#include "util/mutex.h"

namespace q7 {

struct SetAsideNotice {
  /// The store's file as the window names it: relative to q7's data folder when it lies there
  /// ("store/layout.json", "bookmarks.json"), its whole path otherwise.
  std::string file;
  /// Where the bytes are kept now, named the same way.
  std::string kept_as;
};

class SetAsideNotices {
 public:
  /// `data_dir` (may be empty) is the folder names are given relative to; `events` (may be null) hears each
  /// notice as "store:set-aside" {"file", "keptAs"}, sent to every window.
  SetAsideNotices(std::filesystem::path data_dir, std::shared_ptr<EventSink> events);

  void record(const std::filesystem::path& file, const std::filesystem::path& kept_as);
  std::vector<SetAsideNotice> list() const;

 private:
  std::string display_name(const std::filesystem::path& path) const;

  std::filesystem::path data_dir_;
  std::shared_ptr<EventSink> events_;
  mutable Mutex mutex_;
  std::vector<SetAsideNotice> notices_ Q7_GUARDED_BY(mutex_);
};

/// Records in `notices` every store set aside while the answer lives (the application installs it before any store
/// is read).
SetAsideWatch watch_set_asides(std::shared_ptr<SetAsideNotices> notices);

/// "store:set-aside"'s payload for `notice`.
OrderedJson set_aside_payload(const SetAsideNotice& notice);

/// `store_set_asides`: answers [{"file", "keptAs"}...], the stores set aside since q7 started, oldest first.
CommandTable set_aside_commands(std::shared_ptr<SetAsideNotices> notices);

}  // namespace q7
