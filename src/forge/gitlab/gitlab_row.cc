// GitLab's rows of the tables of account and host operations, and where its own roads take other arguments than their
// members, the small adapters that say how.
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab.h"
#include "forge/gitlab/gitlab_internal.h"

#ifndef Q7_GITLAB_DEVICE_CLIENT_ID
// Applies only when the build has not defined the macro itself; the value ends up in the device
// entry of kGitlabAccount below.
#define Q7_GITLAB_DEVICE_CLIENT_ID ""
#endif

namespace q7::forge {
namespace {

// The head goes through to the thread loader, which compares it with the head stored in each
// thread's position. Without a head no thread is marked outdated.
ForgeResult<std::vector<PrThread>> gitlab_conversations(ForgeState& state, const PrTarget& target,
                                                        const std::optional<std::string>& head) {
  return load_gitlab_threads(state, target, head);
}

// GitLab ties a line comment to a diff by its base, start and head commits. The arguments lack the
// base and start, so they are taken from the merge request's detail; if that can't be had, the
// error returns before anything is posted.
ForgeResult<CommentRef> gitlab_line_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  auto detail = cached_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  return gitlab_add_comment(state, target, {.comment = args, .baseSha = detail->baseSha, .startSha = detail->startSha});
}

// Status, body and secrets pass through as they came; only the leading flag is fixed here, because
// the table's member has no argument for it.
std::optional<ForgeError> gitlab_merge_failure(uint16_t status, std::string_view body,
                                               std::span<const std::string> secrets) {
  return parse_merge_failure(true, status, body, secrets);
}

// The role is left unnamed because the lookup does not depend on it: the same query finds the same
// project users whichever role is being filled.
ForgeResult<Json> gitlab_people(ForgeState& state, const PrTarget& target, PeopleRole, std::string_view query) {
  return gitlab_people_candidates(state, target, query);
}

// Here the role does matter and is passed on. The two unnamed lists at the end are dropped, so the
// change rests on the names to add and remove alone.
PeopleOutcomes gitlab_people_change(ForgeState& state, const PrTarget& target, PeopleRole role,
                                    const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                    const std::vector<Person>&, const std::vector<PrReviewer>&) {
  return gitlab_set_people(state, target, role, add, remove);
}

// The optional string is ignored: drafts are discarded by merge request, not by a single review's
// id.
ForgeResult<void> gitlab_discard(ForgeState& state, const PrTarget& target, const std::optional<std::string>&) {
  return gitlab_discard_drafts(state, target);
}

// Supplies the two JSON pointers under which a GitLab merge request keeps its update time and head
// commit. It serves as a template argument of the head_changed entry below, so its signature has
// to fit what changed_on_account_host expects.
bool gitlab_changed_since(const SinceArg& since, const Json& merge_request) {
  return pr_changed_since(since, merge_request, "/updated_at", "/diff_refs/head_sha");
}

// Its members in the order of `HostOps`.
constexpr HostOps kGitlabOps{.pull = detail_only<load_gitlab_detail>,
                             .files = files_with_marks<gitlab_files>,
                             .conversations = gitlab_conversations,
                             .commits = gitlab_commits,
                             .timeline = gitlab_timeline,
                             .checks = gitlab_checks,
                             .commit_diff = gitlab_commit_diff,
                             .file_diff = gitlab_file_diff,
                             .file_content = gitlab_file_content,
                             .add_line_comment = gitlab_line_comment,
                             .edit_comment = edit_by_comment_id<gitlab_edit_comment>,
                             .delete_comment = delete_by_comment_id<gitlab_delete_comment>,
                             .resolve_thread = gitlab_resolve_thread,
                             .find_posted = posted_in_conversations,
                             .submit_review = submit_at_head<gitlab_submit_review>,
                             .head_changed = changed_on_account_host<gitlab_merge_request_url, gitlab_changed_since>,
                             .review_state = gitlab_review_state,
                             .discard_review = gitlab_discard,
                             .state_changes = kEveryStateChange,
                             .set_state = set_state_by_number<gitlab_set_state>,
                             .inbox = inbox_of_any_width<gitlab_load_inbox>,
                             .merge_readiness = gitlab_load_merge_readiness,
                             .merge_call = gitlab_merge_call,
                             .merge_done = gitlab_merge_done,
                             .merge_failure = gitlab_merge_failure,
                             .enable_auto_merge = gitlab_enable_auto_merge,
                             .disable_auto_merge = gitlab_cancel_auto_merge,
                             .list_pulls = gitlab_list,
                             .issue_search = gitlab_search_items,
                             .label_options = gitlab_label_options,
                             .set_labels = gitlab_set_labels,
                             .people_candidates = gitlab_people,
                             .set_people = gitlab_people_change,
                             .text_edit = gitlab_text_edit,
                             .create_call = gitlab_create_call,
                             .find_created = created_in_first_list_page};

// The device entry is filled by position, not by name, so its values must stay in the order in
// which that type declares them. The sign-in paths are relative to the host, and "api" is the
// OAuth scope asked for. Project, repository and merge request URLs come from the same builders as
// the rest of the GitLab code, wrapped to fit the table.
const AccountOps kGitlabAccount{
    .name = "gitlab",
    .title = "GitLab",
    .verify_token = gitlab_verify_token,
    .server_probe = probe_at_host<gitlab_server_probe>,
    .device = {"gitlab.com",
               &SignInTestHooks::gitlab_client_id,
               Q7_GITLAB_DEVICE_CLIENT_ID,
               {"/oauth/authorize_device", "/oauth/token", "api"},
               nullptr,
               true},
    .project_fits = is_valid_project_path,
    .repo_url = repo_url_at_host<gitlab_project_url>,
    .pull_url = pull_url_at_host<gitlab_merge_request_url>,
};

}  // namespace

// The object has static storage, so callers may keep the reference for as long as the program
// runs.
const AccountOps& gitlab_account_ops() { return kGitlabAccount; }

// The table is constexpr and thus filled in at compile time; it can be read even while other
// static objects are still being initialised.
const HostOps& gitlab_host_ops() { return kGitlabOps; }

}  // namespace q7::forge
