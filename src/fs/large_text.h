// A text file of any size read a window at a time, for the large-file view: windows by byte offset or line,
// the line count, find, and the end of a file that grows (a log being written).
//
// `LineIndexes` keeps a sparse index per file: the start of every `kStride`-th line, built on a thread of its own
// the first time the file is asked about, so a 2 GB log costs a few thousand numbers, not its lines. A line's
// start is found from the nearest kept start (or chunk mark) by a scan of at most `kStride` lines (or one chunk). A
// question about a file whose size, inode, mtime and ctime are as the index last saw them reads nothing to trust it.
// When the file has grown (an appended log) and the bytes indexed are still there, as far as a look at its head, its
// tail and a few chunk ends can tell, the next question extends the index from where it stopped; when it shrank, was
// replaced (a rotated log), was written in place at the same size, or was cut and written again, the index starts
// over. Windows and finds read the file by `pread`, so nothing but the window asked is held.
//
// Threads: every member may be called from any thread; each index has one builder thread, stopped and joined when
// the index is dropped (at most `capacity` files are kept, the least recently asked going first).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/unique_fd.h"

namespace q7 {

/// Where an index stands: lines counted in the bytes indexed so far (a last line without its end counts).
struct LineCount {
  uint64_t lines = 0;
  uint64_t indexed_bytes = 0;
  uint64_t total_bytes = 0;
  bool done = false;  // every byte of the file as it is now has been indexed
};

/// A window of the file: whole lines from `offset` to `end` (a line longer than the window is cut).
struct TextWindow {
  std::string text;  // the bytes, invalid UTF-8 replaced
  uint64_t offset = 0, end = 0;
  std::optional<uint64_t> first_line;  // 0-based, once the index has reached `offset`
  LineCount count;
};

class LineIndexes final {
 public:
  static constexpr uint64_t kStride = 4096;
  /// The largest window one call reads.
  static constexpr uint64_t kWindowLimit = 4u << 20;
  /// The most bytes one find scans before it answers where it stopped.
  static constexpr uint64_t kFindLimit = 256u << 20;

  explicit LineIndexes(size_t capacity = 4) : capacity_(capacity) {}
  LineIndexes(const LineIndexes&) = delete;
  LineIndexes& operator=(const LineIndexes&) = delete;

  /// The count of the open file `fd` (the file at `key`), starting or extending its index.
  LineCount count(const std::string& key, int fd);
  /// Blocks until the index of `key` has read every byte it knew of or `deadline_ms` passed.
  LineCount wait_indexed(const std::string& key, int fd, int deadline_ms);

  /// The window of at most `max_bytes` starting at the line start at or after `offset` (`offset` itself when it
  /// is 0 or follows a line end, and when the next line start is farther than a window, at the file's end or
  /// past `hold`, an offset the window must show: a find's hit in a long line).
  std::expected<TextWindow, std::string> window_at(const std::string& key, int fd, uint64_t offset, uint64_t max_bytes,
                                                   std::optional<uint64_t> hold = std::nullopt);
  /// The window ending at the file's end: its last lines.
  std::expected<TextWindow, std::string> window_at_end(const std::string& key, int fd, uint64_t max_bytes);
  /// The window starting at line `line` (0-based); none while the index has not reached it (or past the end).
  std::expected<std::optional<TextWindow>, std::string> window_at_line(const std::string& key, int fd, uint64_t line,
                                                                       uint64_t max_bytes);

  struct Found {
    std::optional<uint64_t> offset;  // where the text was found
    uint64_t scanned_to = 0;         // the search went up to here (the file's end when it is there)
  };
  /// The first `needle` at or after `from`, scanning at most `kFindLimit` bytes.
  static std::expected<Found, std::string> find(int fd, std::string_view needle, uint64_t from);

 private:
  struct Index {
    std::string key;
    dev_t device = 0;
    ino_t inode = 0;
    Mutex mutex;  // guards what follows, up to `stop`
    std::condition_variable progressed;
    std::vector<uint64_t> starts Q7_GUARDED_BY(mutex){0};  // starts[i]: where line i * kStride begins
    // One mark a chunk read: how many line ends come before `offset`. With lines far longer than a chunk (a
    // sparse or binary stretch) the kept starts are far apart; the marks keep every scan within a chunk. `print`
    // is a hash of the last bytes of the chunk, to tell an appended file from one written again.
    struct Mark {
      uint64_t offset = 0, lines = 0;
      size_t print = 0;
    };
    // The file as the index last saw it: while all of it holds, the bytes indexed are the file's.
    struct Seen {
      uint64_t size = 0;
      timespec mtime{}, ctime{};
    };
    Seen seen Q7_GUARDED_BY(mutex);
    std::string head Q7_GUARDED_BY(mutex);  // the first bytes indexed
    std::vector<Mark> marks Q7_GUARDED_BY(mutex);
    uint64_t lines_before Q7_GUARDED_BY(mutex) = 0;  // line ends counted in the bytes indexed
    uint64_t last_end Q7_GUARDED_BY(mutex) = 0;      // just after the last line end indexed
    uint64_t indexed Q7_GUARDED_BY(mutex) = 0;       // bytes indexed
    uint64_t target Q7_GUARDED_BY(mutex) = 0;        // the file's length the builder is reading to
    // The last bytes indexed, as they were read: a file cut short and written again past its old length (a log
    // truncated in place) no longer holds them, and is indexed again.
    std::string tail Q7_GUARDED_BY(mutex);
    bool building Q7_GUARDED_BY(mutex) = false;
    // The file grew and its quick checks held, but only reading what was indexed again proves it was appended to
    // (an edit in place between the checked places passes them): until the builder has, the count is not exact.
    // A large file's proof reads a few chunks in turn, so an edit far from them is found some proofs later.
    bool proof_owed Q7_GUARDED_BY(mutex) = false;
    // What was indexed is no longer the file's: the next look indexes it afresh.
    bool disproved Q7_GUARDED_BY(mutex) = false;
    std::chrono::steady_clock::time_point proved_at Q7_GUARDED_BY(mutex){};
    size_t proof_turn Q7_GUARDED_BY(mutex) = 0;  // the chunk a proof of a large file reads first
    std::atomic<bool> stop{false};
    UniqueFd fd;  // a duplicate the builder reads
    std::thread builder;
    ~Index();
  };

  std::shared_ptr<Index> index_for(const std::string& key, int fd);
  static bool still_indexed(Index& index, int fd, const struct stat& st) Q7_REQUIRES(index.mutex);
  static void build(Index& index);
  /// Whether the chunks indexed, read again, have the line ends and kept starts the index holds for them: every
  /// chunk of a file up to a size, the last and a few others in turn above it.
  static bool indexed_bytes_hold(Index& index);
  static bool chunk_holds(int fd, char* buffer, const std::vector<Index::Mark>& marks,
                          const std::vector<uint64_t>& starts, size_t i);
  static LineCount count_of(const Index& index, uint64_t total) Q7_REQUIRES(index.mutex);
  static std::optional<uint64_t> line_of(Index& index, int fd, uint64_t offset);

  size_t capacity_;
  Mutex mutex_;
  std::list<std::shared_ptr<Index>> indexes_ Q7_GUARDED_BY(mutex_);  // most recently asked first
};

}  // namespace q7
