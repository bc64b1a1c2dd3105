// The one way q7 runs git: fixed options and environment, a time limit, bounded output, texts for people.
//
// Every run gets `-c` options and environment variables in front of the caller's arguments so that git's output
// is stable and machine-readable and git never prompts, pages or opens an editor. Read runs also keep git from
// starting programs that the repository's own configuration names (hooks, filter drivers). The child runs in its
// own process group without a shell; at its time limit the whole group (ssh, credential helpers, hooks) is killed.
// Git's repository-local environment (GIT_DIR, GIT_WORK_TREE, GIT_CONFIG_PARAMETERS, ...) and q7's control token
// are never passed on.
//
// Threads: every function blocks the calling thread while git runs; call them on the blocking pool. Runs share
// nothing but the `FilterProbeCache` their caller hands them, so any number may proceed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::git {

/// Failures of the git layer are texts meant for people.
template <class T>
using GitResult = std::expected<T, std::string>;

/// How a run is treated: time limit, guards and defaults.
enum class GitMode {
  kRead,     // inspects only: 60 s, no hooks, filter drivers turned off, no optional locks
  kWrite,    // changes the repository at the user's request: 120 s
  kNetwork,  // contacts a remote: 600 s, non-interactive ssh unless configured otherwise
};

/// The answers of the filter-driver probe that read runs start, kept per work tree top while none of the files
/// that could change them did (by their stat stamps: the system and global configuration files, the `.git`
/// entry, HEAD, the repository's configuration files and its objects and refs folders). Not kept for a folder
/// below the top, when the repository's own files include others, or when one was written in the last seconds.
/// Held by whoever holds the git area and handed to its runs; any number of threads may share one.
class FilterProbeCache {
 public:
  FilterProbeCache();
  ~FilterProbeCache();
  FilterProbeCache(const FilterProbeCache&) = delete;
  FilterProbeCache& operator=(const FilterProbeCache&) = delete;

  /// The probe's output for `repo` (see `filter_guard_options`): the kept one, or git's.
  GitResult<std::string> filter_config(const std::filesystem::path& repo);

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

struct GitRunOptions {
  /// Keep at most this many bytes of standard output; the rest is read and dropped and `truncated` set.
  std::optional<uint64_t> max_stdout;
  /// Exit codes that count as success besides 0.
  std::vector<int> ok_codes;
  GitMode mode = GitMode::kRead;
  /// Replaces the mode's time limit (tests, short probes); none keeps the mode's.
  std::optional<std::chrono::milliseconds> time_limit;
  /// Written to git's standard input, which is then closed; without it git reads the null device.
  std::optional<std::string> input;
  /// Kept probe answers for read runs (not owned); without them every read run asks git first.
  FilterProbeCache* probes = nullptr;
};

struct GitOutput {
  std::string stdout_bytes;  // exactly as git wrote them, cut to `max_stdout`
  std::string stderr_text;   // the first 256 KiB, invalid UTF-8 replaced
  bool truncated = false;    // standard output had more than `max_stdout` bytes
};

using GitEnv = std::vector<std::pair<std::string, std::string>>;

/// Standard error kept per run.
inline constexpr size_t kStderrCap = 262144;
/// The null device, the empty side of an untracked file's diff and the hooks folder of read runs.
inline constexpr std::string_view kNullDevice = "/dev/null";

/// The mode's time limit: 60, 120 or 600 seconds.
std::chrono::milliseconds mode_time_limit(GitMode mode);

/// Runs git in `repo` with `args` (starting with the subcommand; "-c" pairs may come first). `extra_env` pairs
/// replace fixed variables of the same name. Fails with "git is not installed or not on PATH" (plus the search
/// path note), "failed to run git: ...", the filter-driver texts (read runs), the time-out texts, or the
/// failure text of a non-zero exit code that is not in `ok_codes`.
GitResult<GitOutput> git_run(const std::filesystem::path& repo, const std::vector<std::string>& args,
                             const GitRunOptions& options = {}, const GitEnv& extra_env = {});

/// A read whose standard output goes to `sink` as it arrives, for reads of history that open no file contents
/// (no filter-driver guard). Ends when git does or `stop` turns true; fails as `git_run` does.
GitResult<void> git_stream(const std::filesystem::path& repo, const std::vector<std::string>& args,
                           std::function<void(std::string_view)> sink, const std::atomic<bool>& stop);

/// A read run's standard output as text (invalid UTF-8 replaced, not trimmed).
GitResult<std::string> git_stdout(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                  FilterProbeCache* probes = nullptr);

/// A short read query without the filter-driver guard: standard output as text on exit code 0; otherwise the
/// message of its standard error (possibly empty), or the system's text when git cannot be started.
GitResult<std::string> git_quick(const std::filesystem::path& repo, const std::vector<std::string>& args);

/// The first argument that is not an option, skipping each "-c" with its value; "" when there is none.
std::string git_subcommand(const std::vector<std::string>& args);

/// Git's standard error as a message: lines right-trimmed, blank lines and "hint:" lines dropped.
std::string git_error_text(std::string_view stderr_text);

/// The rejected refs of a porcelain push report as messages, one per line; none when no ref was rejected.
std::optional<std::string> push_rejections(std::string_view porcelain_stdout);

/// The time-out text of a run of `args` in `mode`.
std::string timeout_text(GitMode mode, const std::vector<std::string>& args);

/// The options that turn off the repository's local filter drivers, from the output of
/// `git config --show-scope -z --get-regexp ...`; fails for a driver name that cannot be turned off safely.
/// `lfs_available` says whether git-lfs is installed (asked at most once, only when needed).
GitResult<std::vector<std::string>> filter_guard_options(std::string_view probe_output,
                                                         const std::function<bool()>& lfs_available);

}  // namespace q7::git
