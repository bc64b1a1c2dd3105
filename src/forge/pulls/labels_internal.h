// Labels and milestone of a pull request: the options the pickers offer (`pr_labels_options`: the repository's
// labels and open milestones, the pull request's milestone) and the edit (`pr_labels_set`: the whole label
// set, the milestone set or cleared), checked against the reloaded pull request. GitHub, GitLab, Gitea and
// Forgejo offer them; the GitLab and Gitea roads live in gitlab_changes.cc and gitea_changes.cc.
// Threads: any; blocks on its requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/pulls_internal.h"
#include "forge/pulls/changes_internal.h"

namespace q7::forge {

std::string label_options_to_json(const LabelOptions& options);

ForgeResult<LabelOptions> load_label_options(ForgeState& state, const PrTarget& target);
/// `labels`: the whole new set (none leaves them alone). Answers the reloaded pull request.
ForgeResult<PrDetail> edit_pr_milestone_and_labels(ForgeState& state, const PrTarget& target,
                                                   const std::optional<std::vector<std::string>>& labels,
                                                   const MilestoneEdit& milestone);

// The host roads. Each edit answers the outcome of its last write; "invalid milestone" and (Gitea) "unknown
// label <name>" refuse before that write.

/// `pr_labels_options` and `pr_labels_set`.
void add_label_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
