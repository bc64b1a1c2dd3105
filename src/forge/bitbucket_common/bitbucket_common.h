// Folder forge/bitbucket_common: what Bitbucket Cloud and Data Center share, below both kinds' folders: the bound
// of their changed-file lists and the rules of their comment writes (one comment at once, replies by parent).
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// Both kinds read at most this many pages of changed files.
inline constexpr uint32_t kBitbucketFilePages = 20;

/// Batched review comments and the summary are refused: they go one at a time, the summary with the review.
ForgeResult<void> bitbucket_refuse_mode(CommentMode mode);
/// The refusal of a comment on a whole file.
ForgeError bitbucket_no_file_comments();
/// The posted comment's id, in the thread its parent names when it is a reply.
CommentRef bitbucket_posted_ref(const Json& answer, const AddCommentArgs& args);
/// Adds the reply's parent; answers whether the comment is a reply (its anchor is then not sent).
ForgeResult<bool> bitbucket_add_parent(Json& body, const AddCommentArgs& args);

/// Brings the summary comment an earlier attempt left (`attempt.refId`, "c:<id>") to `wanted`, reading it at
/// "<pr>/comments/<id>" with its text at `text_pointer`: a comment that is gone, or an empty summary, marks the
/// summary published; the same text is left as it is; any other is written over by `rewrite(id)`.
ForgeResult<void> bitbucket_settle_summary(ForgeState& state, const PrTarget& target, const std::string& pr,
                                           std::string_view wanted, const char* text_pointer, SummaryAttempt& attempt,
                                           const std::function<ForgeResult<void>(uint64_t id)>& rewrite);

/// The first line of a commit message as its title, the rest (trimmed) as its body.
void bitbucket_set_commit_text(PrCommit& commit, const std::string& message);
/// A build status as a check: "status:<key>", named by its name (else its key), grouped by its description,
/// linked by its url. `stopped`: the kind's word for a build stopped before its end ("cancelled").
CheckRun bitbucket_status_check(std::string_view host, const std::string& key, const Json& status,
                                std::string_view stopped);
/// The checks in their order and their rollup; `read`: how many statuses were read, a full page of 100 cut short.
PrChecks bitbucket_rolled_up_checks(std::string head_sha, std::vector<CheckRun> checks, size_t read);

}  // namespace q7::forge
