// Bringing a pull request's commits into the user's clone: the code host's pull-request ref (or the source
// branch) is fetched into q7's own namespace `refs/q7/<tag>/<number>/{head,merge,source,base}`, checked against
// the head the host reported, and its commit id answered. Fetches write no FETCH_HEAD, no tags, nothing in
// submodules, and run no hooks of the repository.
// Threads: everything runs git and blocks; call it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/clones/pr_links.h"
#include "forge/core/text_internal.h"
#include "forge/forge.h"

namespace q7::forge {

/// The tag used in ref names: "pr", "mr", "az", "bb", "bbdc".
std::string_view pr_ref_tag(PrRefKind kind);
/// "refs/q7/<tag>/<number>"
std::string pr_ref_prefix(PrRefKind kind, uint64_t number);
/// The code host's ref of the pull request ("" for Bitbucket Cloud, which has none).
std::string pr_source_ref(PrRefKind kind, uint64_t number);

/// "workspace/repository", each 1 to 128 of ASCII letters, digits, "-", "." and "_", not starting with "-" or ".".
bool is_valid_fork_repo(std::string_view text);

bool has_commit(const std::filesystem::path& repo, std::string_view commit);
std::optional<std::string> rev_parse_commit(const std::filesystem::path& repo, std::string_view revision);

std::vector<std::string> build_fetch_args(std::string_view remote, std::string_view source_ref,
                                          std::string_view local_ref);
ForgeResult<void> fetch_into_ref(const std::filesystem::path& repo, std::string_view remote,
                                 std::string_view source_ref, std::string_view local_ref);

struct PrHeadSource {
  std::string remote;
  PrRefKind kind = PrRefKind::kPull;
  uint64_t number = 0;
  std::optional<std::string> head;
  std::optional<std::string> source_branch;
  std::optional<std::string> fork_repo;
};

/// Fetches the head (always) and answers its commit id.
ForgeResult<std::string> fetch_pr_head(const std::filesystem::path& repo, const PrHeadSource& source);
/// Fetches only when the given head commit is missing; fails when it is still missing after that.
ForgeResult<void> ensure_pr_head_local(const std::filesystem::path& repo, const PrHeadSource& source);

}  // namespace q7::forge
