// A pull request's head on a local branch of the user's clone, in its own working tree or in a new worktree
// beside it, and the description of what such a checkout would meet. Refusals carry coded prefixes ("dirty:",
// "busy:", "exists:", "diverged:") so the interface can offer the matching remedy.
// Threads: everything runs git and blocks; call it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/command.h"
#include "forge/clones/pr_links.h"
#include "forge/forge.h"

namespace q7::forge {

struct CheckoutTarget {
  std::string headRef;
  std::string baseRef;
  std::optional<std::string> headSha;
  std::optional<std::string> sourceRepo;
  uint64_t number = 0;
  bool crossRepo = false;
  PrRefKind refKind = PrRefKind::kPull;
};

struct CheckoutInfo {
  std::optional<std::string> repoDir;
  std::optional<std::string> current;
  uint32_t dirty = 0;
  std::optional<std::string> busy;
  std::string branch;
  std::string branchState;  // "none", "foreign", "unknown", "same", "behind", "diverged"
  std::optional<std::string> worktreePath;
  bool crossRepo = false;
};
OrderedJson checkout_info_json(const CheckoutInfo& info);

struct CheckoutResult {
  std::string branch;
  std::string path;
  std::string sha;
  std::optional<std::string> upstream;
};
OrderedJson checkout_result_json(const CheckoutResult& result);

/// The branch a checkout would use: the head branch for a same-repository pull request, else "pr/<n>-<head>"
/// or "pr/<n>".
std::string local_branch_name(const CheckoutTarget& target);
/// "<name>-pr-<n>" (then "-2" … "-20") beside the repository; none when all are taken.
std::optional<std::filesystem::path> free_worktree_path(const std::filesystem::path& repo, uint64_t number);

ForgeResult<CheckoutInfo> pr_checkout_state(const std::filesystem::path& repo, const std::string& remote,
                                            const CheckoutTarget& target);
ForgeResult<CheckoutResult> checkout_pr_branch(const std::filesystem::path& repo, const std::string& remote,
                                               const CheckoutTarget& target, bool worktree,
                                               const std::string& requested);

}  // namespace q7::forge

namespace q7 {
class AppState;
}

namespace q7::forge {

/// `pr_checkout_info` and `pr_checkout`.
CommandTable pr_checkout_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh);

}  // namespace q7::forge
