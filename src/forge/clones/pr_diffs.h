// Pull-request diffs and file contents computed by the user's own git in the user's clone: one commit, the
// merge base to the head (whole or one file), the last reviewed commit to the head, and a file at a commit.
// Missing commits are fetched first (pr_refs.h). Answers carry the source "local".
// The `pr_diff`, `pr_blob` and `pr_commit_diff` commands try the user's clone first and ask the code host when
// it cannot answer.
// Threads: everything but the commands runs git and blocks; call it on the blocking pool. The commands move
// that work there themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "forge/clones/pr_links.h"
#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/records_internal.h"
#include "forge/forge.h"

namespace q7::forge {

/// Diff output kept per answer; the rest is dropped and `truncated` set.
inline constexpr uint64_t kDiffCap = 2097152;

ForgeResult<PrDiffAnswer> local_commit_diff(const std::filesystem::path& repo, std::string_view commit);

struct LocalDiffRequest {
  std::filesystem::path repo;
  std::string remote;
  std::string base;
  std::string head;
  std::string base_branch;
  uint64_t number = 0;
  std::optional<std::string> merge_base;
  std::optional<std::string> path;
  std::optional<std::string> source_branch;
  std::optional<std::string> fork_repo;
  PrRefKind kind = PrRefKind::kPull;
};
/// From the merge base of base and head to the head, fetching head and base when they are missing.
ForgeResult<PrDiffAnswer> local_file_diff(const LocalDiffRequest& request);

bool is_ancestor(const std::filesystem::path& repo, std::string_view older, std::string_view newer);
/// The reviewed commit (a full id) must still lie on the head's history.
ForgeResult<void> check_reviewed_in_pr(const std::filesystem::path& repo, std::string_view reviewed,
                                       std::string_view head);
ForgeResult<PrDiffAnswer> local_range_diff(const std::filesystem::path& repo, std::string_view reviewed,
                                           std::string_view head, const std::optional<std::string>& path);
ForgeResult<std::vector<PrFileEntry>> local_range_files(const std::filesystem::path& repo, std::string_view reviewed,
                                                        std::string_view head);
/// The entries of `diff -M -z --name-status` with the counts of `--numstat` filled in.
std::vector<PrFileEntry> parse_range_files(std::string_view name_status, std::string_view numstat);

struct NotLocal {};
/// A file at a commit; `NotLocal` when the commit or the file is not in the clone (the caller asks the host).
ForgeResult<std::variant<NotLocal, LocalBlob>> read_local_blob(const std::filesystem::path& repo,
                                                               std::string_view commit, std::string_view path);

/// `pr_diff`, `pr_blob` and `pr_commit_diff`. `ssh` is shared with the other git-backed commands.
CommandTable pr_diff_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh);

}  // namespace q7::forge
