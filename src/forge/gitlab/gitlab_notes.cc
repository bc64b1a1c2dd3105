// GitLab notes and draft notes of a merge request: the draft listing and count, the search for a note an
// uncertain earlier attempt may have posted, bringing it back to the wanted text, and the one write request.
#include <fmt/format.h>

#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {

ForgeResult<std::string> gitlab_mr_url(const PrTarget& target) {
  return gitlab_merge_request_url(target.account.host, target.key.project, target.key.number);
}

ForgeResult<std::optional<uint64_t>> gitlab_user_id(ForgeState& state, const PrTarget& target) {
  auto base = api_base_for_host(ForgeKind::kGitlab, target.account.host);
  if (!base) return std::unexpected(base.error());
  auto user = forge_get_json_cached(*state.http, *base + "/user", target.auth);
  if (!user) return std::unexpected(user.error());
  // An answer without a usable id is a success holding nothing, not an error; callers must handle
  // both cases.
  return json_u64_at(*user, "/id");
}

ForgeResult<std::vector<Json>> gitlab_list_draft_notes(ForgeState& state, const PrTarget& target, size_t* refused) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *mr + "/draft_notes?per_page=100");
  if (!pages) return std::unexpected(pages.error());
  // Added to, not assigned, so a caller can sum the refusals of several listings in one counter.
  if (refused != nullptr) *refused += pages->refused;
  return std::move(pages->items);
}

ForgeResult<std::optional<size_t>> gitlab_pending_draft_notes(ForgeState& state, const PrTarget& target) {
  auto drafts = gitlab_list_draft_notes(state, target);
  if (drafts) return std::optional<size_t>(drafts->size());
  // Not found becomes a success without a count, which callers can tell from a count of 0, meaning
  // that drafts are supported but none wait. Other errors are passed on.
  if (drafts.error().kind == ForgeErrorKind::kNotFound) return std::optional<size_t>();
  return std::unexpected(drafts.error());
}

ForgeResult<std::optional<FoundNote>> gitlab_find_recent_note(ForgeState& state, const PrTarget& target,
                                                              std::optional<uint64_t> since,
                                                              const std::vector<std::string>& candidates) {
  // Without a starting time nothing is searched or requested, because an old note with the same
  // text could then be mistaken for the one just posted.
  if (!since) return std::optional<FoundNote>();
  auto user = gitlab_user_id(state, target);
  if (!user) return std::unexpected(user.error());
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  // Uses the uncached read, unlike the user id, because the note looked for may have been posted
  // moments ago. Newest first matters: gitlab_note_matches takes the first hit, which is thereby
  // the newest.
  auto notes = forge_get_json(*state.http, *mr + "/notes?sort=desc&order_by=created_at&per_page=100", target.auth);
  if (!notes) return std::unexpected(notes.error());
  if (!notes->is_array()) return std::optional<FoundNote>();
  auto match = gitlab_note_matches(notes->get<std::vector<Json>>(), *user, candidates, *since);
  if (!match) return std::optional<FoundNote>();
  auto id = json_u64_at(*match, "/id");
  // A match without an id is dropped, since the id is needed to address the note in a later
  // update.
  if (!id) return std::optional<FoundNote>();
  return std::optional<FoundNote>(FoundNote{*id, json_str(*match, "/body")});
}

// The result tells the caller whether the text still has to be posted. A known id is looked up
// directly and `since` and `candidates` are then ignored; otherwise the note is searched by time
// and text. Example: note 7 holds "Fine" and the body is "Fine, thanks", so a PUT to notes/7 is
// sent and the answer is false.
ForgeResult<bool> gitlab_find_posted_note(ForgeState& state, const PrTarget& target, std::optional<uint64_t> known_id,
                                          std::optional<uint64_t> since, const std::vector<std::string>& candidates,
                                          const std::string& body) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  std::string wanted = normalize_comment_text(body);
  FoundNote found;
  if (known_id) {
    auto note = forge_get_json(*state.http, fmt::format("{}/notes/{}", *mr, *known_id), target.auth);
    // Any failure of this read answers true, while a failure of the search below is returned as an
    // error.
    if (!note) return true;
    found = {*known_id, json_str(*note, "/body")};
  } else {
    auto recent = gitlab_find_recent_note(state, target, since, candidates);
    if (!recent) return std::unexpected(recent.error());
    if (!*recent) return true;
    found = **recent;
  }
  // Both sides are normalised, so differences that normalising removes do not cause a write.
  if (normalize_comment_text(found.body) == wanted) return false;
  // An existing note is never overwritten with empty text. The test follows the comparison, so an
  // empty body that meets an equally empty note still answers false.
  if (wanted.empty()) return true;
  // The body is sent as given; the normalised form serves only for comparing.
  auto sent = gitlab_send_write(state, target, "PUT", fmt::format("{}/notes/{}", *mr, found.id), Json{{"body", body}});
  if (!sent) return std::unexpected(sent.error());
  return false;
}

ForgeResult<Json> gitlab_send_write(ForgeState& state, const PrTarget& target, const std::string& method,
                                    const std::string& url, std::optional<Json> body) {
  return forge_send_json(*state.http, method, url, target.auth, std::move(body));
}

}  // namespace q7::forge
