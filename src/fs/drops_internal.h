// Pieces shared by the dropped-file code (drops.cc, copy.cc): folder handles and exclusive file creation.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace q7::drops_detail {

/// Opens `folder` as a directory handle. With a non-empty `root` the folder is opened beneath it, so a
/// folder swapped for a link since it was checked fails ("path outside project"); the error is a text.
std::expected<UniqueFd, std::string> open_target_folder(const std::filesystem::path& root,
                                                        const std::filesystem::path& folder);

/// A target folder of a project, created when missing and opened beneath the root: its canonical path and
/// the handle every later step works on.
struct TargetFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

/// The target folder `dir` of the project `root` (canonical). Errors: the path guard's, "<dir> is not a
/// folder" (also a link), "cannot create <dir>: ...", "cannot open <dir>: ...", "path outside project" (a
/// folder on the way swapped for a link).
std::expected<TargetFolder, std::string> prepare_target_folder(const std::filesystem::path& root, std::string_view dir);

/// Creates `name` in `dir_fd` as a new file (never opening an existing one, never through a link); answers
/// the handle or the errno (EEXIST when the name is taken).
std::expected<UniqueFd, int> create_new_file(int dir_fd, const std::string& name, mode_t mode = 0666);

}  // namespace q7::drops_detail
