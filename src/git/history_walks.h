// History read page by page at the cost of each page's own length, not its offset.
//
// `git log --skip=N` walks the N commits before a page again, so paging to the end of a long history is
// quadratic in its length. A `HistoryWalks` keeps a walk open instead: the first time a page past the first is
// asked for, one `git log` of the whole history (repository, revision, path) starts on a thread of its own, and
// that page and the later ones are answered from its records as soon as they have arrived, so a history read to
// its end costs about one `git log` of it. A kept walk is used while the repository's refs are as they were when
// it started (HEAD, packed-refs and the files and folders of loose refs, by their stamps); any change, or a ref
// store it cannot watch, starts it again. Answers, their order and their errors are `read_log`'s: the first
// page, ranges ("a..b", "x^!"), reflog forms ("@{1}") and anything a kept walk cannot answer go to it.
//
// A walk keeps a window of its records, at most about `window_bytes` of them: records before the page before
// the latest one asked are dropped, and while the window is full and no page waits for more, the reader stops
// reading, which holds git back through its pipe. So a history of any length is paged to its end in linear
// time within bounded memory; records are dropped only once the window is full, so a history that fits is
// read again from memory. Every record's commit id stays kept by its place in the walk (20 bytes a commit), so
// a page before the window (a second read, a read backwards, a jump back) is read with the pages around it as
// those commits alone (`git log --no-walk=unsorted --stdin`, `kBlockRecords` at a time, in the direction the
// pages go), never by skipping from the top: a read in any order costs about what one walk costs.
//
// Threads: `page` may be called from any number of threads at once. Each walk has one reader thread, stopped
// and joined (its git killed) when the walk is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/history.h"
#include "util/mutex.h"

namespace q7::git {

class HistoryWalks final {
 public:
  /// About the most record text one walk keeps at a time (some 400,000 commits).
  static constexpr size_t kWalkBytes = 64u << 20;
  /// How many records before the latest page asked stay kept: a page asked again or the one before it.
  static constexpr size_t kPagesBehind = 500;
  /// How many records before the window one read by their ids brings (twenty pages of 500).
  static constexpr size_t kBlockRecords = 10000;

  /// Keeps the walks of at most `capacity` (repository, revision, path) keys, the least recently used going
  /// first, each with a window of about `window_bytes` of records.
  explicit HistoryWalks(size_t capacity = 3, size_t window_bytes = kWalkBytes)
      : capacity_(capacity), window_bytes_(window_bytes) {}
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

    Mutex mutex;                                // guards what follows, which the reader fills
    std::condition_variable grown;              // more records, or the reader stopped
    std::condition_variable room;               // records dropped, more wanted, or stopping
    std::string records Q7_GUARDED_BY(mutex);   // git log -z output from record `first` on, as it arrived
    size_t base_byte Q7_GUARDED_BY(mutex) = 0;  // where `records` starts in the whole output
    std::deque<size_t> ends
        Q7_GUARDED_BY(mutex);  // where records `first`, `first` + 1, ... end in the whole output (their NULs)
    size_t first Q7_GUARDED_BY(mutex) = 0;   // the index in the walk of the first record kept
    size_t low Q7_GUARDED_BY(mutex) = 0;     // records before this one may be dropped
    size_t wanted Q7_GUARDED_BY(mutex) = 0;  // a page waits for the records before this one
    std::string ids Q7_GUARDED_BY(mutex);    // the commit id of every record read, by its place, `id_width` bytes each
    size_t id_width Q7_GUARDED_BY(mutex) = 0;    // bytes of one id (20 for SHA-1, 32 for SHA-256); 0 before the first
    size_t next_start Q7_GUARDED_BY(mutex) = 0;  // where the next record begins in the whole output
    bool ids_broken Q7_GUARDED_BY(mutex) =
        false;  // a record without a readable id: pages before the window go to read_log
    std::vector<CommitInfo> block
        Q7_GUARDED_BY(mutex);  // records read by their ids, before the window: places `block_first` on
    size_t block_first Q7_GUARDED_BY(mutex) = 0;
    std::optional<size_t> last_skip
        Q7_GUARDED_BY(mutex);                 // the page asked before, which tells the direction of the reading
    bool done Q7_GUARDED_BY(mutex) = false;   // the reader has stopped: git ended, failed or was stopped
    bool whole Q7_GUARDED_BY(mutex) = false;  // ... and git gave every record of the walk

    std::atomic<bool> stop{false};
    std::thread reader;
    ~Walk();
    void drop_behind(size_t window) Q7_REQUIRES(mutex);
    bool has_room(size_t window) const Q7_REQUIRES(mutex);
    void take(std::string_view piece) Q7_REQUIRES(mutex);
    void index_record(size_t start, size_t end) Q7_REQUIRES(mutex);
    size_t indexed() const Q7_REQUIRES(mutex) { return id_width == 0 ? 0 : ids.size() / id_width; }
    std::string hex_id(size_t at) const Q7_REQUIRES(mutex);
  };

  /// The page [skip, end) of a walk, before its window, from the block of records read by their ids. It lets the
  /// walk's mutex go while git reads them, and holds it again when it returns.
  GitResult<std::vector<CommitInfo>> page_before_window(Walk& walk, const std::filesystem::path& repo, size_t skip,
                                                        size_t end, FilterProbeCache* probes) Q7_REQUIRES(walk.mutex);
  std::shared_ptr<Walk> find(const std::string& key);
  void keep(const std::shared_ptr<Walk>& walk);
  void forget(const std::string& key);

  size_t capacity_;
  size_t window_bytes_;
  Mutex mutex_;
  std::list<std::shared_ptr<Walk>> walks_ Q7_GUARDED_BY(mutex_);  // most recently used first
};

}  // namespace q7::git
