// Readers of GitLab merge-request objects, note positions and discussion ids.
#include <fmt/format.h>

#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {
namespace {

// The full reference is tried first and the web URL is the fallback. "group/app!42" yields
// "group/app"; nothing comes back when neither field holds a usable path.
std::optional<std::string> project_of(const Json& merge_request) {
  if (auto full = json_opt_str(merge_request, "/references/full")) {
    // A reference without '!' does not end the search, it falls through to the web URL.
    size_t bang = full->rfind('!');
    if (bang != std::string::npos) return full->substr(0, bang);
  }
  auto web = json_opt_str(merge_request, "/web_url");
  if (!web) return std::nullopt;
  size_t marker = web->find("/-/merge_requests/");
  if (marker == std::string::npos) return std::nullopt;
  auto url = parse_url(std::string_view(*web).substr(0, marker));
  if (!url) return std::nullopt;
  std::string_view path = url->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

// Folds GitLab's pipeline statuses into four words. A status outside the ones tested here, such as
// "canceled" or "skipped", gives "none", the same as a merge request with no pipeline.
std::string pipeline_checks(const Json& merge_request) {
  auto status = json_opt_str(merge_request, "/head_pipeline/status");
  if (!status) return "none";
  if (*status == "success") return "success";
  if (*status == "failed") return "failure";
  for (std::string_view waiting : {"running", "pending", "created", "preparing", "scheduled", "waiting_for_resource"}) {
    if (*status == waiting) return "pending";
  }
  return "none";
}

// An absent status equals neither literal, so it ends as no decision, like the statuses that say
// nothing about reviews.
std::optional<std::string> review_decision(const Json& merge_request) {
  auto status = json_opt_str(merge_request, "/detailed_merge_status");
  if (status == "not_approved") return std::string("reviewRequired");
  if (status == "requested_changes") return std::string("changesRequested");
  return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The login stays "ghost" when the value is not an object or its username is missing or not a
// string, so callers need no null check of their own.
Person gitlab_parse_person(const Json& value) {
  Person person{.login = "ghost"};
  if (!value.is_object()) return person;
  if (auto name = value.find("username"); name != value.end() && name->is_string()) person.login = *name;
  if (auto avatar = value.find("avatar_url"); avatar != value.end() && avatar->is_string()) person.avatarUrl = *avatar;
  return person;
}

std::optional<PrSummary> gitlab_parse_pr_summary(const Json& merge_request, std::string_view host,
                                                 std::string_view account_id) {
  if (!merge_request.is_object()) return std::nullopt;
  // The shared helper decides whether project, iid and the rest are enough for a summary. An empty
  // frame ends the parse, and the GitLab fields are filled in only after that.
  auto frame = pr_summary_from(merge_request, project_of(merge_request), json_u64_member(merge_request, "iid"), host,
                               account_id, "/web_url");
  if (!frame) return std::nullopt;
  PrSummary& s = *frame;
  if (auto author = merge_request.find("author"); author != merge_request.end())
    s.author = gitlab_parse_person(*author);
  if (auto draft = merge_request.find("draft"); draft != merge_request.end() && draft->is_boolean()) s.draft = *draft;
  auto state = json_str(merge_request, "/state");
  // Only "merged" and "closed" are told apart; "opened", "locked" or an unknown state reads as
  // open.
  s.state = state == "merged" ? "merged" : state == "closed" ? "closed" : "open";
  s.updatedAt = json_str(merge_request, "/updated_at");
  s.createdAt = json_str(merge_request, "/created_at");
  s.reviewDecision = review_decision(merge_request);
  s.checks = pipeline_checks(merge_request);
  s.comments = json_u64_member(merge_request, "user_notes_count").value_or(0);
  s.headRef = json_str(merge_request, "/source_branch");
  s.baseRef = json_str(merge_request, "/target_branch");
  // An empty sha is treated like a missing one, so headSha is not overwritten with an empty
  // string.
  if (auto sha = json_opt_str(merge_request, "/sha"); sha && !sha->empty()) s.headSha = sha;
  return frame;
}

std::optional<AutoMerge> gitlab_parse_auto_merge(const Json& merge_request) {
  if (!merge_request.is_object()) return std::nullopt;
  auto when = merge_request.find("merge_when_pipeline_succeeds");
  // Only the JSON value true counts as armed; a missing member, null or the string "true" means no
  // auto-merge.
  if (when == merge_request.end() || *when != Json(true)) return std::nullopt;
  AutoMerge out;
  if (auto squash = merge_request.find("squash"); squash != merge_request.end() && *squash == Json(true)) {
    out.method = "squash";
  }
  if (auto by = merge_request.find("merge_user"); by != merge_request.end() && !by->is_null()) {
    out.by = gitlab_parse_person(*by);
  }
  return out;
}

NotePosition gitlab_parse_note_position(const Json* position) {
  NotePosition out;
  if (position == nullptr || position->is_null()) return out;
  auto new_line = json_u64_member(*position, "new_line");
  std::optional<uint64_t> start;
  if (new_line) {
    out.side = "right";
    out.line = new_line;
    out.path = json_opt_str(*position, "/new_path");
    // The range start is read from the same side as the line, so the two numbers count in the same
    // version of the file.
    start = json_u64_at(*position, "/line_range/start/new_line");
  } else {
    out.side = "left";
    out.line = json_u64_member(*position, "old_line");
    out.path = json_opt_str(*position, "/old_path");
    start = json_u64_at(*position, "/line_range/start/old_line");
  }
  // A range that starts on its own end line is a single-line comment and gets no startLine: 12 to
  // 12 leaves it unset, 9 to 12 sets 9. With the end line unknown, the start is kept.
  if (start && (!out.line || *start != *out.line)) out.startLine = start;
  return out;
}

// Accepts exactly 40 hex digits in either letter case and hands them back unchanged; a shorter id
// or one with another character is a bad request.
ForgeResult<std::string> check_gitlab_discussion_id(std::string_view id) {
  if (id.size() != 40 || !std::ranges::all_of(id, is_hex)) return std::unexpected(ForgeError::bad("invalid thread id"));
  return std::string(id);
}

}  // namespace q7::forge
