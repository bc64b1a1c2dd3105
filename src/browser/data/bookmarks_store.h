// The application's one bookmarks tree, loaded from `bookmarks.json` on first use and written whole, atomically,
// after every change; the operations of `browser_bookmarks`.
//
// Every operation holds the store's mutex from the first load through the file write and the
// "browser:bookmarks" event. A change that fails or cannot be saved leaves the stored tree as it was: it is read
// back from the file, which holds it until a write succeeds.
// Threads: any; operations block on the file system (run them off the main thread).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "browser/data/bookmarks_tree.h"
#include "core/command.h"
#include "util/mutex.h"

namespace q7::browser {

struct BookmarkStoreOptions {
  /// The browser data folder; its error text fails the operation and the next one tries again.
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  /// Where to find other browsers' bookmarks (tests point it at fixtures).
  std::function<struct OtherBrowserDirs()> other_browsers;
};

class BookmarkStore {
 public:
  explicit BookmarkStore(BookmarkStoreOptions options) : options_(std::move(options)) {}
  BookmarkStore(const BookmarkStore&) = delete;
  BookmarkStore& operator=(const BookmarkStore&) = delete;

  /// Runs `read` on the stored tree.
  std::expected<OrderedJson, std::string> read(const std::function<OrderedJson(const BookmarkTree&)>& read);
  /// What a change tells the store besides its answer.
  struct ChangeNote {
    bool keep = true;  // false: nothing to save (an import that added nothing)
    /// The change only appended one node as the last child of this folder: the file's text takes it in place
    /// of being written anew.
    std::optional<std::string> appended_to;
  };
  /// Runs `change` on the tree; on success it is saved and announced on `events` (may be null). A failed
  /// change, or one with `keep` false, is undone without a write.
  using Change = std::function<std::expected<OrderedJson, std::string>(BookmarkTree& tree, ChangeNote& note)>;
  std::expected<OrderedJson, std::string> change(const Change& change, EventSink* events);

  const BookmarkStoreOptions& options() const { return options_; }

 private:
  std::expected<void, std::string> load_locked() Q7_REQUIRES(mutex_);
  BookmarkStoreOptions options_;
  Mutex mutex_;
  std::optional<std::filesystem::path> path_ Q7_GUARDED_BY(mutex_);  // set with the tree at first use
  BookmarkTree tree_ Q7_GUARDED_BY(mutex_);
  std::string file_text_ Q7_GUARDED_BY(mutex_);           // the last text written, whose storage the next write reuses
  BookmarkFolderEnds folder_ends_ Q7_GUARDED_BY(mutex_);  // in `file_text_`; empty when the text does not hold the tree
};

/// Who asks: the interface's own command may store bookmarklets; an agent's operation never does.
enum class BookmarkCaller { kUser, kAgent };

/// The body of `browser_bookmarks`: reads the `op` value (an object with the member `op`, or an array of the
/// operation's name and its members by position, such as ["import", null, null]) and runs it. Errors:
/// "bookmarks: <reader's message>",
/// the operations' texts, "could not save bookmarks: <why>".
std::expected<OrderedJson, std::string> run_bookmarks_op(BookmarkStore& store, const Json& op, BookmarkCaller caller,
                                                         EventSink* events);

}  // namespace q7::browser
