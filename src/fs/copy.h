// Copying dropped files and folders into a stash folder or a project folder.
//
// Every source of a call is measured first, against limits for the whole call (20000 entries, 2 GiB of file
// data), so that a copy that is too big is refused before a byte is written. Copies then land under the first
// free name of the target folder (never replacing anything), and a call copies all of its sources or none:
// a failure removes what the call had copied.
//
// Links are never followed out of a dropped tree: a link given as a source is refused, links inside copied
// folders are neither counted nor copied, and only regular files and real folders are copied (other special
// files inside folders are skipped like links). Copied files keep their permission bits without setuid,
// setgid and sticky bits.
//
// Threads: any; every function blocks on the file system and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

namespace fs = std::filesystem;

inline constexpr uint64_t kCopyMaxEntries = 20000;
inline constexpr uint64_t kCopyMaxBytes = 2147483648ull;

/// The counters one call shares between all its sources.
struct CopyTally {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

/// Walks `source` without following links, counting entries and file bytes into `tally`. Errors:
/// "too many files (more than 20000)", "too large to copy (more than 2 GB)", "cannot read <path>: <error>",
/// "<path> is not a regular file" (a link or special file given as the source), or a listing error's text.
std::expected<void, std::string> measure_copy(const fs::path& source, CopyTally& tally);

/// Copies each source into `folder` under its first free name; answers the copies' paths in source order.
/// With a non-empty `root`, `folder` (inside it) is opened beneath the root. All or nothing. Errors:
/// "cannot copy <source>" (no final name), "cannot copy <name>: <error>" ("no free name" when every
/// candidate is taken).
std::expected<std::vector<fs::path>, std::string> copy_into_folder(const fs::path& folder,
                                                                   const std::vector<fs::path>& sources,
                                                                   const fs::path& root = {});

/// `fs_import`'s work: prepares `dir` in the project `root` (canonical), refuses a target inside a source
/// ("cannot copy <source> into itself"), measures every source, copies, and answers the copies' paths
/// relative to the root, their bytes as they are ("copied outside the project" when one has none; the copies
/// stay).
std::expected<std::vector<std::string>, std::string> import_into_project(const fs::path& root, std::string_view dir,
                                                                         const std::vector<fs::path>& sources);

/// `import_into_project` with one source, answering its one relative path ("nothing was copied" if none).
std::expected<std::string, std::string> import_single_into_project(const fs::path& root, std::string_view dir,
                                                                   const fs::path& source);

/// `drop_stash_paths`'s work after the stash folder is made: measures every source, then copies them into
/// `stash`; answers the copies' absolute paths.
std::expected<std::vector<fs::path>, std::string> stash_dropped_paths(const fs::path& stash,
                                                                      const std::vector<fs::path>& sources);

}  // namespace q7
