// The Linux pseudo-terminal under a terminal session: the master side, the shell started on the child side,
// and the end of a terminal's whole process tree.
//
// A shell gets its own session with the pseudo-terminal as controlling terminal. The master descriptor is
// close-on-exec, so other programs the application starts never hold it. End of output is EIO on the master once
// every holder of the child side has closed it.
//
// Threads: a PtyDevice is shared by the session (resize, close) and its reader and writer threads; every member may
// be called from any thread. `read` is meant for one thread, `write_all` for one other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace q7::pty {

/// Rows and columns; 0 is raised to 1 when applied.
struct PtySize {
  uint16_t rows = 24;
  uint16_t cols = 80;
};

/// A program to start on a pseudo-terminal, with its whole environment.
struct ShellCommand {
  std::string program;  // an absolute path, or a name looked up on the command's PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;

  /// Sets `name` (replacing any value), or appends it.
  void set_env(std::string_view name, std::string_view value);
  void unset_env(std::string_view name);
  const std::string* env_value(std::string_view name) const;
};

class PtyDevice {
 public:
  /// Opens a new pseudo-terminal of `size`.
  static Result<std::shared_ptr<PtyDevice>> open(PtySize size);

  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;
  ~PtyDevice();

  /// Starts `command` on the child side: new session, the pseudo-terminal as standard input, output, error and
  /// controlling terminal, default signal handling, and the process made a child subreaper (orphans of its
  /// descendants become its children, so they stay in its tree). Answers the process id; fails when the program
  /// cannot run.
  Result<pid_t> spawn(const ShellCommand& command);

  enum class ReadStatus { kData, kInterrupted, kEnd };
  /// Waits for output and reads at most `buffer.size()` bytes into it. kEnd: the child side is closed (EIO), the
  /// device was closed, or a read failed.
  std::pair<ReadStatus, size_t> read(std::span<char> buffer);
  /// Reads what output is there now, without waiting, into `buffer`; 0 when there is none (or the read failed:
  /// the next `read` says so).
  size_t read_ready(std::span<char> buffer);

  /// Writes every byte, waiting while the terminal's input queue is full. Fails once the device is closed or the
  /// child side is gone.
  Result<void> write_all(std::string_view bytes);
  /// Writes what the terminal's input queue takes now, without waiting; the count of bytes written (0 when the
  /// queue is full).
  Result<size_t> write_now(std::string_view bytes);

  Result<void> resize(PtySize size);

  /// The foreground process group of the terminal; fails when it cannot be read or none is set.
  Result<pid_t> foreground_process_group() const;

  /// Stops the device: a waiting `read` ends, `write_all` fails. The descriptor itself closes when the last holder
  /// lets go, which hangs up the child side.
  void close();

 private:
  PtyDevice(UniqueFd master, UniqueFd wake, std::string child_path);
  /// Waits until `fd` is ready for `events` or the device is closed; false when closed.
  bool wait_ready(short events);

  UniqueFd master_;
  UniqueFd wake_;  // eventfd written by close()
  std::string child_path_;
};

/// Every process of a terminal's tree: the members of the session `leader` started (when `leader` is non-zero),
/// their descendants, and every process whose environment carries `marker` ("NAME=value").
std::vector<pid_t> find_process_tree(pid_t leader, std::string_view marker);

/// Ends the tree of `find_process_tree`: stops every process found (so none starts another unseen), looks again
/// until nothing new turns up, then kills them all.
void kill_process_tree(pid_t leader, std::string_view marker);

}  // namespace q7::pty
