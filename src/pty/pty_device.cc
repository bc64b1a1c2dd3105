/*
 * Opens a Linux pseudo-terminal, starts a program on its child side, moves bytes through the
 * master, and finds and ends the processes that belong to it. `open` makes the master non-blocking
 * and pairs it with an eventfd; `read` and `write_all` try the system call first and sleep in
 * `wait_ready` only on EAGAIN, so `close` can wake them from another thread. `spawn` prepares all
 * memory before forking, and the child reports a failed start through a close-on-exec pipe. The
 * tree functions at the end use no device: they work from /proc alone, with a leader id and an
 * environment marker.
 */
#include "pty/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "util/files.h"
#include "util/process.h"

namespace q7::pty {
namespace {

// Used by both `open` and `resize`, so the same floor holds for each: a size of 0 by 80 is applied
// as 1 by 80. The pixel fields stay 0.
winsize to_winsize(PtySize size) {
  winsize ws{};
  ws.ws_row = std::max<uint16_t>(size.rows, 1);
  ws.ws_col = std::max<uint16_t>(size.cols, 1);
  return ws;
}

[[noreturn]] void report_and_exit(int error_fd) {
  // errno is copied before any other call can change it; the parent receives these raw bytes as
  // `child_errno`.
  int code = errno;
  [[maybe_unused]] ssize_t ignored = ::write(error_fd, &code, sizeof code);
  ::_exit(127);
}

// The child side of `spawn`, between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void exec_on_terminal(const char* program, char* const* argv, char* const* envp, const char* tty,
                                   const char* cwd, int error_fd) {
  // The standard descriptors are about to be replaced: keep the error pipe clear of them.
  if (error_fd <= 2) {
    // A pipe end on 0, 1 or 2 would be overwritten by the dup2 loop below, and the parent could no
    // longer be told of a failure. The copy is close-on-exec as well, because the parent takes the
    // closing of the pipe as success.
    error_fd = ::fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
    if (error_fd < 0) ::_exit(127);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so they are reset for the new program. This comes
  // before the mask is cleared: a signal left pending by the block around the fork then meets the
  // default action, not one of our handlers. The calls for SIGKILL and SIGSTOP fail, which is
  // harmless.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  auto fail = [error_fd]() -> void { report_and_exit(error_fd); };
  // The new session comes first; opening the child side then makes it the controlling terminal.
  if (::setsid() < 0) fail();
  // Opened without O_CLOEXEC: if the descriptor lands on 0, 1 or 2, the loop below leaves it in
  // place, and it must survive exec.
  int fd = ::open(tty, O_RDWR);
  if (fd < 0) fail();
  ::ioctl(fd, TIOCSCTTY, 0);
  for (int target = 0; target <= 2; ++target) {
    if (fd != target && ::dup2(fd, target) < 0) fail();
  }
  if (fd > 2) ::close(fd);
  // Everything but the standard descriptors and the error pipe is closed, in two ranges around the
  // pipe. With the pipe on 7, these are 3 to 6 and 8 upwards; with it on 3 there is nothing below
  // to close.
  if (error_fd > 3) ::close_range(3, static_cast<unsigned>(error_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(error_fd) + 1, ~0U, 0);
  if (::chdir(cwd) != 0) fail();
  // Whatever the shell's children start and then leave behind (a double fork, `setsid -f`, a daemon that drops
  // our variables) is handed to the shell rather than to init, so it stays in the terminal's tree and ends with
  // it. The setting survives exec; shells reap any child they are given.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::execve(program, argv, envp);
  // Reached only when execve failed, since a successful one does not return.
  report_and_exit(error_fd);
}

}  // namespace

// Replacing in place keeps the order of the entries. If a name occurs twice, the first entry
// changes, which is also the one `env_value` finds.
void ShellCommand::set_env(std::string_view name, std::string_view value) {
  for (auto& [key, current] : env) {
    if (key == name) {
      current = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

void ShellCommand::unset_env(std::string_view name) {
  std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
}

// The pointer leads into `env`, so adding or removing entries may invalidate it. Null means the
// name is absent; a variable set to nothing gives a pointer to an empty string.
const std::string* ShellCommand::env_value(std::string_view name) const {
  for (const auto& [key, value] : env) {
    if (key == name) return &value;
  }
  return nullptr;
}

PtyDevice::PtyDevice(UniqueFd master, UniqueFd wake, std::string child_path)
    : master_(std::move(master)), wake_(std::move(wake)), child_path_(std::move(child_path)) {}

PtyDevice::~PtyDevice() = default;

Result<std::shared_ptr<PtyDevice>> PtyDevice::open(PtySize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(last_errno_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(last_errno_error());
  char name[128];
  // ptsname_r returns its error number, hence `errno_error(err)` here where the other calls go
  // through errno.
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) return std::unexpected(errno_error(err));
  winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(last_errno_error());
  // Line editing in the shell's cooked mode should treat multi-byte characters as one.
  termios modes{};
  // Failing to read or set the modes is tolerated, as the terminal works without this flag.
  if (::tcgetattr(master.get(), &modes) == 0) {
    modes.c_iflag |= IUTF8;
    ::tcsetattr(master.get(), TCSANOW, &modes);
  }
  // Non-blocking mode is what lets `read` and `write_all` wait in poll, where the wake descriptor
  // is watched too, and lets `read_ready` and `write_now` return at once.
  int flags = ::fcntl(master.get(), F_GETFL);
  ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(last_errno_error());
  return std::shared_ptr<PtyDevice>(new PtyDevice(std::move(master), std::move(wake), name));
}

Result<pid_t> PtyDevice::spawn(const ShellCommand& command) {
  // Everything the child needs is built here, before the process exists.
  std::string program = command.program;
  // A name containing a slash skips the PATH search. A relative one is resolved by execve after
  // the child's chdir, so against the command's `cwd`.
  if (program.find('/') == std::string::npos) {
    const std::string* path = command.env_value("PATH");
    auto found = find_program(program, path != nullptr ? *path : "/usr/local/bin:/usr/bin:/bin");
    if (!found) return std::unexpected(Error{ErrorCode::kNotFound, "program not found: " + program});
    program = found->string();
  }
  std::vector<std::string> env_texts;
  env_texts.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // `envp` points into the strings of `env_texts`, so that vector must be complete by now and stay
  // unchanged until the fork; `argv` depends on `args` in the same way.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  // argv[0] is the name as the caller gave it, not the path found for it.
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  UniqueFd error_read, error_write;
  if (int pipe_fds[2]; ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    error_read = UniqueFd(pipe_fds[0]);
    error_write = UniqueFd(pipe_fds[1]);
  } else {
    return std::unexpected(last_errno_error());
  }
  // No handler of ours may run in the child between fork and exec: block everything around the fork.
  sigset_t all_signals, previous;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    exec_on_terminal(program.c_str(), argv.data(), envp.data(), child_path_.c_str(), command.cwd.c_str(),
                     error_write.get());
  }
  // Saved at once, because restoring the signal mask may change errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(errno_error(fork_errno, program));
  // The parent must drop its own write end, or the read below would never see the end of the pipe
  // after a successful exec.
  error_write.reset();
  // The pipe closes on a successful exec; otherwise the child wrote its errno first.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The failed child is reaped here, so no zombie remains. After a success the returned process
    // is left for the caller to wait for.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_error(child_errno, program));
  }
  return pid;
}

Result<pid_t> PtyDevice::foreground_process_group() const {
  pid_t group = 0;
  if (::ioctl(master_.get(), TIOCGPGRP, &group) != 0) return std::unexpected(last_errno_error());
  if (group <= 0) return std::unexpected(Error{ErrorCode::kNotFound, "no foreground process group"});
  return group;
}

bool PtyDevice::wait_ready(short events) {
  while (true) {
    pollfd fds[2] = {{master_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake descriptor is checked first, so a closed device wins over a ready one. Nothing
    // reads the eventfd, so once written it stays readable and every later wait returns false too.
    if (fds[1].revents != 0) return false;
    // POLLHUP and POLLERR count as ready even though they were not asked for; the caller's next
    // read or write then gets the actual error.
    if (fds[0].revents != 0) return true;
  }
}

std::pair<PtyDevice::ReadStatus, size_t> PtyDevice::read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    if (n > 0) return {ReadStatus::kData, static_cast<size_t>(n)};
    if (n == 0) return {ReadStatus::kEnd, 0};
    if (errno == EINTR) return {ReadStatus::kInterrupted, 0};
    if (errno != EAGAIN) return {ReadStatus::kEnd, 0};  // EIO: the child side is closed
    if (!wait_ready(POLLIN)) return {ReadStatus::kEnd, 0};
  }
}

size_t PtyDevice::read_ready(std::span<char> buffer) {
  size_t count = 0;
  while (count < buffer.size()) {
    ssize_t n = ::read(master_.get(), buffer.data() + count, buffer.size() - count);
    if (n > 0) {
      count += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return count;
}

Result<void> PtyDevice::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      // The kernel may take only part: of 10 bytes with 4 accepted, the next pass offers the
      // remaining 6.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(last_errno_error());
    if (!wait_ready(POLLOUT)) return std::unexpected(Error{ErrorCode::kIo, "terminal is closed"});
  }
  return {};
}

Result<size_t> PtyDevice::write_now(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(master_.get(), bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(last_errno_error());
    // The input queue is full; the caller keeps whatever lies beyond the returned count.
    break;
  }
  return written;
}

// When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
Result<void> PtyDevice::resize(PtySize size) {
  winsize ws = to_winsize(size);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(last_errno_error());
  return {};
}

// Only wakes the waiting threads. Closing the master here could free its number for reuse while
// another thread is still using it.
void PtyDevice::close() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

// ---------------------------------------------------------------------------------------------------------------
// Process trees

namespace {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t session = 0;
};

std::optional<ProcInfo> read_proc_stat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_file(path);
  if (!text) return std::nullopt;
  // The command name may hold anything, ")" too; the fields after the last ")" are fixed.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // " S ppid pgrp session ..."
  int fields[3] = {};
  size_t pos = 0;
  // Index -1 skips the state letter. For "42 (a) b) S 7 42 40 0", `rest` is " S 7 42 40 0" and the
  // fields become 7, 42 and 40: parent 7, session 40, with the process group unused.
  for (int index = -1; index < 3; ++index) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) return std::nullopt;
    if (index >= 0) std::from_chars(rest.data() + pos, rest.data() + end, fields[index]);
    pos = end;
  }
  return ProcInfo{pid, fields[0], fields[2]};
}

bool environ_has(pid_t pid, std::string_view marker) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return false;
  std::string_view env = *text;
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string_view::npos) end = env.size();
    // Whole entries are compared, so the marker "A=1" does not match "A=12".
    if (env.substr(pos, end - pos) == marker) return true;
    pos = end + 1;
  }
  return false;
}

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> list;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, which leaves out entries such as "self". A process that
    // ends before its stat file is read is left out as well.
    if (err != std::errc() || end != name.data() + name.size()) continue;
    if (auto info = read_proc_stat(pid)) list.push_back(*info);
  }
  return list;
}

}  // namespace

std::vector<pid_t> find_process_tree(pid_t leader, std::string_view marker) {
  const pid_t self = ::getpid();
  auto processes = all_processes();
  std::set<pid_t> found;
  for (const auto& proc : processes) {
    if (proc.pid == self) continue;
    // Leader 0 must not be compared: kernel threads have session 0 and would all match.
    if ((leader > 0 && (proc.pid == leader || proc.session == leader)) ||
        (!marker.empty() && environ_has(proc.pid, marker))) {
      found.insert(proc.pid);
    }
  }
  // Descendants of what was found, however deep.
  bool grew = true;
  while (grew) {
    grew = false;
    // /proc order does not promise parents before children, so passes over the same snapshot
    // repeat until one adds nothing. Our own process is never added, so its unrelated children are
    // not drawn in.
    for (const auto& proc : processes) {
      if (proc.pid != self && !found.contains(proc.pid) && found.contains(proc.ppid)) {
        found.insert(proc.pid);
        grew = true;
      }
    }
  }
  return {found.begin(), found.end()};
}

void kill_process_tree(pid_t leader, std::string_view marker) {
  std::set<pid_t> stopped;
  // Stopping comes before killing because a killed parent's children get a new parent, and the
  // link that finds them would be lost. If round one stops 50 and 51 but 51 has just forked 52,
  // round two finds 52 and round three finds nothing new and ends the loop. The limit of 20 rounds
  // keeps it from running forever.
  for (int round = 0; round < 20; ++round) {
    bool fresh = false;
    for (pid_t pid : find_process_tree(leader, marker)) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  // SIGKILL also ends stopped processes, so no SIGCONT is needed.
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

}  // namespace q7::pty
