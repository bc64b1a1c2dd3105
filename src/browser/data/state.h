// Folder browser/data: the browser's stored data and its records. The stored state (this header), profiles
// and session stores, settings, the JSON records that travel between pages, core and stores (records.h,
// store_records.h, record_io.h), history, bookmarks with imports and exports, downloads and their files,
// site permissions, cookies and storage states, small shared replies, and their interface commands.
// Threads: the stores are read and written under the browser state's mutex or their own lock, from any
// thread; records and rules are pure.
//
// The browser's stored state: the data folder, the profiles store, the install secret and the site-permission
// decisions, loaded once on first use.
//
// `ensure_loaded` is safe from any thread and any number of times; the first successful call creates
// `<app data>/browser` (owner-only), reads the three stores under the state's lock, writes the profiles store
// back, deletes the data of stores listed as stale, prunes the saved tabs and starts reading the profiles'
// histories in the background. Every field is guarded by the one mutex;
// take it with `lock()` only to read or change fields, never across a page call, a main-thread request or a file write.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/data/download_table.h"
#include "browser/data/link_rules.h"
#include "browser/data/permissions.h"
#include "browser/data/profile_history.h"
#include "browser/data/profiles_file.h"
#include "browser/data/stores.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::browser {

struct BrowserStateOptions {
  /// Gives the application data folder; the browser's folder is `browser` inside it.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  /// The interface's own origins; tabs are kept off them.
  std::vector<std::string> internal_origins;
  /// The application's cache folder: a forgotten store's web cache goes with its data.
  std::filesystem::path cache_dir;
};

/// The fields the stores keep; guarded by `BrowserState::mutex()`.
struct BrowserStores {
  bool loaded = false;
  std::filesystem::path data_dir;
  ProfileFile profile_file;
  std::optional<StoreContext> store_context;
  std::vector<std::string> internal_origins;
  Json site_permissions = Json::object();  // "decided": keys are a store key, NUL, then the decision's key
  std::map<std::string, std::string> window_guest_sessions;
  uint64_t tab_counter = 0;
  HistoryCache history;
  DownloadTable downloads;                                  // memory only
  std::map<std::string, PermissionHints> permission_hints;  // by tab: what sub-frames are about to ask
  std::set<std::string> open_permission_questions;          // decision keys asked and not yet answered
  TransientAllows transient_allows;
  std::deque<RecentLink> recent_links;  // memory only, oldest first
  IncomingItems incoming;               // memory only
  BlockedPopups blocked_popups;
  PopupRate popup_rate;
  ExternalQuestions external_questions;
};

class BrowserState : public std::enable_shared_from_this<BrowserState> {
 public:
  explicit BrowserState(BrowserStateOptions options);
  BrowserState(const BrowserState&) = delete;
  BrowserState& operator=(const BrowserState&) = delete;

  /// Errors: "cannot resolve data dir: <why>", "cannot create browser data: <why>"; the next call tries again.
  std::expected<void, std::string> ensure_loaded() Q7_EXCLUDES(mutex_);
  /// `<app data>/browser`, not created.
  std::expected<std::filesystem::path, std::string> data_dir() const;

  /// Holds the state's mutex until the lock ends or is unlocked; the analysis follows it as the caller's own.
  MutexLock lock() Q7_ACQUIRE(mutex_) Q7_NO_THREAD_SAFETY_ANALYSIS { return MutexLock(mutex_); }
  /// The mutex `lock()` takes, for the marks of functions that run under it: `Q7_REQUIRES(state.mutex())`.
  Mutex& mutex() Q7_RETURN_CAPABILITY(mutex_) { return mutex_; }
  /// REQUIRES: the lock is held.
  BrowserStores& stores() Q7_REQUIRES(mutex_) { return stores_; }
  /// Says that the caller holds the lock where the analysis cannot see it: in a step of one of the engine's
  /// services, which the engine calls under this same lock through its own reference to the state (the analysis
  /// tells locks apart by the path that names them). Checks nothing at run time.
  void assert_held() const Q7_ASSERT_CAPABILITY(mutex_) {}
  /// The loaded context, or the data folder with an empty secret and no persistence. REQUIRES: the lock.
  StoreContext store_context_copy() const Q7_REQUIRES(mutex_);

  /// Forgets a store: out of `stores`, into `staleContainers`, its permission decisions dropped; both files
  /// saved; then its data folder removed, and removed once more two seconds later should anything be there
  /// again or still (states made without a shared owner skip the second pass). The key leaves
  /// `staleContainers` once the folder is gone for good.
  void forget_store(std::string_view key) Q7_EXCLUDES(mutex_);

  /// Writes the histories changed since their last save now, without the save's delay (the exit steps and the
  /// delayed save itself). Takes the lock for the hand-over only; the files are written outside it. A changed
  /// history whose file is still being read is waited for first (bounded, as `profile_history`).
  void flush_history() Q7_EXCLUDES(mutex_);

  /// The profile's cached history; while its background read (see `ensure_loaded`) is under way, waits for it
  /// rather than reading the file a second time under the lock. REQUIRES: `guard` holds the lock, and the
  /// stores are loaded.
  ProfileHistory& profile_history(MutexLock& guard, const std::string& profile, uint64_t now) Q7_REQUIRES(mutex_);
  /// What the address field is offered for `input`: suggestions from the profile's history and its index; while
  /// the history's background read is under way, from what it holds so far (the visits made meanwhile), at
  /// once: a key typed then does not wait for the file, the next key gets the whole history. REQUIRES: as
  /// `profile_history`.
  HistorySuggestions suggest_from_history(MutexLock& guard, const std::string& profile, std::string_view input,
                                          uint64_t limit, uint64_t now) Q7_REQUIRES(mutex_);

 private:
  void delete_stale_folder(const std::string& key, bool retry) Q7_EXCLUDES(mutex_);
  // Reads every profile's history and its suggestion index on the blocking pool, so that the first key typed
  // into an address field finds them ready instead of waiting for a large file.
  void read_histories_in_background() Q7_EXCLUDES(mutex_);
  // The changed histories still being read are waited for, so that their changes are saved with the history
  // read and never in its place. REQUIRES: `guard` holds the lock.
  void wait_for_changed_histories(MutexLock& guard) Q7_REQUIRES(mutex_);
  BrowserStateOptions options_;
  Mutex mutex_;
  std::condition_variable history_read_;
  BrowserStores stores_ Q7_GUARDED_BY(mutex_);
};

/// Writes `permissions.json`: {"decided": map}, two-space indent, keys in byte order; failures ignored.
void save_permissions_file(const std::filesystem::path& data_dir, const Json& decided);
/// The decision map of a permissions file, or an empty map when the text is not such a file.
std::optional<Json> parse_permissions_file(std::string_view text);

}  // namespace q7::browser
