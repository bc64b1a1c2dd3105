// Azure DevOps commit diffs and files at a commit. The host answers a commit's changed paths but no diff, so
// each file's two sides are read (the commit and its first parent) and diffed here on the blocking pool.
#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/line_diff.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Serves both as the page size asked of the host and as the truncation mark: a commit that lists
// 30 changes is reported as truncated even when it has exactly 30, because no second page is read
// to find out.
constexpr size_t kAzureCommitChanges = 30;

// One side of a changed file: none when the file is not there at that commit.
ForgeResult<std::optional<AzureBlob>> azure_commit_side(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                                        std::string_view commit, const std::string& path) {
  return azure_file_at_commit(state, view, key, commit, path, kLineDiffMaxBytes);
}

}  // namespace

// The id is checked before it becomes part of a URL. One failed read of either side fails the
// whole diff, so a caller gets no partial text.
ForgeResult<HostDiff> azure_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  if (!is_object_id(sha)) return std::unexpected(ForgeError::bad("invalid commit id"));
  AccountApiRef view = account_api_ref(target);
  auto repo = azure_repo_api_url(view, target.key);
  if (!repo) return std::unexpected(repo.error());
  auto commit = azure_get_json(state, view, azure_add_api_version(view, fmt::format("{}/commits/{}", *repo, sha)));
  if (!commit) return std::unexpected(commit.error());
  std::optional<std::string> parent;
  // A root commit has no parent, so no old side is read below and its files come out as new ones.
  // For a merge commit the first parent alone is the base.
  if (const Json* parents = json_find(*commit, "/parents");
      parents != nullptr && parents->is_array() && !parents->empty() && parents->front().is_string()) {
    parent = parents->front().get<std::string>();
  }
  auto listed = azure_get_json(
      state, view,
      azure_add_api_version(view, fmt::format("{}/commits/{}/changes?top={}&skip=0", *repo, sha, kAzureCommitChanges)));
  if (!listed) return std::unexpected(listed.error());
  std::vector<Json> entries;
  if (const Json* changes = json_find(*listed, "/changes"); changes != nullptr && changes->is_array()) {
    entries.assign(changes->begin(), changes->end());
  }
  HostDiff out{.truncated = entries.size() >= kAzureCommitChanges};
  for (const AzureChange& change : azure_parse_changes(entries)) {
    // For a file renamed from a.c to b.c, the new side is b.c at this commit and the old side is
    // a.c at the parent. Without an old path both sides use the same name.
    AzureFileSides sides{.old_path = change.oldPath.value_or(change.path), .new_path = change.path};
    if (change.status != "deleted") {
      auto side = azure_commit_side(state, view, target.key, sha, change.path);
      if (!side) return std::unexpected(side.error());
      sides.new_side = std::move(*side);
    }
    if (parent && change.status != "added") {
      auto side = azure_commit_side(state, view, target.key, *parent, *sides.old_path);
      if (!side) return std::unexpected(side.error());
      sides.old_side = std::move(*side);
    }
    // The paths follow what was actually found, not the listed status: a side that is missing
    // loses its path, so the file reads as added or deleted. With neither side there is nothing to
    // show.
    if (!sides.new_side) sides.new_path.reset();
    if (!sides.old_side) sides.old_path.reset();
    if (!sides.old_path && !sides.new_path) continue;
    auto text = azure_compute_file_diff(sides, target.account.host);
    if (!text) return std::unexpected(text.error());
    out.text += *text;
  }
  return out;
}

ForgeResult<LocalBlob> azure_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                          std::string_view path) {
  AccountApiRef view = account_api_ref(target);
  auto object = azure_get_item(state, view, target.key, sha, path);
  if (!object) return std::unexpected(object.error());
  if (!*object) return std::unexpected(ForgeError::notfound("no such file at that commit"));
  // The path is first resolved to an object id, then the bytes are read under the text cap, which
  // is separate from the diff limit used above.
  auto blob = azure_get_blob(state, view, target.key, **object, kBlobTextCap);
  if (!blob) return std::unexpected(blob.error());
  // Past the cap the answer carries just the size, with no content to decode.
  if (blob->too_large) return LocalBlob{.size = blob->size};
  return decode_file_blob(blob->bytes);
}

}  // namespace q7::forge
