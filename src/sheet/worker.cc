/*
 * Runs the worker process: one request from standard input, one reply on standard output.
 * `sheet_worker_main` sets up the memory cap, parent checks and limits before it reads any input,
 * then passes the request to `serve_request`, which loads the file, and on to `read_window`, which
 * opens the workbook and collects the cells. Failures along that path become texts that travel
 * back in the reply. A detached thread watches the parent and the clock meanwhile, and can end the
 * process at any point.
 */
#include "sheet/worker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "sheet/parent.h"
#include "sheet/workbook.h"
#include "sheet/xml.h"
#include "sheet/zip.h"
#include "util/allocator.h"
#include "util/error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#if defined(__SANITIZE_ADDRESS__)
#define Q7_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define Q7_SANITIZED 1
#endif
#endif

namespace q7 {

namespace sheet {

namespace {

constexpr size_t kMaxRequest = 65536;
// Longer than the parent's default limit of 15 s, so the parent normally stops the child first.
constexpr auto kLifetime = std::chrono::seconds(20);
constexpr auto kParentCheck = std::chrono::milliseconds(100);

// Ends the process with `_Exit`, which runs no destructors or exit handlers while the main thread
// may be in the middle of its work. A `parent` of 0 means unknown and turns off the parent check;
// the lifetime still applies.
[[noreturn]] void parent_watchdog(std::chrono::steady_clock::time_point start, uint32_t parent) {
  for (;;) {
    std::this_thread::sleep_for(kParentCheck);
    if (parent != 0 && static_cast<uint32_t>(::getppid()) != parent) std::_Exit(3);
    if (std::chrono::steady_clock::now() - start > kLifetime) std::_Exit(3);
  }
}

// Backstops beside the heap cap: memory the counter does not see (library buffers, stacks) and descriptors.
void set_limits() {
  // Soft and hard limits are equal, so an unprivileged process cannot raise them again.
  rlimit files{16, 16};
  ::setrlimit(RLIMIT_NOFILE, &files);
#ifndef Q7_SANITIZED
  // 2 GiB. Left out under the address sanitizer, which reserves far more address space than this
  // for its shadow memory.
  rlimit address{rlim_t{2} << 30, rlim_t{2} << 30};
  ::setrlimit(RLIMIT_AS, &address);
#endif
}

// Stops once the input passes `kMaxRequest`, so it can return up to 65536 + 8192 = 73728 bytes. An
// overlong request is not an error here; the caller has to test the size.
std::expected<std::string, int> read_stdin() {
  std::string in;
  char buffer[8192];
  while (in.size() <= kMaxRequest) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  return in;
}

// A write may take only part of the text, so the rest is offered again. A count of 0 is a failure,
// or the loop could spin without end.
bool write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string size_text(std::string_view label, uint64_t size) {
  // Whole megabytes, rounded down: 62914560 bytes read "60 MB > 50 MB".
  return fmt::format("{} is too large to preview ({} MB > {} MB) — open it in its app", label, size / 1048576,
                     kMaxWorkbookBytes / 1048576);
}

}  // namespace

// Gives 0, meaning unknown, for anything but a decimal number that fits 32 bits: "+12" is 12,
// while "12a" and "4294967296" are 0.
uint32_t parse_parent_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value can never overflow on a long text.
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(value);
}

uint32_t parent_pid_from_env() {
  const char* value = std::getenv("Q7_PARENT_PID");
  if (value == nullptr || !is_valid_utf8(value)) return 0;
  return parse_parent_pid(value);
}

std::expected<SheetView, std::string> read_window(std::string_view bytes, const WorkerRequest& request) {
  const std::string& label = request.label;
  // The container is checked before `open_workbook` sees it, so that an archive too large once
  // unpacked gets its own message.
  if (bytes.size() >= 4 && bytes.starts_with("PK\x03\x04")) {
    if (auto checked = zip_precheck(bytes); !checked) {
      if (checked.error().kind == ZipProblem::kTooLarge)
        return std::unexpected(label + ": too large to preview once unpacked");
      return std::unexpected(label + ": not a valid zip container: " + checked.error().detail);
    }
  }
  auto book = open_workbook(bytes);
  if (!book) {
    if (book.error().ends_with(kXmlTooDeep)) return std::unexpected(malformed_text(label));
    return std::unexpected(label + " is not a readable spreadsheet: " + book.error());
  }
  std::vector<std::string> names;
  // Runs parallel to `names` and maps back to workbook positions. With a chart followed by sheets
  // "A" and "B", `indices` is {1, 2}; choosing "B" gives `chosen` 1 and reads sheet 2.
  std::vector<size_t> indices;
  const auto& sheets = (*book)->sheets();
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (sheets[i].kind != SheetKind::kWorksheet) continue;
    names.push_back(sheets[i].name);
    indices.push_back(i);
  }
  size_t chosen = 0;
  if (request.sheet) {
    // The match is exact and covers worksheets only, so the name of a chart sheet counts as not
    // found. Of equal names the first wins.
    auto it = std::find(names.begin(), names.end(), *request.sheet);
    if (it == names.end()) return std::unexpected(label + " has no sheet named \"" + *request.sheet + "\"");
    chosen = static_cast<size_t>(it - names.begin());
  } else if (names.empty()) {
    return std::unexpected(label + " has no worksheets");
  }
  CellCollector cells(clamp_window(request.start_row, request.max_rows, request.max_cols), (*book)->date1904());
  if (auto read = (*book)->read_cells(indices[chosen], cells); !read) {
    if (read.error().ends_with(kXmlTooDeep)) return std::unexpected(malformed_text(label));
    return std::unexpected(label + ": " + read.error());
  }
  // Copied out before `names` is moved away in the next statement.
  std::string name = names[chosen];
  return std::move(cells).finish(std::move(names), std::move(name));
}

std::expected<SheetView, std::string> serve_request(const WorkerRequest& request) {
  const std::string& label = request.label;
  struct stat st;
  if (::stat(request.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("cannot read " + label);
  if (static_cast<uint64_t>(st.st_size) > kMaxWorkbookBytes) return std::unexpected(size_text(label, st.st_size));
  UniqueFd fd(::open(request.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected("cannot read " + label + ": " + system_message(errno));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + label + ": " + system_message(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // The file may grow after `stat`, so the limit is applied again to the bytes really read.
    if (bytes.size() > kMaxWorkbookBytes) return std::unexpected(size_text(label, bytes.size()));
  }
  return read_window(bytes, request);
}

}  // namespace sheet

int sheet_worker_main() {
  // Comes first so that the allocations of the steps below fall under the cap.
  enable_alloc_cap(kSheetWorkerAllocCap);
  // Dies with the parent; the check after it closes the window in which the parent could already be gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const auto start = std::chrono::steady_clock::now();
  uint32_t parent = sheet::parent_pid_from_env();
  if (parent != 0 && static_cast<uint32_t>(::getppid()) != parent) return 3;
  sheet::set_limits();
  std::thread(sheet::parent_watchdog, start, parent).detach();

  auto input = sheet::read_stdin();
  if (!input) return 2;
  // Stays in place when the request is too long or does not parse, so the parent still gets a
  // reply.
  std::expected<sheet::SheetView, std::string> result = std::unexpected("invalid spreadsheet request");
  try {
    if (input->size() <= sheet::kMaxRequest) {
      if (auto request = sheet::request_from_json(*input)) result = sheet::serve_request(*request);
    }
  } catch (const std::bad_alloc&) {
    // Over the heap cap: no reply, the parent reports the file as too large.
    alloc_failure(0);
  }
  // The exit code tells only whether the reply was written: an `Err` reply also ends with 0. A
  // failed read of the input gives 2, a lost parent or an expired lifetime 3.
  return sheet::write_all(sheet::reply_line(result)) ? 0 : 1;
}

}  // namespace q7
