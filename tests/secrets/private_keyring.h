// A real GNOME keyring on a private session bus, for tests of the Secret Service backend.
//
// Starts dbus-daemon on a socket inside the test's sandbox (no service activation, so nothing else answers
// for the Secret Service), points DBUS_SESSION_BUS_ADDRESS at it, and starts gnome-keyring-daemon in the
// foreground with its login keyring unlocked by a known test password read from standard input. Works as
// root and without a display. Both daemons are stopped, by their own process ids, when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace q7::test {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  /// Empty when both daemons run and the Secret Service answers on the bus; otherwise why not.
  const std::string& failure() const { return failure_; }

  /// Locks every collection through the daemon's own interface, as a screen lock would.
  bool lock_all();

 private:
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string failure_;
};

/// A private session bus on which the Secret Service is installed but never answers: its activation starts a
/// program that never takes the name, as a keyring waiting for a login does, so every call waits for the bus's
/// own time-out. Points DBUS_SESSION_BUS_ADDRESS at the bus; stops the bus, by its process id, when it goes.
class SilentKeyring {
 public:
  SilentKeyring();
  ~SilentKeyring();
  SilentKeyring(const SilentKeyring&) = delete;
  SilentKeyring& operator=(const SilentKeyring&) = delete;

  /// Empty when the bus runs; otherwise why not.
  const std::string& failure() const { return failure_; }
  /// The bus's address (what DBUS_SESSION_BUS_ADDRESS now holds).
  const std::string& address() const { return address_; }

 private:
  pid_t bus_pid_ = -1;
  std::string address_;
  std::string failure_;
};

/// Points the session bus at a socket where nothing listens.
void use_missing_session_bus();

}  // namespace q7::test
