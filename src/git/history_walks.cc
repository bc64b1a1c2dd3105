#include "git/history_walks.h"

#include <sys/stat.h>

#include <algorithm>

#include "git/paths.h"
#include "git/runner.h"
#include "git/text_internal.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::git {
namespace fs = std::filesystem;

namespace {

// A revision that names one commit by the refs alone: ranges and negations name a set, and reflog and time
// forms ("main@{1}", "@{yesterday}") can move while the refs stand still.
bool names_one_commit(std::string_view revision) {
  return !revision.starts_with('^') && revision.find("..") == std::string_view::npos && !revision.ends_with("^!") &&
         !revision.ends_with("^@") && revision.find("^-") == std::string_view::npos &&
         revision.find("@{") == std::string_view::npos;
}

std::string walk_key(const fs::path& repo, std::string_view revision, const std::optional<std::string>& path) {
  std::string key = repo.string();
  key += '\0';
  key += revision;
  key += '\0';
  if (path) key += "/" + *path;
  return key;
}

HistoryWalks::FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  HistoryWalks::FileStamp stamp{path.string()};
  if (::lstat(path.c_str(), &st) == 0) {
    stamp.inode = st.st_ino;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return stamp;
}

// Git moves a ref by writing a lock file beside it and renaming it over, which changes the file and its
// folder; packed refs and HEAD are rewritten the same way. None when the refs live in a store this cannot see.
std::optional<std::vector<HistoryWalks::FileStamp>> ref_stamps(const fs::path& git_dir, const fs::path& common_dir) {
  std::error_code ec;
  if (fs::exists(common_dir / "reftable", ec)) return std::nullopt;
  std::vector<HistoryWalks::FileStamp> stamps = {stamp_of(git_dir / "HEAD"), stamp_of(common_dir / "packed-refs"),
                                                 stamp_of(common_dir / "shallow")};
  for (const auto& folder : {common_dir / "refs", git_dir / "refs"}) {
    stamps.push_back(stamp_of(folder));
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      stamps.push_back(stamp_of(it->path()));
    }
    if (git_dir == common_dir) break;
  }
  return stamps;
}

// rev-parse, rev-list and log without a diff read no file contents, so no filter driver can run: they go
// without the filter-driver guard.
GitResult<std::pair<fs::path, fs::path>> walk_git_dirs(const fs::path& repo) {
  auto out = git_quick(repo, {"rev-parse", "--absolute-git-dir", "--git-common-dir"});
  if (!out) return std::unexpected(out.error());
  auto lines = split_all(trim_ascii_space(*out), '\n');
  if (lines.size() != 2) return std::unexpected("unexpected rev-parse answer");
  fs::path common(lines[1]);
  if (common.is_relative()) common = repo / common;
  return std::pair{fs::path(lines[0]), common.lexically_normal()};
}

std::vector<std::string> walk_args(std::string_view revision, const std::optional<std::string>& path) {
  std::vector<std::string> args = {"log", "-z", "--format=" + std::string(kCommitFormat), "--decorate=short",
                                   std::string(revision)};
  if (path) args.insert(args.end(), {"--", *path});
  return args;
}

// The reader's side: whole records are marked as their NULs arrive; the text past the cap is not kept.
void take_walk_output(std::string& records, std::vector<size_t>& ends, std::string_view piece) {
  size_t from = records.size();
  records.append(piece);
  for (size_t at = records.find('\0', from); at != std::string::npos; at = records.find('\0', at + 1)) {
    ends.push_back(at);
  }
}

}  // namespace

HistoryWalks::Walk::~Walk() {
  stop = true;
  if (reader.joinable()) reader.join();
}

std::shared_ptr<HistoryWalks::Walk> HistoryWalks::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(walks_.begin(), walks_.end(), [&](const auto& walk) { return walk->key == key; });
  if (it == walks_.end()) return nullptr;
  walks_.splice(walks_.begin(), walks_, it);
  return walks_.front();
}

// Dropped walks are released after the lock: releasing the last one stops and joins its reader.
void HistoryWalks::forget(const std::string& key) {
  std::list<std::shared_ptr<Walk>> dropped;
  std::lock_guard lock(mutex_);
  for (auto it = walks_.begin(); it != walks_.end();) {
    auto next = std::next(it);
    if ((*it)->key == key) dropped.splice(dropped.end(), walks_, it);
    it = next;
  }
}

void HistoryWalks::keep(const std::shared_ptr<Walk>& walk) {
  forget(walk->key);
  std::list<std::shared_ptr<Walk>> dropped;
  std::lock_guard lock(mutex_);
  walks_.push_front(walk);
  while (walks_.size() > capacity_) dropped.splice(dropped.begin(), walks_, std::prev(walks_.end()));
}

GitResult<std::vector<CommitInfo>> HistoryWalks::page(const fs::path& repo, const std::optional<std::string>& rev,
                                                      const std::optional<std::string>& path, uint64_t skip,
                                                      uint64_t limit, FilterProbeCache* probes) {
  const std::string revision = rev.value_or("HEAD");
  bool checked = !rev || check_revision(*rev).has_value();
  if (path && !check_relative_paths({*path})) checked = false;
  // The first page costs no more by itself; everything a kept walk does not cover keeps read_log's answer.
  if (skip == 0 || !checked || !names_one_commit(revision)) return read_log(repo, rev, path, skip, limit, probes);
  const uint64_t count = limit == 0 ? 1 : std::min<uint64_t>(limit, 500);
  const std::string key = walk_key(repo, revision, path);
  auto walk = find(key);
  if (walk) {
    auto refs = ref_stamps(walk->git_dir, walk->common_dir);
    if (!refs || *refs != walk->refs) walk = nullptr;
  }
  if (!walk) {
    forget(key);
    auto dirs = walk_git_dirs(repo);
    if (!dirs) return read_log(repo, rev, path, skip, limit, probes);
    auto refs = ref_stamps(dirs->first, dirs->second);  // before the walk starts: a move meanwhile is seen
    if (!refs) return read_log(repo, rev, path, skip, limit, probes);
    walk = std::make_shared<Walk>();
    walk->key = key;
    walk->git_dir = std::move(dirs->first);
    walk->common_dir = std::move(dirs->second);
    walk->refs = std::move(*refs);
    Walk* w = walk.get();  // the walk joins its reader before it goes
    walk->reader = std::thread([w, repo, args = walk_args(revision, path)] {
      bool capped = false;
      auto ran = git_stream(
          repo, args,
          [w, &capped](std::string_view piece) {
            std::lock_guard lock(w->mutex);
            if (capped) return;
            take_walk_output(w->records, w->ends, piece);
            if (w->records.size() > kWalkBytes) {
              capped = true;
              w->stop = true;
            }
            w->grown.notify_all();
          },
          w->stop);
      std::lock_guard lock(w->mutex);
      w->whole = ran.has_value() && !capped;
      // The last record may end without its NUL.
      if (w->whole && w->records.size() > (w->ends.empty() ? 0 : w->ends.back() + 1)) {
        w->ends.push_back(w->records.size());
      }
      w->done = true;
      w->grown.notify_all();
    });
    keep(walk);
  }
  const size_t end = skip + count;
  std::unique_lock lock(walk->mutex);
  walk->grown.wait(lock, [&] { return walk->done || walk->ends.size() >= end; });
  if (walk->ends.size() < end && !walk->whole) {
    lock.unlock();
    return read_log(repo, rev, path, skip, limit, probes);  // failed or past the cap: the page on its own
  }
  std::vector<CommitInfo> commits;
  for (size_t i = skip; i < std::min(end, walk->ends.size()); ++i) {
    size_t from = i == 0 ? 0 : walk->ends[i - 1] + 1;
    std::string_view record = std::string_view(walk->records).substr(from, walk->ends[i] - from);
    if (auto commit = parse_commit_record(to_valid_utf8(record))) commits.push_back(std::move(*commit));
  }
  return commits;
}

}  // namespace q7::git
