// The kept control connections of the session.
#include <sys/socket.h>

#include "mcp/mcp_internal.h"

namespace q7::mcp {

// Looks from the newest kept connection down and stops at the first match, so entries below it
// reach the second pass unseen.
std::optional<control::ControlConnection> ConnectionPool::take(const ConnectionKey& key) {
  std::vector<Idle> stale;  // closed outside the lock
  std::optional<control::ControlConnection> found;
  {
    MutexLock lock(mutex_);
    while (!idle_.empty() && !found) {
      Idle last = std::move(idle_.back());
      idle_.pop_back();
      if (last.key == key && !last.connection.peer_closed()) {
        found = std::move(last.connection);
      } else {
        stale.push_back(std::move(last));
      }
    }
    // Kept connections of an endpoint that is no longer current are of no further use.
    std::erase_if(idle_, [&](Idle& idle) {
      // An entry with the same key stays without a check of its peer; a later take does that
      // before lending it.
      if (idle.key == key) return false;
      stale.push_back(std::move(idle));
      return true;
    });
  }
  return found;
}

void ConnectionPool::give_back(control::ControlConnection connection, ConnectionKey key) {
  if (!connection.usable()) return;
  MutexLock lock(mutex_);
  if (broken_ || idle_.size() >= kKept) return;
  idle_.push_back(Idle{std::move(connection), std::move(key)});
}

uint64_t ConnectionPool::lend(const control::ControlConnection& connection) {
  const int socket = connection.socket_to_shut_down();
  MutexLock lock(mutex_);
  if (broken_) {
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    // Lease 0 stands for nothing noted: real leases start at 1, so forgetting 0 erases nothing.
    return 0;
  }
  if (socket < 0) return 0;
  lent_.emplace(++last_lease_, socket);
  return last_lease_;
}

void ConnectionPool::forget(uint64_t lease) {
  MutexLock lock(mutex_);
  lent_.erase(lease);
}

void ConnectionPool::break_all() {
  // Declared before the lock, so it is destroyed after the lock is released and the idle
  // connections close outside it.
  std::vector<Idle> idle;
  MutexLock lock(mutex_);
  broken_ = true;
  // Shut down but not closed: the descriptor still belongs to the borrower, whose lease entry
  // stays until `forget`.
  for (const auto& [lease, socket] : lent_) ::shutdown(socket, SHUT_RDWR);
  idle.swap(idle_);
}

}  // namespace q7::mcp
