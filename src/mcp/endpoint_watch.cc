// The watch on the control folder with which `q7 mcp` learns that a q7 came up while it relayed a session.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

constexpr const char* kEndpointFile = "endpoint.json";
constexpr auto kLookEvery = std::chrono::seconds(2);

// endpoint.json is replaced by rename (a new inode each time), so its arrival is a move into the folder. Writes in
// place are not watched: the activity log appends to a file of the same folder on every action.
constexpr uint32_t kFolderEvents = IN_MOVED_TO;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

UniqueFd look_timer() {
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) return timer;
  const auto every = std::chrono::duration_cast<std::chrono::seconds>(kLookEvery).count();
  itimerspec spec{{every, 0}, {every, 0}};
  if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0) timer.reset();
  return timer;
}

}  // namespace

std::optional<EndpointWatch> EndpointWatch::open(std::filesystem::path folder) {
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(folder, ec); !ec) folder = std::move(absolute);
  UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (notify) {
    EndpointWatch watch(std::move(folder), std::move(notify), false);
    watch.arm();
    if (watch.watch_ >= 0) return watch;
    folder = std::move(watch.folder_);
  }
  UniqueFd timer = look_timer();
  if (!timer) return std::nullopt;
  EndpointWatch watch(std::move(folder), std::move(timer), true);
  (void)watch.file_changed_since_last_look();  // what is there now was tried at the start
  return watch;
}

EndpointWatch::EndpointWatch(std::filesystem::path folder, UniqueFd fd, bool timer)
    : folder_(std::move(folder)), fd_(std::move(fd)), timer_(timer) {}

// Watches the folder, or the nearest folder above it that exists (for the folder's coming). A folder on the way
// that came between the look and the watch above it would never be told of: the look is made again then.
void EndpointWatch::arm() {
  for (int round = 0; round < 16; ++round) {
    std::filesystem::path below;  // the folder on the way, under the one watched
    for (std::filesystem::path at = folder_;; below = at, at = at.parent_path()) {
      const bool is_folder = at == folder_;
      const uint32_t mask = (is_folder ? kFolderEvents : IN_CREATE | IN_MOVED_TO) | kGoneEvents | IN_ONLYDIR;
      const int added = ::inotify_add_watch(fd_.get(), at.c_str(), mask);
      if (added >= 0) {
        if (watch_ >= 0 && watch_ != added) ::inotify_rm_watch(fd_.get(), watch_);
        watch_ = added;
        watched_ = at;
        break;
      }
      if (!at.has_relative_path() || (errno != ENOENT && errno != ENOTDIR)) {
        if (watch_ >= 0) ::inotify_rm_watch(fd_.get(), watch_);
        watch_ = -1;
        watched_.clear();
        return;
      }
    }
    std::error_code ec;
    if (below.empty() || !std::filesystem::is_directory(below, ec)) return;
  }
}

bool EndpointWatch::file_changed_since_last_look() {
  struct stat info {};
  std::optional<Stamp> now;
  if (::stat((folder_ / kEndpointFile).c_str(), &info) == 0) {
    now = Stamp{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
  }
  const bool changed = now && now != last_;
  last_ = now;
  return changed;
}

bool EndpointWatch::take_changes() {
  if (timer_) {
    uint64_t ticks = 0;
    (void)::read(fd_.get(), &ticks, sizeof ticks);
    return file_changed_since_last_look();
  }
  bool written = false;
  bool rearm = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) written = true;
      if (event->wd != watch_) continue;
      if ((event->mask & kGoneEvents) != 0) rearm = true;
      if (event->len == 0) continue;
      const std::string_view name(event->name);
      if (watched_ == folder_) {
        written = written || name == kEndpointFile;
      } else if ((event->mask & IN_ISDIR) != 0) {
        rearm = true;  // a folder on the way to ours came
      }
    }
  }
  if (!rearm) return written;
  const bool had_folder = watched_ == folder_;
  arm();
  if (watch_ < 0) {
    // Nothing left to watch (the folder's parents went): the timer looks from now on.
    if (UniqueFd timer = look_timer()) {
      fd_ = std::move(timer);
      timer_ = true;
    }
    return file_changed_since_last_look() || written;
  }
  // A folder watched only now may have been given its file before the watch was there.
  if (!had_folder && watched_ == folder_) {
    struct stat info {};
    written = written || ::stat((folder_ / kEndpointFile).c_str(), &info) == 0;
  }
  return written;
}

}  // namespace q7::mcp
