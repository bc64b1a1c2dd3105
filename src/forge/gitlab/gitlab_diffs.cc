// GitLab commit diffs, merge-request file diffs and files at a commit, from the REST API.
#include <fmt/format.h>

#include "forge/core/diffs_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// A missing key, a value that is no boolean and false all read as "not set".
bool gitlab_entry_flag(const Json& entry, const char* key) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// The first flag that is set decides: an entry marked both new and renamed is reported as added.
// With no flag set the file counts as modified.
DiffFileChange gitlab_change(const Json& entry) {
  if (gitlab_entry_flag(entry, "new_file")) return DiffFileChange::kAdded;
  if (gitlab_entry_flag(entry, "deleted_file")) return DiffFileChange::kDeleted;
  if (gitlab_entry_flag(entry, "renamed_file")) return DiffFileChange::kRenamed;
  return DiffFileChange::kModified;
}

// Falls back to "100644", git's mode for a regular non-executable file. The returned view may
// point into `entry`, which must outlive it.
std::string_view gitlab_mode(const Json& entry, const char* key) {
  if (!entry.is_object()) return "100644";
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "100644";
  return it->get_ref<const std::string&>();
}

}  // namespace

// Turns the host's per-file entries into one continuous diff text. A given `path` is compared with
// the new path only, so a renamed file is found under its new name. Without a path every entry is
// kept.
std::string gitlab_diffs_to_diff_text(std::span<const Json> entries, const std::optional<std::string>& path) {
  std::string out;
  for (const Json& entry : entries) {
    std::string_view new_path = diff_entry_text(entry, "new_path").value_or("");
    if (path && *path != new_path) continue;
    std::string_view old_path = diff_entry_text(entry, "old_path").value_or("");
    DiffFileChange change = gitlab_change(entry);
    // The header is written before the hunks are looked at, so a pure rename or mode change, which
    // has an empty diff, still appears in the result.
    append_diff_header(out, old_path, new_path, change, gitlab_mode(entry, "b_mode"), gitlab_mode(entry, "a_mode"));
    std::string_view hunks = diff_entry_text(entry, "diff").value_or("");
    if (hunks.empty()) continue;
    // For binary files the "diff" field can hold a "Binary files" sentence in place of hunks. It
    // gets its own form here and must not reach the hunk writer.
    if (hunks.size() > 11 && hunks.starts_with("Binary files")) {
      append_binary_diff(out, old_path, new_path);
      continue;
    }
    append_diff_hunks(out, old_path, new_path, change, hunks);
  }
  return out;
}

// Collects all pages of a commit's diff and passes on the `truncated` mark, so the reader can tell
// when the paging stopped early.
ForgeResult<HostDiff> gitlab_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  auto project = gitlab_project_url(target.account.host, target.key.project);
  if (!project) return std::unexpected(project.error());
  auto pages = forge_get_all_pages(*state.http, target.auth,
                                   fmt::format("{}/repository/commits/{}/diff?per_page=100", *project, sha));
  if (!pages) return std::unexpected(pages.error());
  return HostDiff{gitlab_diffs_to_diff_text(pages->items, std::nullopt), pages->truncated};
}

// Reads the diffs of the whole merge request and picks out `path` afterwards, so asking for one
// file costs as many requests as asking for all.
ForgeResult<HostDiff> gitlab_file_diff(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& path) {
  auto diffs = gitlab_list_diffs(state, target);
  if (!diffs) return std::unexpected(diffs.error());
  return HostDiff{gitlab_diffs_to_diff_text(diffs->items, path), false};
}

ForgeResult<LocalBlob> gitlab_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                           std::string_view path) {
  auto project = gitlab_project_url(target.account.host, target.key.project);
  if (!project) return std::unexpected(project.error());
  // The API takes the file path as a single URL segment, so its slashes must be encoded:
  // "src/a.cc" has to travel as "src%2Fa.cc".
  auto url = fmt::format("{}/repository/files/{}/raw?ref={}", *project, encode_url_segment(path), sha);
  auto answer = forge_send_checked(*state.http, url, target.auth);
  if (!answer) return std::unexpected(answer.error());
  return decode_file_blob(answer->body);
}

}  // namespace q7::forge
