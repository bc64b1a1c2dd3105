// Bitbucket Cloud comment writes (new comments, replies, line comments, deletion) and the look-up of a comment
// an uncertain send may have posted.
#include <fmt/format.h>

#include <set>

#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Writes and deletes pull request comments, and reads recent ones back when it is unclear whether
// a send arrived. A new comment's body gets its text first, then a parent or else a line position,
// and goes out through bitbucket_send_write. The look-up walks pages newest first back to a time
// window, adds parents those pages left out and hands the lot to bitbucket_parse_threads. Where it
// cannot look far enough it returns an error, so that "not found" is not mistaken for "not
// posted".
constexpr uint32_t kPostedCommentPages = 5;
constexpr uint32_t kPostedParentReads = 10;
constexpr uint64_t kCloudLookupSlackMs = 120000;

ForgeResult<Json> bitbucket_inline(const Anchor& anchor) {
  const auto* line = std::get_if<LineAnchor>(&anchor);
  if (line == nullptr) return std::unexpected(bitbucket_no_file_comments());
  Json inline_at = {{"path", line->path}, {line->end.side == "left" ? "from" : "to", line->end.line}};
  const auto& start = line->start;
  // The same line number on the other side still counts as a range; only a start equal in both is
  // dropped.
  if (start && (start->line != line->end.line || start->side != line->end.side)) {
    inline_at[start->side == "left" ? "start_from" : "start_to"] = start->line;
  }
  return inline_at;
}

// Completes the kept comments with the parents the pages left out, at most ten reads.
ForgeResult<void> bitbucket_add_missing_parents(ForgeState& state, const PrTarget& target, const std::string& pr,
                                                std::vector<Json>& comments) {
  for (uint32_t reads = 0;;) {
    // Rebuilt on each round, because a fetched parent can have a missing parent itself: if the
    // pages hold only 30, a reply to 20, which replies to 10, both 20 and 10 are read.
    std::set<uint64_t> ids;
    for (const auto& comment : comments) ids.insert(json_u64_at(comment, "/id").value_or(0));
    std::optional<uint64_t> missing;
    for (const auto& comment : comments) {
      auto parent = json_u64_at(comment, "/parent/id");
      if (parent && !ids.contains(*parent)) {
        missing = parent;
        break;
      }
    }
    if (!missing) return {};
    // Ten reads may succeed; needing an eleventh is an error. The bound also ends the loop if an
    // answer carries another id than the one asked for.
    if (++reads > kPostedParentReads) {
      return std::unexpected(ForgeError::network("could not check whether the comment was already posted"));
    }
    auto read = forge_get_json(*state.http, fmt::format("{}/comments/{}", pr, *missing), target.auth);
    if (!read) return std::unexpected(read.error());
    comments.push_back(std::move(*read));
  }
}

}  // namespace

ForgeResult<CommentRef> bitbucket_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  if (auto refused = bitbucket_refuse_mode(args.mode); !refused) return std::unexpected(refused.error());
  Json body = {{"content", {{"raw", args.body}}}};
  auto reply = bitbucket_add_parent(body, args);
  if (!reply) return std::unexpected(reply.error());
  // A reply takes its place from its parent, so the anchor counts only when no parent was added.
  if (!*reply && args.anchor) {
    auto inline_at = bitbucket_inline(*args.anchor);
    if (!inline_at) return std::unexpected(inline_at.error());
    body["inline"] = std::move(*inline_at);
  }
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto answer = bitbucket_send_write(state, target.auth, "POST", *pr + "/comments", std::move(body));
  if (!answer) return std::unexpected(answer.error());
  return bitbucket_posted_ref(*answer, args);
}

ForgeResult<void> bitbucket_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id) {
  auto id = parse_u64_id(comment_id);
  if (!id) return std::unexpected(id.error());
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  auto sent = bitbucket_send_write(state, target.auth, "DELETE", fmt::format("{}/comments/{}", *pr, *id), std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

ForgeResult<std::vector<PrThread>> bitbucket_find_posted(ForgeState& state, const PrTarget& target,
                                                         uint64_t window_start_ms) {
  auto viewer = bitbucket_read_user(state, target.auth, target.account.host);
  if (!viewer) return std::unexpected(viewer.error());
  // Allows for a host clock running up to two minutes behind. A start of 1000000 gives 880000; one
  // below 120000 gives 0, as the unsigned subtraction would wrap.
  uint64_t window = window_start_ms >= kCloudLookupSlackMs ? window_start_ms - kCloudLookupSlackMs : 0;
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  std::vector<Json> comments;
  std::optional<std::string> next = *pr + "/comments?pagelen=100&sort=-created_on";
  bool older = false;
  bool cut = false;
  for (uint32_t read = 0; next && !older; ++read) {
    // Reached only if five pages were read, none went past the window and a sixth exists. A list
    // that ends on page five is complete.
    if (read == kPostedCommentPages) {
      cut = true;
      break;
    }
    auto page = forge_get_json(*state.http, *next, target.auth);
    if (!page) return std::unexpected(page.error());
    if (const Json* values = json_find(*page, "/values"); values != nullptr && values->is_array()) {
      for (const auto& comment : *values) {
        auto at = parse_timestamp_ms(json_str(comment, "/created_on"));
        // The rest of the page is still kept, since older comments may be parents of newer
        // replies; only further pages are skipped. A comment without a readable time does not stop
        // the walk.
        if (at && *at < window) older = true;
        comments.push_back(comment);
      }
    }
    next = json_opt_str(*page, "/next");
  }
  if (cut) {
    return std::unexpected(
        ForgeError::network("could not check whether the comment was already posted (too many comments)"));
  }
  if (auto completed = bitbucket_add_missing_parents(state, target, *pr, comments); !completed) {
    return std::unexpected(completed.error());
  }
  return bitbucket_parse_threads(comments, *viewer, target.account.login);
}

}  // namespace q7::forge
