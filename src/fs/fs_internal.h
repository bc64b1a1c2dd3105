// Shared pieces of the fs_ command bodies.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace q7::fs_detail {

/// "<verb> <path>: <error text>".
std::string fs_error_text(std::string_view verb, std::string_view path, const Error& error);
std::string fs_errno_text(std::string_view verb, std::string_view path, int err);

/// Opens a guarded path beneath the root; errors come as texts ("path outside project" or
/// "<verb> <path>: <error>").
std::expected<UniqueFd, std::string> open_guarded(const std::filesystem::path& root,
                                                  const std::filesystem::path& resolved, int flags,
                                                  std::string_view verb, std::string_view path, mode_t mode = 0);

/// Reads from `fd` until the end or `limit` bytes; `reserve` sizes the buffer once.
std::expected<std::string, int> read_up_to(int fd, uint64_t limit, uint64_t reserve);

}  // namespace q7::fs_detail
