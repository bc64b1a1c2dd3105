// Desktop notifications shown by `notify_user`, the record of which window (and terminal) each belongs to, and
// what a click on one does.
//
// Threads: `NotifyState` guards its tables with its own lock, never held while the shell is called. The
// commands run on the thread that delivers interface commands; `on_notification_action` on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/notifications.h"
#include "util/error.h"
#include "util/mutex.h"

namespace q7 {

class Shell;

struct NotificationTarget {
  std::string window;
  std::optional<std::string> terminal_id;
};

class NotifyState {
 public:
  /// The id for a notification of `window`: the one its `key` got before, else the next id (1 after 0 and
  /// after 2147483647). Remembers where a click on it leads, replacing what that id led to. When a new id is
  /// needed and either table holds more than 4095 entries, both are emptied first.
  int32_t remember(const std::string& window, const std::optional<std::string>& key,
                   const std::optional<std::string>& terminal_id);
  std::optional<NotificationTarget> target(int32_t id) const;
  std::optional<int32_t> id_for(const std::string& window, const std::string& key) const;
  /// Sizes of the key table and the target table.
  std::pair<size_t, size_t> sizes() const;

 private:
  mutable Mutex mutex_;
  int32_t last_id_ Q7_GUARDED_BY(mutex_) = 0;
  std::map<int32_t, NotificationTarget> targets_ Q7_GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::string>, int32_t> keys_ Q7_GUARDED_BY(mutex_);
};

/// Shows a notification for `window`: in headless mode writes "q7 headless: not doing a system notification"
/// and shows nothing; otherwise the first 120 characters of the title and 300 of the body, with the extra data
/// `window` and (when given) `terminalId`. Failure: "notification failed: <why>"; the record keeps its entries.
std::expected<void, std::string> notify_user(Shell& shell, NotifyState& state, const std::string& window,
                                             const std::string& title, const std::string& body,
                                             const std::optional<std::string>& key,
                                             const std::optional<std::string>& terminal_id);

/// Withdraws the shown notification of `window` and `key`, if that key was ever used; never fails.
void retract_notification(Shell& shell, const NotifyState& state, const std::string& window, const std::string& key);

/// A click on a notification ("tap"; other actions are ignored): brings its window back (unminimized, shown
/// and, outside headless mode, focused) and, when it is about a terminal, sends that window
/// "notification-clicked" with {"terminalId"}. The window and terminal come from the notification's extra data
/// when it names a `window`, else from `state`; an unknown notification changes nothing.
void on_notification_action(Shell& shell, const NotifyState& state, const platform::NotificationActionEvent& event);

}  // namespace q7
