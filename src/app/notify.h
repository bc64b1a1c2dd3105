// Desktop notifications shown by `notify_user`, and the record of which window (and terminal) each belongs to.
//
// Threads: `NotifyState` guards its tables with its own lock, never held while the shell is called.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"

namespace q7 {

class Shell;

struct NotificationTarget {
  std::string window;
  std::optional<std::string> terminal_id;
};

class NotifyState {
 public:
  /// Takes the next id (counting up from 1, wrapping) and remembers its window, key and terminal. The tables
  /// are cleared when they pass 4095 entries.
  int32_t remember(const std::string& window, const std::optional<std::string>& key,
                   const std::optional<std::string>& terminal_id);
  std::optional<NotificationTarget> target(int32_t id) const;
  std::optional<int32_t> id_for(const std::string& window, const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  int32_t next_id_ = 1;
  std::map<int32_t, NotificationTarget> targets_;
  std::map<std::pair<std::string, std::string>, int32_t> keys_;
};

/// Shows a notification for `window`: in headless mode writes "q7 headless: not doing a system notification"
/// and shows nothing; otherwise keeps the first 120 characters of the title and 300 of the body.
/// Failure: "notification failed: <why>".
std::expected<void, std::string> notify_user(Shell& shell, NotifyState& state, const std::string& window,
                                             const std::string& title, const std::string& body,
                                             const std::optional<std::string>& key,
                                             const std::optional<std::string>& terminal_id);

/// Withdraws the notification of `window` and `key`; this platform leaves shown notifications alone.
void retract_notification(NotifyState& state, const std::string& window, const std::string& key);

}  // namespace q7
