// GitLab review comments: the position object of a line comment, new discussions, replies and draft notes, and
// the pending review (the user's draft notes).
#include <fmt/format.h>
#include <openssl/sha.h>

#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// Gives the lowercase hex SHA-1 of the bytes in `text`. The 20 digest bytes become two digits
// each, so the result is 40 characters long even for empty input.
std::string sha1_hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  // The zero padding keeps the length fixed: byte 0x0a must give "0a", since a bare "a" would
  // shorten the digest and change the line code.
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// An absent side becomes an explicit JSON null, so a range point carries both `old_line` and
// `new_line` whatever its type.
Json line_or_null(bool present, uint64_t line) { return present ? Json(line) : Json(nullptr); }

// Describes one end of a line range. An "add" line has a null `old_line`, a "del" line has a null
// `new_line`, and any other type carries both numbers and is sent as "old". The line code is built
// from both numbers of `pos` in every case.
Json range_point(std::string_view path, const LinePos& pos) {
  return {{"line_code", gitlab_line_code(path, pos.old, pos.new_)},
          {"type", pos.type == "add" ? "new" : "old"},
          {"old_line", line_or_null(pos.type != "add", pos.old)},
          {"new_line", line_or_null(pos.type != "del", pos.new_)}};
}

// Reads a non-negative integer at `pointer`. A missing value, a string, a fraction or a negative
// number gives nullopt, so callers have a single failure case to handle.
std::optional<uint64_t> unsigned_id(const Json& answer, const char* pointer) {
  const Json* id = json_find(answer, pointer);
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  // The sign is tested before the unsigned read below, which would turn -1 into a huge id.
  if (!id->is_number_unsigned() && id->get<int64_t>() < 0) return std::nullopt;
  return id->get<uint64_t>();
}

// An unknown id becomes an empty string, so a published comment still counts as sent when the
// answer carries no readable note id.
std::string decimal_or_empty(std::optional<uint64_t> id) { return id ? std::to_string(*id) : std::string(); }

}  // namespace

std::string gitlab_line_code(std::string_view path, uint64_t old_line, uint64_t new_line) {
  return fmt::format("{}_{}_{}", sha1_hex(path), old_line, new_line);
}

// Builds the `position` object for a line anchor. Any other kind of anchor ends in an error, which
// both callers meet before they send a write.
ForgeResult<Json> gitlab_position(const Anchor& anchor, std::string_view base, const std::optional<std::string>& start,
                                  std::string_view head) {
  const auto* line = std::get_if<LineAnchor>(&anchor);
  if (line == nullptr) return std::unexpected(ForgeError::bad("file comments are not supported by this code host"));
  // Without a start SHA the base SHA takes its place, and without an old path the new path serves
  // for both sides, as for a file that was not renamed.
  Json position = {{"position_type", "text"},
                   {"base_sha", base},
                   {"start_sha", start.value_or(std::string(base))},
                   {"head_sha", head},
                   {"old_path", line->oldPath.value_or(line->path)},
                   {"new_path", line->path}};
  // An added line sends only `new_line`, a deleted line only `old_line`, and an unchanged line
  // both. An unchanged line at old 10 and new 12 therefore sends 10 and 12.
  if (line->end.type != "add") position["old_line"] = line->end.old;
  if (line->end.type != "del") position["new_line"] = line->end.new_;
  // The line numbers set above are those of the end line. An anchor with a start also gets a
  // range, whose two line codes hash the new path even when the file was renamed.
  if (line->start) {
    position["line_range"] = {{"start", range_point(line->path, *line->start)},
                              {"end", range_point(line->path, line->end)}};
  }
  return position;
}

// Takes one of three routes: review mode creates a draft note, a reply adds a note to an existing
// discussion, and anything else opens a new discussion. On both the draft and the published route
// `inReplyTo` wins over `anchor`, so a reply never sends a position.
ForgeResult<CommentRef> gitlab_add_comment(ForgeState& state, const PrTarget& target, const GitlabCommentArgs& args) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  const AddCommentArgs& a = args.comment;
  if (a.mode == CommentMode::kSummary)
    return std::unexpected(ForgeError::bad("the review summary is sent with Submit review"));
  if (a.mode == CommentMode::kReview) {
    // Draft notes carry their text under "note", while the published routes below use "body".
    Json body = {{"note", a.body}};
    if (a.inReplyTo) {
      auto id = check_gitlab_discussion_id(*a.inReplyTo);
      if (!id) return std::unexpected(id.error());
      body["in_reply_to_discussion_id"] = *id;
    } else if (a.anchor) {
      auto position = gitlab_position(*a.anchor, args.baseSha, args.startSha, a.headSha);
      if (!position) return std::unexpected(position.error());
      body["position"] = std::move(*position);
    }
    auto answer = gitlab_send_write(state, target, "POST", *mr + "/draft_notes", std::move(body));
    if (!answer) return std::unexpected(answer.error());
    // The id is required here because the "draft:" reference is built from it. The published
    // routes accept an answer without a note id.
    auto id = unsigned_id(*answer, "/id");
    if (!id) return std::unexpected(ForgeError::network("GitLab did not return the draft"));
    std::string comment = fmt::format("draft:{}", *id);
    // Draft 42 that replies to nothing gets "draft:42" as both references. A draft reply keeps the
    // discussion id it was given as the first one.
    return CommentRef{a.inReplyTo ? *a.inReplyTo : comment, comment, true};
  }
  if (a.inReplyTo) {
    // The id is checked first because it becomes part of the request path.
    auto id = check_gitlab_discussion_id(*a.inReplyTo);
    if (!id) return std::unexpected(id.error());
    auto answer = gitlab_send_write(state, target, "POST", fmt::format("{}/discussions/{}/notes", *mr, *id),
                                    Json{{"body", a.body}});
    if (!answer) return std::unexpected(answer.error());
    return CommentRef{*id, decimal_or_empty(unsigned_id(*answer, "/id")), false};
  }
  Json body = {{"body", a.body}};
  if (a.anchor) {
    auto position = gitlab_position(*a.anchor, args.baseSha, args.startSha, a.headSha);
    if (!position) return std::unexpected(position.error());
    body["position"] = std::move(*position);
  }
  auto answer = gitlab_send_write(state, target, "POST", *mr + "/discussions", std::move(body));
  if (!answer) return std::unexpected(answer.error());
  // The answer is the whole discussion, so its own id comes from the top level and the comment's
  // id from its first note.
  return CommentRef{json_opt_str(*answer, "/id"), decimal_or_empty(unsigned_id(*answer, "/notes/0/id")), false};
}

// When the draft count is absent the default state is returned. A count that is present, even 0,
// turns `batching` on.
ForgeResult<ReviewState> gitlab_review_state(ForgeState& state, const PrTarget& target) {
  auto pending = gitlab_pending_draft_notes(state, target);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return ReviewState{};
  return ReviewState{.pendingCount = **pending, .batching = true};
}

}  // namespace q7::forge
