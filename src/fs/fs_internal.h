// Shared pieces of the fs_ command bodies.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "project/beneath.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace q7::fs_detail {

/// "<verb> <path>: <error text>".
std::string fs_error_text(std::string_view verb, std::string_view path, const Error& error);
std::string fs_errno_text(std::string_view verb, std::string_view path, int err);

/// The folder holding the guard's answer `resolved`, opened beneath the root, with the entry's name. Errors:
/// "path outside project" (also for the root itself), "<verb> <path>: <error>".
std::expected<ParentHandle, std::string> open_guarded_parent(const std::filesystem::path& root,
                                                             const std::filesystem::path& resolved,
                                                             std::string_view verb, std::string_view path);

/// The guard's answer opened for reading (`open_entry_at` on its parent folder; the root is opened as a
/// folder); a folder is opened only with `folders`. Errors: "path outside project", "<verb> <path>: <error>".
std::expected<OpenedEntry, std::string> open_guarded_entry(const std::filesystem::path& root,
                                                           const std::filesystem::path& resolved, std::string_view verb,
                                                           std::string_view path, bool folders = false);

/// The same for a file about to be read: "<path> is a directory", "<path> is not a regular file" (a pipe,
/// socket, device, or a link swapped in), "cannot read <path>: <error>".
std::expected<OpenedEntry, std::string> open_guarded_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& resolved, std::string_view path);

/// The line feeds in `bytes`, sixteen bytes at a time.
uint64_t count_line_ends(std::string_view bytes);

/// Reads from `fd` until the end or `limit` bytes; `reserve` sizes the buffer once.
std::expected<std::string, int> read_up_to(int fd, uint64_t limit, uint64_t reserve);

}  // namespace q7::fs_detail
