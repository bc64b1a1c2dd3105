// Gitea and Forgejo comments: conversation comments, line comments as a one-comment review or into the user's
// pending review, and replies (through the server's reply endpoint where it has one, else as a line comment at
// the conversation's place).
#include <fmt/format.h>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

struct LinePlace {
  std::string path;
  std::string side;
  uint64_t line = 0;
  uint64_t extra = 0;
};

bool has_feature(const PrTarget& target, std::string_view name) {
  return std::ranges::find(target.account.features, name) != target.account.features.end();
}

ForgeResult<LinePlace> place_of(const PrTarget& target, const Anchor& anchor) {
  const auto* line = std::get_if<LineAnchor>(&anchor);
  if (line == nullptr) return std::unexpected(ForgeError::bad("this code host has no file comments"));
  if (!line->start || (line->start->line == line->end.line && line->start->side == line->end.side)) {
    return LinePlace{line->path, line->end.side, line->end.line, 0};
  }
  if (!has_feature(target, "multiline"))
    return std::unexpected(ForgeError::bad("this code host comments on single lines"));
  if (line->start->line < line->end.line && line->start->side == "right" && line->end.side == "right") {
    return LinePlace{line->path, "right", line->start->line, line->end.line - line->start->line};
  }
  return std::unexpected(
      ForgeError::bad("multi-line comments on this server work on added or unchanged lines (new side) only"));
}

ForgeResult<CommentRef> conversation_comment(ForgeState& state, const PrTarget& target, const std::string& body) {
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto sent = forge_send_json(*state.http, "POST", fmt::format("{}/issues/{}/comments", *repo, target.key.number),
                              target.auth, Json{{"body", body}});
  if (!sent) return std::unexpected(sent.error());
  std::string id = fmt::format("i{}", json_u64_at(*sent, "/id").value_or(0));
  return CommentRef{id, id, false};
}

ForgeResult<CommentRef> line_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args,
                                     const LinePlace& place) {
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  bool pending = args.mode == CommentMode::kReview;
  std::string review_body = pending ? "Review in progress" : "";
  if (args.pendingId) {
    auto id = parse_u64_text(*args.pendingId);
    if (!pending && !id) return std::unexpected(ForgeError::bad("invalid id"));
    if (id) {
      auto review = forge_get_json(*state.http, fmt::format("{}/reviews/{}", *pr, *id), target.auth);
      if (!pending) {
        if (!review) return std::unexpected(review.error());
        if (json_u64_at(*review, "/comments_count").value_or(0) > 0) {
          return std::unexpected(
              ForgeError::bad("Finish or discard your pending review first, or add this comment to it"));
        }
      } else if (review && !trim_unicode_space(json_str(*review, "/body")).empty()) {
        review_body = json_str(*review, "/body");
      }
    }
  }
  auto sent = forge_send_json(
      *state.http, "POST", *pr + "/reviews", target.auth,
      Json{{"event", pending ? "PENDING" : "COMMENT"},
           {"body", review_body},
           {"commit_id", args.headSha},
           {"comments",
            Json::array({gitea_review_comment_json(place.path, place.side, place.line, place.extra, args.body)})}});
  if (!sent) return std::unexpected(sent.error());
  uint64_t review_id = json_u64_at(*sent, "/id").value_or(0);
  std::optional<uint64_t> found;
  if (auto comments = forge_get_json(*state.http, fmt::format("{}/reviews/{}/comments", *pr, review_id), target.auth);
      comments && comments->is_array()) {
    for (const auto& comment : *comments) {
      if (!gitea_comment_matches(comment, place.path, args.body)) continue;
      auto id = json_u64_at(comment, "/id");
      found = !found ? id.value_or(0) : std::max(*found, id.value_or(0));
    }
  }
  std::string comment_id = found ? std::to_string(*found) : "";
  std::optional<std::string> thread =
      args.inReplyTo ? args.inReplyTo : (found ? std::optional(comment_id) : std::nullopt);
  return CommentRef{thread, comment_id, pending};
}

}  // namespace

Json gitea_review_comment_json(std::string_view path, std::string_view side, uint64_t line, uint64_t extra,
                               std::string_view body) {
  Json out = {{"path", path}, {"body", body}};
  out["old_position"] = side == "left" ? line : 0;
  out["new_position"] = side == "left" ? 0 : line;
  if (extra > 0) out["extra_lines_count"] = extra;
  return out;
}

bool gitea_comment_matches(const Json& comment, std::string_view path, std::string_view body) {
  return json_str(comment, "/path") == path &&
         normalize_comment_text(json_str(comment, "/body")) == normalize_comment_text(body);
}

ForgeResult<CommentRef> gitea_add_review_comment(ForgeState& state, const PrTarget& target,
                                                 const AddCommentArgs& args) {
  if (args.mode == CommentMode::kSummary)
    return std::unexpected(ForgeError::bad("the review summary is sent with Submit review"));
  if (args.inReplyTo) {
    const std::string& reply = *args.inReplyTo;
    if (!is_gitea_comment_id(reply)) return std::unexpected(ForgeError::bad("invalid thread id"));
    if (reply.starts_with('i') || reply.starts_with('r')) return conversation_comment(state, target, args.body);
    if (has_feature(target, "replies")) {
      auto id = parse_gitea_comment_id(reply);
      if (!id) return std::unexpected(id.error());
      auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
      if (!pr) return std::unexpected(pr.error());
      auto sent = forge_send_json(*state.http, "POST", fmt::format("{}/comments/{}/replies", *pr, *id), target.auth,
                                  Json{{"body", args.body}});
      if (!sent) return std::unexpected(sent.error());
      auto new_id = json_u64_at(*sent, "/id");
      return CommentRef{reply, new_id ? std::to_string(*new_id) : "", false};
    }
    auto threads = gitea_load_conversations(state, target);
    if (!threads) return std::unexpected(threads.error());
    auto thread = std::ranges::find(*threads, reply, &PrThread::id);
    if (thread == threads->end()) return std::unexpected(ForgeError::notfound("the conversation is gone"));
    if (thread->outdated) {
      return std::unexpected(
          ForgeError::stale("the line of this conversation has changed since; reply on the code host"));
    }
    if (!thread->path || !thread->side || !thread->line)
      return std::unexpected(ForgeError::bad("not a line conversation"));
    return line_comment(state, target, args, {*thread->path, *thread->side, *thread->line, 0});
  }
  if (!args.anchor) return conversation_comment(state, target, args.body);
  auto place = place_of(target, *args.anchor);
  if (!place) return std::unexpected(place.error());
  return line_comment(state, target, args, *place);
}

}  // namespace q7::forge
