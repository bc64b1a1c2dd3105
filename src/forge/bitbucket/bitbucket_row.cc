// Bitbucket Cloud's rows of the tables of account and host operations, and where its own roads take other arguments
#include <fmt/format.h>
// than their members, the small adapters that say how.
#include "forge/bitbucket/bitbucket.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Connects the Bitbucket functions to the two operation tables through which this host kind is
// reached. Functions whose arguments already fit are entered directly, others pass through shared
// templates, and the few hand-written adapters here cover the rest. Those adapters keep no state:
// they convert arguments, call on, and hand errors back unchanged. The two accessors at the end
// give out the finished tables, which are constant.
ForgeResult<void> bitbucket_edit_comment(ForgeState& state, const PrTarget& target, std::string_view,
                                         std::string_view comment_id, std::string_view body) {
  if (auto edited = bitbucket_update_comment(state, target, comment_id, std::string(body)); !edited) {
    return std::unexpected(edited.error());
  }
  return {};
}

// The thread id is the decimal key that bitbucket_parse_threads gave the thread, the id of its
// head comment. Text that is no number is refused before anything is sent. For thread "42",
// resolving sends POST to comments/42/resolve and reopening sends DELETE to the same path.
ForgeResult<void> bitbucket_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                           bool resolved) {
  auto id = parse_u64_id(thread_id);
  if (!id) return std::unexpected(id.error());
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto sent = bitbucket_send_write(state, target.auth, resolved ? "POST" : "DELETE",
                                   fmt::format("{}/comments/{}/resolve", *pr, *id), std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Sends no request and ignores both arguments: the answer is the same refusal for each pull
// request, for the reason its text gives.
ForgeResult<MergeReadiness> bitbucket_merge_blocked(ForgeState&, const PrTarget&) {
  return merge_blocked_by_host("Merge on bitbucket.org: this code host cannot refuse a merge when new commits arrive");
}

// Its members in the order of `HostOps`.
constexpr HostOps kBitbucketOps{
    .pull = detail_only<load_bitbucket_detail>,
    .files = files_with_marks<bitbucket_files>,
    .conversations = conversations_at_any_head<bitbucket_threads>,
    .commits = bitbucket_commits,
    .timeline = bitbucket_timeline,
    .checks = bitbucket_checks,
    .commit_diff = bitbucket_commit_diff,
    .file_diff = bitbucket_file_diff,
    .file_content = bitbucket_file_content,
    .add_line_comment = bitbucket_add_comment,
    .edit_comment = bitbucket_edit_comment,
    .delete_comment = delete_by_comment_id<bitbucket_delete_comment>,
    .resolve_thread = bitbucket_resolve_thread,
    .find_posted = posted_since<bitbucket_find_posted>,
    .submit_review = submit_at_head<bitbucket_submit_review>,
    .head_changed = changed_on_account_host<bitbucket_pull_request_url, bitbucket_changed_since>,
    .review_state = no_pending_review,
    .discard_review = nothing_to_discard,
    .state_changes = kCloseOnly,
    .set_state = set_state_by_number<bitbucket_set_state>,
    .inbox = bitbucket_load_inbox,
    .merge_readiness = bitbucket_merge_blocked,
    .merge_refusal = "Merging from q7 isn't available on Bitbucket Cloud",
    .list_pulls = bitbucket_list,
    .people_candidates = people_not_searchable,
    .set_people = people_not_changed,
    .text_edit = text_edited_on_the_web};

// The account table hands over the whole state, while the tables' own function wants only the
// Bitbucket part; this picks it out.
void forget_bitbucket_memory(ForgeState& state, const std::string& account_id) {
  forget_bitbucket_account(*state.bitbucket, account_id);
}

// Designated initializers must follow the order in which AccountOps declares its members, so a new
// entry goes at its declared place.
const AccountOps kBitbucketAccount{
    .name = "bitbucket",
    .title = "Bitbucket Cloud",
    .verify_token = bitbucket_verify_token,
    .hourly_limit = 900,
    .no_server_check = "Bitbucket Cloud needs no server check",
    .forget_account = forget_bitbucket_memory,
    .project_fits = is_owner_and_name_project,
    .repo_url = repo_url_at_host<bitbucket_repo_url>,
    .pull_url = pull_url_at_host<bitbucket_pull_request_url>,
};

}  // namespace

const AccountOps& bitbucket_account_ops() { return kBitbucketAccount; }

// Refers to a constexpr table with static storage, so the reference stays valid for the whole run
// and may be kept by the caller.
const HostOps& bitbucket_host_ops() { return kBitbucketOps; }

}  // namespace q7::forge
