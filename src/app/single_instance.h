// One desktop instance per user: a lock file and a Unix socket in the user's runtime folder.
//
// The first launch takes the lock and listens on "desktop.sock"; a later launch finds the lock taken, sends its
// arguments and working folder over the socket (one JSON line; names that are not UTF-8 keep their bytes) and
// ends. Only peers running as our own user
// are heard. Headless instances use none of this, so any number of them run beside a normal one.
//
// Folder: $XDG_RUNTIME_DIR/q7 when XDG_RUNTIME_DIR is set, else <temp>/q7-<uid>; created 0700 and refused when
// it is not a folder of ours.
// Threads: `acquire` on the main thread before the window shell exists; the callback of `serve` runs on the
// listener's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace q7 {

/// The launch was handed to the running instance; the process should end with exit code 0.
struct ForwardedLaunch {};

class SingleInstance {
 public:
  using LaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  /// Becomes the running instance (answers it), or forwards `args` and `cwd` to the one that runs.
  /// Failure: the folder or socket could not be set up, or the running instance did not take the launch.
  static Result<std::variant<std::unique_ptr<SingleInstance>, ForwardedLaunch>> acquire(
      const std::filesystem::path& folder, const std::vector<std::string>& args, const std::string& cwd);

  /// The folder for this user.
  static std::filesystem::path default_folder();

  /// Starts hearing later launches.
  void serve(LaunchHandler handler);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}
  void accept_loop(LaunchHandler handler);

  UniqueFd lock_;
  UniqueFd listener_;
  std::filesystem::path socket_path_;
  std::thread thread_;
};

}  // namespace q7
