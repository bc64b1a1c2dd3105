#include "app/exit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace q7 {
namespace {

// The pipe's write end, for the handler: a signal handler can reach nothing but a process-wide value.
// Set and cleared by the one live `ExitSignals`.
std::atomic<int> signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");

extern "C" void on_exit_signal(int signal) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  if (int fd = signal_pipe.load(); fd >= 0) (void)::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<ExitSignals>> ExitSignals::install(Handler handler) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_errno_error("signal pipe"));
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  // A full pipe drops a signal rather than block the handler: one pending byte already starts the quit.
  if (::fcntl(write.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(last_errno_error("signal pipe"));
  int expected = -1;
  if (!signal_pipe.compare_exchange_strong(expected, write.get())) {
    return std::unexpected(Error::invalid_input("the exit signals are already heard"));
  }
  std::unique_ptr<ExitSignals> signals(new ExitSignals(std::move(read), std::move(write)));
  try {
    signals->thread_ = std::thread([fd = signals->read_.get(), handler = std::move(handler)] {
      unsigned char byte = 0;
      while (true) {
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;  // 0: asked to stop
        handler(byte);
      }
    });
  } catch (const std::system_error& error) {
    signal_pipe.store(-1);
    return std::unexpected(Error{ErrorCode::kIo, error.what(), "signal thread"});
  }
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) {
    struct sigaction old {};
    if (::sigaction(signal, &action, &old) != 0) return std::unexpected(last_errno_error("sigaction"));
    signals->previous_.emplace_back(signal, old);
  }
  return signals;
}

void ExitSignals::restore() {
  for (const auto& [signal, old] : previous_) ::sigaction(signal, &old, nullptr);
  previous_.clear();
}

ExitSignals::~ExitSignals() {
  restore();
  signal_pipe.store(-1);
  if (thread_.joinable()) {
    unsigned char stop = 0;
    while (::write(write_.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
}

}  // namespace q7
