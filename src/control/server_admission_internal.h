// What the control server's connections share so that no caller can crowd the others out: the connection slots
// (connections still waiting for a successful `hello` hold at most a quarter of them, the oldest giving way) and
// the byte budget of large requests in flight.
//
// Threads: both are used from every connection's strand; each guards itself with a mutex held only briefly, and
// calls the callbacks it was given (evict, wake) after letting go of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "util/mutex.h"

namespace q7::control {

/// The slots of the server's connections. A connection takes a slot when it is accepted, is "waiting" until its
/// first successful `hello` admits it, and gives the slot back when it ends.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t max_connections);

  /// A slot for a new waiting connection. When waiting connections already hold a quarter of the slots, or every
  /// slot is taken, the oldest waiting one is dropped from the slots and its `evict` is called. None when every
  /// slot is held by an admitted connection.
  std::optional<uint64_t> take(std::function<void()> evict);
  /// Marks the slot admitted; false when it was evicted meanwhile (the connection is to close).
  bool admit(uint64_t slot);
  /// Gives the slot back (nothing when it was evicted).
  void release(uint64_t slot);

  size_t max_connections() const { return max_; }
  /// Waiting connections may hold this many slots: a quarter, at least one.

 private:
  struct Waiting {
    uint64_t slot;
    std::function<void()> evict;
  };

  const size_t max_;
  const size_t max_waiting_;
  Mutex mutex_;
  std::list<Waiting> waiting_ Q7_GUARDED_BY(mutex_);  // oldest first
  std::set<uint64_t> admitted_ Q7_GUARDED_BY(mutex_);
  uint64_t next_ Q7_GUARDED_BY(mutex_) = 0;
};

/// The bytes of large requests in flight across all connections. A large request is charged from the moment its
/// line outgrows the small size until its answer is queued. A line may grow while the charges stay within the
/// budget; past it, the connection stops reading until room is made. So that lines being read can never block
/// each other for ever, the oldest of them may grow past the budget when no request that was read whole holds
/// any of it.
class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
 public:
  explicit RequestBudget(size_t limit_bytes) : limit_(limit_bytes) {}

  /// One large request's share. Dropping it gives the bytes back and wakes the connections that wait for room.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { reset(); }
    explicit operator bool() const { return budget_ != nullptr; }
    /// The bytes charged.
    size_t bytes() const;
    void reset();

   private:
    friend class RequestBudget;
    std::shared_ptr<RequestBudget> budget_;
    uint64_t id_ = 0;
  };

  /// A new share of 0 bytes for a line being read; `wake` is called (from any thread) when a refused `grow` may
  /// now succeed.
  Hold open(std::function<void()> wake);
  /// Raises the share to `bytes` when the rule above allows it; else false (and `wake` will be called).
  bool grow(Hold& hold, size_t bytes);
  /// The line is whole: its share now waits for its answer and no longer counts as a line being read.
  void read_whole(Hold& hold);

  size_t limit() const { return limit_; }
  /// Bytes charged at the moment.
  size_t in_flight();

 private:
  struct Share {
    uint64_t id;
    size_t bytes = 0;
    bool reading = true;
    bool refused = false;
    std::function<void()> wake;
  };
  void release(uint64_t id);
  // Takes the wake callbacks of refused shares, to call once the lock is let go.
  std::vector<std::function<void()>> take_wakes_locked() Q7_REQUIRES(mutex_);
  Share* find_locked(uint64_t id) Q7_REQUIRES(mutex_);

  const size_t limit_;
  Mutex mutex_;
  std::list<Share> shares_ Q7_GUARDED_BY(mutex_);  // oldest first
  size_t used_ Q7_GUARDED_BY(mutex_) = 0;
  uint64_t next_ Q7_GUARDED_BY(mutex_) = 0;
};

}  // namespace q7::control
