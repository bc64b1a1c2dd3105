#include "forge/bitbucket_common/bitbucket_common.h"

#include <fmt/format.h>

#include <algorithm>

#include "forge/core/check_runs_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

ForgeResult<void> bitbucket_refuse_mode(CommentMode mode) {
  if (mode == CommentMode::kSummary)
    return std::unexpected(ForgeError::bad("the review summary is sent with Submit review"));
  if (mode == CommentMode::kReview) {
    return std::unexpected(ForgeError::bad("this code host cannot batch review comments; add a single comment"));
  }
  return {};
}

ForgeError bitbucket_no_file_comments() { return ForgeError::bad("this code host has no file comments"); }

CommentRef bitbucket_posted_ref(const Json& answer, const AddCommentArgs& args) {
  std::string id = std::to_string(json_u64_at(answer, "/id").value_or(0));
  // A reply belongs to the thread its parent names, written as the threads are read (no sign).
  auto parent =
      args.inReplyTo ? parse_u64_id(*args.inReplyTo) : ForgeResult<uint64_t>(std::unexpected(ForgeError::bad("")));
  return CommentRef{.threadId = parent ? std::to_string(*parent) : args.inReplyTo.value_or(id), .commentId = id};
}

ForgeResult<bool> bitbucket_add_parent(Json& body, const AddCommentArgs& args) {
  if (!args.inReplyTo) return false;
  auto parent = parse_u64_id(*args.inReplyTo);
  if (!parent) return std::unexpected(parent.error());
  body["parent"] = {{"id", *parent}};
  return true;
}

ForgeResult<void> bitbucket_settle_summary(ForgeState& state, const PrTarget& target, const std::string& pr,
                                           std::string_view wanted, const char* text_pointer, SummaryAttempt& attempt,
                                           const std::function<ForgeResult<void>(uint64_t id)>& rewrite) {
  std::string_view ref = *attempt.refId;
  while (ref.starts_with("c:")) ref.remove_prefix(2);
  auto id = parse_u64_id(ref);
  if (!id) return std::unexpected(id.error());
  auto comment = forge_get_json(*state.http, fmt::format("{}/comments/{}", pr, *id), target.auth);
  if (!comment) {
    if (comment.error().kind != ForgeErrorKind::kNotFound) return std::unexpected(comment.error());
    attempt.alreadyPublished = true;
    return {};
  }
  if (normalize_comment_text(json_str(*comment, text_pointer)) == wanted) return {};
  if (wanted.empty()) {
    attempt.alreadyPublished = true;
    return {};
  }
  return rewrite(*id);
}

void bitbucket_set_commit_text(PrCommit& commit, const std::string& message) {
  if (size_t newline = message.find('\n'); newline != std::string::npos) {
    commit.title = message.substr(0, newline);
    commit.body = trim_unicode_space(std::string_view(message).substr(newline + 1));
  } else {
    commit.title = trim_unicode_space(message);
  }
}

namespace {

std::string bitbucket_check_state(std::string_view state, std::string_view stopped) {
  if (state == "SUCCESSFUL") return "success";
  if (state == "FAILED") return "failure";
  if (state == "INPROGRESS") return "pending";
  if (state == stopped) return "cancelled";
  return "neutral";
}

}  // namespace

CheckRun bitbucket_status_check(std::string_view host, const std::string& key, const Json& status,
                                std::string_view stopped) {
  CheckRun run;
  run.id = "status:" + key;
  std::string name = json_str(status, "/name");
  run.name = name.empty() ? key : name;
  if (std::string group = json_str(status, "/description"); !group.empty()) run.group = std::move(group);
  run.state = bitbucket_check_state(json_str(status, "/state"), stopped);
  if (const Json* url = json_member_at(status, "url"); url != nullptr && url->is_string()) {
    CheckLink link = classify_check_link(host, url->get<std::string>());
    run.url = std::move(link.url);
    run.external = std::move(link.external);
  }
  return run;
}

PrChecks bitbucket_rolled_up_checks(std::string head_sha, std::vector<CheckRun> checks, size_t read) {
  PrChecks out{.headSha = std::move(head_sha), .checks = std::move(checks)};
  std::ranges::stable_sort(out.checks, check_run_less);
  auto any = [&](const char* state) {
    return std::ranges::any_of(out.checks, [&](auto& c) { return c.state == state; });
  };
  out.rollup = out.checks.empty() ? "none" : any("failure") ? "failure" : any("pending") ? "pending" : "success";
  out.truncated = read > 99;
  return out;
}

}  // namespace q7::forge
