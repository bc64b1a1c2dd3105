// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications on the
// session bus, spoken directly with GIO's D-Bus client).
//
// q7 numbers its notifications itself; the service gives each one its own number. The notifier keeps the two
// apart: showing an id that was shown before replaces that notification in place, removing asks the service to
// close it, and a click reported by the service comes back with q7's id and the extra data given at showing.
//
// Threads: every method may be called from any thread. Actions are reported on the notifier's own thread
// ("q7-notify"), which runs while the notifier lives; the handler must not call back into the notifier's
// destructor. Destroying the notifier stops that thread and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace q7::platform {

struct DesktopNotification {
  /// q7's own id (positive).
  int32_t id = 0;
  /// Plain text; escaped before it reaches the service, so that markup in it shows as written.
  std::string title;
  std::string body;
  /// Handed back with every action on this notification (a JSON object of text keys).
  Json extra = Json::object();
};

struct NotificationActionEvent {
  /// "tap" for a click on the notification itself, otherwise the service's action key.
  std::string action;
  int32_t id = 0;
  Json extra = Json::object();
};

class DesktopNotifier {
 public:
  using ActionHandler = std::function<void(const NotificationActionEvent&)>;

  /// Starts the notifier's thread; the bus is reached on first use (and again after a failure).
  explicit DesktopNotifier(ActionHandler on_action);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  /// Shows `notification`, replacing the one shown earlier under the same id. Waits only for the session bus,
  /// never for the notification service: its answer (or its silence) is taken on the notifier's thread, and a
  /// refusal goes to standard error. Failure: why the session bus could not be reached, in its words.
  Result<void> show(const DesktopNotification& notification);

  /// Asks the service to close the shown notifications with these ids; unknown ids and failures are ignored.
  void remove(const std::vector<int32_t>& ids);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// `text` with the markup characters &, <, > and quotes written as entities.
std::string escape_notification_markup(std::string_view text);

}  // namespace q7::platform
