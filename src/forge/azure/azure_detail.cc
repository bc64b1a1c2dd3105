// The Azure DevOps pull-request detail (pull request, iterations and threads, with a change stamp over all
// three) and the list pages of a repository.
#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/fallbacks_internal.h"
#include "forge/core/field_checks_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Copies the elements out, so the result does not depend on the lifetime of the answer. A missing
// or non-array "value" gives an empty list, which callers cannot tell from a list that is really
// empty.
std::vector<Json> azure_value_list(const Json& answer) {
  const Json* value = json_find(answer, "/value");
  if (value == nullptr || !value->is_array()) return {};
  return std::vector<Json>(value->begin(), value->end());
}

// Any other merge status, such as one still being computed, ends as "unknown" and not as a
// conflict.
std::string azure_mergeable_word(const Json& pull) {
  std::string status = json_str(pull, "/mergeStatus");
  if (status == "succeeded") return "clean";
  if (status == "conflicts") return "conflicts";
  return "unknown";
}

// A list resource of the pull request, read conditionally: whether the answer was fresh, and its "value".
ForgeResult<std::pair<bool, std::vector<Json>>> list_pr_resource(ForgeState& state, const AccountApiRef& view,
                                                                 const PrKey& key, std::string_view resource) {
  auto url = azure_pr_resource_url(view, key, resource, "");
  if (!url) return std::unexpected(url.error());
  auto answer = azure_get_json_cached(state, view, *url);
  if (!answer) return std::unexpected(answer.error());
  return std::pair{answer->fresh, azure_value_list(answer->json)};
}

}  // namespace

// The sign of the vote decides, not its size: 10 and 5 both give "approved", -5 and -10 both give
// "changesRequested". Zero, a missing vote or one that is not an integer counts as "pending". The
// refused counter is handed to json_records and belongs to the caller, who reports it.
std::vector<PrReviewer> collect_azure_reviewers(const Json& reviewers, const std::optional<AzureViewer>& viewer,
                                                size_t& refused) {
  std::vector<PrReviewer> out;
  for (const Json* reviewer : json_records(reviewers, refused)) {
    const Json* vote = json_find(*reviewer, "/vote");
    int64_t value = vote != nullptr && vote->is_number_integer() ? vote->get<int64_t>() : 0;
    out.push_back({azure_parse_identity(*reviewer, viewer), value > 0   ? "approved"
                                                            : value < 0 ? "changesRequested"
                                                                        : "pending"});
  }
  return out;
}

std::vector<PrLabel> collect_active_names(const Json& labels, size_t& refused) {
  std::vector<PrLabel> out;
  for (const Json* label : json_records(labels, refused)) {
    auto name = json_opt_str(*label, "/name");
    const Json* active = json_find(*label, "/active");
    // A label is dropped for inactivity just when the host says false outright; one without the
    // flag is kept. Labels dropped on this line are not added to refused.
    if (!name || (active != nullptr && active->is_boolean() && !active->get<bool>())) continue;
    out.push_back({.name = *name});
  }
  return out;
}

// The flag in the pair tells whether the answer was fresh. The same reader serves threads below,
// so both lists share one way of caching and failing.
ForgeResult<std::pair<bool, std::vector<Json>>> azure_list_iterations(ForgeState& state, const AccountApiRef& view,
                                                                      const PrKey& key) {
  return list_pr_resource(state, view, key, "iterations");
}

ForgeResult<std::pair<bool, std::vector<Json>>> azure_list_threads_fresh(ForgeState& state, const AccountApiRef& view,
                                                                         const PrKey& key) {
  return list_pr_resource(state, view, key, "threads");
}

// For callers that need the threads but not whether they changed since the last read; the flag is
// dropped here.
ForgeResult<std::vector<Json>> azure_list_threads(ForgeState& state, const AccountApiRef& view, const PrKey& key) {
  auto listed = azure_list_threads_fresh(state, view, key);
  if (!listed) return std::unexpected(listed.error());
  return std::move(listed->second);
}

// Reads the three parts one after another and stops at the first failure, so a result is always
// complete. The freshness of each part is kept beside its data, which lets a caller see whether
// anything changed before it builds a detail.
ForgeResult<AzurePullReads> azure_read_pull_parts(ForgeState& state, const AccountApiRef& view, const PrKey& key) {
  auto url = azure_pull_request_url(view, key);
  if (!url) return std::unexpected(url.error());
  auto pull = azure_get_json_cached(state, view, azure_add_api_version(view, *url));
  if (!pull) return std::unexpected(pull.error());
  auto iterations = azure_list_iterations(state, view, key);
  if (!iterations) return std::unexpected(iterations.error());
  auto threads = azure_list_threads_fresh(state, view, key);
  if (!threads) return std::unexpected(threads.error());
  return AzurePullReads{std::move(*pull), std::move(*iterations), std::move(*threads)};
}

// Sends no requests: everything comes from answers already read plus the viewer, so the same
// answers can be turned into a detail wherever they were fetched.
ForgeResult<PrDetail> azure_read_detail(const AzureDetailAnswers& answers, const PrTarget& target,
                                        std::string_view org_text, const AzureViewer& viewer) {
  const Json& pull = answers.pull;
  auto summary = azure_parse_pr_summary(pull, target.account.host, org_text, target.account.id, viewer);
  if (!summary) return std::unexpected(ForgeError::network("unexpected pull request shape"));
  // Guards against an answer for another pull request, which would otherwise be stored and shown
  // under the key that was asked for.
  if (summary->number != target.key.number) {
    return std::unexpected(ForgeError::network(
        fmt::format("the code host answered pull request #{} when asked for #{}", summary->number, target.key.number)));
  }
  PrDetail d;
  d.summary = std::move(*summary);
  // The key and project come from the target and not from the answer, so the detail stays filed
  // under the address it was requested with.
  d.summary.key = target.key.canonical();
  d.summary.project = target.key.project;
  // The newest iteration is preferred for the head because the file list and diffs are built from
  // the same iteration. The pull request's last merge source is the fallback, and with neither
  // there is no head to show, so the read fails.
  auto latest = azure_parse_latest_iteration(answers.iterations);
  if (latest && is_object_id(latest->source_commit)) {
    d.headSha = latest->source_commit;
  } else if (auto head = json_opt_str(pull, "/lastMergeSourceCommit/commitId")) {
    d.headSha = *head;
  } else {
    return std::unexpected(ForgeError::network("the pull request has no source commit"));
  }
  auto common = latest ? keep_commit_sha(latest->common_commit) : std::nullopt;
  // The base is the commit the latest iteration shares with the target branch; without a usable
  // one the helper is given the pull request to fall back on. The last resort is an empty string,
  // not an error.
  d.baseSha = or_last_merge_target_commit(std::move(common), pull).value_or("");
  // Stays unset when the base is empty or not an object id, so no later step takes an unusable
  // value for a commit.
  if (is_object_id(d.baseSha)) d.startSha = d.baseSha;
  d.summary.headSha = d.headSha;
  // Replaces the time from the summary with a stamp computed over all three answers, so iterations
  // and threads take part in it and not just the pull request itself.
  d.summary.updatedAt = azure_pr_change_stamp(pull, answers.iterations, answers.threads);
  const Json* created_by = json_find(pull, "/createdBy");
  bool is_author = created_by != nullptr && json_id_matches(*created_by, viewer.id);
  // Counted apart because the detail reports them separately; they are summed just for the log
  // line.
  size_t reviewers_out = 0;
  size_t labels_out = 0;
  d.reviewers = collect_azure_reviewers(json_member(pull, "reviewers"), viewer, reviewers_out);
  d.labels = collect_active_names(json_member(pull, "labels"), labels_out);
  d.refused = {.reviewers = reviewers_out, .labels = labels_out};
  log_refused_elements(target.account.host, target, reviewers_out + labels_out, "reviewer or label",
                       "reviewers and labels");
  d.body = json_str(pull, "/description");
  const Json* fork = json_find(pull, "/forkSource");
  // Both a missing member and an explicit JSON null mean that the source branch is in the same
  // repository.
  d.crossRepo = fork != nullptr && !fork->is_null();
  d.mergeable = azure_mergeable_word(pull);
  d.capabilities = host_capabilities(ForgeKind::kAzure);
  d.autoMerge = azure_merge_strategy(pull, json_find(pull, "/autoCompleteSetBy"));
  // Approval is withheld from the author, who is recognised by id and not by name. Merging is
  // reported as unavailable for every viewer.
  d.viewer = {
      .canComment = true, .canApprove = !is_author, .canMerge = false, .isAuthor = is_author, .canUpdate = true};
  return d;
}

// The viewer is resolved first because the reviewers, the author flag and the right to approve are
// all worked out against that identity. Each step returns its error unchanged.
ForgeResult<PrDetail> load_azure_detail(ForgeState& state, const PrTarget& target) {
  AccountApiRef view = account_api_ref(target);
  auto user = azure_connection_user(state, view);
  if (!user) return std::unexpected(user.error());
  auto org = azure_account_org(view);
  if (!org) return std::unexpected(org.error());
  auto reads = azure_read_pull_parts(state, view, target.key);
  if (!reads) return std::unexpected(reads.error());
  auto split = azure_split_project(view, target.key);
  if (!split) return std::unexpected(split.error());
  // Placed after the reads, so a project is remembered once its pull request has really been
  // answered.
  remember_recent_azure_project(target.account.id, split->first);
  // The detail is rebuilt whether or not the answers were fresh, so the flags are left behind and
  // just the data moves on.
  AzureDetailAnswers answers{.pull = std::move(reads->pull.json),
                             .iterations = std::move(reads->iterations.second),
                             .threads = std::move(reads->threads.second)};
  return azure_read_detail(answers, target, *org, AzureViewer{.id = user->id, .login = user->name});
}

ForgeResult<PrListPage> azure_list(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  auto page = parse_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  AccountApiRef view = account_api_ref(target);
  auto user = azure_connection_user(state, view);
  if (!user) return std::unexpected(user.error());
  auto start = start_numbered_list(target, request);
  if (!start) return std::unexpected(start.error());
  // A list has no pull request number, but the repository URL is built from a full key, so 1 fills
  // that field.
  auto repo = azure_repo_api_url(view, PrKey{target.account.host, start->project, 1});
  if (!repo) return std::unexpected(repo.error());
  // Open, closed, merged, all.
  constexpr std::string_view kStatuses[] = {"active", "abandoned", "completed", "all"};
  // The enum value is used directly as the index, so the table must keep the order in which the
  // states are declared. A new state needs an entry here, or the read runs past the array.
  std::string_view status = kStatuses[static_cast<int>(request.listState)];
  // Pages count from 1 while the host wants an offset: page 1 skips nothing and page 3 skips two
  // full pages.
  std::string url = fmt::format("{}/pullrequests?searchCriteria.status={}&$top={}&$skip={}", *repo, status,
                                kListPageSize, (start->page - 1) * kListPageSize);
  // The one author filter supported is the viewer, as the page's authorFilter says. The host
  // filters by user id, which is why the user had to be read first.
  if (request.author && request.author->me) url += "&searchCriteria.creatorId=" + form_encode(user->id);
  url = azure_add_api_version(view, url);
  // The project text is part of this URL, so one that cannot form a valid address is reported as
  // bad input before anything is sent.
  if (!parse_url(url)) return std::unexpected(ForgeError::bad("invalid project"));
  auto answer = azure_get_json(state, view, url);
  if (!answer) return std::unexpected(answer.error());
  auto org = azure_account_org(view);
  if (!org) return std::unexpected(org.error());
  PrListPage out{.querySyntax = "none", .authorFilter = "me"};
  const Json& entries = json_member(*answer, "value");
  AzureViewer viewer{.id = user->id, .login = user->name};
  size_t refused = 0;
  for (const Json* entry : json_records(entries, refused)) {
    // An entry that yields no summary is left out and the rest of the page still shows.
    if (auto summary = azure_parse_pr_summary(*entry, target.account.host, *org, target.account.id, viewer)) {
      out.items.push_back(std::move(*summary));
    }
  }
  note_refused_results(out, target.account.host, refused);
  // Paging goes by the number of raw entries, not by the items kept. Otherwise a full page with
  // one unreadable entry would look short and could end the list early.
  out.next = next_page_token(start->page, entries.is_array() ? entries.size() : 0);
  return out;
}

// Auto-merge counts as on when someone has set it, so a missing or null setter gives none even if
// a merge strategy is filled in.
std::optional<AutoMerge> azure_merge_strategy(const Json& pull, const Json* set_by) {
  if (set_by == nullptr || set_by->is_null()) return std::nullopt;
  auto strategy = json_opt_str(pull, "/completionOptions/mergeStrategy");
  AutoMerge out;
  // An absent or unlisted strategy, for example "noFastForward", falls to "merge".
  out.method = strategy == "squash"        ? "squash"
               : strategy == "rebase"      ? "rebase"
               : strategy == "rebaseMerge" ? "rebaseMerge"
                                           : "merge";
  // The unique name is preferred because display names can be shared; with neither, the setting is
  // still returned but without a person.
  auto by = json_opt_str(*set_by, "/uniqueName");
  if (!by) by = json_opt_str(*set_by, "/displayName");
  if (by) out.by = Person{.login = *by};
  return out;
}

}  // namespace q7::forge
