// The files of downloads: cleaning the names pages suggest, free names in a folder, claiming a file before the
// engine writes it, moving a kept file into place without replacing anything, and the staging folders.
//
// Every name that reaches the file system goes through `clean_download_name` first. Files are claimed with
// O_CREAT|O_EXCL|O_NOFOLLOW and moved with renameat2(RENAME_NOREPLACE), so an existing file or a planted link is
// never written through or replaced; a move to another file system copies first and deletes the source last.
// Threads: any; blocking file calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7::browser {

/// The longest file name the file systems take, in bytes.
inline constexpr size_t kDownloadNameMax = 255;
/// The engine writes a download to its name with this suffix until it is complete.
inline constexpr std::string_view kDownloadEngineSuffix = ".wkdownload";
/// The highest number a free name may carry ("stem 9999.ext").
inline constexpr int kDownloadNumberMax = 9999;
/// The longest cleaned name: room is left for the largest number (" 9999") and the engine's suffix.
inline constexpr size_t kDownloadCleanNameMax = kDownloadNameMax - kDownloadEngineSuffix.size() - 5;

/// The last path component of `suggested` ("/" and "\" both separate) with every character that would make it
/// show other than it is turned into "-" (C0 and C1 controls, DEL, bidirectional controls such as U+202E, line
/// and paragraph separators, bytes that are not UTF-8), leading dots and blanks and trailing dots and blanks
/// removed. A name longer than `kDownloadCleanNameMax` bytes loses the end of its stem (on a character
/// boundary) and keeps its extension (the last one of 20 bytes at most, with a ".tar" before it); "download"
/// when nothing is left.
std::string clean_download_name(std::string_view suggested);

/// The first name of `name`, "stem 2.ext", "stem 3.ext", … up to `kDownloadNumberMax` that has no entry in
/// `folder`; an entry that cannot be checked counts as taken. Error when every candidate is taken.
std::expected<std::filesystem::path, std::string> unique_download_path(const std::filesystem::path& folder,
                                                                       std::string_view name);

/// Creates an empty file at `path` (mode 0644) that did not exist and is not a link.
std::expected<void, std::string> claim_download_file(const std::filesystem::path& path);
/// A free name in `folder` for the cleaned `name`, claimed; races with other writers move on to the next name.
std::expected<std::filesystem::path, std::string> claim_unique_download(const std::filesystem::path& folder,
                                                                        std::string_view name);
/// Moves `from` into `folder` under the first free name for the cleaned `name`, never replacing an entry.
/// When `folder` is on another file system, `from` is copied to a hidden file there, flushed to the disk and
/// renamed to the free name, and deleted only then: on any failure `from` stays and nothing is left in `folder`.
std::expected<std::filesystem::path, std::string> move_download_into(const std::filesystem::path& from,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view name);

/// `<data_dir>/downloads-pending/<id>`, both folders owner-only (0700) and neither a link. The id must be a
/// plain name of letters, digits, "-" and "_".
std::expected<std::filesystem::path, std::string> make_pending_folder(const std::filesystem::path& data_dir,
                                                                      std::string_view id);

}  // namespace q7::browser
