#include "fs/large_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/fs_internal.h"
#include "util/utf8.h"

namespace q7 {

namespace {

constexpr uint64_t kChunk = 1u << 20;

// Reads up to `length` bytes at `offset`, fewer at the file's end.
std::expected<std::string, std::string> read_at(int fd, uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// `read_at` into a buffer that is kept from chunk to chunk (its bytes are read over, not cleared first).
std::expected<void, std::string> read_into(int fd, uint64_t offset, uint64_t length, std::string& bytes) {
  size_t got = 0;
  std::string failed;
  bytes.resize_and_overwrite(length, [&](char* data, size_t capacity) {
    while (got < capacity) {
      ssize_t n = ::pread(fd, data + got, capacity - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = std::string("cannot read: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  });
  if (!failed.empty()) return std::unexpected(failed);
  return {};
}

// Where the `nth` line end (from 1) of `bytes` is; `bytes` holds at least that many.
size_t nth_line_end(std::string_view bytes, uint64_t nth) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  for (; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) {
    if (--nth == 0) return static_cast<size_t>(p - bytes.data());
  }
  return bytes.size();
}

// The line ends of one chunk read at `at`, after `lines_before` of them, and the starts of the `kStride`-th
// lines among them: counted a block at a time, and only a block that holds a kept start looked through for it.
struct ChunkLines {
  uint64_t ends = 0;
  std::vector<uint64_t> starts;
};

ChunkLines index_chunk(std::string_view bytes, uint64_t at, uint64_t lines_before, uint64_t stride) {
  constexpr size_t kBlock = 4096;
  ChunkLines out;
  uint64_t next = (lines_before / stride + 1) * stride;
  for (size_t from = 0; from < bytes.size(); from += kBlock) {
    const auto block = bytes.substr(from, kBlock);
    const uint64_t here = fs_detail::count_line_ends(block);
    const uint64_t before = lines_before + out.ends;
    for (; next <= before + here; next += stride)
      out.starts.push_back(at + from + nth_line_end(block, next - before) + 1);
    out.ends += here;
  }
  return out;
}

constexpr size_t kTailBytes = 64;
// How often what was indexed of a file that keeps growing is read again to prove it was only appended to.
constexpr std::chrono::seconds kProofEvery{2};
// Up to this size a proof reads every indexed byte again. Above it a proof reads the last chunk and a few others
// in turn, so that following a large log costs what it appends and a few megabytes a proof rather than the whole
// file each time; an edit in place elsewhere is found once the turn reaches its chunk.
constexpr uint64_t kProofWhole = 64u << 20;
constexpr size_t kProofSampled = 4;

uint64_t length_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The offset just after the `count`-th line end at or after `from`, reading no further than `limit`; none when
// the lines end first.
std::optional<uint64_t> skip_lines(int fd, uint64_t from, uint64_t count, uint64_t limit) {
  uint64_t at = from;
  while (count > 0 && at < limit) {
    auto bytes = read_at(fd, at, std::min(kChunk, limit - at));
    if (!bytes || bytes->empty()) return std::nullopt;
    const char* p = bytes->data();
    const char* end = p + bytes->size();
    while (count > 0 && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
      ++p;
      --count;
    }
    if (count == 0) return at + static_cast<uint64_t>(p - bytes->data());
    at += bytes->size();
  }
  return count == 0 ? std::optional(at) : std::nullopt;
}

}  // namespace

LineIndexes::Index::~Index() {
  stop = true;
  if (builder.joinable()) builder.join();
}

// A buffer aligned to a page. The kernel copies a read from the page cache into a buffer that starts inside a
// page several times slower on some processors (a 2 GB count took 1 s instead of 0.2 s).
class PageAlignedBuffer {
 public:
  explicit PageAlignedBuffer(size_t size)
      : bytes_(static_cast<char*>(::operator new (size, std::align_val_t{kPage}))) {}
  ~PageAlignedBuffer() { ::operator delete (bytes_, std::align_val_t{kPage}); }
  PageAlignedBuffer(const PageAlignedBuffer&) = delete;
  PageAlignedBuffer& operator=(const PageAlignedBuffer&) = delete;
  char* get() const { return bytes_; }

 private:
  static constexpr size_t kPage = 4096;
  char* bytes_;
};

// Counting is one pass over the bytes, 16 at a time, into one buffer read again and again: only the starts of
// every `kStride`-th line are looked for one by one.
void LineIndexes::build(Index& index) {
  PageAlignedBuffer buffer(kChunk);
  uint64_t lines_before = 0;
  {
    MutexLock lock(index.mutex);
    lines_before = index.lines_before;
  }
  for (;;) {
    uint64_t at = 0, to = 0;
    {
      MutexLock lock(index.mutex);
      at = index.indexed;
      to = index.target;
      const auto now = std::chrono::steady_clock::now();
      if (!index.stop && index.proof_owed && now - index.proved_at >= kProofEvery) {
        index.proof_owed = false;
        index.proved_at = now;
        lock.unlock();
        const bool holds = indexed_bytes_hold(index);
        lock.lock();
        if (!holds) {
          index.disproved = true;
          index.building = false;
          index.progressed.notify_all();
          return;
        }
        continue;
      }
      if (at >= to || index.stop) {
        index.building = false;
        index.progressed.notify_all();
        return;
      }
    }
    ssize_t n = 0;
    do {
      n = ::pread(index.fd.get(), buffer.get(), std::min(kChunk, to - at), static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {  // shrunk meanwhile or unreadable: what was read stands
      MutexLock lock(index.mutex);
      index.target = index.indexed;
      continue;
    }
    const std::string_view bytes(buffer.get(), static_cast<size_t>(n));
    auto [ends, starts] = index_chunk(bytes, at, lines_before, kStride);
    std::optional<uint64_t> last_end;
    if (ends > 0) {
      const auto* last = static_cast<const char*>(::memrchr(bytes.data(), '\n', bytes.size()));
      last_end = at + static_cast<uint64_t>(last - bytes.data()) + 1;
    }
    lines_before += ends;
    MutexLock lock(index.mutex);
    index.lines_before = lines_before;
    if (last_end) index.last_end = *last_end;
    index.starts.insert(index.starts.end(), starts.begin(), starts.end());
    index.indexed = at + bytes.size();
    if (index.head.size() < kTailBytes) index.head.append(bytes.substr(0, kTailBytes - index.head.size()));
    index.tail.assign(bytes.substr(bytes.size() - std::min(bytes.size(), kTailBytes)));
    index.marks.push_back(Index::Mark{index.indexed, index.lines_before, std::hash<std::string_view>{}(index.tail)});
    index.progressed.notify_all();
  }
}

// Whether chunk `i`, read again, has the line ends its mark counts and the kept starts the index holds for it.
bool LineIndexes::chunk_holds(int fd, char* buffer, const std::vector<Index::Mark>& marks,
                              const std::vector<uint64_t>& starts, size_t i) {
  const uint64_t from = i == 0 ? 0 : marks[i - 1].offset;
  const uint64_t lines_before = i == 0 ? 0 : marks[i - 1].lines;
  const auto length = static_cast<size_t>(marks[i].offset - from);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  auto [ends, chunk_starts] = index_chunk(std::string_view(buffer, length), from, lines_before, kStride);
  if (lines_before + ends != marks[i].lines) return false;
  // starts[k] is line k * kStride's: this chunk's are those of the multiples in (lines_before, its lines].
  const uint64_t first = lines_before / kStride + 1;
  if (first + chunk_starts.size() > starts.size()) return false;
  return std::equal(chunk_starts.begin(), chunk_starts.end(), starts.begin() + static_cast<ptrdiff_t>(first));
}

bool LineIndexes::indexed_bytes_hold(Index& index) {
  std::vector<Index::Mark> marks;
  std::vector<uint64_t> starts;
  size_t turn = 0;
  {
    MutexLock lock(index.mutex);
    marks = index.marks;
    starts = index.starts;
    turn = index.proof_turn;
  }
  if (marks.empty()) return true;
  std::vector<size_t> chunks;
  if (marks.back().offset <= kProofWhole || marks.size() <= kProofSampled + 1) {
    for (size_t i = 0; i < marks.size(); ++i) chunks.push_back(i);
  } else {
    const size_t others = marks.size() - 1;  // the last chunk is read every time
    for (size_t i = 0; i < kProofSampled; ++i) chunks.push_back((turn + i) % others);
    chunks.push_back(others);
    MutexLock lock(index.mutex);
    index.proof_turn = (turn + kProofSampled) % others;
  }
  PageAlignedBuffer buffer(kChunk);
  for (size_t i : chunks) {
    if (index.stop) return true;  // going away: nobody reads the answer
    if (!chunk_holds(index.fd.get(), buffer.get(), marks, starts, i)) return false;
  }
  return true;
}

LineCount LineIndexes::count_of(const Index& index, uint64_t total) {
  return LineCount{index.lines_before + (index.indexed > index.last_end ? 1 : 0), index.indexed, total,
                   !index.building && !index.proof_owed && index.indexed >= total};
}

bool LineIndexes::still_indexed(Index& index, int fd, const struct stat& st) {
  const auto length = static_cast<uint64_t>(st.st_size);
  if (index.disproved) return false;
  if (index.device != st.st_dev || index.inode != st.st_ino || length < index.indexed) return false;
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  const bool untouched = same(index.seen.mtime, st.st_mtim) && same(index.seen.ctime, st.st_ctim);
  if (length == index.seen.size && untouched) return true;
  // Written since at no greater length: changed in place, or cut and written again.
  if (length <= index.seen.size) return false;
  // Grown: an appended log keeps every byte indexed, one cut and written again past its old length need not. Its
  // head, its tail and a few chunk ends as they were read tell them apart unless the new text repeats the old there.
  const auto holds = [&](uint64_t at, std::string_view was) {
    auto now = read_at(fd, at, was.size());
    return now && *now == was;
  };
  if (!holds(0, index.head) || !holds(index.indexed - index.tail.size(), index.tail)) return false;
  constexpr size_t kLooks = 32;
  const size_t step = std::max<size_t>(1, index.marks.size() / kLooks);
  for (size_t i = step - 1; i < index.marks.size(); i += step) {
    const auto& mark = index.marks[i];
    const uint64_t from = i == 0 ? 0 : index.marks[i - 1].offset;
    const uint64_t length_read = std::min<uint64_t>(kTailBytes, mark.offset - from);
    auto now = read_at(fd, mark.offset - length_read, length_read);
    if (!now || std::hash<std::string_view>{}(*now) != mark.print) return false;
  }
  // They held, yet a change between them would pass: the builder reads what was indexed again (all of it, or for a
  // large file a few chunks in turn) before the count is exact, and a file found changed is indexed afresh.
  index.proof_owed = true;
  return true;
}

std::shared_ptr<LineIndexes::Index> LineIndexes::index_for(const std::string& key, int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  const auto length = static_cast<uint64_t>(st.st_size);
  std::list<std::shared_ptr<Index>> dropped;  // released after the lock: that joins their builders
  MutexLock lock(mutex_);
  auto it = std::find_if(indexes_.begin(), indexes_.end(), [&](const auto& index) { return index->key == key; });
  if (it != indexes_.end()) {
    auto& kept = **it;
    MutexLock index_lock(kept.mutex);
    // Replaced, cut short or written again (a rotated or truncated log, an edit in place): its lines are not the
    // ones counted.
    if (!still_indexed(kept, fd, st)) {
      dropped.splice(dropped.end(), indexes_, it);
      it = indexes_.end();
    }
  }
  if (it == indexes_.end()) {
    auto index = std::make_shared<Index>();
    index->key = key;
    index->device = st.st_dev;
    index->inode = st.st_ino;
    index->fd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    indexes_.push_front(std::move(index));
    while (indexes_.size() > capacity_) dropped.splice(dropped.begin(), indexes_, std::prev(indexes_.end()));
  } else {
    indexes_.splice(indexes_.begin(), indexes_, it);
  }
  auto index = indexes_.front();
  MutexLock index_lock(index->mutex);
  index->seen = Index::Seen{length, st.st_mtim, st.st_ctim};
  const bool proof_due = index->proof_owed && std::chrono::steady_clock::now() - index->proved_at >= kProofEvery;
  if ((length > index->target || proof_due) && index->fd) {
    index->target = std::max(index->target, length);
    if (!index->building) {
      index->building = true;
      index_lock.unlock();
      if (index->builder.joinable()) index->builder.join();  // it has stopped: `building` was false
      index->builder = std::thread([raw = index.get()] { build(*raw); });
    }
  }
  return index;
}

LineCount LineIndexes::count(const std::string& key, int fd) {
  auto index = index_for(key, fd);
  MutexLock lock(index->mutex);
  return count_of(*index, length_of(fd));
}

LineCount LineIndexes::wait_indexed(const std::string& key, int fd, int deadline_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    auto index = index_for(key, fd);
    MutexLock lock(index->mutex);
    lock.wait_for(index->progressed,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                  [&]() Q7_REQUIRES(index->mutex) { return !index->building; });
    // An index proved stale while it was waited for is built again, and that is waited for.
    if (!index->disproved || std::chrono::steady_clock::now() >= deadline) return count_of(*index, length_of(fd));
  }
}

std::optional<uint64_t> LineIndexes::line_of(Index& index, int fd, uint64_t offset) {
  uint64_t start = 0, line = 0;
  {
    MutexLock lock(index.mutex);
    if (offset > index.indexed) return std::nullopt;
    auto after = std::upper_bound(index.starts.begin(), index.starts.end(), offset);
    const auto kept = static_cast<uint64_t>(std::distance(index.starts.begin(), after)) - 1;
    start = index.starts[kept];
    line = kept * kStride;
    auto mark = std::upper_bound(index.marks.begin(), index.marks.end(), offset,
                                 [](uint64_t at, const Index::Mark& m) { return at < m.offset; });
    if (mark != index.marks.begin() && std::prev(mark)->offset > start) {
      start = std::prev(mark)->offset;
      line = std::prev(mark)->lines;
    }
  }
  for (uint64_t at = start; at < offset;) {
    auto bytes = read_at(fd, at, std::min(kChunk, offset - at));
    if (!bytes || bytes->empty()) return std::nullopt;
    line += fs_detail::count_line_ends(*bytes);
    at += bytes->size();
  }
  return line;
}

std::expected<TextWindow, std::string> LineIndexes::window_at(const std::string& key, int fd, uint64_t offset,
                                                              uint64_t max_bytes, std::optional<uint64_t> hold) {
  auto index = index_for(key, fd);
  const uint64_t total = length_of(fd);
  max_bytes = std::clamp<uint64_t>(max_bytes, 1, kWindowLimit);
  offset = std::min(offset, total);
  if (offset > 0) {
    auto before = read_at(fd, offset - 1, 1);
    if (!before) return std::unexpected(before.error());
    // Inside a line: the window starts with the next one, unless that one is farther than a window, is the
    // file's end (the end of one very long line), or would leave out what the window must show.
    if (!before->empty() && (*before)[0] != '\n') {
      auto next = skip_lines(fd, offset, 1, std::min(total, offset + max_bytes));
      if (next && *next < total && (!hold || *next <= *hold)) offset = *next;
    }
  }
  auto bytes = read_at(fd, offset, std::min(max_bytes, total - offset));
  if (!bytes) return std::unexpected(bytes.error());
  if (offset + bytes->size() < total) {
    auto last = bytes->rfind('\n');
    if (last != std::string::npos) bytes->resize(last + 1);  // whole lines; one longer than the window is cut
  }
  TextWindow window;
  window.offset = offset;
  window.end = offset + bytes->size();
  window.text = to_valid_utf8(*bytes);
  window.first_line = line_of(*index, fd, offset);
  MutexLock lock(index->mutex);
  window.count = count_of(*index, total);
  return window;
}

std::expected<TextWindow, std::string> LineIndexes::window_at_end(const std::string& key, int fd, uint64_t max_bytes) {
  const uint64_t total = length_of(fd);
  max_bytes = std::clamp<uint64_t>(max_bytes, 1, kWindowLimit);
  uint64_t from = total > max_bytes ? total - max_bytes : 0;
  return window_at(key, fd, from, max_bytes);
}

std::expected<std::optional<TextWindow>, std::string> LineIndexes::window_at_line(const std::string& key, int fd,
                                                                                  uint64_t line, uint64_t max_bytes) {
  auto index = index_for(key, fd);
  uint64_t start = 0, skip = 0, indexed = 0;
  {
    MutexLock lock(index->mutex);
    const uint64_t kept = line / kStride;
    if (kept >= index->starts.size()) return std::nullopt;
    start = index->starts[kept];
    skip = line % kStride;
    // The last mark with fewer line ends before it than `line`: the line's start is after that mark.
    auto mark = std::partition_point(index->marks.begin(), index->marks.end(),
                                     [&](const Index::Mark& m) { return m.lines < line; });
    if (mark != index->marks.begin() && std::prev(mark)->offset > start) {
      start = std::prev(mark)->offset;
      skip = line - std::prev(mark)->lines;
    }
    indexed = index->indexed;
  }
  auto at = skip_lines(fd, start, skip, indexed);
  if (!at) return std::nullopt;                               // not indexed that far yet, or past the last line
  if (*at >= length_of(fd) && line > 0) return std::nullopt;  // after the file's last line end
  auto window = window_at(key, fd, *at, max_bytes);
  if (!window) return std::unexpected(window.error());
  return std::optional(std::move(*window));
}

std::expected<LineIndexes::Found, std::string> LineIndexes::find(int fd, std::string_view needle, uint64_t from) {
  const uint64_t total = length_of(fd);
  Found found;
  if (needle.empty()) return std::unexpected("nothing to find");
  const uint64_t limit = std::min(total, from + kFindLimit);
  // One buffer for every chunk, searched with the C library's memmem (vectorised, as grep -F's search is).
  constexpr uint64_t kFindChunk = 4 * kChunk;
  std::string bytes;
  for (uint64_t at = std::min(from, total); at < limit;) {
    // Each chunk overlaps the next by the needle's length less one, so a match across them is seen.
    const uint64_t want = std::min<uint64_t>(kFindChunk + needle.size() - 1, total - at);
    auto got = read_into(fd, at, want, bytes);
    if (!got) return std::unexpected(got.error());
    if (bytes.size() < needle.size()) break;
    if (const void* hit = ::memmem(bytes.data(), bytes.size(), needle.data(), needle.size()); hit != nullptr) {
      const uint64_t offset = static_cast<uint64_t>(static_cast<const char*>(hit) - bytes.data());
      found.offset = at + offset;
      found.scanned_to = at + offset + needle.size();
      return found;
    }
    at += bytes.size() - (needle.size() - 1);
    if (at + needle.size() - 1 >= total) break;
  }
  found.scanned_to = limit;
  return found;
}

}  // namespace q7
