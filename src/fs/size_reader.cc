#include "fs/size_reader.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/unique_fd.h"

namespace q7 {
namespace {

constexpr unsigned kRingEntries = 128;
constexpr unsigned kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC;

// Only the length is asked for and nothing is synchronised with a remote file system: the cheapest metadata read.
uint64_t length_of(const struct statx& st) { return (st.stx_mask & STATX_SIZE) != 0 ? st.stx_size : 0; }

uint64_t read_length_now(int dir_fd, const char* name) {
  struct statx st;
  if (::statx(dir_fd, name, kStatxFlags, STATX_SIZE, &st) != 0) return 0;
  return length_of(st);
}

}  // namespace

// Named, because the ring that holds it is a member of an exported class.
namespace size_reader_parts {

// A shared mapping of a ring's memory, unmapped when it goes.
class RingMapping {
 public:
  RingMapping() = default;
  RingMapping(int fd, size_t size, off_t offset) : size_(size) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
    if (at != MAP_FAILED) bytes_ = static_cast<char*>(at);
  }
  RingMapping(RingMapping&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  RingMapping& operator=(RingMapping&& other) noexcept {
    if (this != &other) {
      unmap();
      bytes_ = std::exchange(other.bytes_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~RingMapping() { unmap(); }

  char* bytes() const { return bytes_; }

 private:
  void unmap() {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
    bytes_ = nullptr;
  }

  char* bytes_ = nullptr;
  size_t size_ = 0;
};

}  // namespace size_reader_parts

namespace {

using size_reader_parts::RingMapping;

unsigned load_acquire(unsigned* at) { return std::atomic_ref<unsigned>(*at).load(std::memory_order_acquire); }
void store_release(unsigned* at, unsigned value) {
  std::atomic_ref<unsigned>(*at).store(value, std::memory_order_release);
}

}  // namespace

struct FileSizeReader::Ring {
  UniqueFd fd;
  RingMapping rings;    // the submission and completion rings, in one mapping
  RingMapping entries;  // the submission entries
  unsigned* sq_head = nullptr;
  unsigned* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned* sq_array = nullptr;
  io_uring_sqe* sqes = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;
  size_t capacity = 0;  // look-ups in flight at most
  std::unique_ptr<struct statx[]> results;
  std::unique_ptr<bool[]> answered;
  bool usable = true;

  static std::unique_ptr<Ring> open() {
    io_uring_params params{};
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, kRingEntries, &params));
    if (fd < 0) return nullptr;  // no io_uring here (an old kernel, or turned off or filtered)
    auto ring = std::make_unique<Ring>();
    ring->fd.reset(fd);
    if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) return nullptr;
    const size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    ring->rings = RingMapping(fd, std::max(sq_size, cq_size), IORING_OFF_SQ_RING);
    ring->entries = RingMapping(fd, params.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES);
    char* base = ring->rings.bytes();
    if (base == nullptr || ring->entries.bytes() == nullptr) return nullptr;
    ring->sq_head = reinterpret_cast<unsigned*>(base + params.sq_off.head);
    ring->sq_tail = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    ring->sq_mask = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    ring->sq_array = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    ring->sqes = reinterpret_cast<io_uring_sqe*>(ring->entries.bytes());
    ring->cq_head = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    ring->cq_tail = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    ring->cq_mask = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
    ring->cqes = reinterpret_cast<io_uring_cqe*>(base + params.cq_off.cqes);
    ring->capacity = std::min(params.sq_entries, params.cq_entries);
    ring->results = std::make_unique<struct statx[]>(ring->capacity);
    ring->answered = std::make_unique<bool[]>(ring->capacity);
    // The kernel runs these look-ups on its own worker threads; one a ring is enough (more only contend), and the
    // walk has a ring on each of its threads.
    unsigned workers[2] = {1, 1};
    (void)::syscall(__NR_io_uring_register, fd, IORING_REGISTER_IOWQ_MAX_WORKERS, workers, 2);
    return ring;
  }

  // Looks up names.size() <= capacity names in one batch; what the ring could not answer is read one by one.
  void run(int dir_fd, std::span<const char* const> names, std::span<uint64_t> sizes) {
    const auto count = static_cast<unsigned>(names.size());
    const unsigned tail = *sq_tail;  // only this thread moves it
    for (unsigned i = 0; i < count; ++i) {
      const unsigned slot = (tail + i) & sq_mask;
      io_uring_sqe& sqe = sqes[slot];
      std::memset(&sqe, 0, sizeof sqe);
      sqe.opcode = IORING_OP_STATX;
      sqe.fd = dir_fd;
      sqe.addr = reinterpret_cast<uintptr_t>(names[i]);
      sqe.addr2 = reinterpret_cast<uintptr_t>(&results[i]);
      sqe.len = STATX_SIZE;
      sqe.statx_flags = kStatxFlags;
      sqe.user_data = i;
      sq_array[slot] = slot;
      answered[i] = false;
    }
    store_release(sq_tail, tail + count);
    unsigned to_submit = count;
    unsigned done = 0;
    while (done < count) {
      const long entered =
          ::syscall(__NR_io_uring_enter, fd.get(), to_submit, count - done, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (entered >= 0) {
        to_submit -= std::min(to_submit, static_cast<unsigned>(entered));
      } else if (errno != EINTR && errno != EAGAIN && errno != EBUSY) {
        give_up(dir_fd, names, sizes, tail + count);
        return;
      }
      done += reap(dir_fd, names, sizes, count);
    }
  }

  // Takes the completions that are in; answers how many.
  unsigned reap(int dir_fd, std::span<const char* const> names, std::span<uint64_t> sizes, unsigned count) {
    unsigned head = *cq_head;
    const unsigned end = load_acquire(cq_tail);
    unsigned taken = 0;
    for (; head != end; ++head) {
      const io_uring_cqe& cqe = cqes[head & cq_mask];
      const uint64_t i = cqe.user_data;
      if (i >= count || answered[i]) continue;
      answered[i] = true;
      ++taken;
      if (cqe.res == 0 || cqe.res == -ENOENT) {
        sizes[i] = cqe.res == 0 ? length_of(results[i]) : 0;
        continue;
      }
      // A kernel that takes rings but not this operation: this batch is read one by one, later ones never reach
      // the ring.
      if (cqe.res == -EINVAL || cqe.res == -EOPNOTSUPP) usable = false;
      sizes[i] = read_length_now(dir_fd, names[i]);
    }
    store_release(cq_head, head);
    return taken;
  }

  // The ring failed outright: names it has not taken are read one by one, and so are those it took without
  // answering. The kernel may still write their results, so that memory is left to it (this never happens in
  // practice; the ring is not used again).
  void give_up(int dir_fd, std::span<const char* const> names, std::span<uint64_t> sizes, unsigned submitted_tail) {
    usable = false;
    const unsigned taken_by_kernel = load_acquire(sq_head);
    store_release(sq_tail, taken_by_kernel);
    for (unsigned i = 0; i < names.size(); ++i) {
      if (!answered[i]) sizes[i] = read_length_now(dir_fd, names[i]);
    }
    if (taken_by_kernel != submitted_tail - static_cast<unsigned>(names.size())) (void)results.release();
  }
};

FileSizeReader::FileSizeReader(Mode mode) : may_batch_(mode == Mode::kBatched) {}

FileSizeReader::~FileSizeReader() = default;

void FileSizeReader::read(int dir_fd, std::span<const char* const> names, std::span<uint64_t> sizes) {
  // A ring costs a few calls to set up: it is made once a folder has enough names to repay them.
  if (may_batch_ && names.size() >= kNamesWorthARing) {
    may_batch_ = false;
    ring_ = Ring::open();
  }
  size_t start = 0;
  while (ring_ && start < names.size()) {
    const size_t count = std::min(names.size() - start, ring_->capacity);
    ring_->run(dir_fd, names.subspan(start, count), sizes.subspan(start, count));
    start += count;
    if (!ring_->usable) ring_.reset();
  }
  for (; start < names.size(); ++start) sizes[start] = read_length_now(dir_fd, names[start]);
}

}  // namespace q7
