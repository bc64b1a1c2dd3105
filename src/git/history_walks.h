// History read page by page at the cost of each page's own length, not its offset.
//
// `git log --skip=N` walks the N commits before a page again, so paging to the end of a long history is
// quadratic in its length. A `HistoryWalks` keeps a walk open instead: the first time a page past the first is
// asked for, one `git log` of the whole history (repository, revision, path) starts on a thread of its own, and
// that page and the later ones are answered from its records as soon as they have arrived, so a history read to
// its end costs about one `git log` of it. A kept walk is used while the repository's refs are as they were when
// it started (HEAD, packed-refs and the files and folders of loose refs, by their stamps); any change, or a ref
// store it cannot watch, starts it again. Answers, their order and their errors are `read_log`'s: the first
// page, ranges ("a..b", "x^!"), reflog forms ("@{1}") and anything a kept walk cannot answer go to it, as do
// pages past the first `kWalkBytes` of a walk's records.
//
// Threads: `page` may be called from any number of threads at once. Each walk has one reader thread, stopped
// and joined (its git killed) when the walk is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/history.h"

namespace q7::git {

class HistoryWalks final {
 public:
  /// The most record text one walk keeps (about 400,000 commits); later pages are read on their own.
  static constexpr size_t kWalkBytes = 64u << 20;

  /// Keeps the walks of at most `capacity` (repository, revision, path) keys, the least recently used going first.
  explicit HistoryWalks(size_t capacity = 3) : capacity_(capacity) {}
  HistoryWalks(const HistoryWalks&) = delete;
  HistoryWalks& operator=(const HistoryWalks&) = delete;

  /// The same page as `read_log(repo, rev, path, skip, limit, probes)`.
  GitResult<std::vector<CommitInfo>> page(const std::filesystem::path& repo, const std::optional<std::string>& rev,
                                          const std::optional<std::string>& path, uint64_t skip, uint64_t limit,
                                          FilterProbeCache* probes = nullptr);

  /// What a repository's refs look like on disk: one stamp per file or folder watched.
  struct FileStamp {
    std::string path;
    uint64_t inode = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  struct Walk {
    std::string key;
    std::filesystem::path git_dir, common_dir;
    std::vector<FileStamp> refs;  // as they were before the walk started

    std::mutex mutex;  // guards what follows, which the reader fills
    std::condition_variable grown;
    std::string records;       // git log -z output as it arrived
    std::vector<size_t> ends;  // where each whole record ends in `records` (its NUL)
    bool done = false;         // the reader has stopped: git ended, failed or was stopped
    bool whole = false;        // ... and every record of the walk is in `records`

    std::atomic<bool> stop{false};
    std::thread reader;
    ~Walk();
  };

  std::shared_ptr<Walk> find(const std::string& key);
  void keep(const std::shared_ptr<Walk>& walk);
  void forget(const std::string& key);

  size_t capacity_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Walk>> walks_;  // most recently used first
};

}  // namespace q7::git
