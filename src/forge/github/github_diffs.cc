// GitHub's diffs from its REST API: a commit's changes and the pull request's files, as git's diff text.
#include <fmt/format.h>

#include "forge/core/diffs_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

constexpr uint64_t kCommitFileCap = 300;

// Any other status, an absent one included, counts as a modification, so an entry with a status
// unknown here still appears in the diff.
DiffFileChange github_change(std::string_view status) {
  if (status == "added") return DiffFileChange::kAdded;
  if (status == "removed") return DiffFileChange::kDeleted;
  if (status == "renamed") return DiffFileChange::kRenamed;
  return DiffFileChange::kModified;
}

// A rename whose content did not change: "changes" missing, zero or not a count.
bool pure_rename(const Json& entry) {
  auto it = entry.find("changes");
  if (it == entry.end() || !it->is_number_integer()) return true;
  // is_number_integer holds for signed and unsigned numbers alike, so a negative count must be
  // caught before the unsigned read below, where -1 would become a huge number of changes.
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return true;
  return it->get<uint64_t>() == 0;
}

}  // namespace

ForgeResult<HostDiff> github_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  auto repo = github_repo_url(target.key.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto answer =
      forge_get_json_cached(*state.http, fmt::format("{}/commits/{}", *repo, encode_url_segment(sha)), target.auth);
  if (!answer) return std::unexpected(answer.error());
  const Json* files = answer->is_object() ? json_find(*answer, "/files") : nullptr;
  // An answer without a list of files gives an empty diff that is not marked as truncated, not an
  // error.
  if (files == nullptr || !files->is_array()) return HostDiff{};
  const auto& entries = files->get_ref<const Json::array_t&>();
  // Reaching the cap already counts as truncated: 299 entries are taken as complete, 300 are not,
  // since the number alone cannot tell a commit of exactly 300 files from one cut there.
  return HostDiff{github_files_to_diff_text(entries, std::nullopt), entries.size() >= kCommitFileCap};
}

ForgeResult<HostDiff> github_file_diff(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& path) {
  auto pull = github_pull_request_url(target.key.host, target.key.project, target.key.number);
  if (!pull) return std::unexpected(pull.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *pull + "/files?per_page=100");
  if (!pages) return std::unexpected(pages.error());
  std::string text = github_files_to_diff_text(pages->items, path);
  // Cut at the page limit, the diff lacks files, unless the one asked for was among those read.
  bool truncated = pages->truncated && (!path || text.empty());
  return HostDiff{std::move(text), truncated};
}

std::string github_files_to_diff_text(std::span<const Json> entries, const std::optional<std::string>& path) {
  std::string out;
  for (const Json& entry : entries) {
    std::string_view new_path = diff_entry_text(entry, "filename").value_or("");
    // Only the new name is compared, so a renamed file has to be asked for by the name it has
    // after the change.
    if (path && *path != new_path) continue;
    std::string_view old_path = diff_entry_text(entry, "previous_filename").value_or(new_path);
    DiffFileChange change = github_change(diff_entry_text(entry, "status").value_or(""));
    // No file mode is read from the entry, so both sides are written as ordinary files.
    append_diff_header(out, old_path, new_path, change, "100644", "100644");
    auto patch = diff_entry_text(entry, "patch");
    if (!patch) {
      // Without a patch there are no lines to show, so the change is written as a binary one. A
      // rename with 0 changes needs only its header; a rename with 4 changes and no patch is still
      // written as binary.
      if (!(change == DiffFileChange::kRenamed && pure_rename(entry))) append_binary_diff(out, old_path, new_path);
      continue;
    }
    append_diff_hunks(out, old_path, new_path, change, *patch);
  }
  return out;
}

}  // namespace q7::forge
