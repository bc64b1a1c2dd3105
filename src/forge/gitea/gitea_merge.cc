// Gitea and Forgejo pull requests: whether one can be merged now (from the pull request, its repository's merge
// settings and, for a ready one, the head's statuses) and the one merge request that merges it.
#include <fmt/format.h>

#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

bool gitea_set(const Json& object, const char* pointer) {
  const Json* value = json_find(object, pointer);
  return value != nullptr && *value == Json(true);
}

std::optional<std::string_view> gitea_method_of_style(std::string_view style) {
  if (style == "merge" || style == "squash" || style == "rebase") return style;
  if (style == "fast-forward-only") return "ff";
  return std::nullopt;
}

}  // namespace

MergeReadiness gitea_parse_merge_info(const Json& pull, const Json& repository) {
  MergeReadiness info;
  static constexpr std::pair<const char*, const char*> kFlags[] = {{"/allow_merge_commits", "merge"},
                                                                   {"/allow_squash_merge", "squash"},
                                                                   {"/allow_rebase", "rebase"},
                                                                   {"/allow_fast_forward_only_merge", "ff"}};
  for (const auto& [flag, method] : kFlags) {
    if (gitea_set(repository, flag)) info.methods.emplace_back(method);
  }
  auto preferred = gitea_method_of_style(json_str(repository, "/default_merge_style"));
  if (preferred && std::ranges::find(info.methods, *preferred) != info.methods.end()) {
    info.defaultMethod = std::string(*preferred);
  } else if (!info.methods.empty()) {
    info.defaultMethod = info.methods.front();
  }
  const Json* mergeable = json_find(pull, "/mergeable");
  if (gitea_set(pull, "/merged")) {
    info.state = "merged";
  } else if (json_str(pull, "/state") == "closed") {
    info.state = "closed";
  } else if (gitea_set(pull, "/draft") || gitea_title_marks_draft(json_str(pull, "/title"))) {
    info.state = "draft";
    info.reasons.push_back(new_merge_reason("draft", "This pull request is a draft (work in progress)"));
  } else if (mergeable != nullptr && *mergeable == Json(false)) {
    info.state = "conflicts";
    info.reasons.push_back(new_merge_reason(
        "conflicts", "This branch has conflicts that must be resolved (or the code host is still checking it)"));
  } else {
    info.state = "ready";
  }
  info.headSha = json_str(pull, "/head/sha");
  info.baseRef = json_str(pull, "/base/ref");
  info.headRef = json_str(pull, "/head/ref");
  info.viewerCanMerge = gitea_set(repository, "/permissions/push");
  info.defaults["squash"] = MergeDefaults{json_str(pull, "/title"), std::nullopt};
  return info;
}

void add_checks_failing_warning(MergeReadiness& info, std::string_view rollup) {
  if (info.state == "ready" && rollup == "failure") {
    info.warnings.push_back(new_merge_reason("checksFailing", "Some checks are failing"));
  }
}

ForgeResult<MergeReadiness> gitea_load_merge_readiness(ForgeState& state, const PrTarget& target) {
  auto read = gitea_pull_and_repository(state, target);
  if (!read) return std::unexpected(read.error());
  MergeReadiness info = gitea_parse_merge_info(read->first, read->second);
  if (info.state == "ready") {
    // The statuses only add a warning; a failed read leaves the answer as it is.
    if (auto checks = gitea_commit_statuses(state, target)) add_checks_failing_warning(info, checks->rollup);
  }
  return info;
}

ForgeResult<MergeCall> gitea_merge_call(const PrTarget& target, const MergeInput& input) {
  static constexpr std::pair<std::string_view, std::string_view> kDo[] = {
      {"merge", "merge"}, {"squash", "squash"}, {"rebase", "rebase"}, {"ff", "fast-forward-only"}};
  auto found = std::ranges::find(kDo, input.method, &std::pair<std::string_view, std::string_view>::first);
  if (found == std::end(kDo)) return std::unexpected(ForgeError::bad("unknown merge method " + input.method));
  auto url = gitea_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!url) return std::unexpected(url.error());
  Json body = {{"Do", found->second}, {"head_commit_id", input.headSha}};
  if (input.title) body["MergeTitleField"] = *input.title;
  if (input.message) body["MergeMessageField"] = *input.message;
  return MergeCall{.method = "POST", .url = *url + "/merge", .body = std::move(body)};
}

std::optional<ForgeError> gitea_parse_merge_failure(uint16_t status, std::string_view body,
                                                    std::span<const std::string> secrets) {
  if (status != 409) return parse_merge_failure(false, status, body, secrets);
  Json parsed = Json::parse(body, nullptr, false);
  auto message = json_opt_str(parsed, "/message");
  if (message && ascii_lower(*message).find("head out of date") != std::string::npos) {
    return ForgeError::stale("head-moved: The pull request changed since you reviewed it");
  }
  if (!message || message->empty()) return ForgeError::bad("not-mergeable: The code host refused to merge");
  return ForgeError::bad("not-mergeable: " + remove_secrets_then_cut(*message, secrets, kHostMessageCut));
}

}  // namespace q7::forge
