// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, the closed terminal of a terminal-started q7) end q7 by its
// normal quit road instead of killing it where it stands.
//
// The signal handler does nothing but write the signal's number into a pipe; a thread of ours reads the pipe
// and calls the handler given to `install`, outside any signal context. At most one `ExitSignals` exists at a
// time; its destruction restores the dispositions it replaced.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace q7 {

class ExitSignals {
 public:
  using Handler = std::function<void(int signal)>;

  /// The signals that end q7 by its quit road.
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

  /// Starts hearing the signals; `handler` runs on the reading thread, once per signal received.
  /// Failure: the pipe, the thread or a disposition could not be set up (nothing stays installed).
  static Result<std::unique_ptr<ExitSignals>> install(Handler handler);

  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  ExitSignals(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}
  void restore();

  UniqueFd read_;
  UniqueFd write_;
  std::vector<std::pair<int, struct sigaction>> previous_;
  std::thread thread_;
};

}  // namespace q7
