// Project roots and the path guard: which folders may be opened as projects, how paths are compared, and how a
// root plus a relative path text becomes an absolute path that cannot leave the root.
//
// Paths are compared by components, never by text: "/" separates, repeated and trailing separators and inner
// "." components do not count, ".." is kept, names compare exactly. "\" is an ordinary file-name character,
// in stored paths and in the relative path texts that callers send alike.
//
// Threads: every function may run on any thread; none keeps state or takes a lock. All but the pure text
// helpers touch the file system and belong on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7 {

namespace fs = std::filesystem;

/// The one error text of every refusal of the path guard.
inline constexpr std::string_view kPathOutsideProject = "path outside project";

/// A path's text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

/// Full Unicode lower case of UTF-8 text (invalid sequences become U+FFFD first).
std::string lower_case_text(std::string_view text);

/// The comparison key of a path: "/" for an absolute path's root, then the names joined with "/", with empty
/// and inner "." components dropped. Two paths are the same when their keys are equal.
std::string path_key(const fs::path& path);
bool paths_equal(const fs::path& a, const fs::path& b);
/// True when `inner` equals `outer` or lies below it, by components.
bool path_inside(const fs::path& inner, const fs::path& outer);

/// The absolute form of an existing path with every symbolic link resolved; fails with the system error.
Result<fs::path> canonical_form(const fs::path& path);

/// The canonical form when it differs from `path` in letter case alone (a case-insensitive file system),
/// otherwise `path` unchanged. Never fails.
fs::path normalize_path_case(const fs::path& path);

/// The text with leading "\\?\" prefixes and trailing "\" removed, ASCII letters lower-cased.
std::string path_compare_key(std::string_view text);

/// Checks that a folder may become a project root and answers its canonical form. Errors:
/// "project path must be absolute", "cannot open project: <system error>", "project path is not a directory",
/// "refusing to open <canonical> as a project (system or home root)". System and home roots include the
/// file-system root, /home, /usr, /etc, /var, /bin, /proc, /sys, /dev, /run and the user's home folder.
std::expected<fs::path, std::string> validate_project_root(const fs::path& path);

/// The path guard: turns `root` (canonical) and a relative path text into an absolute path inside the root.
/// Only "/" separates ("\" and ":" belong to a name: "C:notes.txt" is a file like any other); a text that begins
/// with "/" or "\" is refused; "." and empty pieces are skipped; ".." may never climb above the root. The
/// existing part of the result is replaced by its canonical form and must lie inside the root; a final link
/// must point inside the root (the answer is the link's own path). A missing tail is no error.
/// Every refusal is "path outside project".
///
/// The answer is checked at one moment only; operations that must not be fooled by a folder swapped for a
/// link afterwards open the path through `open_beneath` (project/beneath.h).
std::expected<fs::path, std::string> resolve_project_path(const fs::path& root, std::string_view relative);

/// Like `resolve_project_path`, but a final link is replaced by its canonical target; a link that leads
/// nowhere is refused with "path outside project".
std::expected<fs::path, std::string> resolve_project_target(const fs::path& root, std::string_view relative);

/// Whether the target of the link at `link`, which leads nowhere, would lie inside `root`: the deepest
/// existing ancestor of the target decides.
bool link_target_inside_root(const fs::path& root, const fs::path& link);

/// The path's names below `root` joined with "/" ("" for the root itself); none when the path does not lie
/// inside the root or holds a ".." below it. Pure text work.
std::optional<std::string> project_relative_text(const fs::path& root, const fs::path& path);

/// `project_relative_text` with the names' bytes as they are (no U+FFFD): what ignore rules are matched with.
std::optional<std::string> project_relative_bytes(const fs::path& root, const fs::path& path);

}  // namespace q7
