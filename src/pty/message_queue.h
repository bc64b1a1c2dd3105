// A multi-producer, single-consumer queue between a terminal's threads, with the end semantics of a channel:
// the receiver learns when every sender has gone, and a sender learns when the receiver has gone.
//
// Threads: any. Senders and the receiver are handles; dropping the last sender closes the sending side,
// dropping the receiver makes every later send fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "util/mutex.h"

namespace q7::pty {

template <class T>
class MessageQueue {
 public:
  /// `capacity` 0 means unbounded; otherwise a send waits while that many messages are queued.
  explicit MessageQueue(size_t capacity) : capacity_(capacity) {}

  enum class Receive { kMessage, kTimeout, kClosed };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {
      if (queue_) queue_->add_sender();
    }
    Sender(const Sender& other) : Sender(other.queue_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(queue_, other.queue_);
      return *this;
    }
    ~Sender() { reset(); }
    /// False when the receiver has gone (the message is dropped).
    bool send(T message) { return queue_ && queue_->push(std::move(message)); }
    void reset() {
      if (queue_) std::exchange(queue_, nullptr)->remove_sender();
    }

   private:
    std::shared_ptr<MessageQueue> queue_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      reset();
      queue_ = std::move(other.queue_);
      return *this;
    }
    ~Receiver() { reset(); }
    /// Waits for a message until `deadline` (none: without limit).
    Receive receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
      return queue_->pop(out, deadline);
    }
    void reset() {
      if (queue_) std::exchange(queue_, nullptr)->close_receiver();
    }

   private:
    std::shared_ptr<MessageQueue> queue_;
  };

  /// A new queue with one sender and its receiver.
  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto queue = std::make_shared<MessageQueue>(capacity);
    return {Sender(queue), Receiver(queue)};
  }

 private:
  void add_sender() {
    MutexLock lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    MutexLock lock(mutex_);
    if (--senders_ == 0) readable_.notify_all();
  }
  void close_receiver() {
    MutexLock lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    writable_.notify_all();
  }
  bool push(T message) {
    MutexLock lock(mutex_);
    lock.wait(writable_,
              [&]() Q7_REQUIRES(mutex_) { return receiver_gone_ || capacity_ == 0 || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(message));
    readable_.notify_one();
    return true;
  }
  Receive pop(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    MutexLock lock(mutex_);
    auto ready = [&]() Q7_REQUIRES(mutex_) { return !items_.empty() || senders_ == 0; };
    if (deadline) {
      if (!lock.wait_until(readable_, *deadline, ready)) return Receive::kTimeout;
    } else {
      lock.wait(readable_, ready);
    }
    if (items_.empty()) return Receive::kClosed;
    out = std::move(items_.front());
    items_.pop_front();
    writable_.notify_one();
    return Receive::kMessage;
  }

  const size_t capacity_;
  Mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_ Q7_GUARDED_BY(mutex_);
  size_t senders_ Q7_GUARDED_BY(mutex_) = 0;
  bool receiver_gone_ Q7_GUARDED_BY(mutex_) = false;
};

}  // namespace q7::pty
