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
#include "forge/core/decisions_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"
#include "forge/pulls/changes_internal.h"

namespace q7::forge {

/// Every element of a host's label list as a label record (objects or not); no list gives none.
std::vector<LabelOption> collect_labels(const Json& values);
std::string label_options_to_json(const LabelOptions& options);

ForgeResult<LabelOptions> load_label_options(ForgeState& state, const PrTarget& target);
/// `labels`: the whole new set (none leaves them alone). Answers the reloaded pull request.
ForgeResult<PrDetail> edit_pr_milestone_and_labels(ForgeState& state, const PrTarget& target,
                                                   const std::optional<std::vector<std::string>>& labels,
                                                   const MilestoneEdit& milestone);

// The host roads. Each edit answers the outcome of its last write; "invalid milestone" and (Gitea) "unknown
// label <name>" refuse before that write.
/// The options of a host that pages its labels: every page of "{base}/labels", the milestones of that state, and
/// the milestone of the pull request read at `current` (left out when that read fails). `id_key`: the member
/// that names a milestone.
ForgeResult<LabelOptions> read_paged_label_options(ForgeState& state, const PrTarget& target, const std::string& base,
                                                   std::string_view milestone_state,
                                                   const ForgeResult<std::string>& current, const char* id_key);

/// `pr_labels_options` and `pr_labels_set`.
void add_label_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
