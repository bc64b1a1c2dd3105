// GitLab changes to existing comments: editing and deleting notes and draft notes, resolving discussions.
#include <fmt/format.h>

#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {

// Edits, deletes and resolves existing comments, and throws away the user's unpublished drafts. A
// comment id encodes whether it means a draft or a published note, and parse_comment_id splits it
// into that flag and the number. The flag then decides between /draft_notes/ and /notes/, which
// are numbered separately. Ids are checked before a request is sent.
ForgeResult<void> gitlab_edit_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id,
                                      std::string_view body) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto id = parse_comment_id(comment_id);
  if (!id) return std::unexpected(id.error());
  auto [draft, number] = *id;
  // The text field differs too: a draft takes it as `note`, a published note as `body`.
  auto sent =
      draft
          ? gitlab_send_write(state, target, "PUT", fmt::format("{}/draft_notes/{}", *mr, number), Json{{"note", body}})
          : gitlab_send_write(state, target, "PUT", fmt::format("{}/notes/{}", *mr, number), Json{{"body", body}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

ForgeResult<void> gitlab_delete_comment(ForgeState& state, const PrTarget& target, std::string_view comment_id) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto id = parse_comment_id(comment_id);
  if (!id) return std::unexpected(id.error());
  auto [draft, number] = *id;
  // Both kinds are deleted the same way, so only the path segment changes; a DELETE carries no
  // body.
  auto sent = gitlab_send_write(state, target, "DELETE",
                                fmt::format("{}/{}/{}", *mr, draft ? "draft_notes" : "notes", number), std::nullopt);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Works in both directions, as `resolved` is sent as given. The id becomes part of the address, so
// it is checked before the address is built.
ForgeResult<void> gitlab_resolve_thread(ForgeState& state, const PrTarget& target, std::string_view thread_id,
                                        bool resolved) {
  auto discussion = check_gitlab_discussion_id(thread_id);
  if (!discussion) return std::unexpected(discussion.error());
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto sent = gitlab_send_write(state, target, "PUT", fmt::format("{}/discussions/{}", *mr, *discussion),
                                Json{{"resolved", resolved}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace q7::forge

namespace q7::forge {

// Deletes the drafts one by one and stops at the first failure, so some may already be gone when
// an error returns. Calling it again is fine, because the list is read anew and then holds what is
// left. With no drafts it succeeds without a delete.
ForgeResult<void> gitlab_discard_drafts(ForgeState& state, const PrTarget& target) {
  auto drafts = gitlab_list_draft_notes(state, target);
  if (!drafts) return std::unexpected(drafts.error());
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  for (const auto& draft : *drafts) {
    // An entry that is no object or has no numeric id cannot be addressed, so it is passed over
    // and the rest are still deleted.
    if (!draft.is_object()) continue;
    auto id = json_u64_at(draft, "/id");
    if (!id) continue;
    auto sent = gitlab_send_write(state, target, "DELETE", fmt::format("{}/draft_notes/{}", *mr, *id), std::nullopt);
    if (!sent) return std::unexpected(sent.error());
  }
  return {};
}

}  // namespace q7::forge
