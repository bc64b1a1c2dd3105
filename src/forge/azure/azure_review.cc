// Azure DevOps review submission: the user's reviewer vote and a summary in a thread of its own; a summary an
// uncertain earlier attempt may have posted is looked for first and edited rather than posted twice.
#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Submits a review in a fixed order: checks first, then the summary thread, then the vote. The
// caller's SummaryAttempt carries state between tries: once a summary is posted or found, its
// refId makes the next try compare and edit it. Comments are named "t:thread:comment" there, while
// parse_azure_comment_id takes the form without "t:". Requests go through the version-aware
// senders, which don't repeat a write on their own.
constexpr size_t kAzureSummarySearchBound = 1000;

ForgeError azure_auto_complete_refusal() { return ForgeError::bad("Auto-complete is on \u2014 approve on the web"); }

// A present but null member counts as off.
bool azure_auto_complete_on(const Json& pull) {
  const Json* set_by = json_find(pull, "/autoCompleteSetBy");
  return set_by != nullptr && !set_by->is_null();
}

// Accepts non-negative integers only; a missing value, string, fraction or negative gives the
// fallback. Without the sign test, -1 would be read as a huge id.
uint64_t azure_whole_id(const Json& value, const char* pointer, uint64_t fallback) {
  const Json* id = json_find(value, pointer);
  if (id == nullptr || !id->is_number_integer()) return fallback;
  if (!id->is_number_unsigned() && id->get<int64_t>() < 0) return fallback;
  return id->get<uint64_t>();
}

// The root comment of a thread: the smallest id among comments without a parent (none when there is none).
const Json* azure_root_comment(const Json& thread) {
  const Json* comments = json_find(thread, "/comments");
  if (comments == nullptr || !comments->is_array()) return nullptr;
  const Json* root = nullptr;
  for (const auto& comment : *comments) {
    // A missing parent id reads as 0, so such a comment also counts as a root.
    if (azure_whole_id(comment, "/parentCommentId", 0) != 0) continue;
    if (root == nullptr || azure_whole_id(comment, "/id", 0) < azure_whole_id(*root, "/id", 0)) root = &comment;
  }
  return root;
}

// Only a JSON true counts; the text "true" or the number 1 does not.
bool azure_is_true(const Json& value, const char* pointer) {
  const Json* member = json_find(value, pointer);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// The summary an earlier attempt posted: the user's own top-level thread with one of the attempted texts, not
// older than the first attempt.
std::optional<std::string> azure_find_earlier_summary(const std::vector<Json>& threads, const AzureConnectionUser& user,
                                                      const SummaryAttempt& attempt) {
  for (const auto& thread : threads) {
    const Json* context = json_find(thread, "/threadContext");
    // A thread with a context is tied to a place in a file, while the summary is posted without
    // one, so only threads without context can match.
    if ((context != nullptr && !context->is_null()) || azure_is_true(thread, "/isDeleted")) continue;
    const Json* root = azure_root_comment(thread);
    if (root == nullptr || json_str(*root, "/commentType") == "system" || azure_is_true(*root, "/isDeleted")) continue;
    const Json* author = json_find(*root, "/author");
    if (author == nullptr || !json_id_matches(*author, user.id)) continue;
    std::string content = normalize_comment_text(json_str(*root, "/content"));
    // The comparison is exact after normalizing the posted text, so attemptedBodies must hold
    // normalized texts too.
    if (std::ranges::find(attempt.attemptedBodies, content) == attempt.attemptedBodies.end()) continue;
    auto published = parse_timestamp_ms(json_str(*root, "/publishedDate"));
    // notBefore is read unchecked; azure_submit_review calls this only when it is set. A comment
    // without a readable date is not taken as a match.
    if (!published || *published < *attempt.notBefore) continue;
    return fmt::format("t:{}:{}", azure_whole_id(thread, "/id", 0), azure_whole_id(*root, "/id", 0));
  }
  return std::nullopt;
}

ForgeResult<Json> azure_read_pull(ForgeState& state, const AccountApiRef& view, const PrKey& key) {
  auto url = azure_pull_request_url(view, key);
  if (!url) return std::unexpected(url.error());
  return azure_get_json(state, view, azure_add_api_version(view, *url));
}

}  // namespace

// kComment gives nullopt rather than 0, because 0 is itself a vote value meaning none; the caller
// then sends no vote and leaves an earlier one standing.
std::optional<int64_t> azure_vote_of_verdict(ReviewVerdict verdict) {
  switch (verdict) {
    case ReviewVerdict::kComment:
      return std::nullopt;
    case ReviewVerdict::kApprove:
      return 10;
    case ReviewVerdict::kApproveWithSuggestions:
      return 5;
    case ReviewVerdict::kRequestChanges:
      return -5;
    case ReviewVerdict::kReject:
      return -10;
  }
  return std::nullopt;
}

// "12:3" gives 12 and 3. Signs, spaces, empty parts and a second colon are refused. The limits of
// 10 and 5 digits also keep stoull from overflowing.
ForgeResult<std::pair<uint64_t, uint64_t>> parse_azure_comment_id(std::string_view text) {
  auto invalid = [] { return std::unexpected(ForgeError::bad("invalid id")); };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view thread = text.substr(0, colon);
  std::string_view comment = text.substr(colon + 1);
  auto digits = [](std::string_view part, size_t most) {
    return !part.empty() && part.size() <= most &&
           std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(thread, 10) || !digits(comment, 5)) return invalid();
  return std::pair{std::stoull(std::string(thread)), std::stoull(std::string(comment))};
}

// Expects the id without "t:" and parses it before anything is sent. If the server refuses the
// version, the edit is not repeated, and the caller gets the error asking to try again.
ForgeResult<void> azure_edit_comment(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                     std::string_view comment_id, std::string_view text) {
  auto ids = parse_azure_comment_id(comment_id);
  if (!ids) return std::unexpected(ids.error());
  auto url = azure_pr_resource_url(view, key, fmt::format("threads/{}/comments/{}", ids->first, ids->second), "");
  if (!url) return std::unexpected(url.error());
  auto sent = azure_api_version_error(state, view, "PATCH", *url, Json{{"content", text}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

ForgeResult<void> azure_submit_review(ForgeState& state, const PrTarget& target, ReviewVerdict verdict,
                                      std::string_view head_sha, std::string_view summary, SummaryAttempt& attempt) {
  AccountApiRef view = account_api_ref(target);
  auto user = azure_connection_user(state, view);
  if (!user) return std::unexpected(user.error());
  auto pull = azure_read_pull(state, view, target.key);
  if (!pull) return std::unexpected(pull.error());
  bool approving = verdict == ReviewVerdict::kApprove || verdict == ReviewVerdict::kApproveWithSuggestions;
  // Refused before the summary is posted, so this refusal leaves nothing behind. With
  // auto-complete on, an approval could complete the pull request at once.
  if (approving && azure_auto_complete_on(*pull)) return std::unexpected(azure_auto_complete_refusal());
  if (verdict != ReviewVerdict::kComment) {
    // A vote must apply to the commits the user saw, so head_sha has to equal the newest
    // iteration's source commit. A plain comment casts no vote and skips this.
    auto latest = azure_latest_iteration(state, view, target.key);
    if (!latest) return std::unexpected(latest.error());
    if (latest->source_commit != head_sha) {
      return std::unexpected(ForgeError::stale("the pull request has new commits; reload and review again"));
    }
  }
  std::string normalized = normalize_comment_text(summary);
  // The search runs only if an earlier post may have gone through and there are texts and a start
  // time to recognise it by.
  if (!attempt.refId && attempt.uncertain && !attempt.attemptedBodies.empty() && attempt.notBefore) {
    auto threads = azure_list_threads(state, view, target.key);
    if (!threads) return std::unexpected(threads.error());
    // With 1001 threads or more it stops instead of posting, since a second copy could result;
    // 1000 are still searched.
    if (threads->size() > kAzureSummarySearchBound) {
      return std::unexpected(ForgeError::network("could not check whether the summary was already posted"));
    }
    attempt.refId = azure_find_earlier_summary(*threads, *user, attempt);
  }
  // Three cases follow: no reference and some text posts a new thread, no reference and no text
  // posts nothing, and a known reference is compared with the new text. The original summary is
  // sent; the normalized form serves comparison only.
  if (!attempt.refId && !normalized.empty()) {
    auto url = azure_pr_resource_url(view, target.key, "threads", "");
    if (!url) return std::unexpected(url.error());
    Json body = {{"comments", Json::array({{{"parentCommentId", 0}, {"content", summary}, {"commentType", 1}}})},
                 {"status", 1}};
    auto posted = azure_api_version_error(state, view, "POST", *url, body);
    if (!posted) return std::unexpected(posted.error());
    // Stored before the vote is sent, so if the vote fails, the next try finds this thread instead
    // of posting again. An answer without a comment id falls back to 1.
    attempt.refId = fmt::format("t:{}:{}", azure_whole_id(posted->json, "/id", 0),
                                azure_whole_id(posted->json, "/comments/0/id", 1));
  } else if (!attempt.refId) {
    // A vote may go out without a summary, but a comment with no text would leave nothing to
    // submit.
    if (verdict == ReviewVerdict::kComment) return std::unexpected(ForgeError::bad("write a summary or add comments"));
  } else {
    std::string_view ref = *attempt.refId;
    if (ref.starts_with("t:")) ref.remove_prefix(2);
    auto ids = parse_azure_comment_id(ref);
    if (!ids) return std::unexpected(ids.error());
    auto url =
        azure_pr_resource_url(view, target.key, fmt::format("threads/{}/comments/{}", ids->first, ids->second), "");
    if (!url) return std::unexpected(url.error());
    auto current = azure_get_json(state, view, *url);
    // Not found means the summary has since been removed. It is not posted again; alreadyPublished
    // tells the caller so, and the vote still follows.
    if (!current && current.error().kind != ForgeErrorKind::kNotFound) return std::unexpected(current.error());
    if (!current) {
      attempt.alreadyPublished = true;
    } else if (normalize_comment_text(json_str(*current, "/content")) != normalized) {
      // An empty new summary leaves the posted text as it is and sets the same flag; a differing
      // text is edited in place, and an equal one needs no request.
      if (normalized.empty()) {
        attempt.alreadyPublished = true;
      } else if (auto edited = azure_edit_comment(state, view, target.key, ref, summary); !edited) {
        return std::unexpected(edited.error());
      }
    }
  }
  auto vote = azure_vote_of_verdict(verdict);
  if (!vote) return {};
  if (approving) {
    // Read again because auto-complete may have been switched on while the summary was handled.
    // The new answer also serves the vote check below; other verdicts use the first read.
    pull = azure_read_pull(state, view, target.key);
    if (!pull) return std::unexpected(pull.error());
    if (azure_auto_complete_on(*pull)) return std::unexpected(azure_auto_complete_refusal());
  }
  // If the user's entry already holds this vote, nothing is sent, so a repeated submission ends
  // here.
  if (const Json* reviewers = json_find(*pull, "/reviewers"); reviewers != nullptr && reviewers->is_array()) {
    for (const auto& reviewer : *reviewers) {
      if (!json_id_matches(reviewer, user->id)) continue;
      const Json* cast = json_find(reviewer, "/vote");
      if (cast != nullptr && cast->is_number_integer() && cast->get<int64_t>() == *vote) return {};
      break;
    }
  }
  // The address names the user's own reviewer entry and PUT sets its value, so sending the same
  // vote twice leaves the same state.
  auto url = azure_pr_resource_url(view, target.key, "reviewers/" + encode_url_segment(user->id), "");
  if (!url) return std::unexpected(url.error());
  auto sent = azure_api_version_error(state, view, "PUT", *url, Json{{"id", user->id}, {"vote", *vote}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace q7::forge
