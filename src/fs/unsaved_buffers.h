// The texts of the files open with changes not saved, in every window: each window's page tells the core its
// whole list whenever it changes (`fs_unsaved_set`), so that find in files and replace in one window see the
// unsaved edits of another (a second window, a satellite) and never write a file under its unsaved tab.
//
// Threads: every member may be called from any thread; the lock is held only to copy or swap a window's list.
// Lifetime: created at start-up and alive until exit; a window's list goes when the window does (`forget`). When
// a window's page ends (its process crashed or was killed), the list is held for the page loaded in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7 {

/// One file with changes not saved, as a window named it.
struct UnsavedFile {
  std::filesystem::path root;  // as `AppState::require_open_project` answers it
  std::string root_text;       // the root as the window spelled it (for what is sent back to it)
  std::string path;            // root-relative
  std::string text;
  /// The window's number for this text (0: none); `same`: the list names the file at `version` without its
  /// text, which the window's previous list gave.
  uint64_t version = 0;
  bool same = false;
};

/// What `UnsavedBuffers::set` made of a list.
struct UnsavedTaken {
  bool taken = false;
  /// The positions in the list of the files sent `same` whose text at that version was not here (an older list
  /// taken up late, a replace since): they are left out until the window sends their texts again.
  std::vector<size_t> missing;
};

/// One window's unsaved text of a file.
struct UnsavedHolder {
  std::string window;
  std::string root_text;
  std::string text;
};

class UnsavedBuffers {
 public:
  /// Replaces what `window` holds unsaved with `files` (empty: nothing), its list number `seq`; not taken (and
  /// nothing changed) when a list of a higher number from that window was taken before, since lists may be
  /// taken up out of order. A file sent `same` keeps the text the window's list held for it at its version.
  UnsavedTaken set(const std::string& window, uint64_t seq, std::vector<UnsavedFile> files);
  /// A replace changed `window`'s unsaved text of `root`'s file `path` from `before` to `after` (the window is
  /// sent the edit to take): the list holds `after` until the window's next list, so that a search run meanwhile
  /// sees the replaced text (and a `same` of the window's version does not stand for it). False (nothing
  /// changed) when the list does not hold `before` for that file.
  bool edited(std::string_view window, const std::filesystem::path& root, std::string_view path,
              std::string_view before, std::string after);
  /// Drops the window's list (the window closed).
  void forget(std::string_view window);
  /// The window's page ended: its list is held for the page loaded in its place (`held`) until that page took
  /// it back (`release`); a page that ends before then adds what it had to what is held.
  void hold(const std::string& window);
  /// What is held for the window's page, by the window's spelling of each root; none when its page has not
  /// ended since the last `release`.
  std::optional<std::vector<UnsavedFile>> held(std::string_view window) const;
  void release(std::string_view window);
  /// Every file the window holds unsaved here, held or listed, as "<root>/<path>", sorted, without repeats.
  std::vector<std::string> names(std::string_view window) const;
  /// The windows that hold something here, listed or held.
  std::vector<std::string> windows() const;
  /// The unsaved texts of `root`'s files in every window but `except` (empty: every window), by path, each
  /// path's holders in the order of their windows' labels.
  std::map<std::string, std::vector<UnsavedHolder>, std::less<>> of_root(const std::filesystem::path& root,
                                                                         std::string_view except) const;

 private:
  mutable Mutex mutex_;
  struct WindowList {
    uint64_t seq = 0;
    std::vector<UnsavedFile> files;
  };
  std::map<std::string, WindowList, std::less<>> windows_ Q7_GUARDED_BY(mutex_);
  std::map<std::string, std::vector<UnsavedFile>, std::less<>> held_ Q7_GUARDED_BY(mutex_);
};

}  // namespace q7
