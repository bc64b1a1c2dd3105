// GitHub's comment roads: line comments and replies through GraphQL (into the user's pending review where the
// comment joins one), comment edits, deletion and resolving, and the user's pending review.
#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

constexpr std::string_view kOpenReviewSelection = "pullRequestReview { id }";
constexpr std::string_view kOneThreadReviewSelection = "pullRequestReview { id comments(first: 1) { nodes { id } } }";
constexpr std::string_view kThreadSelection = "thread { id comments(first: 1) { nodes { id } } }";
constexpr std::string_view kReplySelection = "comment { id }";
constexpr std::string_view kAddCommentSelection = "commentEdge { node { id } }";
constexpr std::string_view kEditReviewCommentSelection = "pullRequestReviewComment { id }";
constexpr std::string_view kEditIssueCommentSelection = "issueComment { id }";
constexpr std::string_view kDeleteSelection = "clientMutationId";
constexpr std::string_view kResolveSelection = "thread { id isResolved }";

constexpr std::string_view kReviewStateQuery =
    "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
    "pullRequest(number: $number) { reviews(states: PENDING, first: 5) { nodes { id author { login } "
    "commit { oid } comments { totalCount } } } } } }";

ForgeResult<std::string> github_ensure_pending_review(const GithubView& view, const AddCommentArgs& args) {
  if (args.pendingId) {
    if (!is_valid_opaque_id(*args.pendingId)) return std::unexpected(ForgeError::bad("invalid id"));
    return *args.pendingId;
  }
  auto opened =
      github_run_mutation(view, "addPullRequestReview", "AddPullRequestReviewInput",
                          {{"pullRequestId", *args.nodeId}, {"commitOID", args.headSha}}, kOpenReviewSelection);
  if (!opened) return std::unexpected(opened.error());
  auto id = json_opt_str(*opened, "/pullRequestReview/id");
  if (!id) return std::unexpected(ForgeError::network("GitHub did not return the review"));
  return *id;
}

std::string side_name(const LinePos& pos) { return pos.side == "left" ? "LEFT" : "RIGHT"; }

}  // namespace

ForgeResult<CommentRef> github_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  if (!args.nodeId) return std::unexpected(ForgeError::notfound("pull request not loaded"));
  if (args.mode == CommentMode::kSummary) {
    return std::unexpected(ForgeError::bad("the review summary is sent with Submit review"));
  }
  auto view = github_view(state, target);
  bool in_review = args.mode == CommentMode::kReview;
  if (args.inReplyTo) {
    if (!is_valid_opaque_id(*args.inReplyTo)) return std::unexpected(ForgeError::bad("invalid id"));
    Json input = {{"pullRequestReviewThreadId", *args.inReplyTo}, {"body", args.body}};
    if (in_review) {
      auto review = github_ensure_pending_review(view, args);
      if (!review) return std::unexpected(review.error());
      input["pullRequestReviewId"] = *review;
    }
    auto reply = github_run_mutation(view, "addPullRequestReviewThreadReply", "AddPullRequestReviewThreadReplyInput",
                                     std::move(input), kReplySelection);
    if (!reply) return std::unexpected(reply.error());
    auto id = github_expect_comment_id(*reply, "/comment/id");
    if (!id) return std::unexpected(id.error());
    return CommentRef{args.inReplyTo, *id, in_review};
  }
  if (!args.anchor) {
    auto added = github_run_mutation(view, "addComment", "AddCommentInput",
                                     {{"subjectId", *args.nodeId}, {"body", args.body}}, kAddCommentSelection);
    if (!added) return std::unexpected(added.error());
    auto id = github_expect_comment_id(*added, "/commentEdge/node/id");
    if (!id) return std::unexpected(id.error());
    return CommentRef{*id, *id, false};
  }
  const auto* file = std::get_if<FileAnchor>(&*args.anchor);
  if (file && !in_review) {
    auto repo = github_repo_url(target.account.host, target.key.project);
    if (!repo) return std::unexpected(repo.error());
    Json body = {{"body", args.body}, {"commit_id", args.headSha}, {"path", file->path}, {"subject_type", "file"}};
    auto answer = forge_post_json(*state.http, fmt::format("{}/pulls/{}/comments", *repo, target.key.number),
                                  target.auth, std::move(body));
    if (!answer) return std::unexpected(answer.error());
    std::string id = json_opt_str(*answer, "/node_id").value_or("");
    if (id.empty() && answer->is_object() && answer->contains("id")) {
      const Json& raw = (*answer)["id"];
      id = raw.is_string() ? raw.get<std::string>() : raw.dump();
    }
    return CommentRef{std::nullopt, id, false};
  }
  Json thread = github_thread_input(*args.anchor);
  if (in_review) {
    auto review = github_ensure_pending_review(view, args);
    if (!review) return std::unexpected(review.error());
    thread["pullRequestReviewId"] = *review;
    thread["body"] = args.body;
    thread["subjectType"] = file ? "FILE" : "LINE";
    auto added = github_run_mutation(view, "addPullRequestReviewThread", "AddPullRequestReviewThreadInput",
                                     std::move(thread), kThreadSelection);
    if (!added) return std::unexpected(added.error());
    auto id = github_expect_comment_id(*added, "/thread/comments/nodes/0/id");
    if (!id) return std::unexpected(id.error());
    return CommentRef{json_opt_str(*added, "/thread/id"), *id, true};
  }
  if (args.pendingId) {
    return std::unexpected(ForgeError::bad("a review is in progress: add the comment to the review"));
  }
  thread["body"] = args.body;
  Json input = {{"pullRequestId", *args.nodeId},
                {"commitOID", args.headSha},
                {"event", "COMMENT"},
                {"threads", Json::array({std::move(thread)})}};
  auto review = github_run_mutation(view, "addPullRequestReview", "AddPullRequestReviewInput", std::move(input),
                                    kOneThreadReviewSelection);
  if (!review) return std::unexpected(review.error());
  auto id = github_expect_comment_id(*review, "/pullRequestReview/comments/nodes/0/id");
  if (!id) return std::unexpected(id.error());
  return CommentRef{std::nullopt, *id, false};
}

GithubView github_view(ForgeState& state, const PrTarget& target) {
  return {state.http.get(), &target.auth, target.account.host, target.account.id};
}

ForgeResult<void> github_edit_comment(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                      std::string_view comment_id, std::string_view body) {
  if (auto checked = check_comment_id(comment_id); !checked) return std::unexpected(checked.error());
  auto view = github_view(state, target);
  auto done = thread_id == comment_id
                  ? github_run_mutation(view, "updateIssueComment", "UpdateIssueCommentInput",
                                        {{"id", comment_id}, {"body", body}}, kEditIssueCommentSelection)
                  : github_run_mutation(view, "updatePullRequestReviewComment", "UpdatePullRequestReviewCommentInput",
                                        {{"pullRequestReviewCommentId", comment_id}, {"body", body}},
                                        kEditReviewCommentSelection);
  if (!done) return std::unexpected(done.error());
  return {};
}

ForgeResult<void> github_delete_comment(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                        std::string_view comment_id) {
  bool conversation = thread_id == comment_id;
  auto done = github_run_mutation(github_view(state, target),
                                  conversation ? "deleteIssueComment" : "deletePullRequestReviewComment",
                                  conversation ? "DeleteIssueCommentInput" : "DeletePullRequestReviewCommentInput",
                                  {{"id", comment_id}}, kDeleteSelection);
  if (!done) return std::unexpected(done.error());
  return {};
}

ForgeResult<void> github_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                        bool resolved) {
  auto done =
      github_run_mutation(github_view(state, target), resolved ? "resolveReviewThread" : "unresolveReviewThread",
                          resolved ? "ResolveReviewThreadInput" : "UnresolveReviewThreadInput",
                          {{"threadId", thread_id}}, kResolveSelection);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::string github_review_state_document() { return std::string(kReviewStateQuery); }

ForgeResult<ReviewState> github_review_state(ForgeState& state, const PrTarget& target) {
  auto vars = github_owner_and_name(target.key);
  if (!vars) return std::unexpected(vars.error());
  auto data = github_graphql(github_view(state, target), kReviewStateQuery, std::move(*vars));
  if (!data) return std::unexpected(data.error());
  const Json* pull = json_find(*data, "/repository/pullRequest");
  if (pull == nullptr || pull->is_null()) {
    return std::unexpected(ForgeError::notfound(target.key.canonical() + " not found"));
  }
  ReviewState result{.batching = true};
  const Json* nodes = json_find(*pull, "/reviews/nodes");
  const Json* mine = nodes ? find_review_by_author(*nodes, target.account.login) : nullptr;
  if (mine == nullptr) return result;
  result.pendingId = json_opt_str(*mine, "/id");
  result.commit = json_opt_str(*mine, "/commit/oid");
  const Json* count = json_find(*mine, "/comments/totalCount");
  if (count && count->is_number_unsigned()) result.pendingCount = count->get<uint64_t>();
  return result;
}

std::string github_mutation_document(std::string_view name, std::string_view input_type, std::string_view selection) {
  return fmt::format("mutation($input: {}!) {{ {}(input: $input) {{ {} }} }}", input_type, name, selection);
}

ForgeResult<Json> github_run_mutation(const GithubView& view, std::string_view name, std::string_view input_type,
                                      Json input, std::string_view selection) {
  auto data =
      github_graphql(view, github_mutation_document(name, input_type, selection), {{"input", std::move(input)}});
  if (!data) return std::unexpected(graphql_error_to_refusal(data.error()));
  if (!data->is_object()) return Json(nullptr);
  auto it = data->find(std::string(name));
  return it == data->end() ? Json(nullptr) : *it;
}

Json github_thread_input(const Anchor& anchor) {
  Json out = Json::object();
  if (const auto* line = std::get_if<LineAnchor>(&anchor)) {
    out["path"] = line->path;
    out["line"] = line->end.line;
    out["side"] = side_name(line->end);
    if (line->start) {
      out["startLine"] = line->start->line;
      out["startSide"] = side_name(*line->start);
    }
  } else {
    out["path"] = std::get<FileAnchor>(anchor).path;
  }
  return out;
}

std::vector<std::string> github_comment_mutation_documents() {
  return {
      github_mutation_document("addPullRequestReview", "AddPullRequestReviewInput", kOpenReviewSelection),
      github_mutation_document("addPullRequestReview", "AddPullRequestReviewInput", kOneThreadReviewSelection),
      github_mutation_document("addPullRequestReviewThread", "AddPullRequestReviewThreadInput", kThreadSelection),
      github_mutation_document("addPullRequestReviewThreadReply", "AddPullRequestReviewThreadReplyInput",
                               kReplySelection),
      github_mutation_document("addComment", "AddCommentInput", kAddCommentSelection),
      github_review_state_document(),
      github_mutation_document("updateIssueComment", "UpdateIssueCommentInput", kEditIssueCommentSelection),
      github_mutation_document("updatePullRequestReviewComment", "UpdatePullRequestReviewCommentInput",
                               kEditReviewCommentSelection),
      github_mutation_document("deleteIssueComment", "DeleteIssueCommentInput", kDeleteSelection),
      github_mutation_document("deletePullRequestReviewComment", "DeletePullRequestReviewCommentInput",
                               kDeleteSelection),
      github_mutation_document("resolveReviewThread", "ResolveReviewThreadInput", kResolveSelection),
      github_mutation_document("unresolveReviewThread", "UnresolveReviewThreadInput", kResolveSelection),
  };
}

}  // namespace q7::forge
