/*
 * Reads a spreadsheet in a separate worker process that gets one request on its standard input and
 * answers on its standard output. sheet_read_task opens the file and checks its size, then
 * sheet_worker_run spawns the worker, sends the request, drains the reply on a thread and
 * meanwhile polls for exit, timeout or cancellation before parsing. The parent has to close its
 * copies of the child's pipe ends first, or end of file never arrives. FairGate, which admits
 * callers in order of arrival, and SheetReads, which finds cancel flags by key, stand beside this
 * path, each with its own mutex.
 */
#include "sheet/parent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "fs/file_ops.h"
#include "util/error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7::sheet {

namespace {

// Also how late a finished worker, a timeout or a cancellation may be noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::string worker_error(int err) { return "spreadsheet worker: " + system_message(err); }

std::string size_refusal(std::string_view label, uint64_t size) {
  return fmt::format("{} is too large to preview ({} MB > {} MB) — open it in its app", label, size / 1048576,
                     kMaxWorkbookBytes / 1048576);
}

// A descriptor at 10 or above, so that no dup2 of the child lands on itself (which would keep close-on-exec)
// and closing the child's other descriptors never closes a source first.
std::expected<UniqueFd, int> high_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) return std::unexpected(errno);
  return UniqueFd(copy);
}

struct Pipe {
  UniqueFd read, write;
};
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Owned at once, so every return closes the low descriptors and only the high copies survive; a
  // stray write end would hold back end of file.
  UniqueFd r(fds[0]), w(fds[1]);
  auto hr = high_fd(r.get());
  if (!hr) return std::unexpected(hr.error());
  auto hw = high_fd(w.get());
  if (!hw) return std::unexpected(hw.error());
  return Pipe{std::move(*hr), std::move(*hw)};
}

// The running child: killed (with its group) and reaped when it goes out of scope unfinished.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }
  // Answers true once the child has ended; a failed query counts as ended with `failed`.
  bool poll(bool& failed) {
    int status;
    // With WNOHANG, 0 means still running, and an interrupted call is simply tried again at the
    // next poll. The exit status is not examined: the reply decides whether the worker succeeded.
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return false;
    if (got < 0 && errno == EINTR) return false;
    if (got < 0) failed = true;
    reaped_ = got == pid_;
    return true;
  }
  // The negative pid reaches the whole process group, which exists because spawn_worker makes the
  // child its leader. Signals go out before the wait, since a reaped pid may be reused by another
  // process.
  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// A posix_spawn set-up object, destroyed with the scope that made it.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&value_); }
  ~SpawnObject() { Destroy(&value_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

std::expected<pid_t, int> spawn_worker(const WorkerLaunch& launch, int stdin_fd, int stdout_fd, int workbook_fd) {
  // The actions run in this order in the child: 0 is the request, 1 the reply, 2 discarded, 3 the
  // workbook if there is one. Closing the rest comes last because the sources, all at 10 or above,
  // are still needed by the dup2 steps.
  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, 1);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  if (workbook_fd >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), workbook_fd, 3);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), workbook_fd >= 0 ? 4 : 3);

  SpawnAttr attr;
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and the
  // default SIGPIPE, whatever the parent's state.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The child gets nothing of our environment but the temporary folder.
  std::vector<std::string> env = {fmt::format("Q7_PARENT_PID={}", ::getpid())};
  if (const char* tmp = std::getenv("TMPDIR")) env.push_back(std::string("TMPDIR=") + tmp);
  std::vector<std::string> args = {launch.executable.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  // These pointers refer into args and env, which must not change until posix_spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int err = ::posix_spawn(&pid, launch.executable.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (err != 0) return std::unexpected(err);
  return pid;
}

// Writes what the pipe takes at once: a request never needs more than the pipe holds, and a child that does
// not read must not hold up the parent. A child that is gone already is no error here: its reply is missing.
void write_request(int fd, std::string_view request) {
  // With SIGPIPE blocked in this thread, writing to a worker that has gone gives EPIPE instead of
  // ending the parent.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool broken = false;
  while (!request.empty()) {
    ssize_t n = ::write(fd, request.data(), request.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    request.remove_prefix(static_cast<size_t>(n));
  }
  if (broken) {
    // The failed write left a SIGPIPE pending; it is taken here, before the old mask returns and
    // would deliver it. The zero timeout keeps this from waiting when none is pending.
    timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Reads to the end, keeping at most `limit` bytes; a thread that fails leaves nothing.
void drain(UniqueFd fd, std::string& out, uint64_t limit) {
  // An exception leaving a thread's function would terminate the whole process, so a failed append
  // ends here.
  try {
    char buffer[65536];
    while (out.size() < limit) {
      size_t want = std::min<uint64_t>(sizeof buffer, limit - out.size());
      ssize_t n = ::read(fd.get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
  } catch (...) {
    out.clear();
  }
}

}  // namespace

std::string malformed_text(std::string_view label) {
  return std::string(label) + ": too large or malformed to preview — open it in its app";
}

SheetResult sheet_worker_run(const WorkerRequest& request, const std::atomic<bool>& cancel,
                             const WorkerLaunch& launch) {
  auto request_text = request_to_json(request);
  if (!request_text) return std::unexpected("path contains invalid UTF-8 characters");
  auto in = make_pipe();
  if (!in) return std::unexpected(worker_error(in.error()));
  auto out = make_pipe();
  if (!out) return std::unexpected(worker_error(out.error()));
  UniqueFd workbook;
  if (launch.workbook_fd >= 0) {
    auto copy = high_fd(launch.workbook_fd);
    if (!copy) return std::unexpected(worker_error(copy.error()));
    workbook = std::move(*copy);
  }
  auto pid = spawn_worker(launch, in->read.get(), out->write.get(), workbook ? workbook.get() : -1);
  if (!pid) return std::unexpected(worker_error(pid.error()));
  Child child(*pid);
  // While the parent holds the reply's write end, drain would never see end of file; while it
  // holds the request's read end, a dead worker would not show as EPIPE.
  in->read.reset();
  out->write.reset();
  workbook.reset();

  write_request(in->write.get(), *request_text);
  in->write.reset();

  std::string output;
  std::thread reader;
  try {
    // Reading has to run beside the wait, or a worker with a long reply would block on a full pipe
    // and never exit. The one extra byte lets the size check below tell a reply of exactly the
    // limit from a longer one.
    reader = std::thread(drain, std::move(out->read), std::ref(output), kMaxWorkerOutput + 1);
  } catch (const std::system_error&) {
    return std::unexpected(worker_error(EAGAIN));
  }

  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (child.poll(failed)) break;
    if (std::chrono::steady_clock::now() - start > launch.time_limit || cancel.load(std::memory_order_relaxed)) {
      child.kill_and_reap();
      failed = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // The thread fills output without a lock, so it may be read only after the join.
  reader.join();

  if (failed || output.size() > kMaxWorkerOutput) return std::unexpected(malformed_text(request.label));
  auto reply = parse_worker_output(output);
  if (!reply) return std::unexpected(malformed_text(request.label));
  return std::move(*reply);
}

SheetResult sheet_read_task(const std::filesystem::path& root, std::string_view path,
                            const std::optional<std::string>& sheet, uint32_t start_row, uint32_t max_rows,
                            uint32_t max_cols, const std::atomic<bool>& cancel, WorkerLaunch launch) {
  auto file = open_project_file(root, path);
  if (!file) return std::unexpected(file.error());
  const std::string label = to_valid_utf8(path);  // messages name a file that is not UTF-8 as it is shown
  if (file->length > kMaxWorkbookBytes) return std::unexpected(size_refusal(label, file->length));
  // The child reads the descriptor we opened beneath the root, never the path: a link swapped in after the
  // check cannot send it elsewhere.
  WorkerRequest request{"/dev/fd/3", label, sheet, start_row, max_rows, max_cols};
  // Only lent: file keeps ownership and stays open until the run returns.
  launch.workbook_fd = file->fd.get();
  return sheet_worker_run(request, cancel, launch);
}

FairGate::Permit FairGate::enter() {
  MutexLock lock(mutex_);
  uint64_t ticket = next_ticket_++;
  // A caller needs both its turn and a free place. With 2 places taken and tickets 5 and 6
  // waiting, one leave lets 5 in and 6 goes on waiting. Everyone is woken on a change because a
  // single wake-up might reach the wrong ticket.
  lock.wait(changed_, [&]() Q7_REQUIRES(mutex_) { return ticket == serving_ && taken_ < places_; });
  ++serving_;
  ++taken_;
  changed_.notify_all();
  return Permit(this);
}

void FairGate::leave() {
  MutexLock lock(mutex_);
  --taken_;
  changed_.notify_all();
}

std::pair<int, uint64_t> FairGate::load() const {
  MutexLock lock(mutex_);
  // The second number is the callers still waiting: next ticket 8 while serving 5 means 3.
  return {taken_, next_ticket_ - serving_};
}

SheetReads::Registration SheetReads::register_read(std::string_view window,
                                                   const std::optional<std::string>& request_id) {
  Registration registration{std::make_shared<std::atomic<bool>>(false), std::nullopt};
  if (!request_id || request_id->empty()) return registration;
  registration.key = std::string(window) + ":" + *request_id;
  MutexLock lock(mutex_);
  // A repeated key takes over the entry, so signal reaches the newest read only. A read without an
  // id gets a flag but no entry.
  reads_.insert_or_assign(*registration.key, registration.flag);
  return registration;
}

bool SheetReads::signal(std::string_view key) {
  MutexLock lock(mutex_);
  auto it = reads_.find(key);
  if (it == reads_.end()) return false;
  it->second->store(true);
  return true;
}

void SheetReads::unregister(const Registration& registration) {
  if (!registration.key) return;
  MutexLock lock(mutex_);
  auto it = reads_.find(*registration.key);
  // Comparing flags protects a newer read: if B registered under A's key, A's late unregister
  // finds B's flag and leaves the entry alone.
  if (it != reads_.end() && it->second == registration.flag) reads_.erase(it);
}

size_t SheetReads::registered() const {
  MutexLock lock(mutex_);
  return reads_.size();
}

}  // namespace q7::sheet
