// A counting gate that lets a fixed number of holders in at once; the others wait and enter in the order they
// arrived (a ticket each), so a steady stream of late callers never starves an early one.
//
//   ArrivalGate gate(4);
//   auto place = gate.enter();   // blocks until this caller's turn and a free place
//   ...                          // the place is left when `place` goes
//
// Threads: every member may be called from any thread. The gate must outlive its places.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/mutex.h"

namespace q7 {

class ArrivalGate {
 public:
  explicit ArrivalGate(int places) : free_(places) {}
  ArrivalGate(const ArrivalGate&) = delete;
  ArrivalGate& operator=(const ArrivalGate&) = delete;

  class Place {
   public:
    explicit Place(ArrivalGate& gate) : gate_(gate) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { gate_.leave(); }

   private:
    ArrivalGate& gate_;
  };

  /// Waits for this caller's turn and a free place.
  [[nodiscard]] std::unique_ptr<Place> enter() {
    MutexLock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    lock.wait(changed_, [&]() Q7_REQUIRES(mutex_) { return serving_ == ticket && free_ > 0; });
    ++serving_;
    --free_;
    changed_.notify_all();
    return std::make_unique<Place>(*this);
  }

  /// Callers waiting now (tests and diagnostics).
  uint64_t waiting() const {
    MutexLock lock(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  void leave() {
    MutexLock lock(mutex_);
    ++free_;
    changed_.notify_all();
  }

  mutable Mutex mutex_;
  std::condition_variable changed_;
  int free_ Q7_GUARDED_BY(mutex_);
  uint64_t next_ticket_ Q7_GUARDED_BY(mutex_) = 0;
  uint64_t serving_ Q7_GUARDED_BY(mutex_) = 0;
};

}  // namespace q7
