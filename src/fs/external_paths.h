// Paths from outside every project: how an absolute path from the interface is checked and named in
// messages, and which files and folders may only be revealed in the file manager, never handed to another
// program. The user's home folder that these rules take is `user_home_folder` (fs/drop_target.h).
//
// Paths compare by components (project/paths.h). Texts made from paths replace invalid UTF-8 with U+FFFD.
// Threads: no state and no locks; the functions that read the file system (marked) belong on the blocking
// pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/drop_target.h"  // user_home_folder

namespace q7 {

namespace fs = std::filesystem;

/// The canonical form of an absolute path text. Errors: "<text> is not an absolute path", or
/// "<display name> was not found" when it cannot be resolved for any reason. Reads the file system.
std::expected<fs::path, std::string> canonicalize_external_path(std::string_view text);

/// The final component as text (trailing separators ignored); the whole path when it has none ("/").
std::string display_file_name(const fs::path& path);

/// The text after the last "." of the final component, lower-cased (full Unicode). None without a final
/// component, for "..", without a ".", or when the only "." leads (".env"); "archive." gives "".
std::optional<std::string> lowercase_extension(const fs::path& path);

/// Folder extensions of application bundles and document packages ("app", "xcodeproj", ...).
bool is_bundle_folder_extension(std::string_view extension);
/// File extensions that may be opened with their default program ("pdf", "png", "txt", "docx", ...).
/// Scripts, pages and programs (html, js, py, sh, exe, desktop) are not among them.
bool is_openable_file_extension(std::string_view extension);

/// True when `path` lies inside `home` and the first name below it is "Library", or any name below it
/// begins with ".". False without a home folder and for the home folder itself. Pure.
bool in_hidden_or_system_folder(const fs::path& path, const std::optional<fs::path>& home);

/// True for a path at or below home/Library/{Logs,Caches,Application Support}/<the application's own
/// identifier>, or below the XDG data, cache or state folder's folder of that identifier. Reads only the
/// environment and the XDG folders' canonical forms.
bool is_own_app_folder(const fs::path& path, const std::optional<fs::path>& home);

/// Whether a canonical path may only be revealed: hidden or system folders, links, unreadable entries,
/// bundle folders (by extension or an Info.plist), alias files, files without an extension or with one not
/// in the openable list. Reads at most 12 bytes of a file. Reads the file system.
bool is_reveal_only(const fs::path& path, const std::optional<fs::path>& home);

/// Regular files in `path` (1 for a file), links never followed; what cannot be read counts 0.
uint64_t count_files(const fs::path& path);

/// "999 bytes", "1.5 KB", "10 KB", "2.1 GB", "18446744 TB" (decimal units, ties to even).
std::string format_byte_size(uint64_t bytes);

}  // namespace q7
