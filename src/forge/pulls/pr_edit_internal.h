// The title and description of a pull request (`pr_edit`). The edit carries the texts the user started from,
// so that a change made meanwhile on the code host is refused field by field instead of overwritten; a write
// whose answer is lost is confirmed by reading the pull request back (at once, then after 0.8 and 2 s).
// GitHub is served; GitLab and Gitea answer "bad:not-supported: …".
// Threads: any; blocks on its requests and waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

struct EditReq {
  std::optional<std::string> title;
  std::optional<std::string> baseTitle;
  std::optional<std::string> body;
  std::optional<std::string> baseBody;
};
struct EditPlan {
  std::optional<std::string> title;
  std::optional<std::string> body;
};

/// CR LF becomes LF, then trailing Unicode white space goes.
std::string normalize_pr_text(std::string_view text);
/// A blank title, a title over 256 characters or with a line feed, a description over 65,536 characters.
ForgeResult<void> check_pr_text_edit(const EditReq& edit);
/// The fields that change against `detail`; stale when the host's text moved away from the base text.
ForgeResult<EditPlan> plan_pr_text_edit(const PrDetail& detail, const EditReq& edit);
bool pr_text_matches(const PrDetail& detail, const EditPlan& plan);
/// The whole edit (no account upkeep); answers the reloaded pull request.
ForgeResult<PrDetail> edit_pr_description(ForgeState& state, const PrTarget& target, const EditReq& edit);

/// `pr_edit`.
void add_edit_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
