// The parent side of a spreadsheet read: each read starts a fresh worker process (our own executable with
// "--q7-sheet-worker 1"), hands it the workbook as descriptor 3 and one request on standard input, and takes
// back one reply. The child is bounded in time (15 s), in output (96 MiB) and by cancellation; every failure of
// the child reads "<label>: too large or malformed to preview — open it in its app".
//
// Threads: `sheet_worker_run` and `sheet_read_task` block for the whole read (one extra thread drains the
// child's output); run them on the blocking pool. `SheetReads` may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sheet/sheet_view.h"
#include "util/mutex.h"

namespace q7::sheet {

inline constexpr uint64_t kMaxWorkbookBytes = 52428800;  // 50 MiB
inline constexpr uint64_t kMaxWorkerOutput = 100663296;  // 96 MiB

using SheetResult = std::expected<SheetView, std::string>;

/// How the child is started. Tests put another program in place of the worker.
struct WorkerLaunch {
  std::filesystem::path executable = "/proc/self/exe";
  std::vector<std::string> args = {"--q7-sheet-worker", "1"};
  /// Handed to the child as descriptor 3 when set.
  int workbook_fd = -1;
  std::chrono::milliseconds time_limit{15000};
};

/// Runs one worker for `request`; `cancel` is read every 50 ms and stops the child when set.
SheetResult sheet_worker_run(const WorkerRequest& request, const std::atomic<bool>& cancel,
                             const WorkerLaunch& launch = {});

/// One read of `path` below `root`: the file is opened beneath the root and handed to the worker, which is
/// asked for "/dev/fd/3". A file over 50 MiB is refused before any child starts.
SheetResult sheet_read_task(const std::filesystem::path& root, std::string_view path,
                            const std::optional<std::string>& sheet, uint32_t start_row, uint32_t max_rows,
                            uint32_t max_cols, const std::atomic<bool>& cancel, WorkerLaunch launch = {});

/// The text of every failure of the child.
std::string malformed_text(std::string_view label);

/// A counting gate served in order of arrival.
class FairGate {
 public:
  explicit FairGate(int places) : places_(places) {}
  class Permit {
   public:
    explicit Permit(FairGate* gate) : gate_(gate) {}
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (gate_) gate_->leave();
    }

   private:
    FairGate* gate_;
  };
  /// Waits for a place; the permit gives it back when it goes.
  Permit enter();
  /// Places taken and callers waiting, for tests.
  std::pair<int, uint64_t> load() const;

 private:
  void leave();
  mutable Mutex mutex_;
  std::condition_variable changed_;
  int places_ Q7_GUARDED_BY(mutex_);
  int taken_ Q7_GUARDED_BY(mutex_) = 0;
  uint64_t next_ticket_ Q7_GUARDED_BY(mutex_) = 0;
  uint64_t serving_ Q7_GUARDED_BY(mutex_) = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

/// The reads that can still be cancelled, by "<window label>:<requestId>", and the gate of two places.
class SheetReads {
 public:
  struct Registration {
    CancelFlag flag;
    std::optional<std::string> key;  // none for a read without a request id
  };
  /// A new flag; entered under the key (replacing an entry) when the request id is present and not empty.
  Registration register_read(std::string_view window, const std::optional<std::string>& request_id);
  /// Sets the flag under `key`; false when there is none.
  bool signal(std::string_view key);
  /// Removes the entry only while it still holds this registration's flag.
  void unregister(const Registration& registration);
  size_t registered() const;

  FairGate& gate() { return gate_; }

 private:
  mutable Mutex mutex_;
  std::map<std::string, CancelFlag, std::less<>> reads_ Q7_GUARDED_BY(mutex_);
  FairGate gate_{2};
};

}  // namespace q7::sheet
