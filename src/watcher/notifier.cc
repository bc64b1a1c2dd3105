/*
 * Watches folder trees through inotify and hands their changes to a handler in batches, one entry
 * per path. watch_recursive fills the watch table on the caller's thread, and start then launches
 * the loop in run. There read_events drains the kernel queue, handle turns each event into a path
 * and a kind, note merges it into the pending table, and flush delivers what has settled. The
 * tables have no lock, so folders must be added before start, and the handler runs on the
 * notifier's own thread.
 */
#include "watcher/notifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>
#include <unordered_map>

#include "fs/ignore_rules.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// IN_ONLYDIR and IN_DONT_FOLLOW refuse files and symbolic links, so a link cannot lead the watch
// out of the tree or into a loop. IN_EXCL_UNLINK silences entries that were deleted but are still
// open somewhere.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// Compares ranges, so it relies on the create kinds and the remove kinds each standing together in
// the enumeration.
bool is_create_or_remove(WatchEventKind kind) {
  return (kind >= WatchEventKind::kCreateAny && kind <= WatchEventKind::kCreateOther) ||
         (kind >= WatchEventKind::kRemoveAny && kind <= WatchEventKind::kRemoveOther);
}

// Whether the notifier descends into a folder of this name: not into bulky folders other than ".git", and
// not into a git folder's object store, whose changes never matter one by one.
bool descend_into(const fs::path& parent, std::string_view name) {
  if (name == ".git") return true;
  if (is_bulky_folder_name(name)) return false;
  // Only directly below ".git"; a folder called "objects" elsewhere is watched like any other.
  if ((name == "objects" || name == "lfs") && parent.filename() == ".git") return false;
  return true;
}

// The changes of one path merged: last_seen restarts the quiet period, first_seen limits the total
// wait, and order keeps the place of the first change.
struct Pending {
  WatchEventKind kind;
  Clock::time_point first_seen;
  Clock::time_point last_seen;
  uint64_t order;
};

class InotifyNotifier final : public DebouncingNotifier {
 public:
  InotifyNotifier(UniqueFd inotify, UniqueFd wake, NotifierOptions options, Handler handler)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), options_(options), handler_(std::move(handler)) {}

  ~InotifyNotifier() override {
    // Set before the wake-up, so the thread sees it when poll returns. Changes still pending are
    // dropped, not delivered. The handler must not destroy the notifier, since the thread would
    // then join itself.
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  Result<void> watch_recursive(const fs::path& folder) override {
    int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
    // Only a failure on the top folder is returned; failed watches further down are collected and
    // reach the handler with the next flush.
    if (wd < 0) return std::unexpected(last_errno_error(folder.native()));
    watches_[wd] = folder;
    add_below(folder, nullptr);
    return {};
  }

  void start() override {
    thread_ = std::thread([this] { run(); });
  }

 private:
  // Watches the folders below `folder`; with `created`, also reports every entry found as created (they may
  // have appeared before the watch did).
  void add_below(const fs::path& folder, std::vector<std::pair<fs::path, WatchEventKind>>* created) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    // Visited only after closedir, so the recursion holds one directory open at a time, however
    // deep the tree is.
    std::vector<fs::path> subfolders;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems do not give the type. The link itself is examined, so a link to a folder
      // counts as a file.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      fs::path child = folder / entry->d_name;
      // Must come before the next line, which may move child away.
      if (created) created->emplace_back(child, is_dir ? WatchEventKind::kCreateFolder : WatchEventKind::kCreateFile);
      if (is_dir && descend_into(folder, name)) subfolders.push_back(std::move(child));
    }
    ::closedir(dir);
    for (auto& sub : subfolders) {
      // Watched before it is listed, so that an entry appearing in between is not missed.
      int wd = ::inotify_add_watch(inotify_.get(), sub.c_str(), kWatchMask);
      if (wd < 0) {
        // These two mean the folder vanished or was replaced since the listing. Others, such as
        // ENOSPC at the watch limit, are reported, and the walk goes on with the next folder.
        if (errno != ENOENT && errno != ENOTDIR)
          errors_.push_back("cannot watch " + sub.string() + ": " + system_message(errno));
        continue;
      }
      watches_[wd] = sub;
      add_below(sub, created);
    }
  }

  // Forgets the watches of a folder that moved away or went, and of everything below it.
  void forget_below(const fs::path& folder) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      const fs::path& watched = it->second;
      auto rel = watched.lexically_relative(folder);
      // The folder itself gives "." and is included. For "/a", the path "/a/b" gives "b" and is
      // below, while "/ac" gives "../ac" and is not.
      bool below = !rel.empty() && *rel.begin() != "..";
      if (below) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void note(const fs::path& path, WatchEventKind kind, Clock::time_point now) {
    // The number is used up even when the path is already pending; gaps do no harm, as only the
    // order counts.
    auto [it, fresh] = pending_.try_emplace(path.native(), Pending{kind, now, now, next_order_++});
    if (fresh) return;
    it->second.last_seen = now;
    // A creation or removal is not overwritten by a lesser change: created then written stays
    // created, created then removed becomes removed. Otherwise the latest kind wins.
    if (is_create_or_remove(kind) || !is_create_or_remove(it->second.kind)) it->second.kind = kind;
  }

  void read_events(Clock::time_point now) {
    // Aligned because the events are used in place, without copying them out.
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN means the queue is empty, the normal end of the loop.
        if (errno != EAGAIN) errors_.push_back("inotify read failed: " + system_message(errno));
        return;
      }
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        handle(*event, now);
      }
    }
  }

  void handle(const inotify_event& event, Clock::time_point now) {
    // Events were lost. This one belongs to no watch, so it must be tested before the lookup.
    if (event.mask & IN_Q_OVERFLOW) {
      rescan_ = true;
      return;
    }
    auto it = watches_.find(event.wd);
    // Events can still be queued for a watch already forgotten.
    if (it == watches_.end()) return;
    // A copy, because forget_below erases the table entry while still comparing against this path.
    const fs::path folder = it->second;
    // The kernel's last event for a watch; after a deletion, this is where the table entry goes.
    if (event.mask & IN_IGNORED) {
      watches_.erase(it);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The parent's watch reports the entry itself; a folder that moved inside the tree is watched anew there.
      if (event.mask & IN_MOVE_SELF) forget_below(folder);
      return;
    }
    // No name means the event concerns the watched folder itself, such as a change of its
    // permissions.
    if (event.len == 0) return;
    fs::path path = folder / event.name;
    const bool is_dir = event.mask & IN_ISDIR;
    WatchEventKind kind = WatchEventKind::kOther;
    if (event.mask & IN_CREATE) {
      kind = is_dir ? WatchEventKind::kCreateFolder : WatchEventKind::kCreateFile;
    } else if (event.mask & IN_DELETE) {
      kind = is_dir ? WatchEventKind::kRemoveFolder : WatchEventKind::kRemoveFile;
    } else if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      // The two sides of a rename are not paired; each is noted under its own path.
      kind = WatchEventKind::kModifyName;
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      kind = WatchEventKind::kModifyData;
    } else if (event.mask & IN_ATTRIB) {
      kind = WatchEventKind::kModifyMetadata;
    }
    // Before the contents are listed, so the folder gets a lower order number than what is in it.
    note(path, kind, now);
    if (is_dir && (event.mask & (IN_CREATE | IN_MOVED_TO)) && descend_into(folder, event.name)) {
      // Subfolders may exist before this watch does, as with "mkdir -p a/b/c", so the listing
      // follows it. An entry both listed and notified is merged by note.
      int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kWatchMask);
      if (wd >= 0) {
        watches_[wd] = path;
        std::vector<std::pair<fs::path, WatchEventKind>> created;
        add_below(path, &created);
        for (auto& [p, k] : created) note(p, k, now);
      } else if (errno != ENOENT && errno != ENOTDIR) {
        errors_.push_back("cannot watch " + path.string() + ": " + system_message(errno));
      }
    }
  }

  void flush(Clock::time_point now) {
    if (!errors_.empty()) {
      WatchBatch batch;
      batch.errors = std::move(errors_);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly.
      errors_.clear();
      handler_(std::move(batch));
    }
    std::vector<std::pair<uint64_t, WatchEvent>> ready;
    for (auto it = pending_.begin(); it != pending_.end();) {
      const Pending& p = it->second;
      // If quiet were 500 ms and longest_delay 2 s, a file written every 100 ms would never fall
      // quiet, yet would be handed over about 2 s after its first change.
      if (now - p.last_seen >= options_.quiet || now - p.first_seen >= options_.longest_delay) {
        ready.push_back({p.order, WatchEvent{p.kind, {fs::path(it->first)}, false}});
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (ready.empty() && !rescan_) return;
    // The hash table has no order of its own; this restores the order of first changes.
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    WatchBatch batch;
    // However many overflows occurred, one rescan event without paths leads the batch, and it does
    // not wait for a quiet period.
    if (rescan_) batch.events.push_back(WatchEvent{WatchEventKind::kOther, {}, true});
    rescan_ = false;
    for (auto& [order, event] : ready) batch.events.push_back(std::move(event));
    handler_(std::move(batch));
  }

  // Events are read as they come, and handed over once a tick: a burst of changes makes one batch per tick,
  // however often the notifications wake the thread.
  void run() {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    auto next_flush = Clock::now() + options_.tick;
    while (!stop_) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_flush - Clock::now());
      // A negative timeout would make poll wait for ever, so an overdue flush gives 0.
      int rc = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
      if (stop_) break;
      auto now = Clock::now();
      if (rc > 0 && (fds[0].revents & POLLIN)) read_events(now);
      if (now < next_flush) continue;
      flush(now);
      // Counted from now, not from the missed deadline, so a delay does not cause a run of
      // catch-up flushes.
      next_flush = now + options_.tick;
    }
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  NotifierOptions options_;
  Handler handler_;
  std::thread thread_;
  // Atomic because the destroying thread sets it while the loop reads it.
  std::atomic<bool> stop_{false};
  // Used by the notifier's thread only once started (before that, by the starting thread).
  std::unordered_map<int, fs::path> watches_;
  std::unordered_map<std::string, Pending> pending_;
  std::vector<std::string> errors_;
  uint64_t next_order_ = 0;
  bool rescan_ = false;
};

}  // namespace

Result<std::unique_ptr<DebouncingNotifier>> DebouncingNotifier::create(NotifierOptions options, Handler handler) {
  // Must not block: read_events reads until EAGAIN and would otherwise hang on an empty queue.
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return std::unexpected(last_errno_error());
  // Owned at once, so it is closed if the eventfd cannot be made.
  UniqueFd inotify(in);
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return std::unexpected(last_errno_error());
  return std::make_unique<InotifyNotifier>(std::move(inotify), UniqueFd(ev), options, std::move(handler));
}

}  // namespace q7
