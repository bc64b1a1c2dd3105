// The readers of Bitbucket Data Center objects: pull requests, people, times, project paths, the supported
// versions, the conversations and timeline of a pull request's activity stream, build statuses and commits.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "forge/bitbucket_common/bitbucket_common.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/check_runs_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Turns the JSON a Bitbucket Data Center server answers with into the records shared by the forge
// code. The small readers of people, times and project paths come first in every chain: summaries,
// comments, threads, timeline items, checks and commits are built on them. Nothing is kept between
// calls. A missing or mistyped field mostly becomes an empty or unset value, and list elements
// that are not objects are counted for the caller where a count is passed along. The version
// reader is the one that answers with an error.
bool bbdc_same_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Reviewers that are no objects decide nothing; the detail's reader counts them.
std::optional<std::string> bbdc_review_decision(const Json& pull) {
  size_t refused = 0;
  const std::vector<const Json*> reviewers = json_records(json_member(pull, "reviewers"), refused);
  // No reviewers at all means there is no decision to show, which differs from "reviewRequired",
  // where reviewers exist but none has given a verdict.
  if (reviewers.empty()) return std::nullopt;
  auto any = [&](const char* status) {
    return std::ranges::any_of(reviewers, [&](const Json* r) { return json_str(*r, "/status") == status; });
  };
  // One objection outweighs any number of approvals, so this test has to come first: reviewers
  // with APPROVED, APPROVED and NEEDS_WORK give "changesRequested".
  if (any("NEEDS_WORK")) return "changesRequested";
  if (any("APPROVED")) return "approved";
  return "reviewRequired";
}

// Comment ids are held as text but must sort as numbers, since "10" would come before "9" as text.
// Text that is no number counts as 0 and sorts first.
uint64_t bbdc_id_value(const std::string& id) { return parse_u64_text(id).value_or(0); }

// The replies below `comment`, depth first; how many were not objects is added to `refused`.
void bbdc_collect_replies(const Json& comment, std::string_view login, std::vector<PrComment>& out, int depth,
                          size_t& refused) {
  // The first call passes depth 0, so replies are followed through 51 levels and deeper ones are
  // dropped without being counted. The bound keeps a deeply nested answer from exhausting the
  // stack.
  if (depth >= 51) return;
  const Json* replies = json_member_at(comment, "comments");
  if (replies == nullptr || !replies->is_array()) return;
  for (const Json* reply : json_records(*replies, refused)) {
    out.push_back(bbdc_read_comment(*reply, login));
    bbdc_collect_replies(*reply, login, out, depth + 1, refused);
  }
}

// Fills in where a conversation sits in the diff. Without an anchor object the thread keeps its
// defaults and stays a general conversation on the pull request.
void bbdc_place_thread(PrThread& thread, const Json* anchor) {
  if (anchor == nullptr || !anchor->is_object()) return;
  thread.line = json_u64_at(*anchor, "/line");
  if (thread.line) {
    // A removed line exists only in the old file, so either sign of it puts the thread on the
    // left. An anchor without a line, as for a comment on a whole file, keeps its path but gets no
    // side.
    bool left = json_str(*anchor, "/lineType") == "REMOVED" || json_str(*anchor, "/fileType") == "FROM";
    thread.side = left ? "left" : "right";
  }
  thread.path = json_opt_str(*anchor, "/path");
  if (const Json* orphaned = json_member_at(*anchor, "orphaned"); orphaned != nullptr && orphaned->is_boolean()) {
    thread.outdated = orphaned->get<bool>();
  }
}

// A status without a date counts as 0, so any report with a later date replaces it.
uint64_t bbdc_added_at(const Json& status) { return json_u64_at(status, "/dateAdded").value_or(0); }

CheckRun bbdc_check_run(std::string_view host, const std::string& key, const Json& status) {
  CheckRun run = bitbucket_status_check(host, key, status, "CANCELLED");
  // The one date at hand is when the status was reported. It can stand for the completion time
  // only once the build is no longer pending.
  if (std::string added = bbdc_time_text(status, "/dateAdded"); !added.empty() && run.state != "pending") {
    run.completedAt = std::move(added);
  }
  return run;
}

// Gives nullopt for every action not matched here, COMMENTED among them, since bbdc_parse_threads
// reads those from the same stream.
std::optional<TimelineItem> bbdc_timeline_item(const Json& activity) {
  // The prefix marks the id as an activity's: activity 42 becomes "a42". An activity without a
  // readable id becomes "a0", so such items share one id.
  std::string id = fmt::format("a{}", json_u64_at(activity, "/id").value_or(0));
  std::optional<Person> actor;
  if (const Json* user = json_member_at(activity, "user")) actor = bbdc_parse_person(*user);
  std::string at = bbdc_time_text(activity, "/createdDate");
  std::string action = json_str(activity, "/action");
  auto item_of = [&](const char* kind) { return new_timeline_item(id, actor, at, kind); };
  auto review = [&](const char* state) {
    TimelineItem item = item_of("review");
    item.state = state;
    return item;
  };
  if (action == "MERGED") return item_of("merged");
  if (action == "DECLINED") return item_of("closed");
  if (action == "REOPENED") return item_of("reopened");
  if (action == "APPROVED") return review("approved");
  if (action == "UNAPPROVED") return review("dismissed");
  if (action == "REVIEWED") {
    return review(json_str(activity, "/reviewedStatus") == "NEEDS_WORK" ? "changesRequested" : "commented");
  }
  if (action != "RESCOPED") return std::nullopt;
  TimelineItem item = item_of("commits");
  item.sha = json_opt_str(activity, "/fromHash");
  // The count is set only from a non-empty list, so an update that lists no added commits shows no
  // number instead of zero.
  if (const Json* added = json_find(activity, "/added/commits");
      added != nullptr && added->is_array() && !added->empty()) {
    item.count = added->size();
  }
  return item;
}

}  // namespace

// Prefers the slug to the name; with neither, the person is shown as "ghost", so the login is set
// in each case.
Person bbdc_parse_person(const Json& user) {
  return Person{.login = json_opt_str(user, "/slug").value_or(json_opt_str(user, "/name").value_or("ghost"))};
}

// Compares both slug and name, ignoring ASCII case, as the login may be spelled either way. An
// empty login is refused first because it would otherwise equal the empty text read for a missing
// slug or name.
bool bbdc_user_is(const Json& user, std::string_view login) {
  if (login.empty()) return false;
  return bbdc_same_ascii(json_str(user, "/slug"), login) || bbdc_same_ascii(json_str(user, "/name"), login);
}

// Reads milliseconds since 1970 and writes them as UTC text: 1700000000123 gives
// "2023-11-14T22:13:20.123Z". A value that is missing, not an integer or out of range gives "",
// which callers take as no time.
std::string bbdc_time_text(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  if (value == nullptr || !value->is_number_integer()) return "";
  // This must precede the conversion to int64_t. A value such as 2^64 - 1 would otherwise turn
  // into -1, pass the range test below and appear as the last millisecond of 1969.
  if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return "";
  int64_t ms = value->get<int64_t>();
  // Ten thousand years either side of 1970 covers every real server time and stays inside the calendar types.
  constexpr int64_t kLimitMs = 315'569'520'000'000;
  if (ms > kLimitMs || ms < -kLimitMs) return "";
  using namespace std::chrono;
  sys_time<milliseconds> at{milliseconds(ms)};
  // floor rounds towards the past, so the time of day is never negative: -1 ms falls on 1969-12-31
  // with 23:59:59.999 left over, where a plain cast would give 1970-01-01 and a negative rest.
  auto day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// Brings a project to one spelling, key in capitals and slug in small letters, so that two
// spellings of it compare equal: "proj" and "My-Repo" give "PROJ/my-repo". Gives nullopt when
// either part is malformed.
std::optional<std::string> bbdc_project_path(std::string_view key, std::string_view slug) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A personal project's key keeps its one leading "~"; the rest is a plain key.
  std::string_view plain = std::string_view(upper).substr(upper.starts_with('~') ? 1 : 0);
  // Runs on the capitalised key, which is why small letters are not listed. The length limit of
  // 128 excludes the leading "~", and as "/" is refused, the key cannot add a further separator to
  // the joined path.
  bool key_ok = !plain.empty() && plain.size() <= 128 && std::ranges::all_of(plain, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  std::string lower = ascii_lower(slug);
  if (!key_ok || !is_valid_bbdc_repo_slug(lower)) return std::nullopt;
  return upper + "/" + lower;
}

std::optional<std::string> bbdc_repo_project(const Json& repository) {
  return bbdc_project_path(json_str(repository, "/project/key"), json_str(repository, "/slug"));
}

// Looks only at the text before the first dot, or at all of it when there is none. "8.19.1" passes
// as 8 and "7.21.0" is refused. The comparison is numeric, so "10.0" does not fall below 8 as it
// would in text order.
ForgeResult<void> bbdc_parse_version(const std::optional<std::string>& version) {
  const ForgeError unreadable = ForgeError::bad("could not read the Bitbucket Data Center version");
  if (!version) return std::unexpected(unreadable);
  std::string_view major = std::string_view(*version).substr(0, version->find('.'));
  auto number = parse_u64_text(major);
  if (!number) return std::unexpected(unreadable);
  if (*number < 8) {
    return std::unexpected(
        ForgeError::bad(fmt::format("Bitbucket Data Center {} is not supported; q7 needs 8.0 or later", *version)));
  }
  return {};
}

std::optional<PrSummary> bbdc_parse_pr_summary(const Json& pull, std::string_view host, std::string_view account_id) {
  const Json* repository = json_find(pull, "/toRef/repository");
  if (repository == nullptr) return std::nullopt;
  // The shared reader builds the common part from the project, the number and the link. If it
  // gives nothing, the whole pull request is left out, not shown half filled.
  auto frame = pr_summary_from(pull, bbdc_repo_project(*repository), json_u64_at(pull, "/id"), host, account_id,
                               "/links/self/0/href");
  if (!frame) return std::nullopt;
  PrSummary& s = *frame;
  if (const Json* author = json_find(pull, "/author/user")) s.author = bbdc_parse_person(*author);
  if (const Json* draft = json_member_at(pull, "draft"); draft != nullptr && draft->is_boolean())
    s.draft = draft->get<bool>();
  std::string state = json_str(pull, "/state");
  // Any state other than these two, a missing one included, is shown as open.
  s.state = state == "DECLINED" ? "closed" : state == "MERGED" ? "merged" : "open";
  s.updatedAt = bbdc_time_text(pull, "/updatedDate");
  s.createdAt = bbdc_time_text(pull, "/createdDate");
  s.reviewDecision = bbdc_review_decision(pull);
  s.comments = json_u64_at(pull, "/properties/commentCount").value_or(0);
  s.headRef = json_str(pull, "/fromRef/displayId");
  s.baseRef = json_str(pull, "/toRef/displayId");
  s.headSha = json_opt_str(pull, "/fromRef/latestCommit");
  return frame;
}

// Reads one comment without its replies; bbdc_parse_threads and bbdc_collect_replies join them
// into a thread.
PrComment bbdc_read_comment(const Json& comment, std::string_view login) {
  PrComment out;
  if (auto id = json_u64_at(comment, "/id"))
    out.id = std::to_string(*id);
  else
    out.id = "0";
  if (const Json* author = json_member_at(comment, "author")) {
    out.author = bbdc_parse_person(*author);
    // The account's own comment takes over the login as the account spells it, so later exact
    // comparisons match even if the server's case differs. Only such comments are offered for
    // editing and deleting.
    if (bbdc_user_is(*author, login)) {
      out.author.login = login;
      out.canEdit = true;
      out.canDelete = true;
    }
  }
  out.body = json_str(comment, "/text");
  out.createdAt = bbdc_time_text(comment, "/createdDate");
  // Both dates are compared as text down to the millisecond. Equal dates mean the comment was not
  // edited, so editedAt stays unset.
  if (std::string edited = bbdc_time_text(comment, "/updatedDate"); !edited.empty() && edited != out.createdAt) {
    out.editedAt = std::move(edited);
  }
  return out;
}

// Makes one thread from each activity that adds a comment, with all its replies in one flat list.
// The map is keyed by the first comment's id, so threads come out in rising id order whatever the
// order of the stream. The count of dropped replies is added to `refused`, not assigned, and the
// pointer may be null.
std::vector<PrThread> bbdc_parse_threads(const std::vector<Json>& activities, std::string_view login, size_t* refused) {
  size_t left_out = 0;
  std::map<uint64_t, PrThread> threads;
  for (const auto& activity : activities) {
    if (json_str(activity, "/action") != "COMMENTED" || json_str(activity, "/commentAction") != "ADDED") continue;
    const Json* comment = json_member_at(activity, "comment");
    if (comment == nullptr) continue;
    auto id = json_u64_at(*comment, "/id");
    // The id is the thread's key, so a comment without a usable one is skipped. If the same
    // comment turns up twice, the first activity wins.
    if (!id || *id == 0 || threads.contains(*id)) continue;
    PrThread thread{.id = std::to_string(*id)};
    const Json* anchor = json_member_at(activity, "commentAnchor");
    if (anchor == nullptr) anchor = json_member_at(*comment, "anchor");
    bbdc_place_thread(thread, anchor);
    thread.comments.push_back(bbdc_read_comment(*comment, login));
    // A count of its own for each thread lets `truncated` mark just the conversation that lost
    // replies; the total is summed separately.
    size_t replies_left_out = 0;
    bbdc_collect_replies(*comment, login, thread.comments, 0, replies_left_out);
    thread.truncated = replies_left_out > 0;
    left_out += replies_left_out;
    // Replies were gathered depth first, so ids may stand as 5, 9, 12, 7; sorting gives 5, 7, 9,
    // 12. Being stable, the sort keeps comments with equal ids in the order they were found.
    std::ranges::stable_sort(thread.comments, {}, [](const PrComment& c) { return bbdc_id_value(c.id); });
    const Json* resolved = json_member_at(*comment, "threadResolved");
    // Either sign of a resolved thread is enough. Only the boolean true counts for
    // `threadResolved`; the text "true" does not.
    thread.resolved = (resolved != nullptr && *resolved == Json(true)) || json_str(*comment, "/state") == "RESOLVED";
    threads.emplace(*id, std::move(thread));
  }
  std::vector<PrThread> out;
  out.reserve(threads.size());
  for (auto& [id, thread] : threads) out.push_back(std::move(thread));
  if (refused != nullptr) *refused += left_out;
  return out;
}

PrReviewer next_bbdc_reviewer(const Json& entry) {
  const Json* user = json_member_at(entry, "user");
  std::string status = json_str(entry, "/status");
  return {user != nullptr ? bbdc_parse_person(*user) : Person{}, status == "APPROVED"     ? "approved"
                                                                 : status == "NEEDS_WORK" ? "changesRequested"
                                                                                          : "pending"};
}

// The result points into `pull`, so it is valid only as long as that object lives unchanged.
// Participants are searched first, so their entry wins for someone who is in both lists.
const Json* bbdc_find_participant(const Json& pull, std::string_view login) {
  for (const char* list : {"participants", "reviewers"}) {
    const Json* entries = json_member_at(pull, list);
    if (entries == nullptr || !entries->is_array()) continue;
    for (const auto& entry : *entries) {
      const Json* user = json_member_at(entry, "user");
      if (user == nullptr) continue;
      std::string name = json_opt_str(*user, "/slug").value_or(json_str(*user, "/name"));
      if (!name.empty() && bbdc_same_ascii(name, login)) return &entry;
    }
  }
  return nullptr;
}

// Puts the update time in the same text form as the summary's updatedAt, so it can be compared
// with a value handed out earlier.
bool bbdc_changed_since(const SinceArg& since, const Json& pull) {
  Json times = {{"updated", bbdc_time_text(pull, "/updatedDate")}, {"head", json_str(pull, "/fromRef/latestCommit")}};
  return pr_changed_since(since, times, "/updated", "/head");
}

PrChecks bbdc_parse_build_statuses(std::string_view host, std::string head_sha, const std::vector<Json>& statuses) {
  // The newest report of each build wins; of equal times the first.
  std::map<std::string, const Json*> latest;
  for (const auto& status : statuses) {
    // try_emplace keeps the first report of a key, and only a strictly later date replaces it:
    // dates 100, 300, 300 leave the second. A report without a date never replaces another. The
    // stored pointers lead into `statuses`, which outlives the map.
    auto [at, fresh] = latest.try_emplace(json_str(status, "/key"), &status);
    if (!fresh && json_u64_at(status, "/dateAdded") && bbdc_added_at(status) > bbdc_added_at(*at->second)) {
      at->second = &status;
    }
  }
  std::vector<CheckRun> checks;
  for (const auto& [key, status] : latest) checks.push_back(bbdc_check_run(host, key, *status));
  // The checks come in key order from the map. The size passed on counts all reports received,
  // replaced ones included.
  return bitbucket_rolled_up_checks(std::move(head_sha), std::move(checks), statuses.size());
}

PrCommit bbdc_parse_commit(const Json& commit) {
  PrCommit out;
  out.sha = json_str(commit, "/id");
  bitbucket_set_commit_text(out, json_str(commit, "/message"));
  // Only an author with a slug is taken as a server user. Others keep just the name from the
  // commit, where bbdc_parse_person could have shown them as "ghost".
  if (const Json* author = json_member_at(commit, "author");
      author != nullptr && author->is_object() && author->contains("slug")) {
    out.author = bbdc_parse_person(*author);
  }
  out.authorName = json_opt_str(commit, "/author/displayName").value_or(json_str(commit, "/author/name"));
  out.authoredAt = bbdc_time_text(commit, "/authorTimestamp");
  return out;
}

std::vector<TimelineItem> bbdc_parse_timeline(const std::vector<Json>& activities) {
  std::vector<TimelineItem> out;
  // The activity stream runs from newest to oldest, so walking it backwards gives a timeline that
  // starts with the oldest item.
  for (auto it = activities.rbegin(); it != activities.rend(); ++it) {
    if (auto item = bbdc_timeline_item(*it)) out.push_back(std::move(*item));
  }
  return out;
}

// Splits a mark at its first colon, but only if what follows looks like a commit:
// "NEEDS_WORK:0a1b2c3" gives both parts, while "NEEDS_WORK:soon" comes back whole with no commit.
std::pair<std::string, std::optional<std::string>> split_name_and_commit(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), std::nullopt};
  std::string_view rest = text.substr(colon + 1);
  // The lengths run from a usual short hash of 7 digits to a full SHA-256 of 64. The cast matters
  // because isxdigit is undefined for negative char values.
  bool hex = rest.size() >= 7 && rest.size() <= 64 &&
             std::ranges::all_of(rest, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!hex) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, colon)), std::string(rest)};
}

// Cuts after the first colon and keeps the rest as it is, including any space that follows. Text
// without a colon is returned whole.
std::string error_message_without_kind(const ForgeError& error) {
  std::string shown = forge_error_display(error);
  size_t colon = shown.find(':');
  return colon == std::string::npos ? shown : shown.substr(colon + 1);
}

}  // namespace q7::forge
