#include "git/history_walks.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The records of the listed commits as `git log` gives them, in that order: the ids are known, so no commit
// before them is walked again.
GitResult<std::vector<CommitInfo>> read_listed_commits(const fs::path& repo, const std::string& ids,
                                                       FilterProbeCache* probes) {
  auto out = git_run(
      repo,
      {"log", "-z", "--format=" + std::string(kCommitFormat), "--decorate=short", "--no-walk=unsorted", "--stdin"},
      {.input = ids, .probes = probes});
  if (!out) return std::unexpected(out.error());
  return parse_log_records(out->stdout_bytes);
}

}  // namespace

// The reader's side: whole records are marked as their NULs arrive, by their offset in the whole output, and
// each one's id is kept by its place.
void HistoryWalks::Walk::take(std::string_view piece) {
  size_t from = records.size();
  records.append(piece);
  for (size_t at = records.find('\0', from); at != std::string::npos; at = records.find('\0', at + 1)) {
    index_record(next_start, base_byte + at);
    ends.push_back(base_byte + at);
    next_start = base_byte + at + 1;
  }
}

void HistoryWalks::Walk::index_record(size_t start, size_t end) {
  if (ids_broken) return;
  std::string_view record = std::string_view(records).substr(start - base_byte, end - start);
  std::string_view hex = record.substr(0, record.find('\x1f'));
  if (hex.empty() || hex.size() % 2 != 0 || (id_width != 0 && hex.size() != id_width * 2)) {
    ids_broken = true;
    return;
  }
  id_width = hex.size() / 2;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_digit(hex[i]), low_digit = hex_digit(hex[i + 1]);
    if (high < 0 || low_digit < 0) {
      ids_broken = true;
      return;
    }
    ids.push_back(static_cast<char>(high * 16 + low_digit));
  }
}

std::string HistoryWalks::Walk::hex_id(size_t at) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(id_width * 2);
  for (size_t i = at * id_width; i < (at + 1) * id_width; ++i) {
    auto byte = static_cast<unsigned char>(ids[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

HistoryWalks::Walk::~Walk() {
  {
    MutexLock lock(mutex);
    stop = true;
  }
  room.notify_all();
  if (reader.joinable()) reader.join();
}

// Drops the records before `low` once the window is full and they are at least half the text kept, so each
// byte is moved at most about once: dropping is linear in the walk's length however small the steps of the pages.
void HistoryWalks::Walk::drop_behind(size_t window) {
  if (low <= first || ends.empty() || records.size() <= window) return;
  const size_t count = std::min<size_t>(low - first, ends.size());
  const size_t bytes = ends[count - 1] + 1 - base_byte;
  if (bytes * 2 < records.size()) return;
  records.erase(0, bytes);
  ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(count));
  first += count;
  base_byte += bytes;
}

bool HistoryWalks::Walk::has_room(size_t window) const {
  return stop || records.size() <= window || first + ends.size() < wanted;
}

GitResult<std::vector<CommitInfo>> HistoryWalks::page_before_window(Walk& walk, const fs::path& repo, size_t skip,
                                                                    size_t end, FilterProbeCache* probes) {
  const bool backwards = walk.last_skip && *walk.last_skip > skip;
  walk.last_skip = skip;
  auto from_block = [&]() Q7_REQUIRES(walk.mutex) {
    return std::vector<CommitInfo>(walk.block.begin() + static_cast<std::ptrdiff_t>(skip - walk.block_first),
                                   walk.block.begin() + static_cast<std::ptrdiff_t>(end - walk.block_first));
  };
  if (skip >= walk.block_first && end <= walk.block_first + walk.block.size()) return from_block();
  // The block reaches back from the page when the pages go backwards, and on from it otherwise.
  const size_t block_first = backwards ? (end > kBlockRecords ? end - kBlockRecords : 0) : skip;
  const size_t block_end = backwards ? end : std::min(walk.indexed(), skip + kBlockRecords);
  std::string ids;
  ids.reserve((block_end - block_first) * (walk.id_width * 2 + 1));
  for (size_t i = block_first; i < block_end; ++i) ids += walk.hex_id(i) + "\n";
  walk.mutex.unlock();
  auto listed = read_listed_commits(repo, ids, probes);
  walk.mutex.lock();
  if (!listed) return std::unexpected(listed.error());
  if (listed->size() != block_end - block_first) return std::unexpected(std::string("commits went missing"));
  walk.block = std::move(*listed);
  walk.block_first = block_first;
  return from_block();
}

std::shared_ptr<HistoryWalks::Walk> HistoryWalks::find(const std::string& key) {
  MutexLock lock(mutex_);
  auto it = std::find_if(walks_.begin(), walks_.end(), [&](const auto& walk) { return walk->key == key; });
  if (it == walks_.end()) return nullptr;
  walks_.splice(walks_.begin(), walks_, it);
  return walks_.front();
}

// Dropped walks are released after the lock: releasing the last one stops and joins its reader.
void HistoryWalks::forget(const std::string& key) {
  std::list<std::shared_ptr<Walk>> dropped;
  MutexLock lock(mutex_);
  for (auto it = walks_.begin(); it != walks_.end();) {
    auto next = std::next(it);
    if ((*it)->key == key) dropped.splice(dropped.end(), walks_, it);
    it = next;
  }
}

void HistoryWalks::keep(const std::shared_ptr<Walk>& walk) {
  forget(walk->key);
  std::list<std::shared_ptr<Walk>> dropped;
  MutexLock lock(mutex_);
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
    walk->reader = std::thread([w, repo, window = window_bytes_, args = walk_args(revision, path)] {
      auto ran = git_stream(
          repo, args,
          [w, window](std::string_view piece) {
            MutexLock lock(w->mutex);
            w->take(piece);
            w->drop_behind(window);
            w->grown.notify_all();
            // A full window holds git back through the pipe until the pages move on or ask for more.
            lock.wait(w->room, [&]() Q7_REQUIRES(w->mutex) { return w->has_room(window); });
          },
          w->stop);
      MutexLock lock(w->mutex);
      w->whole = ran.has_value() && !w->stop;
      // The last record may end without its NUL.
      const size_t read = w->base_byte + w->records.size();
      if (w->whole && read > (w->ends.empty() ? w->base_byte : w->ends.back() + 1)) {
        w->index_record(w->next_start, read);
        w->ends.push_back(read);
      }
      w->done = true;
      w->grown.notify_all();
    });
    keep(walk);
  }
  const size_t end = skip + count;
  MutexLock lock(walk->mutex);
  // A page before the records kept, whose ids are known: read by them, with the pages around it.
  if (skip < walk->first && !walk->ids_broken && (walk->indexed() >= end || walk->whole)) {
    auto listed = page_before_window(*walk, repo, skip, std::min(end, walk->indexed()), probes);
    if (listed) return listed;
    lock.unlock();
    return read_log(repo, rev, path, skip, limit, probes);
  }
  walk->last_skip = skip;
  // Records before the page, but one, are no longer kept; a page before them is read on its own.
  walk->low = std::max<size_t>(walk->low, skip > kPagesBehind ? skip - kPagesBehind : 0);
  walk->wanted = std::max<size_t>(walk->wanted, end);
  walk->drop_behind(window_bytes_);
  walk->room.notify_all();
  lock.wait(walk->grown,
            [&]() Q7_REQUIRES(walk->mutex) { return walk->done || walk->first + walk->ends.size() >= end; });
  const size_t available = walk->first + walk->ends.size();
  if (skip < walk->first || (available < end && !walk->whole)) {
    lock.unlock();
    return read_log(repo, rev, path, skip, limit, probes);  // failed or dropped already: the page on its own
  }
  std::vector<CommitInfo> commits;
  for (size_t i = skip; i < std::min(end, available); ++i) {
    const size_t from = i == walk->first ? walk->base_byte : walk->ends[i - 1 - walk->first] + 1;
    std::string_view record =
        std::string_view(walk->records).substr(from - walk->base_byte, walk->ends[i - walk->first] - from);
    if (auto commit = parse_commit_record(to_valid_utf8(record))) commits.push_back(std::move(*commit));
  }
  walk->room.notify_all();
  return commits;
}

}  // namespace q7::git
