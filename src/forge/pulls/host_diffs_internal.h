// Diffs and file contents from the code host's API: the road the diff, file and commit-diff commands take when
// the user's clone cannot answer, through the host table; one rule turns a file's bytes into its answer.
//
// Each host's roads live in its folder; the kinds without one answer "bad:not-supported: …". Every request goes through
// the code host request path (http_internal.h) with the pull request's account. Threads: the text builders are pure;
// the loaders block on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// The changes of one commit of the pull request's repository, as the host lists them (GitHub: at most 300
/// files; 300 or more set `truncated`).
ForgeResult<HostDiff> load_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha);
/// The pull request's diff from the host: one file's (`path`) or the whole pull request's. GitHub reads at most
/// 2000 changed files; past them `truncated` is set, unless the file asked for was among them.
ForgeResult<HostDiff> load_host_file_diff(ForgeState& state, const PrTarget& target,
                                          const std::optional<std::string>& path);
/// One file at a commit from the host. `sha` and `path` must have been checked by the caller.
ForgeResult<LocalBlob> load_host_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                              std::string_view path);

// The host roads by kind (each as the loader above it).

}  // namespace q7::forge
