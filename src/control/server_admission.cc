#include <algorithm>

#include "control/server_admission_internal.h"

namespace q7::control {

ConnectionSlots::ConnectionSlots(size_t max_connections)
    : max_(std::max<size_t>(max_connections, 1)), max_waiting_(std::max<size_t>(max_ / 4, 1)) {}

std::optional<uint64_t> ConnectionSlots::take(std::function<void()> evict) {
  std::function<void()> evicted;
  uint64_t slot = 0;
  {
    MutexLock lock(mutex_);
    bool full = waiting_.size() + admitted_.size() >= max_;
    if (full && waiting_.empty()) return std::nullopt;
    if (full || waiting_.size() >= max_waiting_) {
      evicted = std::move(waiting_.front().evict);
      waiting_.pop_front();
    }
    slot = ++next_;
    waiting_.push_back(Waiting{slot, std::move(evict)});
  }
  if (evicted) evicted();
  return slot;
}

bool ConnectionSlots::admit(uint64_t slot) {
  MutexLock lock(mutex_);
  if (admitted_.contains(slot)) return true;
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [slot](const Waiting& w) { return w.slot == slot; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  admitted_.insert(slot);
  return true;
}

void ConnectionSlots::release(uint64_t slot) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the connection's last reference
  MutexLock lock(mutex_);
  if (admitted_.erase(slot) > 0) return;
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [slot](const Waiting& w) { return w.slot == slot; });
  if (it != waiting_.end()) {
    dropped = std::move(it->evict);
    waiting_.erase(it);
  }
}

RequestBudget::Hold& RequestBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

size_t RequestBudget::Hold::bytes() const {
  if (!budget_) return 0;
  MutexLock lock(budget_->mutex_);
  const Share* share = budget_->find_locked(id_);
  return share ? share->bytes : 0;
}

void RequestBudget::Hold::reset() {
  if (!budget_) return;
  auto budget = std::move(budget_);
  budget->release(id_);
}

RequestBudget::Hold RequestBudget::open(std::function<void()> wake) {
  Hold hold;
  MutexLock lock(mutex_);
  hold.id_ = ++next_;
  shares_.push_back(Share{hold.id_, 0, true, false, std::move(wake)});
  hold.budget_ = shared_from_this();
  return hold;
}

bool RequestBudget::grow(Hold& hold, size_t bytes) {
  MutexLock lock(mutex_);
  Share* share = find_locked(hold.id_);
  if (share == nullptr || bytes <= share->bytes) return true;
  size_t more = bytes - share->bytes;
  bool fits = used_ + more <= limit_;
  if (!fits) {
    // The oldest line being read goes ahead once only lines being read hold the budget: they cannot all wait.
    auto oldest_reading = std::find_if(shares_.begin(), shares_.end(), [](const Share& s) { return s.reading; });
    bool only_lines =
        std::none_of(shares_.begin(), shares_.end(), [](const Share& s) { return !s.reading && s.bytes > 0; });
    fits = only_lines && &*oldest_reading == share;
  }
  if (!fits) {
    share->refused = true;
    return false;
  }
  share->refused = false;
  share->bytes = bytes;
  used_ += more;
  return true;
}

void RequestBudget::read_whole(Hold& hold) {
  std::vector<std::function<void()>> wakes;
  {
    MutexLock lock(mutex_);
    Share* share = find_locked(hold.id_);
    if (share == nullptr) return;
    share->reading = false;
    share->wake = nullptr;
    // Another line may now be the oldest one being read.
    wakes = take_wakes_locked();
  }
  for (auto& wake : wakes) wake();
}

size_t RequestBudget::in_flight() {
  MutexLock lock(mutex_);
  return used_;
}

void RequestBudget::release(uint64_t id) {
  std::vector<std::function<void()>> wakes;
  std::function<void()> own;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(shares_.begin(), shares_.end(), [id](const Share& s) { return s.id == id; });
    if (it == shares_.end()) return;
    used_ -= it->bytes;
    own = std::move(it->wake);
    shares_.erase(it);
    wakes = take_wakes_locked();
  }
  for (auto& wake : wakes) wake();
}

std::vector<std::function<void()>> RequestBudget::take_wakes_locked() {
  std::vector<std::function<void()>> wakes;
  for (auto& share : shares_) {
    if (share.refused && share.wake) {
      share.refused = false;
      wakes.push_back(share.wake);
    }
  }
  return wakes;
}

RequestBudget::Share* RequestBudget::find_locked(uint64_t id) {
  auto it = std::find_if(shares_.begin(), shares_.end(), [id](const Share& s) { return s.id == id; });
  return it == shares_.end() ? nullptr : &*it;
}

}  // namespace q7::control
