// Thumbnails: ready-made preview pictures of project files from the per-user picture cache, and the
// fs_thumbnail command that answers them.
//
// A cache entry is "<key>.png" in the cache folder ($XDG_CACHE_HOME/com.vellumcore.q7/thumbnails), the key the
// lower-case hex SHA-256 of: the resolved path (UTF-8), a zero byte, the modification time in nanoseconds
// since 1970 (unsigned 128-bit little-endian, 0 before 1970), the size (unsigned 64-bit LE) and the size class
// (unsigned 32-bit LE). A file whose time or size changed never meets an older picture. Nothing here renders:
// a miss answers no picture. Only files whose extension is in the thumbnail list are looked up.
//
// fs_thumbnail {root, path, maxPx}: the root must be open in a window or granted for the path; at most four
// lookups run at once, process-wide, further ones waiting in order of arrival; the answer is the PNG's bytes
// as a binary answer, empty bytes for no picture, or an error text.
//
// Threads: `make_thumbnail` blocks on the file system (blocking pool); it takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "project/app_state.h"

namespace q7 {

namespace fs = std::filesystem;

/// Whether the text after the last "/" has an extension (not a leading-only dot) in the thumbnail list,
/// ASCII case ignored.
bool has_thumbnail_extension(std::string_view path);

/// 256, 512, 1024 or 2048: the smallest class at least `max_px` (2048 above).
uint32_t thumbnail_size_class(uint32_t max_px);

/// The cache key of a file version and size class (64 lower-case hex digits).
std::string thumbnail_key(std::string_view resolved_path, unsigned __int128 mtime_ns, uint64_t size,
                          uint32_t size_class);

/// The cached picture of `path` (relative, as the interface gave it) under `root`, or none. Errors: those of
/// the path guard and file checks ("path outside project", "<path> is a directory", ...), "cannot read
/// <path>: <error>", "thumbnail cache: <error>". The cache folder is created only for a file of a listed kind.
std::expected<std::optional<std::string>, std::string> make_thumbnail(const fs::path& root, std::string_view path,
                                                                      uint32_t max_px, const fs::path& cache_dir);

/// fs_thumbnail, with its own four-place gate.
CommandTable thumbnail_commands(AppState& app);

}  // namespace q7
