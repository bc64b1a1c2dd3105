// GitLab commit diffs, merge-request file diffs and files at a commit, from the REST API.
#include <fmt/format.h>

#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {

ForgeResult<HostDiff> gitlab_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  auto project = gitlab_project_url(target.account.host, target.key.project);
  if (!project) return std::unexpected(project.error());
  auto pages = forge_get_all_pages(*state.http, target.auth,
                                   fmt::format("{}/repository/commits/{}/diff?per_page=100", *project, sha));
  if (!pages) return std::unexpected(pages.error());
  return HostDiff{gitlab_diffs_to_diff_text(pages->items, std::nullopt), pages->truncated};
}

ForgeResult<HostDiff> gitlab_file_diff(ForgeState& state, const PrTarget& target,
                                       const std::optional<std::string>& path) {
  auto diffs = gitlab_list_diffs(state, target);
  if (!diffs) return std::unexpected(diffs.error());
  return HostDiff{gitlab_diffs_to_diff_text(*diffs, path), false};
}

ForgeResult<LocalBlob> gitlab_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                           std::string_view path) {
  auto project = gitlab_project_url(target.account.host, target.key.project);
  if (!project) return std::unexpected(project.error());
  auto url = fmt::format("{}/repository/files/{}/raw?ref={}", *project, encode_url_segment(path), sha);
  auto answer = forge_send_checked(*state.http, url, target.auth);
  if (!answer) return std::unexpected(answer.error());
  return decode_file_blob(answer->body);
}

}  // namespace q7::forge
