// GitHub's road of loading one pull request: the detail (asked again without the fields an older server
// refuses), the changed files and the conversations, with the documents and the readers of their nodes.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"
#include "util/log.h"
#include "util/text.h"

namespace q7::forge {
namespace {

// Loads a pull request's detail, its changed files and its conversations through GraphQL, and
// turns the nodes into the shared records. The detail is one query, repeated with fewer fields
// when the server refuses some by name. Files and conversations are read page by page through one
// loop that stops at the last page, at a fixed bound, or when the cursors stop advancing. Review
// threads come with their first comments, and longer ones are completed afterwards from a request
// budget they share. List elements the host refused arrive as null; they are left out and counted,
// or mark their thread as truncated.
constexpr std::string_view kDetailQuery =
    "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
    "pullRequest(number: $number) { id ...PR body baseRefOid headRefOid locked mergeable mergeStateStatus "
    "isCrossRepository viewerDidAuthor viewerCanUpdate changedFiles commitCount: commits { totalCount } "
    "threadCount: reviewThreads { totalCount }{AUTO} headRepository { nameWithOwner } "
    "reviewRequests(first: 50) { nodes { requestedReviewer { ... on User { login avatarUrl } ... on Team { slug } } } "
    "} "
    "latestReviews(first: 50) { nodes { author { login avatarUrl } state } } "
    "assignees(first: 20) { nodes { login avatarUrl } } labels(first: 30) { nodes { name color } } } } }";

// Starts with a space because it is put directly behind a closing brace of the detail query.
// github_load_pull_request looks for the names of its two top fields in the error text, so a field
// added here needs a matching test there.
constexpr std::string_view kAutoMergeFields =
    " autoMergeRequest { enabledAt enabledBy { login avatarUrl } mergeMethod } mergeQueueEntry { state }";

constexpr std::string_view kFilesQuery =
    "query($owner: String!, $name: String!, $number: Int!, $after: String) { repository(owner: $owner, name: $name) "
    "{ pullRequest(number: $number) { files(first: 100, after: $after) { pageInfo { hasNextPage endCursor } "
    "nodes { path additions deletions changeType viewerViewedState } } } } }";

// Asks for no "state", so a pull-request comment read with these fields is never marked pending;
// the review comment fields below do ask for it.
constexpr std::string_view kCommentFields =
    "id author { login avatarUrl } body createdAt lastEditedAt url viewerCanUpdate viewerCanDelete";
constexpr std::string_view kReviewCommentFields =
    "id author { login avatarUrl } body createdAt lastEditedAt state url viewerCanUpdate viewerCanDelete";

constexpr std::string_view kCommentsQuery =
    "query($owner: String!, $name: String!, $number: Int!, $after: String) { repository(owner: $owner, name: $name) "
    "{ pullRequest(number: $number) { comments(first: 100, after: $after) { pageInfo { hasNextPage endCursor } "
    "nodes { {COMMENT} } } } } }";

// Each thread brings the page info of its own comments, which tells github_threads which threads
// need further requests.
constexpr std::string_view kThreadsQuery =
    "query($owner: String!, $name: String!, $number: Int!, $after: String) { "
    "repository(owner: $owner, name: $name) { pullRequest(number: $number) { "
    "reviewThreads(first: 50, after: $after) { pageInfo { hasNextPage endCursor } nodes { id isResolved isOutdated "
    "path line originalLine startLine originalStartLine diffSide comments(first: 50) { pageInfo { hasNextPage "
    "endCursor } nodes { {REVIEW_COMMENT} } } } } } } }";

constexpr std::string_view kThreadCommentsQuery =
    "query($id: ID!, $after: String) { node(id: $id) { ... on PullRequestReviewThread { comments(first: 100, "
    "after: $after) { pageInfo { hasNextPage endCursor } nodes { {REVIEW_COMMENT} } } } } }";

// With 100 files to a page, at most 2,000 files are read.
constexpr uint32_t kFilePages = 20;
// Bounds of one conversations read: 10,000 comments on the pull request, 5,000 review threads, and 200 further
// pages of the threads' own comments (a thread shows its first 50 without one). Past a bound the rest is left
// out, said in the log and, for a thread, on the thread.
constexpr uint32_t kCommentPages = 100;
constexpr uint32_t kThreadPages = 100;
// This budget is shared by all threads of one read, not granted to each, so one very long thread
// can use it up for those after it.
constexpr uint32_t kThreadCommentPages = 200;

// The nodes without which a read of one pull request has nothing to show.
constexpr std::string_view kPullNeeded[] = {"/repository/pullRequest"};

// The two replacements cannot disturb each other: "{COMMENT}" with its opening brace does not
// occur inside "{REVIEW_COMMENT}".
std::string with_comment_fields(std::string_view document) {
  std::string text(document);
  replace_all(text, "{COMMENT}", kCommentFields);
  replace_all(text, "{REVIEW_COMMENT}", kReviewCommentFields);
  return text;
}

// Gives the readers that return references something lasting to refer to when a member is missing.
const Json kNull;

// The result refers into `node` or to the shared null, so `node` must outlive it. A missing key
// and a node that is no object both give null, which lets calls be nested without checks between
// them.
const Json& member(const Json& node, const char* key) {
  if (!node.is_object()) return kNull;
  auto it = node.find(key);
  return it == node.end() ? kNull : *it;
}

// The text of a member without copying it; empty when missing or not a text.
std::string_view text_of(const Json& node, const char* key) {
  // The view points into the string held by the node and is valid only as long as that node lives
  // unchanged.
  const Json& value = member(node, key);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

bool flag(const Json& node, const char* key) {
  const Json& value = member(node, key);
  return value.is_boolean() && value.get<bool>();
}

// Tells "no number" from zero: null, fractions, texts and negative values give none, and the sign
// is tested before the unsigned read would wrap it.
std::optional<uint64_t> unsigned_of(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (!value.is_number_unsigned() && value.get<int64_t>() < 0) return std::nullopt;
  return value.get<uint64_t>();
}

const Json& nodes_of(const Json& node, const char* key) { return member(member(node, key), "nodes"); }

// Only errors of these kinds may lead to a query with fewer fields. Any other kind ends the load
// at once, even if its message happens to mention one of the fields.
bool retryable(const ForgeError& error) {
  return error.kind == ForgeErrorKind::kScope || error.kind == ForgeErrorKind::kNetwork ||
         error.kind == ForgeErrorKind::kBad;
}

// Works on the error's message text, so a refusal is recognised only when the host spells out the
// field's name.
bool names(const ForgeError& error, std::string_view field) { return error.message.find(field) != std::string::npos; }

std::string reviewer_state(const Json& node) {
  std::string_view state = text_of(node, "state");
  if (state == "PENDING") return "pending";
  if (state == "APPROVED") return "approved";
  if (state == "DISMISSED") return "dismissed";
  if (state == "CHANGES_REQUESTED") return "changesRequested";
  // Takes in "COMMENTED" as well as a missing or unfamiliar state.
  return "commented";
}

// A node without an author member gives an empty person, while a null author, as GitHub sends for
// a deleted account, is passed on to the person reader.
Person author_of(const Json& node) {
  if (!node.is_object() || !node.contains("author")) return Person{};
  return github_parse_person(node.at("author"));
}

// A requested reviewer the token may not see (a team, to a fine-grained token without organisation rights)
// comes as null with a field error at its place: listed as a team that cannot be seen, not dropped.
// A review or request the host refused (null in its list) is left out and counted.
void read_reviewers(const Json& pull, PrDetail& d, const std::set<std::string>& unseen) {
  // Reviews are read before requests. Someone who has reviewed and is asked again is then already
  // in the list and keeps the state of that review instead of getting a second, pending entry.
  if (const Json& reviews = nodes_of(pull, "latestReviews"); reviews.is_array()) {
    for (const auto& node : reviews) {
      if (node.is_null()) {
        ++d.refused.reviewers;
        continue;
      }
      d.reviewers.push_back({author_of(node), reviewer_state(node)});
    }
  }
  const Json& requests = nodes_of(pull, "reviewRequests");
  if (!requests.is_array()) return;
  // Counts by index because the field errors name places: the third request is looked up as
  // "/repository/pullRequest/reviewRequests/nodes/2/requestedReviewer".
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].is_null()) {
      ++d.refused.reviewers;
      continue;
    }
    const Json& requested = member(requests[i], "requestedReviewer");
    // Null alone does not make a hidden team; the host must also have reported a field error at
    // exactly this place.
    if (requested.is_null() &&
        unseen.contains(fmt::format("/repository/pullRequest/reviewRequests/nodes/{}/requestedReviewer", i))) {
      d.reviewers.push_back({.user = {}, .state = "pending", .kind = "team", .visible = false});
      continue;
    }
    bool user = json_opt_str(requested, "/login").has_value();
    // Only a user has a login. A team is named by its slug with "@" in front, so the team "core"
    // becomes "@core" and is not taken for a user called "core" in the duplicate test.
    Person person = user ? github_parse_person(requested) : Person{.login = "@" + json_str(requested, "/slug")};
    bool known = std::ranges::any_of(d.reviewers, [&](const PrReviewer& r) { return r.user.login == person.login; });
    if (!known) {
      d.reviewers.push_back({.user = std::move(person),
                             .state = "pending",
                             .kind = user ? std::nullopt : std::optional<std::string>("team")});
    }
  }
}

std::string mergeable_text(const Json& pull) {
  auto mergeable = json_opt_str(pull, "/mergeable");
  // The merge state is looked at only when there are no conflicts: MERGEABLE with BLOCKED gives
  // "blocked", CONFLICTING with BLOCKED still gives "conflicts".
  if (mergeable == "MERGEABLE") return json_opt_str(pull, "/mergeStateStatus") == "BLOCKED" ? "blocked" : "clean";
  if (mergeable == "CONFLICTING") return "conflicts";
  // Also the answer while GitHub is still working out mergeability, and when the field is missing.
  return "unknown";
}

// An assignee or label the host refused (null in its list) is left out and counted.
void read_people_and_labels(const Json& pull, PrDetail& d) {
  if (const Json& assignees = nodes_of(pull, "assignees"); assignees.is_array()) {
    for (const auto& node : assignees) {
      if (node.is_null()) {
        ++d.refused.assignees;
        continue;
      }
      d.assignees.push_back(github_parse_person(node));
    }
  }
  if (const Json& labels = nodes_of(pull, "labels"); labels.is_array()) {
    for (const auto& node : labels) {
      if (node.is_null()) {
        ++d.refused.labels;
        continue;
      }
      d.labels.push_back({json_str(node, "/name"), json_opt_str(node, "/color")});
    }
  }
}

// Types without a case of their own, and a missing type, count as "modified".
std::string file_status(const Json& node) {
  std::string_view type = text_of(node, "changeType");
  if (type == "DELETED") return "deleted";
  if (type == "RENAMED") return "renamed";
  if (type == "COPIED") return "copied";
  if (type == "ADDED") return "added";
  return "modified";
}

std::string file_viewed(const Json& node) {
  std::string_view state = text_of(node, "viewerViewedState");
  if (state == "VIEWED") return "viewed";
  // For a file, DISMISSED means that it changed after it was marked viewed; it has nothing to do
  // with a dismissed review.
  if (state == "DISMISSED") return "changedSinceViewed";
  return "unviewed";
}

// A review thread and the comments of its first page; a comment the host refused (null in the list) is left
// out and the thread marked as having more than it shows.
PrThread read_review_thread(const Json& node) {
  PrThread t{.id = json_str(node, "/id"), .path = json_opt_str(node, "/path")};
  // Anything but "LEFT", a missing side included, is placed on the right, the new version of the
  // file.
  t.side = text_of(node, "diffSide") == "LEFT" ? "left" : "right";
  t.line = unsigned_of(member(node, "line"));
  // GitHub gives no current line once the code under a thread has changed. The line it was written
  // on is used then: "line" null with "originalLine" 40 gives 40. The start line falls back in the
  // same way, on its own.
  if (!t.line) t.line = unsigned_of(member(node, "originalLine"));
  t.startLine = unsigned_of(member(node, "startLine"));
  if (!t.startLine) t.startLine = unsigned_of(member(node, "originalStartLine"));
  t.outdated = flag(node, "isOutdated");
  t.resolved = flag(node, "isResolved");
  if (const Json& comments = nodes_of(node, "comments"); comments.is_array()) {
    for (const auto& comment : comments) {
      if (comment.is_null()) {
        t.truncated = true;
      } else {
        t.comments.push_back(github_read_issue_comment(comment));
      }
    }
  }
  return t;
}

std::string fmt_key(const PrTarget& target) { return target.key.canonical(); }

}  // namespace

ForgeResult<HostPull> github_pull(ForgeState& state, const PrTarget& target) {
  return github_load_pull_request(github_view(state, target), target.key);
}

namespace {

// A host that answers "more" without a new cursor (none, or one this read followed before, its cursors going
// round) would have pages already read read again to the bound: reading stops there, and the log says so.
void log_stuck_cursor(std::string_view whose, std::string_view what, uint32_t page) {
  log_line(fmt::format("q7 forge: {} answered more {} without a new cursor; reading stopped after page {}", whose, what,
                       page));
}

// Reads the pages of one connection of the pull request (at `at` below its node) until the last one or `pages`
// of them; `read` takes each page's connection. Whether pages were left.
ForgeResult<bool> read_pull_pages(const GithubView& view, const PrTarget& target, const std::string& document,
                                  const char* at, uint32_t pages, const std::function<void(const Json&)>& read) {
  // The variables are built once, and the loop replaces only "after", which is null for the first
  // page.
  auto variables = github_owner_and_name(target.key);
  if (!variables) return std::unexpected(variables.error());
  Json after = nullptr;
  std::set<std::string> followed;
  // The loop has no condition of its own; it ends through the returns for an error, a missing
  // node, the last page, a stuck cursor or the bound.
  for (uint32_t page = 1;; ++page) {
    (*variables)["after"] = after;
    // Only an error at or above the pull request fails the read. Refused elements inside the
    // connection stay null, for `read` to count.
    auto answer = github_graphql_partial(view, document, *variables, kPullNeeded);
    if (!answer) return std::unexpected(answer.error());
    const Json& pull = github_node_at(answer->data, "/repository/pullRequest");
    // Tested on every page, since the pull request can become unreachable between two requests.
    if (pull.is_null()) {
      return std::unexpected(
          github_missing_node(*answer, "/repository/pullRequest", fmt_key(target), view.host, view.auth->secrets()));
    }
    // Refers into this round's answer, which is gone in the next one, so `read` must copy whatever
    // it keeps.
    const Json& connection = member(pull, at);
    read(connection);
    auto next = github_next_page(connection, followed);
    if (next.stuck) log_stuck_cursor(fmt_key(target), at, page);
    if (!next.cursor) return next.stuck;
    // Tested only after the page was read and a further cursor found. With a bound of 20, a
    // connection of exactly 20 pages therefore reports nothing left, and one of 21 reports true.
    if (page == pages) return true;
    after = std::move(*next.cursor);
  }
}

// The comments of a review thread past its first page, appended; whether some were left (out of `budget`
// requests, which this spends).
ForgeResult<bool> read_thread_rest(const GithubView& view, PrThread& thread, Json after, uint32_t& budget) {
  const std::string document = with_comment_fields(kThreadCommentsQuery);
  constexpr std::string_view kThreadNeeded[] = {"/node"};
  std::set<std::string> followed;
  // The cursor from the thread's first page counts as followed, so an answer that names it again
  // is recognised as going round at once.
  if (after.is_string()) followed.insert(after.get<std::string>());
  // `budget` belongs to the caller and keeps falling from thread to thread. With nothing left on
  // entry no request is sent, and the result is true because the caller already knows of more
  // comments.
  for (uint32_t page = 1; budget > 0; ++page) {
    // Spent before the request goes out, so every attempt counts.
    --budget;
    auto answer = github_graphql_partial(view, document, Json{{"id", thread.id}, {"after", after}}, kThreadNeeded);
    if (!answer) return std::unexpected(answer.error());
    const Json& comments = github_node_at(answer->data, "/node/comments");
    bool refused = false;
    if (const Json& nodes = member(comments, "nodes"); nodes.is_array()) {
      for (const auto& node : nodes) {
        if (node.is_null()) {
          refused = true;
        } else {
          thread.comments.push_back(github_read_issue_comment(node));
        }
      }
    }
    // Set but never cleared here, so a mark left by the thread's first page survives.
    if (refused) thread.truncated = true;
    auto next = github_next_page(comments, followed);
    if (next.stuck) log_stuck_cursor("review thread " + thread.id, "comments", page);
    if (!next.cursor) return next.stuck;
    after = std::move(*next.cursor);
  }
  // Reached only when the budget ran out while a further cursor was known.
  return true;
}

}  // namespace

ForgeResult<std::vector<PrFileEntry>> github_files(ForgeState& state, const PrTarget& target) {
  std::vector<PrFileEntry> files;
  GithubView view = github_view(state, target);
  size_t refused = 0;
  // The lambda adds to `files` and `refused` across all pages. If a later page fails, the files
  // already read are dropped and only the error is returned.
  auto cut = read_pull_pages(view, target, std::string(kFilesQuery), "files", kFilePages,
                             [&](const Json& page) { refused += github_read_file_page(page, files); });
  if (!cut) return std::unexpected(cut.error());
  note_refused_elements(state, "files", view.host, target, refused, "file", "files");
  // Reaching the bound is not a failure: the files read so far are returned and only the log tells
  // of the rest.
  if (*cut) {
    log_line(
        fmt::format("q7 forge: {} lists more than {} files; the rest are left out", fmt_key(target), files.size()));
  }
  return files;
}

// Works in three steps: the pull request's own comments, then the review threads with their first
// comments, then the remaining comments of long threads. The result keeps that order, and an error
// in any step fails the whole read.
ForgeResult<std::vector<PrThread>> github_threads(ForgeState& state, const PrTarget& target) {
  GithubView view = github_view(state, target);
  std::vector<PrThread> threads;
  size_t refused = 0;
  auto comments_cut = read_pull_pages(view, target, with_comment_fields(kCommentsQuery), "comments", kCommentPages,
                                      [&](const Json& page) {
                                        // The page reader expects a pull-request node, so the
                                        // connection is wrapped in an object with the single
                                        // member "comments". With no "reviewThreads" in it, the
                                        // reader's second half adds nothing.
                                        refused += github_read_thread_page({{"comments", page}}, threads);
                                      });
  if (!comments_cut) return std::unexpected(comments_cut.error());
  // Marks where the review threads begin, so that the log message can give both counts: 120 here
  // and 150 at the end means 30 review threads.
  size_t general = threads.size();
  // Holds positions rather than pointers, because adding threads can move the earlier ones in
  // memory.
  std::vector<std::pair<size_t, Json>> longer;  // review threads with more comments than their first page
  auto threads_cut = read_pull_pages(view, target, with_comment_fields(kThreadsQuery), "reviewThreads", kThreadPages,
                                     [&](const Json& page) {
                                       const Json& nodes = member(page, "nodes");
                                       if (!nodes.is_array()) return;
                                       for (const auto& node : nodes) {
                                         if (node.is_null()) {
                                           ++refused;
                                           continue;
                                         }
                                         threads.push_back(read_review_thread(node));
                                         // Each thread's comments have cursors of their own, so
                                         // every thread starts with an empty history instead of
                                         // sharing that of the thread list.
                                         std::set<std::string> none;
                                         auto more = github_next_page(member(node, "comments"), none);
                                         if (more.cursor) {
                                           longer.emplace_back(threads.size() - 1, std::move(*more.cursor));
                                         } else if (more.stuck) {
                                           threads.back().truncated = true;
                                           log_stuck_cursor("review thread " + threads.back().id, "comments", 1);
                                         }
                                       }
                                     });
  if (!threads_cut) return std::unexpected(threads_cut.error());
  uint32_t budget = kThreadCommentPages;
  // Threads are completed in list order. Once the budget is zero, each remaining long thread is
  // marked truncated without a request.
  for (auto& [index, after] : longer) {
    auto cut = read_thread_rest(view, threads[index], std::move(after), budget);
    if (!cut) return std::unexpected(cut.error());
    // Assigned only when comments were left, so that a mark set earlier for a refused comment is
    // not overwritten.
    if (*cut) threads[index].truncated = true;
  }
  // The count covers refused pull-request comments and whole refused threads. A comment refused
  // inside a thread is not in it and shows only as that thread's truncated mark.
  note_refused_elements(state, "threads", view.host, target, refused, "comment or review thread",
                        "comments and review threads");
  if (*comments_cut || *threads_cut) {
    log_line(fmt::format("q7 forge: {} has more than the {} comments and {} review threads read; the rest are left out",
                         fmt_key(target), general, threads.size() - general));
  }
  return threads;
}

std::string github_detail_document(bool auto_merge, bool total_comments) {
  std::string query(kDetailQuery);
  // The 6 is the length of "{AUTO}". The placeholder must be present, since replace throws when
  // given the position of a failed search.
  query.replace(query.find("{AUTO}"), 6, auto_merge ? kAutoMergeFields : "");
  return query + github_pr_fragment(total_comments);
}

std::string github_files_document() { return std::string(kFilesQuery); }
// Builds the texts with the same helper that the reading functions use, so they equal what is
// sent.
std::vector<std::string> github_conversation_documents() {
  return {with_comment_fields(kCommentsQuery), with_comment_fields(kThreadsQuery),
          with_comment_fields(kThreadCommentsQuery)};
}

// Sends no request and works on the answer's data alone. A null pull request is reported as not
// found, while a node from which no summary can be read is a network error, as the answer then has
// an unexpected form.
ForgeResult<HostPull> github_read_pull_request(const Json& data, std::string_view ref_text, std::string_view host,
                                               std::string_view account_id, const std::set<std::string>& unseen) {
  const Json& pull = github_node_at(data, "/repository/pullRequest");
  if (pull.is_null()) return std::unexpected(ForgeError::notfound(std::string(ref_text) + " not found"));
  auto summary = github_parse_pr_summary(pull, host, account_id);
  if (!summary) return std::unexpected(ForgeError::network("unexpected pull request shape"));
  HostPull out;
  PrDetail& d = out.detail;
  d.summary = std::move(*summary);
  read_reviewers(pull, d, unseen);
  d.mergeable = mergeable_text(pull);
  bool locked = flag(pull, "locked");
  bool authored = flag(pull, "viewerDidAuthor");
  bool can_update = flag(pull, "viewerCanUpdate");
  d.body = json_str(pull, "/body");
  d.baseSha = json_str(pull, "/baseRefOid");
  d.headSha = json_str(pull, "/headRefOid");
  auto head_repo = json_opt_str(pull, "/headRepository/nameWithOwner");
  // Set only when the head branch lives in a repository other than the pull request's own.
  if (head_repo && *head_repo != d.summary.project) d.headRepo = head_repo;
  read_people_and_labels(pull, d);
  const Json& cross = member(pull, "isCrossRepository");
  // Counts as coming from another repository unless the host plainly says otherwise and also names
  // the head repository. False with "a/b" gives false; false with a missing name, a missing flag
  // or true all give true.
  d.crossRepo =
      !(cross.is_boolean() && !cross.get<bool>() && !github_node_at(pull, "/headRepository/nameWithOwner").is_null());
  // Stays false when the detail was asked without the merge-queue field, because a missing member
  // reads as null.
  d.mergeQueued = !member(pull, "mergeQueueEntry").is_null();
  d.changedFiles = unsigned_of(member(pull, "changedFiles"));
  d.commitCount = unsigned_of(member(member(pull, "commitCount"), "totalCount"));
  auto general = unsigned_of(member(member(pull, "comments"), "totalCount"));
  auto reviewed = unsigned_of(member(member(pull, "threadCount"), "totalCount"));
  // Both counts are needed, 3 comments and 2 review threads giving 5. With one missing the total
  // stays unset, since a partial sum would look like a real one.
  if (general && reviewed) d.threadCount = *general + *reviewed;
  d.autoMerge = github_parse_auto_merge(pull);
  // Derived from three flags of the host: a locked conversation bars comments, authors cannot
  // approve their own pull request, and the right to update also stands for the right to merge.
  d.viewer = {.canComment = !locked,
              .canApprove = !authored,
              .canMerge = can_update,
              .isAuthor = authored,
              .canUpdate = can_update};
  d.capabilities = host_capabilities(ForgeKind::kGithub);
  out.node_id = json_str(pull, "/id");
  return out;
}

// Starts with the full document and drops only what the error names. An error that names no
// optional field, or is of a kind not worth asking again, is returned after the first query.
ForgeResult<HostPull> github_load_pull_request(const GithubView& view, const PrKey& key) {
  auto variables = github_owner_and_name(key);
  if (!variables) return std::unexpected(variables.error());
  auto ask = [&](bool auto_merge, bool total) {
    return github_graphql_partial(view, github_detail_document(auto_merge, total), *variables, kPullNeeded);
  };
  auto data = ask(true, true);
  if (!data && retryable(data.error())) {
    // The auto-merge fields are tested first. If the message names the comment count as well, that
    // field goes only when the second answer names it again, which makes the third query the last.
    if (names(data.error(), "autoMergeRequest") || names(data.error(), "mergeQueueEntry")) {
      data = ask(false, true);
      if (!data && retryable(data.error()) && names(data.error(), "totalCommentsCount")) data = ask(false, false);
    } else if (names(data.error(), "totalCommentsCount")) {
      data = ask(true, false);
    }
  }
  if (!data) return std::unexpected(data.error());
  // Checked here although the reader checks too, because only this place has the host's refusals
  // and can say why the node is missing.
  if (github_node_at(data->data, "/repository/pullRequest").is_null()) {
    return std::unexpected(
        github_missing_node(*data, "/repository/pullRequest", key.canonical(), view.host, view.auth->secrets()));
  }
  // The unseen fields go along so that a hidden reviewer can be told from an empty request.
  return github_read_pull_request(data->data, key.canonical(), view.host, view.account_id, data->unseen);
}

PrComment github_read_issue_comment(const Json& node) {
  return {.id = json_str(node, "/id"),
          .author = author_of(node),
          .body = json_str(node, "/body"),
          .createdAt = json_str(node, "/createdAt"),
          .editedAt = json_opt_str(node, "/lastEditedAt"),
          .pending = text_of(node, "state") == "PENDING",
          .canEdit = flag(node, "viewerCanUpdate"),
          .canDelete = flag(node, "viewerCanDelete"),
          .url = json_opt_str(node, "/url")};
}

ForgeResult<std::string> github_expect_comment_id(const Json& answer, const char* pointer) {
  const Json& id = github_node_at(answer, pointer);
  if (!id.is_string()) return std::unexpected(ForgeError::network("GitHub did not return the comment"));
  return id.get<std::string>();
}

// Goes backwards through the oldest-first list, so the first match is the newest. Login, state,
// commit, time and body must all agree; otherwise a different review could be taken for the
// uncertain one and the submission wrongly thought done.
std::optional<Json> github_find_posted_review(const ReviewSearch& search) {
  if (search.nodes == nullptr || !search.nodes->is_array()) return std::nullopt;
  for (auto it = search.nodes->rbegin(); it != search.nodes->rend(); ++it) {
    const Json& node = *it;
    if (ascii_lower(json_str(node, "/author/login")) != ascii_lower(search.viewer)) continue;
    if (json_str(node, "/state") != search.state || json_str(node, "/commit/oid") != search.commit) continue;
    // A review without a readable submission time cannot be placed after the attempt and is passed
    // over. One submitted exactly at `earliest_ms` still counts.
    auto at = parse_timestamp_ms(json_str(node, "/submittedAt"));
    if (!at || *at < search.earliest_ms) continue;
    // The host's text is normalised before comparing, so the bodies in `search`, the earlier ones
    // included, must already be normalised.
    std::string body = normalize_comment_text(json_str(node, "/body"));
    if (body == search.body || std::ranges::find(search.earlier_bodies, body) != search.earlier_bodies.end())
      return node;
  }
  return std::nullopt;
}

size_t github_read_file_page(const Json& files, std::vector<PrFileEntry>& out) {
  const Json& nodes = member(files, "nodes");
  if (!nodes.is_array()) return 0;
  size_t refused = 0;
  for (const auto& node : nodes) {
    if (node.is_null()) {
      ++refused;
      continue;
    }
    const Json& path = member(node, "path");
    // An entry whose path is no text is kept with an empty path, and missing line counts become 0;
    // only null entries are left out.
    out.push_back({.path = path.is_string() ? path.get<std::string>() : std::string(),
                   .status = file_status(node),
                   .additions = unsigned_of(member(node, "additions")).value_or(0),
                   .deletions = unsigned_of(member(node, "deletions")).value_or(0),
                   .viewed = file_viewed(node)});
  }
  return refused;
}

size_t github_read_thread_page(const Json& pull, std::vector<PrThread>& out) {
  size_t refused = 0;
  if (const Json& comments = nodes_of(pull, "comments"); comments.is_array()) {
    for (const auto& node : comments) {
      if (node.is_null()) {
        ++refused;
        continue;
      }
      PrComment comment = github_read_issue_comment(node);
      // The thread takes the comment's own id, by which later edits recognise a pull-request
      // comment. It must be copied before the comment is moved on the next line.
      PrThread thread{.id = comment.id};
      thread.comments.push_back(std::move(comment));
      out.push_back(std::move(thread));
    }
  }
  if (const Json& threads = nodes_of(pull, "reviewThreads"); threads.is_array()) {
    for (const auto& node : threads) {
      if (node.is_null()) {
        ++refused;
      } else {
        // Takes only the comments this page holds; finding and fetching a thread's later comments
        // is done in github_threads.
        out.push_back(read_review_thread(node));
      }
    }
  }
  return refused;
}

}  // namespace q7::forge
