// Reading and changing the files of a project: the bodies of the fs_ commands, reusable by other areas.
//
// Every function takes the project root (canonical, as the registry lookups answer it) and the relative path
// text exactly as the interface gave it; error texts name that text, never the resolved absolute path:
// "cannot read <path>: <system error>", "<path> is a directory", "path outside project", ...
// Files are opened beneath a handle on the root (project/beneath.h), so a folder swapped for a link after the
// path guard's check makes the operation fail with "path outside project" instead of leaving the project.
//
// Threads: any; every function blocks on the file system and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace q7 {

namespace fs = std::filesystem;

using FsResult = std::expected<std::string, std::string>;  // bytes or text, or the error text

inline constexpr uint64_t kTextReadLimit = 5 * 1048576ull;
inline constexpr uint64_t kBase64ReadLimit = 15 * 1048576ull;
inline constexpr uint64_t kByteReadLimit = 100 * 1048576ull;
inline constexpr uint64_t kRangeReadLimit = 1048576ull;

/// A project file open for reading: the guard's answer (a final link replaced by its target) opened beneath
/// the root, checked on the descriptor to be a regular file, with its length from the descriptor.
struct ProjectFile {
  fs::path path;
  UniqueFd fd;
  uint64_t length = 0;
};

/// Opens a path that must name an existing regular file. Errors: the guard's, "cannot read <path>: <error>",
/// "<path> is a directory", "<path> is not a regular file" (a pipe, socket or device is never opened).
std::expected<ProjectFile, std::string> open_project_file(const fs::path& root, std::string_view path);

/// The prototype path rules: no "..", no segment starting with ".", no backslash, no link on the way.
std::expected<fs::path, std::string> resolve_prototype_asset(const fs::path& root, std::string_view path);

/// The whole file, refused when longer than `limit`; a link or another entry that is not a regular file is
/// refused ("<path>: not a regular file").
FsResult read_file_capped(const fs::path& root, const fs::path& file, std::string_view path, uint64_t limit,
                          bool no_download);

/// The command bodies.
FsResult read_text_file(const fs::path& root, std::string_view path);
FsResult read_file_bytes(const fs::path& root, std::string_view path, std::optional<uint64_t> max_bytes,
                         bool no_download);
FsResult read_file_range(const fs::path& root, std::string_view path, uint64_t offset, uint64_t length);
FsResult read_file_base64(const fs::path& root, std::string_view path);
FsResult read_asset_file(const fs::path& root, std::string_view path, bool base64, bool no_download);
FsResult read_model_part(const fs::path& root, std::string_view path, bool no_download);

/// Replaces (or creates) the file with `content` atomically, through a final link to its target; creates
/// missing folders. Answers the written file's path.
std::expected<fs::path, std::string> write_project_file(const fs::path& root, std::string_view path,
                                                        std::string_view content);
/// Creates a new file, never replacing anything ("<path> already exists"). Answers its path.
std::expected<fs::path, std::string> create_project_file(const fs::path& root, std::string_view path,
                                                         std::string_view content);
std::expected<void, std::string> create_project_folder(const fs::path& root, std::string_view path);
/// Renames or moves inside the project; never replaces an existing entry (only the same entry under another
/// letter case on a case-insensitive file system).
std::expected<void, std::string> rename_project_path(const fs::path& root, std::string_view from, std::string_view to);
/// Where `trash_project_path` put an entry: the trash's two folders, held open, and the entry's name in them.
struct TrashedEntry {
  fs::path root;
  /// The path as the caller named it, and the guard's answer for it.
  std::string path;
  fs::path original;
  std::shared_ptr<const UniqueFd> files;
  std::shared_ptr<const UniqueFd> info;
  std::string name;
};

/// Moves the entry (a link as a link) to the freedesktop trash.
std::expected<TrashedEntry, std::string> trash_project_path(const fs::path& root, std::string_view path);
/// Moves a trashed entry back to its original path and drops its info file. Never replaces anything: a path
/// taken again meanwhile is refused ("cannot restore <path>: a file of that name exists again") and the entry
/// stays in the trash; so does one the user already took out of the trash ("... is no longer in the trash").
std::expected<void, std::string> restore_trashed_entry(const TrashedEntry& entry);
std::expected<bool, std::string> project_path_exists(const fs::path& root, std::string_view path);

}  // namespace q7
