#include "fs/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace q7 {
namespace {

// The mappings the fault handler may mend. A signal handler reaches nothing but state of the process, so the
// places are one table for the process, each claimed and freed with atomics (no lock is safe in a handler).
struct Guarded {
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> size{0};
  std::atomic<bool> cut{false};
};
constexpr size_t kGuardedPlaces = 256;
std::array<Guarded, kGuardedPlaces> guarded;
struct sigaction earlier_bus_action {};

// Zero pages over the mapping from the faulting page on, so that the read that faulted, and every later one,
// finds zeros. mmap is a plain system call here, safe in a handler.
bool mend_fault(uintptr_t at) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (auto& place : guarded) {
    const uintptr_t start = place.start.load(std::memory_order_acquire);
    const size_t size = place.size.load(std::memory_order_acquire);
    if (start == 0 || at < start || at >= start + size) continue;
    const uintptr_t from = at & ~(page - 1);
    const uintptr_t end = (start + size + page - 1) & ~(page - 1);
    void* zeros =
        ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) return false;
    place.cut.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && mend_fault(reinterpret_cast<uintptr_t>(info->si_addr))) return;
  // Not one of ours: as it would have been without this handler (the default ends the process).
  if ((earlier_bus_action.sa_flags & SA_SIGINFO) != 0 && earlier_bus_action.sa_sigaction != nullptr) {
    return earlier_bus_action.sa_sigaction(signal, info, context);
  }
  if (earlier_bus_action.sa_handler != SIG_DFL && earlier_bus_action.sa_handler != SIG_IGN &&
      earlier_bus_action.sa_handler != nullptr) {
    return earlier_bus_action.sa_handler(signal);
  }
  // As without this handler: the default action ends the process (a fault would also end it on its next try).
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void install_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &earlier_bus_action);
  });
}

int claim_place(uintptr_t start, size_t size) {
  for (size_t i = 0; i < guarded.size(); ++i) {
    uintptr_t expected = 0;
    if (!guarded[i].start.compare_exchange_strong(expected, start, std::memory_order_acq_rel)) continue;
    guarded[i].cut.store(false, std::memory_order_relaxed);
    guarded[i].size.store(size, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool MappedFile::map(int fd, size_t size) {
  reset();
  if (size == 0) return false;
  install_guard();
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return false;
  const int slot = claim_place(reinterpret_cast<uintptr_t>(at), size);
  if (slot < 0) {
    ::munmap(at, size);
    return false;
  }
  ::madvise(at, size, MADV_SEQUENTIAL);
  data_ = static_cast<const char*>(at);
  size_ = size;
  slot_ = slot;
  return true;
}

void MappedFile::reset() {
  if (data_ == nullptr) return;
  // The place is freed first: once unmapped, the addresses may be handed to a mapping of someone else.
  auto& place = guarded[static_cast<size_t>(slot_)];
  place.size.store(0, std::memory_order_release);
  place.start.store(0, std::memory_order_release);
  ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  slot_ = -1;
}

bool MappedFile::cut() const {
  return slot_ >= 0 && guarded[static_cast<size_t>(slot_)].cut.load(std::memory_order_acquire);
}

}  // namespace q7
