// The Bitbucket Cloud adapter requests, its tables, and the roads of the token check, detail, conversations,
// timeline, commits and checks.
#include <fmt/format.h>

#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pr_list_pages_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Serves Bitbucket Cloud's lists, details, conversations, commits and checks, mostly by building
// an address, reading JSON and passing it to a bitbucket_parse function. Loading a detail is the
// longest path: it reads the pull request and the viewer, widens both tip hashes to full length
// and then asks for their merge base. Learned hashes, merge bases and recent projects live in the
// tables behind state.bitbucket, shared under one mutex. That mutex is held just for the table
// access and is released before a request goes out, so two callers may ask the host the same thing
// and the later answer is the one kept.
ForgeResult<std::string> bb_pr_url(const PrTarget& target) {
  return bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
}

// Every value of the paged list at `url`, at most `pages` pages, and the count of those that were not objects.
ForgeResult<PagedItems> bb_values(ForgeState& state, const PrTarget& target, const std::string& url, uint32_t pages) {
  return forge_get_all_values(*state.http, target.auth, url, pages);
}

// The state is tried first, then the approved flag, then the role. A participant with neither
// verdict nor reviewer role, such as one who only commented, yields nullopt and is left out by
// bb_reviewers.
std::optional<std::string> bb_reviewer_state(const Json& participant) {
  std::string state = json_str(participant, "/state");
  if (state == "approved") return "approved";
  if (state == "changes_requested") return "changesRequested";
  if (const Json* approved = json_find(participant, "/approved"); approved != nullptr && *approved == Json(true)) {
    return "approved";
  }
  if (json_str(participant, "/role") == "REVIEWER") return "pending";
  return std::nullopt;
}

// The participants with a verdict or the reviewer role, then the reviewers not yet listed; elements of either
// list that are no objects are counted in `refused` instead.
std::vector<PrReviewer> bb_reviewers(const Json& pull, const BitbucketUser& viewer, size_t& refused) {
  std::vector<PrReviewer> out;
  for (const Json* entry : json_records(json_member(pull, "participants"), refused)) {
    auto state = bb_reviewer_state(*entry);
    if (!state) continue;
    const Json* user = json_find(*entry, "/user");
    // An entry without a user is kept with an empty Person, so its verdict still shows.
    out.push_back({user != nullptr ? bitbucket_parse_person(*user, &viewer) : Person{}, *state});
  }
  for (const Json* item : json_records(json_member(pull, "reviewers"), refused)) {
    Person person = bitbucket_parse_person(*item, &viewer);
    // Participants have to be handled first: a reviewer who already approved is found here by
    // login and is not added a second time as pending.
    bool listed = std::ranges::any_of(out, [&](const PrReviewer& r) { return r.user.login == person.login; });
    if (!listed) out.push_back({std::move(person), "pending"});
  }
  return out;
}

// The merge base of the two tips; the destination when the host knows none. Learned bases are kept.
ForgeResult<std::string> bb_merge_base(ForgeState& state, const PrTarget& target, const std::string& source,
                                       const std::string& destination) {
  BitbucketTables& tables = *state.bitbucket;
  auto key = std::make_tuple(target.key.project, source, destination);
  {
    // The lock ends with this block. It must not last to the calls below, because
    // bitbucket_read_commit takes the same mutex.
    MutexLock lock(tables.mutex);
    if (auto hit = tables.merge_bases.find(key); hit != tables.merge_bases.end()) return hit->second;
  }
  auto repo = bitbucket_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  std::string url =
      fmt::format("{}/merge-base/{}..{}", *repo, encode_url_segment(source), encode_url_segment(destination));
  auto answer = forge_get_json(*state.http, url, target.auth);
  // The hash in the answer may be shortened, so it is widened before it is kept. A failed request
  // is carried into the same variable, so the check below handles errors of both steps.
  ForgeResult<std::string> full = answer ? bitbucket_read_commit(state, target, json_str(*answer, "/hash"))
                                         : ForgeResult<std::string>(std::unexpected(answer.error()));
  if (!full) {
    // The destination is returned without being stored, so a later call asks the host again
    // instead of repeating the fallback from the table.
    if (full.error().kind == ForgeErrorKind::kNotFound) return destination;
    return std::unexpected(full.error());
  }
  MutexLock lock(tables.mutex);
  // Empties the whole table rather than dropping single entries; a lost entry costs only another
  // request. The test comes before the insert, so the table can hold one entry more than
  // kMergeBaseBound before it is emptied.
  if (tables.merge_bases.size() > kMergeBaseBound) tables.merge_bases.clear();
  tables.merge_bases[key] = *full;
  return full;
}

// The states a list state sends, in the order sent.
std::vector<std::string_view> bitbucket_list_states(ListState state) {
  switch (state) {
    case ListState::kOpen:
      return {"OPEN"};
    case ListState::kClosed:
      return {"DECLINED", "SUPERSEDED"};
    case ListState::kMerged:
      return {"MERGED"};
    case ListState::kAll:
      return {"OPEN", "MERGED", "DECLINED", "SUPERSEDED"};
  }
  return {};
}

}  // namespace

// Keeps each project once, newest first: with a/x, b/y in the list, remembering b/y gives b/y,
// a/x. A path that is not exactly workspace/repository is ignored, and the oldest entries fall off
// past kRecentProjectsBound.
void remember_recent_project(BitbucketTables& tables, const std::string& account_id, std::string_view project) {
  if (!is_valid_project_path(project) || std::ranges::count(project, '/') != 1) return;
  MutexLock lock(tables.mutex);
  auto& list = tables.recent_projects[account_id];
  std::erase(list, project);
  list.insert(list.begin(), std::string(project));
  if (list.size() > kRecentProjectsBound) list.resize(kRecentProjectsBound);
}

// Hands out a copy made under the lock, so the caller can walk it while other threads change the
// table. An unknown account gives an empty list.
std::vector<std::string> recent_projects(BitbucketTables& tables, const std::string& account_id) {
  MutexLock lock(tables.mutex);
  auto found = tables.recent_projects.find(account_id);
  return found == tables.recent_projects.end() ? std::vector<std::string>{} : found->second;
}

void forget_bitbucket_account(BitbucketTables& tables, const std::string& account_id) {
  MutexLock lock(tables.mutex);
  // The inbox table's key is a pair that starts with the account id, so it has to be searched,
  // while the other two are keyed by the id alone. Merge bases and full hashes stay, as their keys
  // name no account.
  std::erase_if(tables.last_inbox, [&](const auto& entry) { return entry.first.first == account_id; });
  tables.recent_projects.erase(account_id);
  tables.workspaces.erase(account_id);
}

ForgeResult<BitbucketUser> bitbucket_read_user(ForgeState& state, const ForgeAuth& auth, std::string_view host) {
  auto base = api_base_for_host(ForgeKind::kBitbucket, host);
  if (!base) return std::unexpected(base.error());
  auto user = forge_get_json_cached(*state.http, *base + "/user", auth);
  if (!user) return std::unexpected(user.error());
  // The login falls back to the display name when there is no nickname. The uuid is what later
  // decides whether the viewer is a pull request's author.
  return BitbucketUser{.uuid = json_str(*user, "/uuid"),
                       .login = json_opt_str(*user, "/nickname").value_or(json_str(*user, "/display_name"))};
}

ForgeResult<Json> bitbucket_send_write(ForgeState& state, const ForgeAuth& auth, const std::string& method,
                                       const std::string& url, std::optional<Json> body) {
  return forge_send_json(*state.http, method, url, auth, std::move(body));
}

// Replaces the text under content.raw, the same shape a new comment is sent in. Only the parsed
// number goes into the address, not the caller's id text.
ForgeResult<Json> bitbucket_update_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id,
                                           const std::string& text) {
  auto id = parse_u64_id(comment_id);
  if (!id) return std::unexpected(id.error());
  auto pr = bb_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  return bitbucket_send_write(state, target.auth, "PUT", fmt::format("{}/comments/{}", *pr, *id),
                              Json{{"content", {{"raw", text}}}});
}

ForgeResult<void> bitbucket_post_pr_action(ForgeState& state, const PrTarget& target, std::string_view action) {
  auto pr = bb_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  // Uses forge_execute so that the raw status can be looked at before it is judged.
  auto answer =
      forge_execute(*state.http, {.method = "POST", .url = fmt::format("{}/{}", *pr, action), .auth = &target.auth});
  if (!answer) return std::unexpected(answer.error());
  // A 409 counts as success whatever its body says, so this test has to stay ahead of
  // forge_check_status.
  if (answer->status == 409) return {};
  auto checked = forge_check_status(std::move(*answer), target.auth.secrets());
  if (!checked) {
    ForgeError error = checked.error();
    // The user name of Basic credentials gets a redaction of its own, on top of the secrets given
    // to the check.
    if (target.auth.basic_user) error = redact_forge_error(std::move(error), *target.auth.basic_user);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Widens a shortened hash to the full one, asking the host once and keeping the answer under the
// project and the short form. Text of 40 or more characters comes back unchanged without a
// request, and so does empty text, so success does not promise a non-empty hash.
ForgeResult<std::string> bitbucket_read_commit(ForgeState& state, const PrTarget& target, const std::string& commit) {
  if (commit.size() >= 40 || commit.empty()) return commit;
  BitbucketTables& tables = *state.bitbucket;
  auto key = std::make_pair(target.key.project, commit);
  {
    MutexLock lock(tables.mutex);
    if (auto hit = tables.full_hashes.find(key); hit != tables.full_hashes.end()) return hit->second;
  }
  auto repo = bitbucket_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto answer =
      forge_get_json(*state.http, fmt::format("{}/commit/{}", *repo, encode_url_segment(commit)), target.auth);
  if (!answer) return std::unexpected(answer.error());
  std::string hash = json_str(*answer, "/hash");
  // The answer must be full length and begin with what was asked. A branch name that the host
  // resolves to a commit therefore fails here and is not stored.
  if (hash.size() < 40 || !hash.starts_with(commit))
    return std::unexpected(ForgeError::network("unexpected commit shape"));
  MutexLock lock(tables.mutex);
  // Emptied as a whole past the bound, by the same rule as the merge bases.
  if (tables.full_hashes.size() > kFullHashBound) tables.full_hashes.clear();
  tables.full_hashes[key] = hash;
  return hash;
}

ForgeResult<PrListPage> bitbucket_list(ForgeState& state, const PrTarget& target, const PrListRequest& request) {
  // A malformed cursor is refused before a request is made; the page number that is sent comes
  // from start_numbered_list.
  auto page = parse_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  auto viewer = bitbucket_read_user(state, target.auth, target.account.host);
  if (!viewer) return std::unexpected(viewer.error());
  auto start = start_numbered_list(target, request);
  if (!start) return std::unexpected(start.error());
  auto repo = bitbucket_repo_url(target.account.host, start->project);
  if (!repo) return std::unexpected(repo.error());
  std::string url = *repo + "/pullrequests?";
  // The parameter is repeated for each state: kClosed gives state=DECLINED&state=SUPERSEDED&. The
  // trailing ampersand is fine because the sort parameter always follows.
  for (std::string_view value : bitbucket_list_states(request.listState)) {
    url += fmt::format("state={}&", value);
  }
  std::vector<std::string> clauses;
  // Blank text adds no clause. The text is quoted for the query language here and the joined
  // expression is encoded for the address later; the other way round, the encoding would become
  // part of the searched title.
  if (std::string text(trim_unicode_space(request.query)); !text.empty())
    clauses.push_back("title ~ " + quote_query_string(text));
  if (request.author && request.author->me) clauses.push_back("author.uuid = " + quote_query_string(viewer->uuid));
  if (!clauses.empty()) {
    // Joins the clauses into one expression, for example title ~ "fix" AND author.uuid = "u1".
    std::string q = clauses[0];
    for (size_t i = 1; i < clauses.size(); ++i) q += " AND " + clauses[i];
    url += "q=" + encode_url_segment(q) + "&";
  }
  url += fmt::format("sort=-updated_on&pagelen={}&page={}", kListPageSize, start->page);
  auto summary_of = [&](const Json& entry) {
    return bitbucket_parse_pr_summary(entry, target.account.host, target.account.id, &*viewer);
  };
  auto has_next = [](const Json& answer) {
    // A next that is present but null counts as the last page, just like a missing one.
    const Json* next = json_find(answer, "/next");
    return next != nullptr && !next->is_null();
  };
  return read_values_list_page(state, target, url, start->page, summary_of, has_next);
}

ForgeResult<TokenOwner> bitbucket_verify_token(ForgeState& state, const AccountApiRef& ref) {
  auto base = api_base_for_host(ForgeKind::kBitbucket, ref.host);
  if (!base) return std::unexpected(base.error());
  // Read without the cache, unlike bitbucket_read_user, so that the host itself judges the token
  // now and an earlier answer cannot stand in for it.
  auto user = forge_get_json(*state.http, *base + "/user", *ref.auth);
  if (!user) return std::unexpected(user.error());
  Person person = bitbucket_parse_person(*user, nullptr);
  return TokenOwner{.login = person.login, .avatarUrl = person.avatarUrl, .name = json_opt_str(*user, "/display_name")};
}

ForgeResult<PrDetail> load_bitbucket_detail(ForgeState& state, const PrTarget& target) {
  auto url = bb_pr_url(target);
  if (!url) return std::unexpected(url.error());
  auto pull = forge_get_json_cached(*state.http, *url, target.auth);
  if (!pull) return std::unexpected(pull.error());
  auto viewer = bitbucket_read_user(state, target.auth, target.account.host);
  if (!viewer) return std::unexpected(viewer.error());
  // Placed after both reads, so a project that could not be read is not remembered. A failure
  // further down still leaves it in the list.
  remember_recent_project(*state.bitbucket, target.account.id, target.key.project);
  auto summary = bitbucket_parse_pr_summary(*pull, target.account.host, target.account.id, &*viewer);
  if (!summary) return std::unexpected(ForgeError::network("unexpected pull request shape"));
  // Both tips are widened before the merge base is sought, so its table is keyed by full hashes
  // and the detail and its summary carry the same head.
  auto source = bitbucket_read_commit(state, target, json_str(*pull, "/source/commit/hash"));
  if (!source) return std::unexpected(source.error());
  auto destination = bitbucket_read_commit(state, target, json_str(*pull, "/destination/commit/hash"));
  if (!destination) return std::unexpected(destination.error());
  auto base = bb_merge_base(state, target, *source, *destination);
  if (!base) return std::unexpected(base.error());

  PrDetail d;
  d.summary = std::move(*summary);
  d.summary.headSha = *source;
  // An empty viewer uuid never counts as the author; otherwise it would match an author whose uuid
  // is empty too.
  bool is_author = !viewer->uuid.empty() && json_opt_str(*pull, "/author/uuid") == viewer->uuid;
  size_t refused = 0;
  d.reviewers = bb_reviewers(*pull, *viewer, refused);
  d.refused.reviewers = refused;
  log_refused_elements(target.account.host, target, refused, "participant or reviewer", "participants and reviewers");
  auto head_repo = json_opt_str(*pull, "/source/repository/full_name");
  auto base_repo = json_opt_str(*pull, "/destination/repository/full_name");
  d.headRepo = head_repo;
  // A missing name on either side counts as another repository, for example when the source fork
  // has been deleted.
  d.crossRepo = !head_repo || !base_repo || *head_repo != *base_repo;
  d.body = json_str(*pull, "/description");
  d.baseSha = *base;
  d.headSha = *source;
  // No conflict state is read here, so this is a constant, and canMerge below is false for every
  // viewer.
  d.mergeable = "unknown";
  d.capabilities = host_capabilities(ForgeKind::kBitbucket);
  d.viewer = {
      .canComment = true, .canApprove = !is_author, .canMerge = false, .isAuthor = is_author, .canUpdate = is_author};
  return d;
}

ForgeResult<std::vector<PrThread>> bitbucket_threads(ForgeState& state, const PrTarget& target) {
  auto viewer = bitbucket_read_user(state, target.auth, target.account.host);
  if (!viewer) return std::unexpected(viewer.error());
  auto pr = bb_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  // At most 20 pages of 100, so 2000 comments. Newest first means that a longer conversation loses
  // its oldest part.
  auto comments = bb_values(state, target, *pr + "/comments?pagelen=100&sort=-created_on", 20);
  if (!comments) return std::unexpected(comments.error());
  note_refused_elements(state, "threads", target.account.host, target, comments->refused, "comment", "comments");
  return bitbucket_parse_threads(comments->items, *viewer, target.account.login);
}

ForgeResult<std::vector<TimelineItem>> bitbucket_timeline(ForgeState& state, const PrTarget& target) {
  auto viewer = bitbucket_read_user(state, target.auth, target.account.host);
  auto pr = bb_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto activity = bb_values(state, target, *pr + "/activity?pagelen=50", 3);
  if (!activity) return std::unexpected(activity.error());
  // A failed viewer read does not fail the timeline; the parser then gets null. The list covers at
  // most 3 pages of 50, so 150 items.
  return bitbucket_parse_activity(activity->items, viewer ? &*viewer : nullptr);
}

ForgeResult<std::vector<PrCommit>> bitbucket_commits(ForgeState& state, const PrTarget& target) {
  auto viewer = bitbucket_read_user(state, target.auth, target.account.host);
  auto pr = bb_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto commits = bb_values(state, target, *pr + "/commits?pagelen=50", 5);
  if (!commits) return std::unexpected(commits.error());
  std::vector<PrCommit> out;
  // Walks backwards because the host lists the newest commit first, which puts the oldest at the
  // front of the result. As in the timeline, a missing viewer is passed on as null.
  for (auto it = commits->items.rbegin(); it != commits->items.rend(); ++it) {
    out.push_back(bitbucket_parse_commit(*it, viewer ? &*viewer : nullptr));
  }
  log_refused_elements(target.account.host, target, commits->refused, "commit", "commits");
  return out;
}

ForgeResult<PrChecks> bitbucket_checks(ForgeState& state, const PrTarget& target) {
  auto pr = bb_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto pull = forge_get_json_cached(*state.http, *pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  auto head = bitbucket_read_commit(state, target, json_str(*pull, "/source/commit/hash"));
  if (!head) return std::unexpected(head.error());
  // One page only, so at most 100 statuses are considered.
  auto statuses = bb_values(state, target, *pr + "/statuses?pagelen=100", 1);
  if (!statuses) return std::unexpected(statuses.error());
  PrChecks checks = bitbucket_parse_statuses(target.account.host, *head, statuses->items);
  // Refused elements cannot be shown, so they are added to those the parser already counted as
  // hidden.
  checks.hidden += statuses->refused;
  return checks;
}

std::string quote_query_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash needs escaping as well as the quote, or text ending in one would swallow the
    // closing quote. The input a"b\c becomes "a\"b\\c".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace q7::forge
