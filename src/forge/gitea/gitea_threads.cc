// The conversations of a Gitea or Forgejo pull request: review line comments grouped by file, side and line
// (outdated when the line's text in the current diff differs from the one commented on), review summaries and
// issue comments; and the comment id scheme every Gitea write reads back.
#include <fmt/format.h>

#include "forge/core/diffs_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

// Maps a missing, non-integer or negative id to 0, so sorting and lookups by id never have to
// handle an absent value.
uint64_t id_or_zero(const Json& object) {
  const Json* id = json_find(object, "/id");
  if (id == nullptr || !id->is_number_integer()) return 0;
  if (!id->is_number_unsigned() && id->get<int64_t>() < 0) return 0;
  return id->get<uint64_t>();
}

// Zero counts as absent, like a missing or negative value. gitea_parse_review_threads relies on
// this to fall through from position to original_position.
std::optional<uint64_t> positive_at(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (!value->is_number_unsigned() && value->get<int64_t>() <= 0) return std::nullopt;
  uint64_t n = value->get<uint64_t>();
  return n > 0 ? std::optional(n) : std::nullopt;
}

Person author_of(const Json& object) {
  auto user = object.find("user");
  return user == object.end() ? Person{} : gitea_parse_person(*user);
}

// A comment counts as edited only when its update time differs from its creation time; the two are
// compared as text, without parsing.
std::optional<std::string> edited_at(const Json& object, const std::string& created) {
  auto updated = json_opt_str(object, "/updated_at");
  if (updated && *updated != created) return updated;
  return std::nullopt;
}

std::string strip_returns(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The text of the hunk's last line without its marker; none for a marker-less or empty hunk.
std::optional<std::string> last_line_text(std::string_view hunk) {
  if (hunk.empty()) return std::nullopt;
  // Without this, a hunk ending in a newline would give an empty last line. For "@@ -1 +1,2 @@\n
  // a\n+b\n" the result is "b".
  if (hunk.ends_with('\n')) hunk.remove_suffix(1);
  size_t start = hunk.rfind('\n');
  std::string_view line = start == std::string_view::npos ? hunk : hunk.substr(start + 1);
  // The hunk header itself starts with '@', so a hunk holding nothing but its header gives no
  // text.
  if (line.empty() || (line[0] != ' ' && line[0] != '+' && line[0] != '-')) return std::nullopt;
  return strip_returns(line.substr(1));
}

// Reads the start from one half of a hunk header: "-12,5" gives 12, and "+7", which has no count,
// gives 7.
std::optional<uint64_t> range_start(std::string_view word, char sign) {
  if (word.empty() || word[0] != sign) return std::nullopt;
  word.remove_prefix(1);
  return parse_u64_text(word.substr(0, word.find(',')));
}

// Whether the line the thread sits on reads differently in the file's current diff section.
bool line_changed(std::string_view section, bool right, uint64_t line, const std::string& remembered) {
  // Lines before the first hunk header are skipped, because file headers such as "--- a/x" and
  // "+++ b/x" would otherwise be counted as removed and added lines.
  bool in_hunk = false;
  uint64_t old_at = 0;
  uint64_t new_at = 0;
  while (!section.empty()) {
    size_t end = section.find('\n');
    std::string_view raw = section.substr(0, end);
    section = end == std::string_view::npos ? std::string_view() : section.substr(end + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.size() >= 3 && raw.starts_with("@@ ")) {
      std::string_view rest = raw.substr(3);
      size_t gap = rest.find(' ');
      auto old_start = range_start(rest.substr(0, gap), '-');
      std::string_view after = gap == std::string_view::npos ? std::string_view() : rest.substr(gap + 1);
      auto new_start = range_start(after.substr(0, after.find(' ')), '+');
      // An unreadable header leaves the line numbers unknown, so the thread is not reported as
      // changed.
      if (!old_start || !new_start) return false;
      old_at = *old_start;
      new_at = *new_start;
      in_hunk = true;
      continue;
    }
    if (!in_hunk) continue;
    bool found = false;
    // Added lines exist only on the new side and removed lines only on the old side, so each
    // advances one counter. Context lines exist on both and advance both.
    if (raw.starts_with('+')) {
      found = right && new_at == line;
      if (!found) ++new_at;
    } else if (raw.starts_with('-')) {
      found = !right && old_at == line;
      if (!found) ++old_at;
    } else if (raw.starts_with('\\')) {
      continue;
    } else {
      found = (right ? new_at : old_at) == line;
      if (!found) {
        ++old_at;
        ++new_at;
      }
    }
    // The marker and trailing carriage returns are removed as in last_line_text, so both texts
    // have the same form. The empty check matters because substr(1) on an empty view throws.
    if (found) return strip_returns(raw.empty() ? raw : raw.substr(1)) != remembered;
  }
  // A line outside the diff's hunks cannot be compared, so it counts as unchanged.
  return false;
}

// A thread under construction, with the commented line's text as last seen in a comment's hunk.
// That text is needed only to decide whether the thread is outdated and is dropped from the
// result.
struct LineThread {
  PrThread thread;
  std::optional<std::string> remembered;
};

}  // namespace

// Bare digits name a review line comment and an 'i' prefix an issue comment; both give the number
// alone, so a caller that needs the kind must look at the prefix itself. An 'r' id gets its own
// message because summaries are shown but cannot be changed.
ForgeResult<uint64_t> parse_gitea_comment_id(std::string_view text) {
  std::string_view digits = text.starts_with('i') ? text.substr(1) : text;
  // The largest 19-digit number, 9999999999999999999, is below the uint64_t maximum of
  // 18446744073709551615, so the value cannot overflow.
  if (!digits.empty() && digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return *parse_u64_text(digits);
  }
  if (text.starts_with('r')) return std::unexpected(ForgeError::bad("a review summary cannot be changed from q7"));
  return std::unexpected(ForgeError::bad("invalid id"));
}

// Checks the form only, and unlike parse_gitea_comment_id it also accepts the 'r' ids of review
// summaries.
bool is_gitea_comment_id(std::string_view text) {
  if (text.starts_with('r') || text.starts_with('i')) text.remove_prefix(1);
  return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// True when the review holds exactly one comment and no summary text, and is a plain comment or
// still pending. Thread parsing allows deleting a line comment only in such a review.
bool gitea_review_is_single_comment(const Json& review) {
  const Json* count = json_find(review, "/comments_count");
  bool one = count != nullptr && count->is_number_integer() && count->get<int64_t>() == 1;
  std::string state = json_str(review, "/state");
  return one && trim_unicode_space(json_str(review, "/body")).empty() && (state == "COMMENT" || state == "PENDING");
}

// Builds threads without any request: line comments first, then review summaries, then issue
// comments. Gitea gives no thread object here, so line comments sharing path, side and line form
// one thread, named after the comment with the lowest id.
std::vector<PrThread> gitea_parse_review_threads(const std::vector<Json>& reviews,
                                                 const std::vector<ReviewComments>& by_review,
                                                 const std::vector<Json>& issue_comments,
                                                 const std::optional<std::string>& diff, std::string_view login) {
  // The pairs point into by_review, which stays unchanged during the call. Sorting across reviews
  // by id puts a reply from a later review after the comment it follows.
  std::vector<std::pair<const Json*, uint64_t>> pairs;
  for (const auto& [review_id, comments] : by_review) {
    for (const auto& comment : comments) pairs.emplace_back(&comment, review_id);
  }
  std::ranges::stable_sort(pairs, {}, [](const auto& p) { return id_or_zero(*p.first); });
  std::vector<LineThread> lines;
  for (const auto& [comment_ptr, review_id] : pairs) {
    const Json& comment = *comment_ptr;
    bool right = true;
    // A positive position places the comment on the new side of the diff. Otherwise
    // original_position places it on the old side, and a comment with neither has no line to
    // attach to and is left out.
    auto line = positive_at(comment, "/position");
    if (!line) {
      right = false;
      line = positive_at(comment, "/original_position");
    }
    if (!line) continue;
    std::string path = json_str(comment, "/path");
    PrComment c{.id = std::to_string(id_or_zero(comment)), .author = author_of(comment)};
    bool own = c.author.login == login;
    auto review = std::ranges::find_if(reviews, [&](const Json& r) { return id_or_zero(r) == review_id; });
    if (review != reviews.end()) {
      c.pending = json_str(*review, "/state") == "PENDING";
      c.canDelete = own && gitea_review_is_single_comment(*review);
    }
    c.body = json_str(comment, "/body");
    c.createdAt = json_str(comment, "/created_at");
    c.editedAt = edited_at(comment, c.createdAt);
    c.canEdit = own;
    auto resolver = comment.find("resolver");
    bool resolved = resolver != comment.end() && !resolver->is_null();
    auto text = last_line_text(json_str(comment, "/diff_hunk"));
    std::string side = right ? "right" : "left";
    auto same = std::ranges::find_if(lines, [&](const LineThread& t) {
      return t.thread.path == path && t.thread.side == side && t.thread.line == line;
    });
    if (same != lines.end()) {
      same->thread.comments.push_back(std::move(c));
      // One resolved comment is enough to mark the whole thread resolved.
      same->thread.resolved = same->thread.resolved || resolved;
      // Comments arrive in id order, so the latest readable hunk decides which text the current
      // diff is compared with. A comment without one keeps the earlier text.
      if (text) same->remembered = text;
      continue;
    }
    PrThread thread{.id = c.id, .path = path, .side = side, .line = line, .resolved = resolved};
    thread.comments.push_back(std::move(c));
    lines.push_back({std::move(thread), text});
  }
  // Without a diff, a section for the file or a remembered text, the thread's outdated flag is
  // left as it was.
  if (diff) {
    auto sections = split_diff_by_file(*diff);
    for (auto& t : lines) {
      auto section = sections.find(*t.thread.path);
      if (!t.remembered || section == sections.end()) continue;
      t.thread.outdated = line_changed(section->second, t.thread.side == "right", *t.thread.line, *t.remembered);
    }
  }
  std::vector<PrThread> out;
  for (auto& t : lines) out.push_back(std::move(t.thread));
  for (const auto& review : reviews) {
    // Reviews without summary text add no thread of their own, and a pending summary is not shown
    // as published conversation.
    if (trim_unicode_space(json_str(review, "/body")).empty() || json_str(review, "/state") == "PENDING") continue;
    // The 'r' and 'i' prefixes keep these ids apart from line comment ids, which are bare numbers
    // and could otherwise be equal.
    std::string id = fmt::format("r{}", id_or_zero(review));
    PrComment c{.id = id,
                .author = author_of(review),
                .body = json_str(review, "/body"),
                .createdAt = json_str(review, "/submitted_at")};
    out.push_back(PrThread{.id = id, .comments = {std::move(c)}});
  }
  for (const auto& comment : issue_comments) {
    std::string id = fmt::format("i{}", id_or_zero(comment));
    PrComment c{.id = id,
                .author = author_of(comment),
                .body = json_str(comment, "/body"),
                .createdAt = json_str(comment, "/created_at")};
    c.editedAt = edited_at(comment, c.createdAt);
    c.canEdit = c.canDelete = c.author.login == login;
    out.push_back(PrThread{.id = id, .comments = {std::move(c)}});
  }
  return out;
}

// Sends one request per id and returns the results in the order of ids; the first failed request
// fails the whole call. The count of refused records is added to *refused, so the caller must
// initialize it, or pass null to ignore it.
ForgeResult<std::vector<ReviewComments>> gitea_review_comments(ForgeState& state, const PrTarget& target,
                                                               const std::vector<uint64_t>& ids, size_t* refused) {
  std::vector<ReviewComments> out;
  if (ids.empty()) return out;
  auto pr = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return std::unexpected(pr.error());
  for (uint64_t id : ids) {
    auto answer = forge_get_json(*state.http, fmt::format("{}/reviews/{}/comments", *pr, id), target.auth);
    if (!answer) return std::unexpected(answer.error());
    std::vector<Json> comments;
    if (answer->is_array()) {
      size_t left_out = take_records(*answer, comments);
      if (refused != nullptr) *refused += left_out;
    }
    out.push_back({id, std::move(comments)});
  }
  return out;
}

// Gathers reviews, their line comments, issue comments and the diff, then leaves the grouping to
// gitea_parse_review_threads. Only the reviews worth asking about get a comments request, but the
// full review list is passed on, so older summaries still appear.
ForgeResult<std::vector<PrThread>> gitea_load_conversations(ForgeState& state, const PrTarget& target) {
  auto reviews = gitea_all_reviews(state, target);
  if (!reviews) return std::unexpected(reviews.error());
  std::vector<const Json*> kept;
  for (const auto& review : *reviews) {
    const Json* count = json_find(review, "/comments_count");
    bool has_comments = count != nullptr && count->is_number_integer() && count->get<int64_t>() > 0;
    // A pending review is kept even when its count says it has no comments.
    if (has_comments || json_str(review, "/state") == "PENDING") kept.push_back(&review);
  }
  // Highest ids come first, so the limit of 50 below drops the oldest reviews.
  std::ranges::stable_sort(kept, std::greater<>(), [](const Json* r) { return id_or_zero(*r); });
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < kept.size() && i < 50; ++i) ids.push_back(id_or_zero(*kept[i]));
  // Pending reviews past the limit are added back so that unsent comments do not vanish. With 60
  // kept reviews and a pending one in 55th place, 51 are requested.
  for (const Json* review : kept) {
    uint64_t id = id_or_zero(*review);
    if (json_str(*review, "/state") == "PENDING" && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  size_t refused = 0;
  auto by_review = gitea_review_comments(state, target, ids, &refused);
  if (!by_review) return std::unexpected(by_review.error());
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  std::string issues = fmt::format("{}/issues/{}/comments?limit=50", *repo, target.key.number);
  auto issue_comments = forge_get_all_pages(*state.http, target.auth, issues);
  if (!issue_comments) return std::unexpected(issue_comments.error());
  std::optional<std::string> diff;
  bool any_comment = std::ranges::any_of(*by_review, [](const ReviewComments& r) { return !r.second.empty(); });
  // The diff serves only to mark line threads outdated, so it is fetched only when there are line
  // comments. A failed fetch is tolerated and the conversations load without that mark.
  if (any_comment) {
    if (auto text = gitea_pr_diff_text(state, target)) diff = std::move(*text);
  }
  refused += issue_comments->refused;
  note_refused_elements(state, "threads", target.account.host, target, refused, "comment", "comments");
  return gitea_parse_review_threads(*reviews, *by_review, issue_comments->items, diff, target.account.login);
}

}  // namespace q7::forge
