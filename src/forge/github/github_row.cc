// GitHub's rows of the tables of account and host operations, and where its own roads take other arguments than their
// members, the small adapters that say how.
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github.h"
#include "forge/github/github_internal.h"

#ifndef Q7_GITHUB_DEVICE_CLIENT_ID
// Fills two constant tables, one of operations on pull requests and one of account operations, and
// hands out references to them. Most entries name a GitHub function directly; where the arguments
// differ, a small adapter or a template wrapper stands between. Some entries are plain data that
// describe the host, such as which state changes it offers. Callers go through the two accessors
// at the end and share the same tables. The client id of the device sign-in can be set by the
// build through this macro.
#define Q7_GITHUB_DEVICE_CLIENT_ID ""
#endif

namespace q7::forge {
namespace {

// GitHub answers 401 for an expired sign-in, GitLab for a user who may not merge.
std::optional<ForgeError> github_merge_failure(uint16_t status, std::string_view body,
                                               std::span<const std::string> secrets) {
  // The fixed first argument selects GitHub's reading of the status; the table's signature has no
  // place for it, which is why this adapter exists.
  return parse_merge_failure(false, status, body, secrets);
}

// Gives the shared change check what is particular to GitHub: the pull request's address and the
// head commit as the thing to compare.
ForgeResult<bool> github_head_changed(ForgeState& state, const PrTarget& target, const std::optional<SinceArg>& since) {
  auto url = github_pull_request_url(target.key.host, target.key.project, target.key.number);
  // The address is handed on as a result, error included, so a failed address is dealt with in
  // pull_changed_at and not here.
  return pull_changed_at(state, target, url, since, changed_at_head_sha);
}

// Its members in the order of `HostOps`.
constexpr HostOps kGithubOps{.pull = github_pull,
                             .files = github_files,
                             .conversations = conversations_at_any_head<github_threads>,
                             .commits = github_commits,
                             .timeline = github_timeline,
                             .checks = github_checks,
                             .commit_diff = github_commit_diff,
                             .file_diff = github_file_diff,
                             .file_content = github_file_content,
                             .add_line_comment = github_add_comment,
                             .edit_comment = github_edit_comment,
                             .delete_comment = github_delete_comment,
                             .resolve_thread = github_resolve_thread,
                             .find_posted = posted_in_conversations,
                             .submit_review = github_submit_review,
                             .head_changed = github_head_changed,
                             .review_state = github_review_state,
                             .discard_review = github_discard_review,
                             .state_changes = kEveryStateChange,
                             .set_state = github_set_state,
                             .inbox = inbox_of_any_width<load_github_inbox>,
                             .merge_readiness = github_load_merge_readiness,
                             .merge_call = github_merge_call,
                             .merge_done = github_merge_done,
                             .merge_failure = github_merge_failure,
                             .enable_auto_merge = github_enable_auto_merge,
                             .disable_auto_merge = github_disable_auto_merge,
                             .list_pulls = github_list_pulls,
                             .issue_search = github_search_items,
                             .label_options = github_label_options,
                             .set_labels = github_set_labels,
                             .people_candidates = github_people_candidates,
                             .people_kept = true,
                             .set_people = github_set_people,
                             .review_requests_at = github_review_requests_at,
                             .text_edit = github_text_edit,
                             .link_status = github_link_status,
                             .create_call = github_create_call,
                             .find_created = github_find_created,
                             .mark_viewed = github_mark_viewed,
                             .mark_viewed_batch = github_mark_viewed_batch,
                             .last_reviewed_head = github_last_reviewed_head};

// Designated initializers have to follow the order in which AccountOps declares its members, or
// the table does not compile. In `device` the pointer to member names a part of SignInTestHooks
// without an object, so whoever reads it must supply one. The last group holds the two OAuth paths
// and the requested scopes, separated by a space as OAuth wants them. The address wrappers take
// the GitHub function as a template argument, so no state has to be stored beside the entry.
const AccountOps kGithubAccount{
    .name = "github",
    .title = "GitHub",
    .verify_token = github_verify_token,
    .server_probe = github_server_probe,
    .device = {"github.com",
               &SignInTestHooks::github_client_id,
               Q7_GITHUB_DEVICE_CLIENT_ID,
               {"/login/device/code", "/login/oauth/access_token", "repo read:org"}},
    .project_fits = is_owner_and_name_project,
    .repo_url = repo_url_at_host<github_repo_url>,
    .pull_url = pull_url_at_host<github_pull_request_url>,
};

}  // namespace

// The table is const but not constexpr, so the language does not promise that it is filled before
// static objects of other files are initialized. Call this from running code, not from such an
// initializer.
const AccountOps& github_account_ops() { return kGithubAccount; }

// This table is constexpr and therefore complete before any code runs. The reference stays valid
// for the whole run, so callers may keep it.
const HostOps& github_host_ops() { return kGithubOps; }

}  // namespace q7::forge
