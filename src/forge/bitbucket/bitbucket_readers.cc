// The readers of Bitbucket Cloud objects: people, pull requests, build statuses, commits, comment threads and
// the activity stream.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/core/check_runs_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Turns Bitbucket's JSON into the area's own types without sending requests or keeping state.
// Summaries, commits, comments and activity all name people through bitbucket_parse_person, which
// shows the viewer under the login of the account. Threads are built in steps: the flat list is
// indexed by id, grouped by bb_thread_key, placed by bb_place_thread and read comment by comment.
// Several functions hold pointers into the JSON they were given while they work, but the results
// own their data. Flags such as "approved" and "deleted" count only as the JSON value true, not as
// a text or a number.
bool bb_is_true(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && *found == Json(true);
}

// Participants and reviewers that are no objects decide nothing; the detail's reader counts them.
std::optional<std::string> bb_review_decision(const Json& pull) {
  size_t refused = 0;
  bool approved = false;
  for (const Json* p : json_records(json_member(pull, "participants"), refused)) {
    // One change request settles the answer at once and outweighs approvals before or after it. An
    // approval is only noted, because a later participant may still have asked for changes.
    if (json_str(*p, "/state") == "changes_requested") return "changesRequested";
    if (bb_is_true(*p, "approved")) approved = true;
  }
  if (approved) return "approved";
  // Reached when nobody has decided: listed reviewers mean a review is awaited, and none leaves
  // the decision empty.
  if (!json_records(json_member(pull, "reviewers"), refused).empty()) return "reviewRequired";
  return std::nullopt;
}

// A comment without a readable id gets 0, so such comments share one slot in the index.
uint64_t bb_comment_id(const Json& comment) { return json_u64_at(comment, "/id").value_or(0); }

bool bb_deleted(const Json& comment) { return bb_is_true(comment, "deleted"); }

// The head of the discussion a comment belongs to; a missing parent is its own key.
uint64_t bb_thread_key(const Json& comment, const std::map<uint64_t, const Json*>& index) {
  // With 2 answering 1 and 3 answering 2, the walk from 3 goes over 2 to 1 and returns 1. If 1 is
  // not in the list, both replies still return 1 and stay together.
  const Json* at = &comment;
  for (int hops = 0;; ++hops) {
    auto parent = json_u64_at(*at, "/parent/id");
    if (!parent) return bb_comment_id(*at);
    auto found = index.find(*parent);
    // The hop limit ends loops: with 5 and 6 naming each other as parent, a walk from 5 stands on
    // 6 at hop 99 and returns 5.
    if (found == index.end() || hops >= 99) return *parent;
    at = found->second;
  }
}

void bb_place_thread(PrThread& thread, const Json& anchor) {
  const Json* inline_at = json_member_at(anchor, "inline");
  // Set before the early return below, so a conversation that is not tied to a file also gets its
  // resolved state.
  thread.resolved = [&] {
    const Json* resolution = json_member_at(anchor, "resolution");
    return resolution != nullptr && !resolution->is_null();
  }();
  if (inline_at == nullptr || !inline_at->is_object()) return;
  thread.path = json_opt_str(*inline_at, "/path");
  // "to" is tried before "from", so an anchor with both goes to the right side. With neither, the
  // thread keeps its path but has no line.
  if (auto to = json_u64_at(*inline_at, "/to")) {
    thread.side = "right";
    thread.line = to;
    thread.startLine = json_u64_at(*inline_at, "/start_to");
  } else if (auto from = json_u64_at(*inline_at, "/from")) {
    thread.side = "left";
    thread.line = from;
    thread.startLine = json_u64_at(*inline_at, "/start_from");
  }
  if (thread.startLine == thread.line) thread.startLine.reset();
}

PrComment bb_read_comment(const Json& comment, const BitbucketUser& viewer, std::string_view login) {
  PrComment out;
  out.id = std::to_string(bb_comment_id(comment));
  const Json* user = json_member_at(comment, "user");
  if (user != nullptr) out.author = bitbucket_parse_person(*user, viewer.uuid.empty() ? nullptr : &viewer);
  out.body = json_str(comment, "/content/raw");
  out.createdAt = json_str(comment, "/created_on");
  // An update time equal to the creation time means the comment was not edited, so editedAt stays
  // empty.
  if (auto updated = json_opt_str(comment, "/updated_on"); updated && *updated != out.createdAt) out.editedAt = updated;
  if (const Json* pending = json_member_at(comment, "pending"); pending != nullptr && pending->is_boolean()) {
    out.pending = pending->get<bool>();
  }
  // The uuid decides ownership when the viewer has one, because names can be shared or changed.
  // Without it the author's shown name is compared with the login. A comment lacking a user uuid
  // is not own in the first case.
  bool own = viewer.uuid.empty() ? out.author.login == login : json_opt_str(comment, "/user/uuid") == viewer.uuid;
  out.canEdit = own;
  out.canDelete = own;
  return out;
}

}  // namespace

Person bitbucket_parse_person(const Json& user, const BitbucketUser* viewer) {
  Person out;
  std::string uuid = json_str(user, "/uuid");
  // The emptiness test keeps a person without a uuid from matching a viewer whose uuid is empty
  // too.
  if (viewer != nullptr && !uuid.empty() && uuid == viewer->uuid) {
    out.login = viewer->login;
  } else {
    // Falls back from nickname to display name to "ghost", so the login is filled even when the
    // user object holds neither.
    out.login = json_opt_str(user, "/nickname").value_or(json_opt_str(user, "/display_name").value_or("ghost"));
  }
  // Only https pictures are shown; any other form is dropped rather than rewritten.
  if (auto avatar = json_opt_str(user, "/links/avatar/href"); avatar && avatar->starts_with("https://")) {
    out.avatarUrl = std::move(avatar);
  }
  return out;
}

std::optional<PrSummary> bitbucket_parse_pr_summary(const Json& pull, std::string_view host,
                                                    std::string_view account_id, const BitbucketUser* viewer) {
  if (json_member_at(pull, "id") == nullptr) return std::nullopt;
  auto frame = pr_summary_from(pull, json_opt_str(pull, "/destination/repository/full_name"), json_u64_at(pull, "/id"),
                               host, account_id, "/links/html/href");
  if (!frame) return std::nullopt;
  // A reference into the frame: what is set through it below is what the return hands out.
  PrSummary& s = *frame;
  if (const Json* author = json_member_at(pull, "author")) s.author = bitbucket_parse_person(*author, viewer);
  if (const Json* draft = json_member_at(pull, "draft"); draft != nullptr && draft->is_boolean())
    s.draft = draft->get<bool>();
  std::string state = json_str(pull, "/state");
  // States other than these three, including a missing one, read as open.
  s.state = state == "MERGED" ? "merged" : (state == "DECLINED" || state == "SUPERSEDED") ? "closed" : "open";
  s.updatedAt = json_str(pull, "/updated_on");
  s.createdAt = json_str(pull, "/created_on");
  s.reviewDecision = bb_review_decision(pull);
  s.comments = json_u64_at(pull, "/comment_count").value_or(0);
  s.headRef = json_str(pull, "/source/branch/name");
  s.baseRef = json_str(pull, "/destination/branch/name");
  return frame;
}

PrChecks bitbucket_parse_statuses(std::string_view host, std::string head_sha, const std::vector<Json>& statuses) {
  std::map<std::string, const Json*> latest;
  for (const auto& status : statuses) {
    std::string key = json_str(status, "/key");
    auto [at, fresh] = latest.try_emplace(key, &status);
    // Keeps the newest status per key by comparing the times as text, which follows time order
    // while they share one format and offset. Of "build" at 10:00 and "build" at 10:05 the second
    // stays; on equal times the first one met stays.
    if (!fresh && json_str(*at->second, "/updated_on") < json_str(status, "/updated_on")) at->second = &status;
  }
  std::vector<CheckRun> checks;
  for (const auto& [key, status] : latest) {
    CheckRun run = bitbucket_status_check(host, key, *status, "STOPPED");
    run.startedAt = json_opt_str(*status, "/created_on");
    // A pending run has no end yet, so its last update must not pass for a completion time or
    // yield a duration.
    if (run.state != "pending") {
      run.completedAt = json_opt_str(*status, "/updated_on");
      run.durationSec = check_duration(run.startedAt, run.completedAt);
    }
    checks.push_back(std::move(run));
  }
  // The count handed on is that of the statuses received, before repeats of a key were merged.
  return bitbucket_rolled_up_checks(std::move(head_sha), std::move(checks), statuses.size());
}

PrCommit bitbucket_parse_commit(const Json& commit, const BitbucketUser* viewer) {
  PrCommit out;
  out.sha = json_str(commit, "/hash");
  bitbucket_set_commit_text(out, json_str(commit, "/message"));
  if (const Json* user = json_find(commit, "/author/user"); user != nullptr && !user->is_null()) {
    out.author = bitbucket_parse_person(*user, viewer);
  }
  std::string raw = json_str(commit, "/author/raw");
  // Cuts "Dev One <mail>" to "Dev One". Without " <" the search gives npos and substr keeps the
  // whole text.
  out.authorName = raw.substr(0, raw.find(" <"));
  out.authoredAt = json_str(commit, "/date");
  return out;
}

std::vector<PrThread> bitbucket_parse_threads(const std::vector<Json>& comments, const BitbucketUser& viewer,
                                              std::string_view login) {
  std::map<uint64_t, const Json*> index;
  // The index must be complete before grouping starts, since a reply may stand ahead of its parent
  // in the list.
  for (const auto& comment : comments) index[bb_comment_id(comment)] = &comment;
  std::map<uint64_t, std::vector<const Json*>> groups;
  for (const auto& comment : comments) groups[bb_thread_key(comment, index)].push_back(&comment);

  std::vector<PrThread> out;
  for (auto& [key, group] : groups) {
    // Ascending ids put the head before its replies; the stable sort keeps comments with equal ids
    // in list order.
    std::ranges::stable_sort(group, {}, [](const Json* c) { return bb_comment_id(*c); });
    if (std::ranges::all_of(group, [](const Json* c) { return bb_deleted(*c); })) continue;
    PrThread thread{.id = std::to_string(key)};
    auto head = index.find(key);
    // The head gives the thread its place even when deleted. If it is not in the list, the first
    // reply not deleted stands in; the search finds one because wholly deleted groups were skipped
    // above.
    const Json* anchor = head != index.end()
                             ? head->second
                             : *std::ranges::find_if(group, [](const Json* c) { return !bb_deleted(*c); });
    bb_place_thread(thread, *anchor);
    for (const Json* comment : group) {
      bool is_head = bb_comment_id(*comment) == key;
      // Deleted replies vanish, but a deleted head stays as a placeholder so that its replies keep
      // their start. With 10 deleted, 11 live and 12 deleted, the thread shows 10 as a placeholder
      // and then 11.
      if (bb_deleted(*comment) && !is_head) continue;
      PrComment read = bb_read_comment(*comment, viewer, login);
      if (bb_deleted(*comment)) {
        read.body = "_This comment was deleted._";
        read.canEdit = false;
        read.canDelete = false;
      }
      thread.comments.push_back(std::move(read));
    }
    out.push_back(std::move(thread));
  }
  return out;
}

std::vector<TimelineItem> bitbucket_parse_activity(const std::vector<Json>& activities, const BitbucketUser* viewer) {
  std::vector<TimelineItem> out;
  std::optional<std::string> recorded;
  uint64_t position = 0;
  // Walks from the oldest entry, which gets "a0". The position also advances for skipped entries,
  // so an id follows the place in the stream and not the count of items.
  for (auto it = activities.rbegin(); it != activities.rend(); ++it, ++position) {
    const Json& activity = *it;
    if (!activity.is_object()) continue;
    std::string id = fmt::format("a{}", position);
    auto actor_of = [&](const Json& object, const char* key) -> std::optional<Person> {
      const Json* user = json_member_at(object, key);
      if (user == nullptr) return std::nullopt;
      return bitbucket_parse_person(*user, viewer);
    };
    for (const char* kind : {"approval", "changes_requested"}) {
      const Json* review = json_member_at(activity, kind);
      if (review == nullptr) continue;
      TimelineItem item = new_timeline_item(id, actor_of(*review, "user"), json_str(*review, "/date"), "review");
      item.state = std::string_view(kind) == "approval" ? "approved" : "changesRequested";
      out.push_back(std::move(item));
      break;
    }
    // A review entry is finished here, so it cannot also yield an update item or touch the
    // recorded head.
    if (activity.contains("approval") || activity.contains("changes_requested")) continue;
    const Json* update = json_member_at(activity, "update");
    if (update == nullptr) continue;
    std::string state = json_str(*update, "/state");
    auto hash = json_opt_str(*update, "/source/commit/hash");
    auto item_of = [&](const char* kind) {
      return new_timeline_item(id, actor_of(*update, "author"), json_str(*update, "/date"), kind);
    };
    if (state == "DECLINED" || state == "SUPERSEDED") {
      out.push_back(item_of("closed"));
    } else if (state == "MERGED") {
      // The first update with a hash only sets the starting head. For open updates with heads a1,
      // a1, b2 in that order, one "commits" item with b2 comes out. Closing and merging are tested
      // first, so a new head in such an update gives no extra item.
      out.push_back(item_of("merged"));
    } else if (recorded && hash && *hash != *recorded) {
      TimelineItem item = item_of("commits");
      item.sha = hash;
      out.push_back(std::move(item));
    }
    if (hash) recorded = hash;
  }
  return out;
}

bool bitbucket_changed_since(const SinceArg& since, const Json& pull) {
  // The time alone through the shared rule; the head is a shortened id that the full one must begin with.
  Json times = {{"updated", json_str(pull, "/updated_on")}, {"head", since.headSha}};
  // Both sides of the head comparison are since.headSha, so only the time can make the shared rule
  // report a change.
  if (pr_changed_since(since, times, "/updated", "/head")) return true;
  std::string head = json_str(pull, "/source/commit/hash");
  // An empty head needs its own test, since each text begins with the empty one and the change
  // would be missed. A head "abc123" against a stored "abc123def" counts as unchanged.
  return head.empty() || !since.headSha.starts_with(head);
}

std::vector<std::string> bitbucket_workspace_slugs(const Json& values) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& entry : values) {
    if (auto slug = json_opt_str(entry, "/workspace/slug")) out.push_back(std::move(*slug));
  }
  return out;
}

std::vector<std::string> owner_segments(const std::vector<std::string>& projects) {
  std::vector<std::string> out;
  for (const auto& project : projects) {
    // "team/app" gives "team", and a text without a slash gives nothing. Repeats are kept, so
    // bb_workspaces removes them.
    if (size_t slash = project.find('/'); slash != std::string::npos) out.push_back(project.substr(0, slash));
  }
  return out;
}

void add_to_inbox_section(std::vector<std::string>& seen, std::vector<InboxSection>& sections,
                          std::string_view section_id, PrSummary summary) {
  if (std::ranges::find(seen, summary.key) != seen.end()) return;
  // The key is noted before the section is looked up, so a pull request sent to an unknown section
  // is dropped and later calls with the same key are ignored as well.
  seen.push_back(summary.key);
  auto section = std::ranges::find(sections, section_id, &InboxSection::id);
  if (section == sections.end()) return;
  section->total += 1;
  section->items.push_back(std::move(summary));
}

}  // namespace q7::forge
