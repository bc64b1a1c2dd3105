// Bitbucket Data Center comment writes: new comments, replies, single-line comments and deletion.
#include <fmt/format.h>

#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

ForgeResult<Json> bbdc_anchor(const Anchor& anchor, const std::string& base, const std::string& head) {
  const auto* line = std::get_if<LineAnchor>(&anchor);
  if (line == nullptr) return std::unexpected(bitbucket_no_file_comments());
  const auto& start = line->start;
  if (start && (start->line != line->end.line || start->side != line->end.side)) {
    return std::unexpected(ForgeError::bad("this code host comments on single lines"));
  }
  const std::string& type = line->end.type;
  Json out = {{"path", line->path},
              {"line", line->end.line},
              {"lineType", type == "add"   ? "ADDED"
                           : type == "del" ? "REMOVED"
                                           : "CONTEXT"},
              {"fileType", line->end.side == "left" ? "FROM" : "TO"},
              {"diffType", "EFFECTIVE"},
              {"fromHash", base},
              {"toHash", head}};
  if (line->oldPath && *line->oldPath != line->path) out["srcPath"] = *line->oldPath;
  return out;
}

}  // namespace

ForgeResult<CommentRef> bbdc_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args,
                                         const std::string& base_sha) {
  if (auto refused = bitbucket_refuse_mode(args.mode); !refused) return std::unexpected(refused.error());
  Json body = {{"text", args.body}};
  auto reply = bitbucket_add_parent(body, args);
  if (!reply) return std::unexpected(reply.error());
  if (!*reply && args.anchor) {
    auto anchor = bbdc_anchor(*args.anchor, base_sha, args.headSha);
    if (!anchor) return std::unexpected(anchor.error());
    body["anchor"] = std::move(*anchor);
  }
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto answer = bbdc_send_write(state, target, "POST", *pr + "/comments", std::move(body));
  if (!answer) return std::unexpected(answer.error());
  return bitbucket_posted_ref(*answer, args);
}

ForgeResult<void> bbdc_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id) {
  auto id = parse_u64_id(comment_id);
  if (!id) return std::unexpected(id.error());
  auto version = bbdc_comment_version(state, target, *id);
  if (!version) return std::unexpected(version.error());
  auto pr = bbdc_pr_url(target);
  if (!pr) return std::unexpected(pr.error());
  auto answer = forge_execute(
      *state.http,
      {.method = "DELETE", .url = fmt::format("{}/comments/{}?version={}", *pr, *id, *version), .auth = &target.auth});
  if (!answer) return std::unexpected(answer.error());
  auto checked = forge_check_status_redacted(std::move(*answer), target.auth);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace q7::forge
