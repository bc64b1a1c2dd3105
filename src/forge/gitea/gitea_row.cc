// Gitea and Forgejo's rows of the tables of account and host operations, and where its own roads take other arguments
// than their members, the small adapters that say how.
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

ForgeResult<void> gitea_review(ForgeState& state, const PrTarget& target, const LoadedPull& loaded,
                               const std::optional<std::string>& pending_id, std::string_view summary,
                               ReviewVerdict verdict, SummaryAttempt& attempt) {
  return gitea_submit_review(state, target, loaded.headSha, pending_id, summary, verdict, attempt);
}

MergeDone gitea_merge_done(std::string_view) { return MergeDone{}; }

ForgeResult<Json> gitea_people(ForgeState& state, const PrTarget& target, PeopleRole role, std::string_view) {
  return gitea_people_candidates(state, target, role == PeopleRole::kReviewers);
}

PeopleOutcomes gitea_people_change(ForgeState& state, const PrTarget& target, PeopleRole role,
                                   const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                   const std::vector<Person>& assignees, const std::vector<PrReviewer>&) {
  return gitea_set_people(state, target, role, add, remove, assignees);
}

// Its members in the order of `HostOps`.
constexpr HostOps kGiteaOps{.pull = detail_only<gitea_read_pull_request>,
                            .files = files_with_marks<gitea_files>,
                            .conversations = conversations_at_any_head<gitea_load_conversations>,
                            .commits = gitea_commits,
                            .timeline = gitea_timeline,
                            .checks = gitea_commit_statuses,
                            .commit_diff = gitea_commit_diff,
                            .file_diff = gitea_file_diff,
                            .file_content = gitea_file_content,
                            .add_line_comment = gitea_add_review_comment,
                            .edit_comment = edit_by_comment_id<gitea_edit_comment>,
                            .delete_comment = delete_by_comment_id<gitea_delete_comment>,
                            .resolve_thread = gitea_resolve_thread,
                            .find_posted = posted_since<gitea_find_posted>,
                            .submit_review = gitea_review,
                            .head_changed = changed_on_account_host<gitea_pull_request_url, changed_at_head_sha>,
                            .review_state = gitea_review_state,
                            .discard_review = gitea_discard_review,
                            .state_changes = kCloseAndReopen,
                            .set_state = set_state_by_number<gitea_set_state>,
                            .inbox = inbox_of_any_width<gitea_load_inbox>,
                            .merge_readiness = gitea_load_merge_readiness,
                            .merge_call = gitea_merge_call,
                            .merge_done = gitea_merge_done,
                            .merge_failure = gitea_parse_merge_failure,
                            .list_pulls = gitea_list,
                            .issue_search = gitea_search_items,
                            .label_options = gitea_label_options,
                            .set_labels = gitea_set_labels,
                            .people_candidates = gitea_people,
                            .people_kept = true,
                            .set_people = gitea_people_change,
                            .review_requests_at = gitea_review_requests_at,
                            .text_edit = gitea_text_edit,
                            .default_branch = gitea_default_branch,
                            .create_call = gitea_create_call,
                            .find_created = created_in_first_list_page,
                            .last_reviewed_head = gitea_last_reviewed_head};

const AccountOps kGiteaAccount{
    .name = "gitea",
    .title = "Gitea and Forgejo",
    .verify_token = gitea_verify_token,
    .server_probe = probe_at_host<gitea_server_probe>,
    .review_features = probe_gitea_features,
    .oauth_token_path = "/login/oauth/access_token",
    .oauth_authorize_path = "/login/oauth/authorize",
    .project_fits = is_owner_and_name_project,
    .capabilities = gitea_capabilities,
    .repo_url = repo_url_at_host<gitea_repo_url>,
    .pull_url = pull_url_at_host<gitea_pull_request_url>,
};

}  // namespace

const AccountOps& gitea_account_ops() { return kGiteaAccount; }

const HostOps& gitea_host_ops() { return kGiteaOps; }

}  // namespace q7::forge
