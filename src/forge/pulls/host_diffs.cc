/*
 * Fetches commit diffs, pull request diffs and file contents through the row of the target's host
 * kind; a kind without the operation gets a not-supported error.
 */
#include "forge/pulls/host_diffs_internal.h"
#include "forge/pulls/host_ops.h"

namespace q7::forge {

ForgeResult<HostDiff> load_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  return run_host_op(&HostOps::commit_diff, "commit diffs", state, target, sha);
}

ForgeResult<HostDiff> load_host_file_diff(ForgeState& state, const PrTarget& target,
                                          const std::optional<std::string>& path) {
  return run_host_op(&HostOps::file_diff, "file diffs", state, target, path);
}

// LocalBlob, like HostDiff, has no keep_checked_fields overload of its own, so run_host_op returns
// it unchanged.
ForgeResult<LocalBlob> load_host_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                              std::string_view path) {
  return run_host_op(&HostOps::file_content, "file contents", state, target, sha, path);
}

}  // namespace q7::forge
