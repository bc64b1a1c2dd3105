// Readers of unified diff text (git's form: a "diff --git " header per file, extended headers, hunks) for hosts
// that answer a pull request's changes as text. One pass over the text, no copy per line; pure functions that
// never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace q7::forge {

struct DiffFileStat {
  std::string path;
  std::optional<std::string> oldPath;  // renamed files only
  std::string status = "modified";     // "modified", "added", "deleted" or "renamed"
  uint64_t additions = 0;
  uint64_t deletions = 0;
  bool binary = false;
  bool operator==(const DiffFileStat&) const = default;
};

/// One record per "diff --git " header, in text order.
std::vector<DiffFileStat> parse_diff_file_stats(std::string_view text);
/// One section per path (a later section of the same path replaces the earlier); views into `text`.
std::map<std::string, std::string_view, std::less<>> split_diff_by_file(std::string_view text);
/// (additions, deletions): lines starting "+" but not "+++", and "-" but not "---".
std::pair<uint64_t, uint64_t> count_diff_lines(std::string_view text);
/// SHA-256 over path, one zero byte and the text; the first 10 bytes in lower-case hex.
std::string diff_fingerprint(std::string_view path, std::string_view text);

/// The names of a file in a diff header: "a/" or "b/" and the path, else the fallback ("/dev/null").
std::string diff_a_path(const std::optional<std::string>& old_path, std::string_view fallback);
std::string diff_b_path(const std::optional<std::string>& new_path, std::string_view fallback);
/// The sections of a multi-file unified diff whose "diff --git" header names `path`; the whole text without one.
std::string extract_file_diff(std::string_view diff, const std::optional<std::string>& path);

// Writing git's diff text from the per-file entries some hosts answer.
enum class DiffFileChange { kModified, kAdded, kDeleted, kRenamed };
/// The text member `key` of an entry, without a copy; none when missing or not a text.
std::optional<std::string_view> diff_entry_text(const Json& entry, const char* key);
/// The header lines every entry starts with: "diff --git", then the mode or rename lines of its change.
void append_diff_header(std::string& out, std::string_view old_path, std::string_view new_path, DiffFileChange change,
                        std::string_view added_mode, std::string_view deleted_mode);
/// "Binary files a/<old> and b/<new> differ".
void append_binary_diff(std::string& out, std::string_view old_path, std::string_view new_path);
/// The "---" and "+++" lines (/dev/null for the missing side of an added or deleted file), then the hunks,
/// ending in a line feed.
void append_diff_hunks(std::string& out, std::string_view old_path, std::string_view new_path, DiffFileChange change,
                       std::string_view hunks);

}  // namespace q7::forge
