// Bitbucket Data Center's rows of the tables of account and host operations, and where its own roads take other
// arguments than their members, the small adapters that say how.
#include "forge/bitbucket_dc/bitbucket_dc.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Connects the Bitbucket Data Center functions to the two tables through which the rest of the
// program calls a code host. Callers get a table from one of the accessors at the end and call
// through its members, which lead either straight to a function or through an adapter that drops,
// converts or looks up arguments. The adapters keep no state of their own: whatever lasts between
// calls lives in the ForgeState handed through. Operations this host does not offer are filled
// with functions that answer with a fixed explanation, so their members are still set.
ForgeResult<std::vector<PrThread>> bbdc_conversations(ForgeState& state, const PrTarget& target,
                                                      const std::optional<std::string>&) {
  size_t refused = 0;
  auto threads = bbdc_pr_activities(state, target, target.account.login, &refused);
  // Dropped comments are reported only when the conversations were loaded. After a failure the
  // error itself is returned and a partial count would say nothing useful.
  if (threads) {
    note_refused_elements(state, "threads", target.account.host, target, refused, "comment or reply",
                          "comments and replies");
  }
  return threads;
}

// The table wants plain text, so a diff without text becomes an empty one. The truncated flag is
// carried over, which lets the caller tell a cut diff from a complete one.
ForgeResult<HostDiff> bbdc_file_diff(ForgeState& state, const PrTarget& target,
                                     const std::optional<std::string>& path) {
  auto diff = bbdc_pr_file_diff(state, target, path);
  if (!diff) return std::unexpected(diff.error());
  return HostDiff{.text = diff->text.value_or(""), .truncated = diff->truncated};
}

// Posting a comment here also takes the pull request's base commit, which the table's arguments
// lack. It comes from the cached detail, and if that cannot be had the error is returned before
// anything is posted.
ForgeResult<CommentRef> bbdc_line_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  auto detail = cached_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  return bbdc_add_comment(state, target, args, detail->baseSha);
}

// The unnamed argument is part of the table's signature but is not needed here, as the comment's
// own id is enough to edit it.
ForgeResult<void> bbdc_edit(ForgeState& state, const PrTarget& target, std::string_view, std::string_view comment_id,
                            std::string_view body) {
  return bbdc_edit_comment(state, target, comment_id, std::string(body));
}

// Refuses without contacting the server, whichever thread is named and whether it is to be
// resolved or reopened.
ForgeResult<void> bbdc_resolve_thread(ForgeState&, const PrTarget&, std::string_view, bool) {
  return std::unexpected(
      ForgeError::bad("resolving conversations on Bitbucket Data Center isn't available from q7 yet"));
}

// Answers from fixed text without a request. The table's `merge_refusal` says the same for an
// attempted merge, so the two wordings should be changed together.
ForgeResult<MergeReadiness> bbdc_merge_blocked(ForgeState&, const PrTarget&) {
  return merge_blocked_by_host("Merge on the code host: merging from q7 isn't available on Bitbucket Data Center yet");
}

// Passes on the names to add and remove together with the present reviewers, and drops the list of
// persons, which bbdc_set_people does not take.
PeopleOutcomes bbdc_people_change(ForgeState& state, const PrTarget& target, PeopleRole role,
                                  const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                  const std::vector<Person>&, const std::vector<PrReviewer>& reviewers) {
  return bbdc_set_people(state, target, role, add, remove, reviewers);
}

// The address is handed over still wrapped in its result, so a failure to build it is left to
// pull_changed_at. bbdc_changed_since supplies the part that knows this host's field names.
ForgeResult<bool> bbdc_head_changed(ForgeState& state, const PrTarget& target, const std::optional<SinceArg>& since) {
  return pull_changed_at(state, target, bbdc_pr_url(target), since, bbdc_changed_since);
}

// Its members in the order of `HostOps`.
constexpr HostOps kBitbucketDcOps{.pull = detail_only<load_bbdc_detail>,
                                  .files = files_with_marks<bbdc_files>,
                                  .conversations = bbdc_conversations,
                                  .commits = bbdc_commits,
                                  .timeline = bbdc_timeline,
                                  .checks = bbdc_checks,
                                  .commit_diff = bbdc_commit_diff,
                                  .file_diff = bbdc_file_diff,
                                  .file_content = bbdc_file_content,
                                  .add_line_comment = bbdc_line_comment,
                                  .edit_comment = bbdc_edit,
                                  .delete_comment = delete_by_comment_id<bbdc_delete_comment>,
                                  .resolve_thread = bbdc_resolve_thread,
                                  .find_posted = posted_in_conversations,
                                  .submit_review = submit_at_head<bbdc_submit_review>,
                                  .withdraw_unreviewed_approval = bbdc_withdraw_unreviewed_approval,
                                  .status_before_approval = bbdc_status_before_approval,
                                  .head_changed = bbdc_head_changed,
                                  .review_state = no_pending_review,
                                  .discard_review = nothing_to_discard,
                                  .state_changes = kCloseAndReopen,
                                  .set_state = set_state_by_number<bbdc_set_state>,
                                  .inbox = inbox_of_any_width<bbdc_load_inbox>,
                                  .merge_readiness = bbdc_merge_blocked,
                                  .merge_refusal = "Merging from q7 isn't available on Bitbucket Data Center yet",
                                  .list_pulls = bbdc_list,
                                  .people_candidates = bbdc_people_candidates,
                                  .set_people = bbdc_people_change,
                                  .text_edit = text_edited_on_the_web};

// The table's error type is plain text, so a ForgeError is turned into its display form here.
// Because the two result types differ, the probe's value has to be moved out explicitly and cannot
// be returned as it is.
std::expected<OrderedJson, std::string> bbdc_probe(ForgeState& state, const std::string& host,
                                                   const std::string& base_path) {
  auto probe = bbdc_version_probe(state, host, base_path);
  if (!probe) return std::unexpected(forge_error_display(probe.error()));
  return std::move(*probe);
}

// C++ requires these initialisers to follow the order in which AccountOps declares its members, so
// a new entry has to go in at its declared place. Members not named here keep their defaults.
const AccountOps kBitbucketDcAccount{
    .name = "bitbucket-dc",
    .title = "Bitbucket Data Center",
    .verify_token = bbdc_verify_token,
    .server_path = true,
    .api_base_at_path = bbdc_api_base,
    .server_probe = bbdc_probe,
    .project_fits = is_owner_and_name_project,
    .repo_url = bbdc_repo_url,
    .pull_url = bbdc_pull_request_url,
    .match_remote = bbdc_match_remote,
    .links_only_matched_remotes = true,
};

}  // namespace

// The tables are local to this source file, so these accessors are the way to reach them. Both
// objects exist for the whole run of the program, and callers may keep the references.
const AccountOps& bbdc_account_ops() { return kBitbucketDcAccount; }

const HostOps& bbdc_host_ops() { return kBitbucketDcOps; }

}  // namespace q7::forge
