/*
 * Loads the browser's stored data once and keeps it in `stores_` under one mutex. `ensure_loaded`
 * fills the fields, then saves, prunes and deletes after releasing the lock, and leaves the
 * histories to a background task. That task and the history methods meet through the `reading` set
 * and `history_read_`: a profile listed there is still being read. Forgotten stores pass through
 * the stale list, which keeps their keys until their folders are removed, across restarts if need
 * be.
 */
#include "browser/data/state.h"

#include <algorithm>
#include <system_error>

#include "browser/data/tab_files.h"
#include "core/clock.h"
#include "util/files.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

// A store that is present but cannot be used is kept aside rather than overwritten.
void keep_aside(const std::filesystem::path& path) {
  (void)set_aside_unreadable(path, path.string() + " cannot be read", {.log_prefix = "q7 browser: "});
}

ProfileFile load_profiles(const std::filesystem::path& dir) {
  auto path = dir / "profiles.json";
  auto text = read_file(path);
  if (!text) return default_profiles();
  if (auto file = read_profiles_file(*text)) return *file;
  keep_aside(path);
  return default_profiles();
}

std::string load_install_secret(const std::filesystem::path& dir) {
  auto path = dir / "install-secret";
  auto text = read_file(path);
  if (text) {
    if (auto accepted = accept_install_secret(*text)) return *accepted;
  }
  // Only a missing file leaves nothing to keep. One that cannot be read, or whose text is not
  // accepted, is set aside before the new secret is written to its path.
  bool missing = !text && text.error().code == ErrorCode::kNotFound;
  if (!missing) keep_aside(path);
  auto secret = new_install_secret();
  (void)atomic_write_file(path, secret, {.force_mode = 0600});
  // Returned even when the write failed, so this run still has a secret.
  return secret;
}

Json load_permissions(const std::filesystem::path& dir) {
  auto path = dir / "permissions.json";
  auto text = read_file(path);
  if (!text) return Json::object();
  if (auto decided = parse_permissions_file(*text)) return *decided;
  keep_aside(path);
  return Json::object();
}

}  // namespace

BrowserState::BrowserState(BrowserStateOptions options) : options_(std::move(options)) {}

std::expected<std::filesystem::path, std::string> BrowserState::data_dir() const {
  if (!options_.app_data_dir) return std::unexpected("cannot resolve data dir: no application data folder");
  auto base = options_.app_data_dir();
  if (!base) {
    const std::string& why = base.error();
    // The prefix is added only once: "no home" becomes "cannot resolve data dir: no home", while a
    // text that already starts with it passes unchanged.
    return std::unexpected(why.starts_with("cannot resolve data dir: ") ? why : "cannot resolve data dir: " + why);
  }
  return *base / "browser";
}

std::expected<void, std::string> BrowserState::ensure_loaded() {
  MutexLock guard(mutex_);
  // True as soon as the fields are filled: a second caller may return while the first is still
  // saving, pruning or deleting.
  if (stores_.loaded) return {};
  auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = make_directories(*dir, 0700); !made) {
    return std::unexpected("cannot create browser data: " + made.error().text());
  }
  std::error_code ec;
  // Sets the mode on a folder that already existed too; a failure is ignored.
  std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);

  auto file = load_profiles(*dir);
  // A copy, because the loop after the unlock walks it while keys are dropped from the stored
  // list.
  auto stale = file.stale_containers;
  // A store whose data is about to be deleted must not be offered as a live one.
  for (const auto& key : stale) std::erase(file.stores, key);
  auto secret = load_install_secret(*dir);
  stores_.data_dir = *dir;
  stores_.profile_file = file;
  stores_.store_context = StoreContext{*dir, secret, true, options_.cache_dir};
  stores_.internal_origins = options_.internal_origins;
  stores_.site_permissions = load_permissions(*dir);
  // Set only after the steps that can fail, so an error above leaves the state unloaded and the
  // next call starts over.
  stores_.loaded = true;
  // Removed before the lock is released, so callers waiting for the load cannot yet have put
  // anything new there.
  std::filesystem::remove_all(*dir / "downloads-pending", ec);
  auto context = *stores_.store_context;
  guard.unlock();

  save_profiles_file(*dir, file);
  prune_tabstate_folder(*dir / "tabstate", uint64_t(std::max<int64_t>(0, unix_millis_now())));
  for (const auto& key : stale) {
    // A key whose folder could not be removed stays listed and is tried again at the next start.
    if (!remove_store_data_folder(context, key)) continue;
    MutexLock again(mutex_);
    if (drop_stale_key(stores_.profile_file, key)) {
      // Copied under the lock and written after it, so the file write does not hold up other
      // threads.
      auto copy = stores_.profile_file;
      again.unlock();
      save_profiles_file(*dir, copy);
    }
  }
  read_histories_in_background();
  return {};
}

void BrowserState::read_histories_in_background() {
  // The task holds only a weak reference and locks it anew for each profile, so a long run of
  // reads does not keep a dropped state alive.
  std::weak_ptr<BrowserState> self = weak_from_this();
  if (self.expired()) return;  // a state nobody shares reads each history on first use
  std::vector<std::string> profiles;
  std::filesystem::path dir;
  {
    MutexLock guard(mutex_);
    dir = stores_.data_dir / "history";
    for (const auto& profile : stores_.profile_file.profiles) {
      if (stores_.history.histories.contains(profile.id)) continue;
      // Marked under the lock before the task starts, so a caller that comes first waits for the
      // read instead of starting its own.
      stores_.history.reading.insert(profile.id);
      profiles.push_back(profile.id);
    }
  }
  if (profiles.empty()) return;
  spawn_blocking([self, dir, profiles] {
    for (const auto& id : profiles) {
      auto state = self.lock();
      if (!state) return;
      // The file is read without the lock; only the hand-over below takes it.
      auto read = read_profile_history(dir, id, uint64_t(std::max<int64_t>(0, unix_millis_now())));
      {
        MutexLock guard(state->mutex_);
        // A profile removed meanwhile keeps no history.
        const auto& listed = state->stores_.profile_file.profiles;
        if (std::ranges::find(listed, id, &Profile::id) != listed.end()) {
          adopt_read_history(state->stores_.history, id, std::move(read));
        } else {
          state->stores_.history.changes_while_reading.erase(id);
        }
        // Cleared whether or not the history was adopted, and before the wake-up; otherwise
        // waiters would sit out their full 30 seconds.
        state->stores_.history.reading.erase(id);
      }
      state->history_read_.notify_all();
    }
  });
}

// The wait releases the lock, so other threads may change the stores during this call; do not rely
// on what was read from them before it.
ProfileHistory& BrowserState::profile_history(MutexLock& guard, const std::string& profile, uint64_t now) {
  auto& cache = stores_.history;
  // Bounded: should the pool drop the read at exit, the caller reads the file itself.
  guard.wait_for(history_read_, std::chrono::seconds(30),
                 [&]() Q7_REQUIRES(mutex_) { return !cache.reading.contains(profile); });
  return get_profile_history(cache, stores_.data_dir / "history", profile, now);
}

void BrowserState::wait_for_changed_histories(MutexLock& guard) {
  auto& cache = stores_.history;
  // Walks a copy, because the wait releases the lock and the set of changed histories may change
  // meanwhile.
  for (const auto& profile : std::vector<std::string>(cache.dirty.begin(), cache.dirty.end())) {
    if (!cache.reading.contains(profile)) continue;
    guard.wait_for(history_read_, std::chrono::seconds(30),
                   [&]() Q7_REQUIRES(mutex_) { return !cache.reading.contains(profile); });
    // Still changed (not removed meanwhile): its history is in memory now, or read here should the pool have
    // dropped the read.
    if (cache.dirty.contains(profile)) {
      get_profile_history(cache, stores_.data_dir / "history", profile,
                          uint64_t(std::max<int64_t>(0, unix_millis_now())));
    }
  }
}

HistorySuggestions BrowserState::suggest_from_history(MutexLock& guard, const std::string& profile,
                                                      std::string_view input, uint64_t limit, uint64_t now) {
  auto& cache = stores_.history;
  if (cache.reading.contains(profile) && !cache.histories.contains(profile)) {
    return suggest_history(history_read_so_far(cache, profile), input, limit, now);
  }
  auto& history = profile_history(guard, profile, now);
  // The history is fetched first, because the index is looked up in the same cache and belongs to
  // the loaded history.
  return suggest_history_indexed(history, profile_history_index(cache, profile), input, limit, now);
}

StoreContext BrowserState::store_context_copy() const {
  if (stores_.store_context) return *stores_.store_context;
  return {stores_.data_dir, "", false, options_.cache_dir};
}

void BrowserState::flush_history() {
  std::vector<HistoryFileWrite> files;
  {
    MutexLock guard(mutex_);
    // Cleared before the early return, so an unloaded state is not left with a save marked as
    // pending.
    stores_.history.save_pending = false;
    if (!stores_.loaded) return;
    wait_for_changed_histories(guard);
    // Runs after the wait, so the changes are taken together with the history read from the file.
    files = take_dirty_history_files(stores_.history, stores_.data_dir / "history");
  }
  write_history_files(files);
  // A profile removed while its history was being written keeps no file: its removal may have come between.
  std::vector<std::filesystem::path> orphans;
  {
    MutexLock guard(mutex_);
    for (const auto& file : files) {
      // The file name without its extension is taken as the profile's id.
      if (!stores_.history.histories.contains(file.path.stem().string())) orphans.push_back(file.path);
    }
  }
  for (const auto& path : orphans) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

void BrowserState::forget_store(std::string_view key) {
  MutexLock guard(mutex_);
  forget_store_lists(stores_.profile_file, key);
  // The NUL ends the key, so forgetting "p1" matches "p1", NUL, and so on, but not the decisions
  // of "p10".
  std::string prefix = std::string(key) + '\0';
  for (auto it = stores_.site_permissions.begin(); it != stores_.site_permissions.end();) {
    it = it.key().starts_with(prefix) ? stores_.site_permissions.erase(it) : std::next(it);
  }
  // Both files are written under the lock so no other change interleaves with them.
  if (stores_.loaded) {
    save_profiles_file(stores_.data_dir, stores_.profile_file);
    save_permissions_file(stores_.data_dir, stores_.site_permissions);
  }
  // `delete_stale_folder` takes the mutex itself. It acts only on keys listed as stale, so the
  // lists had to be changed first.
  guard.unlock();
  delete_stale_folder(std::string(key), true);
}

// With `retry` and a shared owner, the first pass removes the folder but leaves the key listed;
// the pass two seconds later removes again and drops the key. Without a shared owner, one pass
// does both.
void BrowserState::delete_stale_folder(const std::string& key, bool retry) {
  MutexLock guard(mutex_);
  const auto& stale = stores_.profile_file.stale_containers;
  // The later pass ends here if the key has left the list in the meantime.
  if (std::ranges::find(stale, key) == stale.end()) return;
  auto context = store_context_copy();
  guard.unlock();
  bool removed = remove_store_data_folder(context, key);
  // The engine's network process may still be writing into the folder when its context is let go (a page's
  // storage files land there after the first removal), so the folder is looked at once more a moment later
  // even when it went; until then it stays listed as stale, for the next start should q7 end meanwhile.
  auto self = weak_from_this();
  if (retry && !self.expired()) {
    spawn_after(std::chrono::seconds(2), [self, key] {
      if (auto state = self.lock()) state->delete_stale_folder(key, false);
    });
    return;
  }
  if (!removed) return;  // left for the next start
  MutexLock again(mutex_);
  // The key is looked up again under the new lock, since the list may have changed during the
  // removal; the file is written only if a key was dropped.
  if (drop_stale_key(stores_.profile_file, key) && stores_.loaded) {
    auto copy = stores_.profile_file;
    again.unlock();
    save_profiles_file(context.data_dir, copy);
  }
}

void save_permissions_file(const std::filesystem::path& data_dir, const Json& decided) {
  // Anything but an object is written as an empty map, so the file keeps the shape
  // `parse_permissions_file` accepts.
  Json doc = {{"decided", decided.is_object() ? decided : Json::object()}};
  (void)atomic_write_file(data_dir / "permissions.json", to_pretty(doc), {.force_mode = 0600});
}

// A file with an empty "decided" object gives an empty map, while malformed text gives none;
// `load_permissions` sets aside only the latter.
std::optional<Json> parse_permissions_file(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto decided = doc->find("decided");
  if (decided == doc->end() || !decided->is_object()) return std::nullopt;
  return *decided;
}

}  // namespace q7::browser
