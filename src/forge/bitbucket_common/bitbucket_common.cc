#include "forge/bitbucket_common/bitbucket_common.h"

#include "forge/core/text_internal.h"

namespace q7::forge {

ForgeResult<void> bitbucket_refuse_mode(CommentMode mode) {
  if (mode == CommentMode::kSummary)
    return std::unexpected(ForgeError::bad("the review summary is sent with Submit review"));
  if (mode == CommentMode::kReview) {
    return std::unexpected(ForgeError::bad("this code host cannot batch review comments; add a single comment"));
  }
  return {};
}

ForgeError bitbucket_no_file_comments() { return ForgeError::bad("this code host has no file comments"); }

CommentRef bitbucket_posted_ref(const Json& answer, const AddCommentArgs& args) {
  std::string id = std::to_string(json_u64_at(answer, "/id").value_or(0));
  // A reply belongs to the thread its parent names, written as the threads are read (no sign).
  auto parent =
      args.inReplyTo ? parse_u64_id(*args.inReplyTo) : ForgeResult<uint64_t>(std::unexpected(ForgeError::bad("")));
  return CommentRef{.threadId = parent ? std::to_string(*parent) : args.inReplyTo.value_or(id), .commentId = id};
}

ForgeResult<bool> bitbucket_add_parent(Json& body, const AddCommentArgs& args) {
  if (!args.inReplyTo) return false;
  auto parent = parse_u64_id(*args.inReplyTo);
  if (!parent) return std::unexpected(parent.error());
  body["parent"] = {{"id", *parent}};
  return true;
}

}  // namespace q7::forge
