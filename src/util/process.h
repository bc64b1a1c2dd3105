// Starting programs without a shell: an argument vector, an environment, a working folder, a time limit.
//
// The child runs in its own process group, so a time-out or a cancel ends it together with everything it
// started. Both output pipes are read while the child runs, so a chatty child never blocks on a full pipe.
// Threads: `run_process` blocks the calling thread until the child has ended; call it on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace q7 {

struct ProcessSpec {
  /// argv[0] is the program: a path with a "/", or a name looked up in `search_path`.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  /// Start from the parent's environment (true) or from an empty one (false), then apply these.
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  /// Folders searched for a bare program name, ":"-separated. Defaults to PATH of the child's environment.
  std::optional<std::string> search_path;
  /// Written to the child's standard input, which is then closed. Without it the child reads /dev/null.
  std::optional<std::string> stdin_data;
  /// Zero means no limit. On expiry the whole process group is killed and `timed_out` is set.
  std::chrono::milliseconds timeout{0};
  /// Each stream keeps at most this many bytes (0: no limit); the rest is read and dropped.
  size_t output_limit = 0;
  /// When set, standard error keeps at most this many bytes instead (0: no limit), and cutting it does not
  /// set `truncated`, which then speaks of standard output alone.
  std::optional<size_t> error_limit;
  /// Polled every few milliseconds; when it turns true the process group is killed and `cancelled` is set.
  const std::atomic<bool>* cancel = nullptr;
  /// When set, standard output goes here piece by piece as it arrives instead of into `out` (`output_limit`
  /// then applies to standard error alone).
  std::function<void(std::string_view)> on_output;
};

struct ProcessOutput {
  int exit_code = -1;  // the child's exit status, or -1 when a signal ended it
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool truncated = false;
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0 && !timed_out && !cancelled; }
};

/// Runs the program to its end. Fails (kNotFound) when the program cannot be found or started;
/// a program that runs and fails is a success with its exit code.
Result<ProcessOutput> run_process(const ProcessSpec& spec);

/// Where a detached program writes: our standard output and error, or nowhere (a program started for a short
/// command-line run, which must not keep that run's output open).
enum class DetachedOutput { kOurs, kDiscarded };

/// Starts a program that outlives us: its own session, standard input from /dev/null, standard output and error
/// as `output` says; its exit is collected on a thread of its own so it never lingers as a zombie.
/// argv[0] must be a path.
Result<void> spawn_detached(const std::vector<std::string>& argv, DetachedOutput output = DetachedOutput::kOurs);

/// The first executable regular file named `name` in the ":"-separated folder list; empty entries are skipped.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view folders);

/// The process's own environment value, or none when unset.
std::optional<std::string> env_value(const char* name);

}  // namespace q7
