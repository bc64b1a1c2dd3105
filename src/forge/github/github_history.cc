// GitHub's history roads: the head commit's checks, the timeline and the commits of a pull request, through
// GraphQL (the checks asked again without the fields an older server refuses).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"
#include "util/log.h"

namespace q7::forge {
namespace {

// Asks for the last commit only, which is why the readers below look at "nodes/0", and for at most
// 100 checks; hasNextPage then tells whether more exist. The field names here must match the paths
// in github_check and github_parse_checks.
constexpr std::string_view kChecksQuery =
    R"(query($owner: String!, $name: String!, $number: Int!) {
  repository(owner: $owner, name: $name) { pullRequest(number: $number) { headRefOid
    commits(last: 1) { nodes { commit { oid statusCheckRollup { state
      contexts(first: 100) { pageInfo { hasNextPage } nodes { __typename
        ... on CheckRun { databaseId name status conclusion startedAt completedAt detailsUrl
          isRequired(pullRequestNumber: $number)
          checkSuite { app { name } workflowRun { workflow { name } } } }
        ... on StatusContext { id context state targetUrl createdAt isRequired(pullRequestNumber: $number) } } } } } } } } } })";

// The same query without isRequired and workflowRun. The shape is otherwise equal, so one parser
// reads both answers: required is then left as CheckRun sets it, and the group comes from the
// app's name.
constexpr std::string_view kReducedChecksQuery =
    R"(query($owner: String!, $name: String!, $number: Int!) {
  repository(owner: $owner, name: $name) { pullRequest(number: $number) { headRefOid
    commits(last: 1) { nodes { commit { oid statusCheckRollup { state
      contexts(first: 100) { pageInfo { hasNextPage } nodes { __typename
        ... on CheckRun { databaseId name status conclusion startedAt completedAt detailsUrl checkSuite { app { name } } }
        ... on StatusContext { id context state targetUrl createdAt } } } } } } } } } })";

// Paged from the end, so that a timeline past the bound keeps its newest events; its cut is marked.
constexpr std::string_view kTimelineQuery =
    R"(query($owner: String!, $name: String!, $number: Int!, $before: String) {
  repository(owner: $owner, name: $name) { pullRequest(number: $number) {
    timelineItems(last: 100, before: $before, itemTypes: [PULL_REQUEST_COMMIT, PULL_REQUEST_REVIEW,
        HEAD_REF_FORCE_PUSHED_EVENT, MERGED_EVENT, CLOSED_EVENT, REOPENED_EVENT, READY_FOR_REVIEW_EVENT,
        CONVERT_TO_DRAFT_EVENT, REVIEW_REQUESTED_EVENT]) { totalCount pageInfo { hasPreviousPage startCursor }
      nodes { __typename
      ... on PullRequestCommit { id commit { oid messageHeadline committedDate author { name user { login avatarUrl } } } }
      ... on PullRequestReview { id author { login avatarUrl } state submittedAt createdAt }
      ... on HeadRefForcePushedEvent { id actor { login avatarUrl } createdAt beforeCommit { oid } afterCommit { oid } }
      ... on MergedEvent { id actor { login avatarUrl } createdAt mergeCommit: commit { oid } }
      ... on ClosedEvent { id actor { login avatarUrl } createdAt }
      ... on ReopenedEvent { id actor { login avatarUrl } createdAt }
      ... on ReadyForReviewEvent { id actor { login avatarUrl } createdAt }
      ... on ConvertToDraftEvent { id actor { login avatarUrl } createdAt }
      ... on ReviewRequestedEvent { id actor { login avatarUrl } createdAt
        requestedReviewer { ... on User { login } ... on Team { slug } } } } } } } })";

// 100 pages of 100: the newest 10,000 events.
constexpr uint32_t kTimelinePages = 100;
// The parts without which a timeline answer is of no use. The nodes are left out of this list on
// purpose of the reading below: a refusal at a single event is to hide that event, not to fail the
// page.
constexpr std::string_view kTimelineNeeded[] = {"/repository/pullRequest", "/repository/pullRequest/timelineItems"};
constexpr std::string_view kTimelineNodes = "/repository/pullRequest/timelineItems/nodes";

std::optional<Person> person_member(const Json& node, const char* key) {
  const Json& value = json_member(node, key);
  if (value.is_null()) return std::nullopt;
  return github_parse_person(value);
}

// The conclusion is looked at only once the run is completed; until then the run is pending
// whatever else the node says. Conclusions not named here, such as "NEUTRAL" or "STALE", come out
// as neutral, so an unfamiliar value neither passes nor fails a check.
std::string github_run_state(const Json& node) {
  if (json_str(node, "/status") != "COMPLETED") return "pending";
  std::string conclusion = json_str(node, "/conclusion");
  if (conclusion == "SUCCESS") return "success";
  if (conclusion == "FAILURE" || conclusion == "TIMED_OUT" || conclusion == "STARTUP_FAILURE" ||
      conclusion == "ACTION_REQUIRED") {
    return "failure";
  }
  if (conclusion == "CANCELLED") return "cancelled";
  if (conclusion == "SKIPPED") return "skipped";
  return "neutral";
}

// A commit status has no separate conclusion, so its one state field decides. Whatever is neither
// success nor failure, "EXPECTED" for instance, is still awaited and counts as pending.
std::string github_status_state(const Json& node) {
  std::string state = json_str(node, "/state");
  if (state == "SUCCESS") return "success";
  if (state == "FAILURE" || state == "ERROR") return "failure";
  return "pending";
}

// Reads both kinds of check into one type. A node whose __typename is not "CheckRun" is read as a
// StatusContext, so a further kind added to the queries needs its own branch here.
CheckRun github_check(std::string_view host, const Json& node) {
  CheckRun run;
  // Set only from a real boolean: the reduced query does not ask for isRequired, and a missing
  // answer must not be read as "not required".
  if (const Json& required = json_member(node, "isRequired"); required.is_boolean())
    run.required = required.get<bool>();
  if (json_str(node, "/__typename") == "CheckRun") {
    set_check_link(run, host, json_text_member(node, "detailsUrl"));
    run.startedAt = json_opt_str(node, "/startedAt");
    run.completedAt = json_opt_str(node, "/completedAt");
    // The prefixes "run:" and "status:" keep the ids of the two kinds from meeting in one list. A
    // node without a usable databaseId becomes "run:0".
    run.id = fmt::format("run:{}", json_unsigned(json_member(node, "databaseId")).value_or(0));
    run.name = json_str(node, "/name");
    run.group = json_opt_str(node, "/checkSuite/workflowRun/workflow/name");
    // The workflow's name is the narrower group and comes first. The app's name stands in for
    // checks that no workflow started, and for every check run of the reduced query.
    if (!run.group) run.group = json_opt_str(node, "/checkSuite/app/name");
    run.state = github_run_state(node);
    run.durationSec = check_duration(run.startedAt, run.completedAt);
    return run;
  }
  set_check_link(run, host, json_text_member(node, "targetUrl"));
  run.id = "status:" + json_str(node, "/id");
  run.name = json_str(node, "/context");
  run.state = github_status_state(node);
  run.startedAt = json_opt_str(node, "/createdAt");
  return run;
}

// Everything but the three named states is shown as a comment. Pending reviews do not get this
// far, since github_event drops them first.
std::string review_state(std::string_view state) {
  if (state == "APPROVED") return "approved";
  if (state == "CHANGES_REQUESTED") return "changesRequested";
  if (state == "DISMISSED") return "dismissed";
  return "commented";
}

// Folds neighbouring commits into one item. Three commits A, B, C in a row give a single item with
// count 3, the id, actor and headline of A, and the sha and time of C. It relies on nodes arriving
// oldest first; another item in between, a hidden one too, starts a new run.
void add_github_commit(std::vector<TimelineItem>& items, const Json& node) {
  const Json& commit = json_member(node, "commit");
  std::string oid = json_str(commit, "/oid");
  if (!items.empty() && items.back().kind == "commits") {
    TimelineItem& run = items.back();
    run.count = run.count.value_or(1) + 1;
    run.sha = std::move(oid);
    run.at = json_str(commit, "/committedDate");
    return;
  }
  std::optional<Person> actor;
  // The account behind the commit is preferred. A commit whose author matches no account has only
  // the name written in git, which then stands in as the login.
  if (const Json& user = github_node_at(commit, "/author/user"); !user.is_null()) {
    actor = github_parse_person(user);
  } else if (auto name = json_opt_str(commit, "/author/name")) {
    actor = Person{.login = std::move(*name)};
  }
  TimelineItem item =
      new_timeline_item(json_str(node, "/id"), std::move(actor), json_str(commit, "/committedDate"), "commits");
  item.text = json_opt_str(commit, "/messageHeadline");
  item.sha = std::move(oid);
  item.count = 1;
  items.push_back(std::move(item));
}

// Turns one node into an item, or into nothing for a kind that is not handled here. A node that
// gives nothing adds no item, so it does not split the run of commits around it.
std::optional<TimelineItem> github_event(const Json& node) {
  std::string type = json_str(node, "/__typename");
  std::string id = json_str(node, "/id");
  std::string created = json_opt_str(node, "/createdAt").value_or("");
  auto simple = [&](const char* kind) { return new_timeline_item(id, person_member(node, "actor"), created, kind); };
  if (type == "PullRequestReview") {
    std::string state = json_str(node, "/state");
    // A pending review has not been submitted yet, so it is no event of the timeline.
    if (state == "PENDING") return std::nullopt;
    // Reviews carry an author where the other events carry an actor, so the shared helper does not
    // fit. The time of submission comes first, as a review may be begun long before it is sent.
    TimelineItem item = new_timeline_item(id, person_member(node, "author"),
                                          json_opt_str(node, "/submittedAt").value_or(created), "review");
    item.state = review_state(state);
    return item;
  }
  if (type == "HeadRefForcePushedEvent") {
    TimelineItem item = simple("forcePush");
    item.before = json_opt_str(node, "/beforeCommit/oid");
    item.after = json_opt_str(node, "/afterCommit/oid");
    return item;
  }
  if (type == "MergedEvent") {
    TimelineItem item = simple("merged");
    // The query names the merge commit apart: a commit node's "commit" is of another nullability.
    item.sha = json_opt_str(node, "/mergeCommit/oid");
    // Nodes that were not fetched with the alias still carry the commit under its plain name.
    if (!item.sha) item.sha = json_opt_str(node, "/commit/oid");
    return item;
  }
  if (type == "ClosedEvent") return simple("closed");
  if (type == "ReopenedEvent") return simple("reopened");
  if (type == "ReadyForReviewEvent") return simple("ready");
  if (type == "ConvertToDraftEvent") return simple("draft");
  if (type == "ReviewRequestedEvent") {
    TimelineItem item = simple("reviewRequested");
    item.text = json_opt_str(node, "/requestedReviewer/login");
    // A user has a login and a team a slug, which gets an "@" in front: the slug "core" becomes
    // "@core". With neither, the text stays unset, which read_github_timeline takes as the sign to
    // look for a refused reviewer.
    if (!item.text) {
      if (auto slug = json_opt_str(node, "/requestedReviewer/slug")) item.text = "@" + *slug;
    }
    return item;
  }
  return std::nullopt;
}

// A server that does not know required-ness or workflows, or a token that may not read check runs.
bool wants_reduced_query(const ForgeError& error) {
  if (error.kind == ForgeErrorKind::kScope) return true;
  bool names_field =
      error.message.find("isRequired") != std::string::npos || error.message.find("workflowRun") != std::string::npos;
  return names_field && (error.kind == ForgeErrorKind::kNetwork || error.kind == ForgeErrorKind::kBad);
}

}  // namespace

// Tries the full query first and the reduced one at most once. If the second fails too, its error
// replaces the first and is the one returned.
ForgeResult<PrChecks> github_checks(ForgeState& state, const PrTarget& target) {
  auto variables = github_owner_and_name(target.key);
  if (!variables) return std::unexpected(variables.error());
  GithubView view = github_view(state, target);
  // Only the pull request itself is required, so a refusal at a single check leaves the others
  // readable and is counted below.
  constexpr std::string_view kNeeded[] = {"/repository/pullRequest"};
  auto data = github_graphql_partial(view, kChecksQuery, *variables, kNeeded);
  if (!data && wants_reduced_query(data.error()))
    data = github_graphql_partial(view, kReducedChecksQuery, *variables, kNeeded);
  if (!data) return std::unexpected(data.error());
  const Json& pull = github_node_at(data->data, "/repository/pullRequest");
  if (pull.is_null()) {
    return std::unexpected(github_missing_node(*data, "/repository/pullRequest",
                                               fmt::format("{}#{}", target.key.project, target.key.number), view.host,
                                               view.auth->secrets()));
  }
  PrChecks checks = github_parse_checks(target.key.host, pull);
  // Counted from the refusals, as the parser skips the null elements and sees only the pull
  // request. The path has to follow the shape of both queries.
  checks.hidden =
      github_refused_elements(*data, "/repository/pullRequest/commits/nodes/0/commit/statusCheckRollup/contexts/nodes");
  return checks;
}

namespace {

// One page of timeline nodes, oldest first, with the indices (within the page) of the events and requested
// reviewers the host refused.
struct TimelinePage {
  Json nodes = Json::array();
  std::set<size_t> hidden_reviewers;
  std::map<size_t, std::string> refused;  // the host's message
};

// Sorts the refusals by the event they belong to. The error path ending in
// "nodes/7/requestedReviewer" gives the index 7 and the field "/requestedReviewer"; one ending in
// "nodes/7" gives an empty field, which means that the event itself was refused.
TimelinePage timeline_page(const PartialAnswer& answer, std::span<const std::string> secrets) {
  TimelinePage page;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): a view of a string literal, which ends in its zero
  const Json& nodes = github_node_at(answer.data, kTimelineNodes.data());
  if (nodes.is_array()) page.nodes = nodes;
  for (const auto& [at, error] : answer.refusals) {
    // A refusal of the list as a whole has no index and is skipped; the length check also keeps
    // the substr below within the string.
    if (!at.starts_with(kTimelineNodes) || at.size() <= kTimelineNodes.size()) continue;
    std::string_view rest = std::string_view(at).substr(kTimelineNodes.size() + 1);
    size_t index = 0;
    auto [end, problem] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    // An index beyond the nodes that were read names no event here. Without this check the look-up
    // of the node below would go out of range.
    if (problem != std::errc() || index >= page.nodes.size()) continue;
    std::string_view field(end, rest.data() + rest.size());
    // A refused field that may not be null (a commit's "commit") takes its event with it: the event is null and
    // the error names the field below it.
    bool event_gone = field.empty() || page.nodes[index].is_null();
    // One event can be named by several errors; the first message is kept.
    if (event_gone && !page.refused.contains(index)) {
      page.refused[index] = remove_secrets_then_cut(json_str(error, "/message"), secrets);
    }
    // Recorded even when the event itself is gone. That does no harm to the result, since
    // read_github_timeline looks at the refused events first.
    if (field == "/requestedReviewer") page.hidden_reviewers.insert(index);
  }
  return page;
}

// The marker of events a timeline does not show: `count` of them, before the first one shown.
TimelineItem cut_item(uint64_t count) {
  TimelineItem cut = new_timeline_item("cut", std::nullopt, "", "cut");
  cut.count = count;
  return cut;
}

}  // namespace

// Reads pages from the newest back to the oldest, and only then joins and reads them as one list.
// Reading after the join lets a run of commits that crosses a page boundary become one item. An
// error at any page fails the whole timeline, even when earlier pages were read.
ForgeResult<std::vector<TimelineItem>> github_timeline(ForgeState& state, const PrTarget& target) {
  auto variables = github_owner_and_name(target.key);
  if (!variables) return std::unexpected(variables.error());
  GithubView view = github_view(state, target);
  std::vector<TimelinePage> pages;  // newest first
  std::optional<uint64_t> total;
  // A null cursor asks for the newest page; each later page asks for what lies before the start of
  // the one just read.
  Json before = nullptr;
  // Lives across the whole loop, because a repeated cursor can only be noticed against those of
  // earlier pages.
  std::set<std::string> followed;
  bool left = false;
  for (uint32_t page = 1;; ++page) {
    (*variables)["before"] = before;
    auto answer = github_graphql_partial(view, kTimelineQuery, *variables, kTimelineNeeded);
    if (!answer) return std::unexpected(answer.error());
    if (github_node_at(answer->data, "/repository/pullRequest").is_null()) {
      // Without a refusal that took it away, a pull request the host does not show has no events.
      ForgeError missing = github_missing_node(*answer, "/repository/pullRequest", target.key.canonical(), view.host,
                                               view.auth->secrets());
      if (missing.kind == ForgeErrorKind::kNotFound) return std::vector<TimelineItem>{};
      return std::unexpected(std::move(missing));
    }
    const Json& items = github_node_at(answer->data, "/repository/pullRequest/timelineItems");
    // The first total that can be read is kept, so events that arrive while paging do not change
    // the number the cut is reckoned from.
    if (auto count = json_unsigned(json_member(items, "totalCount")); count && !total) total = count;
    pages.push_back(timeline_page(*answer, view.auth->secrets()));
    NextPage next = github_next_page(items, followed, true);
    if (next.stuck) {
      log_line(
          fmt::format("q7 forge: {} answered more timeline pages without a new cursor; reading stopped after "
                      "page {}",
                      target.key.canonical(), page));
    }
    // Events are left unread when the host gives no usable cursor or when the last permitted page
    // still names one. A last page without a cursor is a complete timeline.
    left = next.stuck || (next.cursor && page == kTimelinePages);
    if (!next.cursor || left) break;
    before = std::move(*next.cursor);
  }
  TimelineNodes all;
  // The pages were collected newest first, so walking them backwards gives the oldest first, as
  // the reader needs.
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
    // Indices within a page are moved to their place in the joined list: after an oldest page of
    // 40 nodes, index 3 of the next page becomes 43. The offset must be taken before the nodes are
    // added.
    size_t offset = all.nodes.size();
    for (auto& node : page->nodes) all.nodes.push_back(std::move(node));
    for (size_t i : page->hidden_reviewers) all.hidden_reviewers.insert(offset + i);
    for (auto& [i, message] : page->refused) all.refused.emplace(offset + i, std::move(message));
  }
  std::vector<TimelineItem> items = read_github_timeline(all);
  uint64_t read = all.nodes.size();
  // With a total of 10,250 and 10,000 nodes read, the marker says 250. The comparison keeps the
  // unsigned subtraction from wrapping when the total is smaller than what was read; then, or
  // without a total, the count is 0 and the marker still shows that something is missing.
  if (left) items.insert(items.begin(), cut_item(total && *total > read ? *total - read : 0));
  return items;
}

// Uses the REST pages rather than GraphQL. Elements the host refused are left out of the list and
// only logged, so the result can be shorter than the pull request's own count.
ForgeResult<std::vector<PrCommit>> github_commits(ForgeState& state, const PrTarget& target) {
  auto pull = github_pull_request_url(target.key.host, target.key.project, target.key.number);
  if (!pull) return std::unexpected(pull.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *pull + "/commits?per_page=100");
  if (!pages) return std::unexpected(pages.error());
  std::vector<PrCommit> commits;
  commits.reserve(pages->items.size());
  for (const Json& item : pages->items) commits.push_back(read_github_commit(item));
  log_refused_elements(target.account.host, target, pages->refused, "commit", "commits");
  return commits;
}

// The first line of the message is the title and the rest the body. "Fix the menu\n\nIt closed too
// early." gives "Fix the menu" and "It closed too early.", as the trimming takes away the blank
// line between them.
PrCommit read_github_commit(const Json& commit) {
  std::string message = json_str(commit, "/commit/message");
  PrCommit out;
  size_t line_end = message.find('\n');
  if (line_end == std::string::npos) {
    out.title = trim_unicode_space(message);
  } else {
    out.title = trim_unicode_space(std::string_view(message).substr(0, line_end));
    out.body = trim_unicode_space(std::string_view(message).substr(line_end + 1));
  }
  out.sha = json_str(commit, "/sha");
  // The top-level author is the host's account and may be null; the name and date from the commit
  // itself are read in either case.
  if (const Json& author = json_member(commit, "author"); !author.is_null()) {
    out.author = Person{.login = json_str(author, "/login"), .avatarUrl = json_opt_str(author, "/avatar_url")};
  }
  out.authorName = json_str(commit, "/commit/author/name");
  out.authoredAt = json_str(commit, "/commit/author/date");
  return out;
}

// Reads the joined nodes in order and depends on that order for folding commits. A refused event
// is looked up before its node is read, because the node may be null and the place would otherwise
// be lost.
std::vector<TimelineItem> read_github_timeline(const TimelineNodes& timeline) {
  std::vector<TimelineItem> items;
  if (!timeline.nodes.is_array()) return items;
  for (size_t i = 0; i < timeline.nodes.size(); ++i) {
    const Json& node = timeline.nodes[i];
    if (auto refused = timeline.refused.find(i); refused != timeline.refused.end()) {
      // The index is that of the joined list, which keeps the ids of several hidden events apart
      // within one timeline.
      TimelineItem hidden = new_timeline_item(fmt::format("hidden:{}", i), std::nullopt, "", "hidden");
      hidden.text = refused->second;
      items.push_back(std::move(hidden));
    } else if (json_str(node, "/__typename") == "PullRequestCommit") {
      add_github_commit(items, node);
    } else if (auto item = github_event(node)) {
      // The general text is used only when the request has no name of its own and the host refused
      // that very field; a reviewer who is merely absent stays without text.
      if (item->kind == "reviewRequested" && !item->text && timeline.hidden_reviewers.contains(i))
        item->text = std::string(kHiddenReviewerText);
      items.push_back(std::move(*item));
    }
  }
  return items;
}

// For nodes that come without refusals: no event is hidden, and a missing reviewer is left without
// text.
std::vector<TimelineItem> read_github_timeline(const Json& nodes) {
  return read_github_timeline(TimelineNodes{.nodes = nodes});
}

PrChecks github_parse_checks(std::string_view host, const Json& pull) {
  PrChecks out;
  const Json& commit = github_node_at(pull, "/commits/nodes/0/commit");
  // The commit the checks were read from comes before headRefOid, so that the sha belongs to the
  // checks shown with it. The pull request's own head serves when no commit was answered.
  out.headSha = json_opt_str(commit, "/oid").value_or(json_str(pull, "/headRefOid"));
  const Json& rollup = json_member(commit, "statusCheckRollup");
  if (const Json& nodes = github_node_at(rollup, "/contexts/nodes"); nodes.is_array()) {
    // A null element is a check the host refused to show (counted by the caller), not a check.
    for (const Json& node : nodes) {
      if (!node.is_null()) out.checks.push_back(github_check(host, node));
    }
  }
  sort_check_runs(out.checks);
  out.rollup = github_rollup_state(json_opt_str(rollup, "/state"));
  const Json& more = github_node_at(rollup, "/contexts/pageInfo/hasNextPage");
  // Anything but a true boolean, a missing page record too, counts as a complete list.
  out.truncated = more.is_boolean() && more.get<bool>();
  return out;
}

std::string github_checks_document(bool reduced) { return std::string(reduced ? kReducedChecksQuery : kChecksQuery); }

std::string github_timeline_document() { return std::string(kTimelineQuery); }

// A missing state means that the commit has no checks to sum up and gives "none", as does a state
// not named here. That keeps it apart from "pending", where a result is still awaited.
std::string github_rollup_state(const std::optional<std::string>& state) {
  if (state == "SUCCESS") return "success";
  if (state == "FAILURE" || state == "ERROR") return "failure";
  if (state == "PENDING" || state == "EXPECTED") return "pending";
  return "none";
}

}  // namespace q7::forge
