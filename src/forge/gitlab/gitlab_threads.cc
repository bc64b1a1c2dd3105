// The conversations of a GitLab merge request: its discussions (system notes left out) and the user's draft
// notes, which join the discussion they answer or stand as threads of their own at the end.
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// A missing member counts as false, as does a value other than the JSON true.
bool is_true(const Json& value, const char* pointer) {
  const Json* found = json_find(value, pointer);
  return found != nullptr && *found == Json(true);
}

// Folds a missing position and a JSON null into one null pointer, so the callers have a single
// case to test.
const Json* position_of(const Json& note) {
  const Json* position = json_find(note, "/position");
  return position == nullptr || position->is_null() ? nullptr : position;
}

// Without a position the thread keeps its default path, side and lines, as a general comment does.
// It is outdated only if both heads are known and differ; an unknown one never marks it.
void place(PrThread& thread, const Json* position, const std::optional<std::string>& head) {
  NotePosition at = gitlab_parse_note_position(position);
  if (position != nullptr) {
    thread.path = at.path;
    thread.side = at.side;
    thread.line = at.line;
    thread.startLine = at.startLine;
  }
  auto note_head = position != nullptr ? json_opt_str(*position, "/head_sha") : std::nullopt;
  thread.outdated = note_head && head && *note_head != *head;
}

// The id becomes text whether the server sends a string or a number: 301 turns into "301".
PrComment note_comment(const Json& note, std::optional<uint64_t> user_id, std::string_view login) {
  PrComment c;
  if (const Json* id = json_find(note, "/id"); id != nullptr)
    c.id = id->is_string() ? id->get<std::string>() : id->dump();
  if (auto author = note.find("author"); author != note.end()) c.author = gitlab_parse_person(*author);
  c.body = json_str(note, "/body");
  c.createdAt = json_str(note, "/created_at");
  // A fresh note carries the same time in both fields, so only a differing update time counts as
  // an edit.
  if (auto updated = json_opt_str(note, "/updated_at"); updated && *updated != c.createdAt) c.editedAt = updated;
  auto author_id = json_u64_at(note, "/author/id");
  // The numeric ids decide when both are known. Only when one is missing is the username compared
  // with the login, and an absent username matches no login.
  bool mine =
      author_id && user_id ? *author_id == *user_id : json_opt_str(note, "/author/username") == std::string(login);
  c.canEdit = mine;
  c.canDelete = mine;
  return c;
}

}  // namespace

// Builds the threads without any requests. Elements it can't use are added to the caller's refused
// count, which may already hold some; the pointer may be null.
std::vector<PrThread> gitlab_read_threads(const std::vector<Json>& discussions, const std::vector<Json>& drafts,
                                          std::optional<uint64_t> user_id, std::string_view login,
                                          const std::optional<std::string>& head, size_t* refused) {
  size_t left_out = 0;
  std::vector<PrThread> out;
  for (const auto& element : discussions) {
    if (!element.is_object()) {
      ++left_out;
      continue;
    }
    const Json* discussion = &element;
    const Json* notes = json_find(*discussion, "/notes");
    // A discussion without a list of notes is skipped and not counted as refused.
    if (notes == nullptr || !notes->is_array()) continue;
    // Counted per discussion first, because it also marks this one thread as truncated; the sum
    // then goes into the total.
    size_t notes_left_out = 0;
    std::vector<const Json*> kept;
    for (const Json* note : json_records(*notes, notes_left_out)) {
      if (!is_true(*note, "/system")) kept.push_back(note);
    }
    left_out += notes_left_out;
    // Happens when all notes are system notes, such as a label change; without this check front()
    // below would read an empty vector.
    if (kept.empty()) continue;
    PrThread thread{.id = json_str(*discussion, "/id"), .truncated = notes_left_out > 0};
    // The first note that is not a system note gives the whole thread its place in the diff.
    place(thread, position_of(*kept.front()), head);
    bool any_resolvable = false;
    bool all_resolved = true;
    for (const Json* note : kept) {
      if (is_true(*note, "/resolvable")) {
        any_resolvable = true;
        all_resolved = all_resolved && is_true(*note, "/resolved");
      }
      thread.comments.push_back(note_comment(*note, user_id, login));
    }
    // all_resolved starts out true, so any_resolvable is needed to keep a thread without
    // resolvable notes from showing as resolved. Of two resolvable notes with one resolved, the
    // thread stays open.
    thread.resolved = any_resolvable && all_resolved;
    out.push_back(std::move(thread));
  }
  // Runs after the discussions are complete, so a reply can find its thread wherever that stands
  // in the list.
  for (const auto& draft : drafts) {
    if (!draft.is_object()) {
      ++left_out;
      continue;
    }
// g++ 12 takes the author's login for unset when it inlines the comment's destructor: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    PrComment c{.id = fmt::format("draft:{}", json_u64_at(draft, "/id").value_or(0)),
                .author = {.login = std::string(login)},
                .body = json_str(draft, "/note"),
                .pending = true,
                .canEdit = true,
                .canDelete = true};
#pragma GCC diagnostic pop
    auto discussion = json_opt_str(draft, "/discussion_id");
    // A draft that names no discussion, or one not among the threads, falls through and becomes a
    // thread of its own.
    auto joined = discussion ? std::ranges::find(out, *discussion, &PrThread::id) : out.end();
    if (joined != out.end()) {
      joined->comments.push_back(std::move(c));
      continue;
    }
    // The id has to be copied here, before the comment is moved into the thread.
    PrThread thread{.id = c.id};
    place(thread, position_of(draft), head);
    thread.comments.push_back(std::move(c));
    out.push_back(std::move(thread));
  }
  if (refused != nullptr) *refused += left_out;
  return out;
}

// Only the URL and the discussions are required. If the drafts can't be listed, the threads are
// returned without them.
ForgeResult<std::vector<PrThread>> load_gitlab_threads(ForgeState& state, const PrTarget& target,
                                                       const std::optional<std::string>& head) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto discussions = forge_get_all_pages(*state.http, target.auth, *mr + "/discussions?per_page=100");
  if (!discussions) return std::unexpected(discussions.error());
  std::optional<uint64_t> user_id;
  // A failed user lookup is tolerated, since note_comment can go by the login. It ends the load
  // only when the host gives no API base at all.
  if (auto id = gitlab_user_id(state, target)) {
    user_id = *id;
  } else if (auto base = api_base_for_host(ForgeKind::kGitlab, target.account.host); !base) {
    return std::unexpected(base.error());
  }
  // Starts from what the paged read refused; the draft listing and the thread reader add to the
  // same number, which is then reported once.
  size_t refused = discussions->refused;
  auto drafts = gitlab_list_draft_notes(state, target, &refused);
  auto threads = gitlab_read_threads(discussions->items, drafts ? *drafts : std::vector<Json>{}, user_id,
                                     target.account.login, head, &refused);
  note_refused_elements(state, "threads", target.account.host, target, refused, "discussion or note",
                        "discussions and notes");
  return threads;
}

}  // namespace q7::forge
