// What the file viewers read before they choose how to show a project file: a bounded, decoded text view of
// its start (`fs_read_text_view`) and what the file holds (`fs_sniff`).
//
// Both take a project root (as the registry answered it) and the relative path text as the interface gave
// it; error texts name that text. Nothing is written and no state is kept.
// Threads: the functions block on the file system and belong on the blocking pool; the commands send them
// there themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "project/app_state.h"
#include "sniff/sniff.h"
#include "util/json.h"

namespace q7 {

/// The default and largest view.
inline constexpr uint64_t kTextViewLimit = 20971520;
/// Leading bytes that decide what a file holds.
inline constexpr uint64_t kClassifyWindow = 65536;
/// Larger files are never offered for editing.
inline constexpr uint64_t kEditableLimit = 1048576;

struct TextView {
  std::string text;      // the bytes read, decoded, without the encoding's byte-order mark
  std::string encoding;  // "utf-8" for empty and binary files
  bool truncated = false;
  uint64_t total_bytes = 0;  // the larger of the file's length and the bytes read
  bool editable = false;
};

/// Reads at most `max_bytes` (default and limit: 20 MiB) from the file's start and decodes them. Errors:
/// "<path>: requested view is too large (> 20 MB)" (checked before the file is touched), the path guard's
/// texts, "<path> is a directory", "cannot read <path>: <error>".
std::expected<TextView, std::string> read_text_view(const std::filesystem::path& root, std::string_view path,
                                                    std::optional<uint64_t> max_bytes, bool no_download);

/// The keys text, encoding, truncated, totalBytes, editable in that order.
OrderedJson text_view_json(const TextView& view);

/// Sniffs a project file: the path guard (a final link replaced by its target), then `sniff::sniff_file`.
std::expected<sniff::SniffReport, std::string> sniff_project_file(const std::filesystem::path& root,
                                                                  std::string_view path);

/// fs_read_text_view, fs_sniff and the large-file view's fs_text_window and fs_text_find; all accept loose
/// files granted through their folder.
/// Lifetime: the table captures `state` by reference.
CommandTable text_view_commands(AppState& state);

}  // namespace q7
