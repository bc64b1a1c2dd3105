// A fake desktop notification service on a private session bus, for tests of q7's notifications.
//
// Starts dbus-daemon on a socket inside the test's sandbox (no service activation) and points
// DBUS_SESSION_BUS_ADDRESS at it, so that q7 in this process and every program it starts reaches this bus.
// The service owns org.freedesktop.Notifications there, records every call and answers like a real server:
// a Notify that names a shown id replaces it under that id, any other gets a fresh id. `click` plays the user's
// click. The bus daemon is stopped, by its own process id, when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace q7::test {

struct NotifyCall {
  uint32_t replaces_id = 0;
  /// The id the service answered.
  uint32_t id = 0;
  std::string app_name;
  std::string app_icon;
  /// The "desktop-entry" hint, when given.
  std::optional<std::string> desktop_entry;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
};

class FakeNotificationService {
 public:
  FakeNotificationService();
  ~FakeNotificationService();
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  /// Empty when the bus runs and the service owns its name; otherwise why not.
  const std::string& failure() const { return failure_; }

  /// Waits until at least `count` Notify calls arrived; every call so far.
  std::vector<NotifyCall> wait_notify(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// The ids closed through CloseNotification, in order, once at least `count` came (or the timeout passed).
  std::vector<uint32_t> closed(size_t count = 0, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// While silent, a Notify is recorded and never answered, as a hung service does; `silent(false)` answers the
  /// held ones.
  void silent(bool on);
  /// Emits ActionInvoked for a shown notification ("default" is a click on the notification itself).
  void click(uint32_t id, const std::string& action = "default");

 private:
  struct Service;
  pid_t bus_pid_ = -1;
  std::string failure_;
  std::unique_ptr<Service> service_;
};

}  // namespace q7::test
