// Whole-file reads, the atomic file write, and moving unreadable stores aside.
//
// Threads: every function may run on any thread. None takes a lock; stores that read, change and write back
// hold their own lock around the cycle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7 {

namespace fs = std::filesystem;

/// Reads a whole file. A missing file is a kNotFound error.
Result<std::string> read_file(const fs::path& path);

/// Writes all of `bytes` to `fd`, writing again after a short write or an interrupt; answers 0, or the errno
/// of the write that failed (left in `errno` too).
int write_fully(int fd, std::string_view bytes);

struct AtomicWriteOptions {
  /// Permission bits of a file that did not exist before (the umask still applies to the default 0666).
  /// A replaced file keeps its own permission bits unless `force_mode` is set.
  mode_t new_file_mode = 0666;
  /// When set, the file ends with exactly these bits whether it existed or not (0600 for secrets).
  std::optional<mode_t> force_mode;
};

/// Replaces the whole content of `target`: readers see the complete old or the complete new content, never a
/// mixture. The content goes to ".<name>.q7tmp-<hex token>" in the target's folder (created with its missing
/// ancestors), is flushed to the disk and renamed over the target; the folder is flushed after the rename. A name
/// that leaves no room for the marker gets a hash of it in place of <name> (`atomic_temp_prefix`).
/// Stale temporary files of the same target are swept first (`sweep_stale_temp_files`).
/// On failure the temporary file is removed and the target is unchanged. A target without a parent folder
/// fails with kInvalidInput "target has no parent" and touches nothing.
Result<void> atomic_write_file(const fs::path& target, std::string_view content,
                               const AtomicWriteOptions& options = {});

/// The same for the entry `name` of the open folder `dir_fd` (for writers that hold a folder handle, such as
/// files beneath a project root). Errors name the entry under `shown_dir` when it is given. The folder is
/// flushed after the rename; nothing is created.
Result<void> atomic_write_at(int dir_fd, const std::string& name, std::string_view content,
                             const AtomicWriteOptions& options = {}, std::string_view shown_dir = {});

/// `atomic_write_file` with the whole content of the open file `source_fd` (read from its start, a MiB at a time,
/// so that a large file never sits in memory).
Result<void> atomic_copy_file(const fs::path& target, int source_fd, const AtomicWriteOptions& options = {});

/// A 64-bit token that differs for every call in the process: the wall clock in nanoseconds, xor a
/// process-wide counter times 0x9E3779B97F4A7C15, xor the process id shifted left by 32.
uint64_t unique_name_token();
/// The hidden name a file is staged under beside `target_name` before it takes that name, in a folder that takes
/// names of up to `name_max` bytes: `atomic_temp_prefix` + a `unique_name_token` in hex. The stale-file sweep
/// recognises it, so a crash leaves none for good.
std::string atomic_temp_name(std::string_view target_name, size_t name_max = 255);
/// Flushes the entries of `folder` to the disk, best effort: what was renamed or linked into it stands either way,
/// this only hastens its durability.
void sync_folder(const fs::path& folder);

/// The start of the atomic write's temporary names for `target_name` in a folder that takes names of up to
/// `name_max` bytes, before the token: ".<name>.q7tmp-", or ".<16 hex digits of its hash>.q7tmp-" when the name
/// leaves no room for the marker and a whole token, so that any name the file system takes can be saved.
std::string atomic_temp_prefix(std::string_view target_name, size_t name_max = 255);

/// True for names of the atomic write's temporary files: they begin with "." and contain ".q7tmp-".
bool is_atomic_temp_name(std::string_view file_name);

/// True when `fd` is a pipe or a socket (what a peer hands over as a stream), false for anything else or a closed
/// one.
bool is_pipe_or_socket(int fd);

/// Removes the temporary files that writes killed midway left in `dir`: entries named exactly as the atomic
/// write names its temporary files ("." + target or its hash + ".q7tmp-" + 1 to 16 lower-case hex digits; those of
/// the target `target_name` only, when it is given) that are regular files (links are never followed), belong to this
/// user and were last modified at least `min_age` ago, so a write still under way elsewhere is left alone.
/// `atomic_write_file` runs it for its target. Answers how many were removed; anything that cannot be read or
/// removed is skipped.
size_t sweep_stale_temp_files(const fs::path& dir, std::string_view target_name = {},
                              std::chrono::seconds min_age = std::chrono::hours(1));
/// The same in the open folder `dir_fd` (for writers that hold a folder handle rather than a path).
size_t sweep_stale_temp_files_at(int dir_fd, std::string_view target_name = {},
                                 std::chrono::seconds min_age = std::chrono::hours(1));

/// Moves an unreadable store aside to "<stem><infix><ms><extension>" in its folder (e.g. settings.json becomes
/// settings.corrupt-1700000000000.json) without ever replacing an existing file: a taken name gets "-2", "-3"...
/// Answers the new path.
Result<fs::path> move_aside(const fs::path& path, std::string_view infix = ".corrupt-");

struct SetAsideOptions {
  /// Put between the file's stem and the time: "settings.json" becomes "settings<infix><ms>.json".
  std::string_view infix = ".corrupt-";
  /// When not empty, the one name tried in place of the timed one ("forge-accounts.json.bak"); a taken name gets
  /// "-2", "-3"... before its last extension.
  std::string_view name;
  /// The area's prefix of the line on standard error.
  std::string_view log_prefix = "q7: ";
  /// Said after the outcome ("; using the default agent settings").
  std::string_view then;
};

/// The one way a store that cannot be read is set aside, so that no later save writes over it: moves the file
/// (never over an existing one) and writes one line on standard error, "<prefix><problem>; kept as <new path><then>",
/// or "<prefix><problem>; left at <path><then>" when it cannot be moved. A file that is already gone is neither
/// moved nor logged (another reader set it aside first): kNotFound. Answers the new path.
Result<fs::path> set_aside_unreadable(const fs::path& path, std::string_view problem,
                                      const SetAsideOptions& options = {});

/// Told of every store `set_aside_unreadable` moved: the store's path and where its bytes are kept now.
using SetAsideListener = std::function<void(const fs::path& file, const fs::path& kept_as)>;

/// Installs `listener` for as long as it lives, so the application can show the window what was set aside; the
/// one it replaced comes back when it ends (watches nest, last one wins). The listener runs on the thread that
/// set the store aside, without any lock of the store's held by this module.
class SetAsideWatch {
 public:
  explicit SetAsideWatch(SetAsideListener listener);
  ~SetAsideWatch();
  SetAsideWatch(const SetAsideWatch&) = delete;
  SetAsideWatch& operator=(const SetAsideWatch&) = delete;

 private:
  std::shared_ptr<const SetAsideListener> previous_;
};

/// "kept as <new path>" for a set-aside store, "left at <path>" when it could not be moved.
std::string set_aside_outcome(const Result<fs::path>& moved, const fs::path& path);

/// Creates `dir` and its missing ancestors; the last one gets `mode` (0700 for private folders).
Result<void> make_directories(const fs::path& dir, mode_t mode = 0777);

}  // namespace q7
