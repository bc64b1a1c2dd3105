// The road of a review comment to its code host: `post_review_comment` (checks, the sending claim, the
// pull request's review-action lock, the head check, the look for an earlier uncertain attempt, the outbox
// bookkeeping) and the host operations it calls, with the commands `pr_comment_add` and `pr_outbox_retry`.
//
// A send whose outcome is unknown is never simply repeated: the entry stays "sending"/uncertain on disk and the
// next attempt first looks for the comment on the host. GitHub is served here; other host kinds answer
// "bad:not-supported: …" until their roads are built.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/outbox_internal.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

ForgeResult<ReviewState> load_review_state(ForgeState& state, const PrTarget& target);

/// bad "not-supported: <what> on <kind> hosts are not available in this version of q7".
ForgeError forge_not_supported(std::string_view what, ForgeKind kind);

/// Posts one comment at once or into the pending review (opened when none is known).
ForgeResult<CommentRef> add_line_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args);

/// Under the outbox lock, stores the entry only while the account is still connected; false when it is gone.
ForgeResult<bool> outbox_add_comment(const std::filesystem::path& config_dir, const std::filesystem::path& drafts,
                                     std::string_view key, const OutboxEntry& entry, std::string_view account_id);

ForgeResult<CommentRef> post_review_comment(ForgeState& state, const std::filesystem::path& data,
                                            const PrTarget& target, const OutboxEntry& entry);

/// The pull request's review-action lock, created on first use and kept for the life of the process.
std::shared_ptr<std::mutex> pr_review_lock(ForgeState& state, const PrKey& key);
/// Takes the lock without waiting: bad "a review action on this pull request is still running" when held.
ForgeResult<std::unique_lock<std::mutex>> lock_pr_review_action(ForgeState& state, const PrKey& key);

/// `pr_comment_add`, `pr_outbox_retry`, `pr_comment_edit`, `pr_comment_delete` and `pr_thread_resolve`.
void add_comment_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
