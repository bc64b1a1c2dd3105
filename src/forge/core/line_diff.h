// Git-style unified diff text of one file from its two versions, for hosts whose API answers file versions
// but no diff. Pure and possibly long (up to a 2000-edit search over 20000-line sides): run it on the blocking
// pool.
//
//   auto diff = compute_line_diff("a.txt", "a.txt", old_bytes, new_bytes);
//   if (diff.kind == LineDiffKind::kTooLarge) … diff.text is the header alone …
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::forge {

enum class DiffOp : uint8_t { kEqual, kDelete, kInsert };

enum class LineDiffKind : uint8_t {
  kText,      // a diff, or the header alone when nothing differs
  kBinary,    // the header and the "Binary files … differ" line
  kTooLarge,  // the header alone: a side is too big or the edits too many
};

struct LineDiff {
  LineDiffKind kind = LineDiffKind::kText;
  std::string text;
};

inline constexpr size_t kLineDiffBinaryProbe = 8000;
inline constexpr size_t kLineDiffMaxBytes = 1'048'576;
inline constexpr size_t kLineDiffMaxLines = 20'000;
inline constexpr size_t kLineDiffMaxEdits = 2'000;

/// An absent path means the file does not exist on that side; absent content counts as empty.
LineDiff compute_line_diff(const std::optional<std::string>& old_path, const std::optional<std::string>& new_path,
                           std::optional<std::string_view> old_content, std::optional<std::string_view> new_content);

/// The "diff --git" line and the new, deleted or renamed lines (mode always 100644).
std::string render_diff_header(const std::optional<std::string>& old_path, const std::optional<std::string>& new_path);

/// Lines with their "\n"; the last may lack it; an empty text has no lines.
std::vector<std::string_view> split_diff_lines(std::string_view text);

/// Appends `prefix` and `line`, and the "\ No newline at end of file" marker when the line lacks its "\n".
void push_diff_line(std::string& out, char prefix, std::string_view line);

/// The positions of the script that are not Equal, in order.
std::vector<size_t> collect_changed_indices(std::span<const DiffOp> script);

}  // namespace q7::forge
