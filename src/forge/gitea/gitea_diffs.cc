// Gitea and Forgejo commit diffs, pull-request file diffs and files at a commit: the host's own diff text, cut
// to one file where asked.
#include <fmt/format.h>

#include "forge/core/diffs_internal.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {

// Three separate reads are served here: one commit's diff, a pull request's diff with an optional
// cut to one path, and a file's bytes at a commit. Each takes the address from the target's host
// and project, sends with the target's auth and wraps the answer body. A failed address or request
// hands its error on before a result is built. Apart from the HTTP client in state they share
// nothing, so they may be called in any order.
ForgeResult<HostDiff> gitea_commit_diff(ForgeState& state, const PrTarget& target, std::string_view sha) {
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto answer = forge_send_checked(*state.http, fmt::format("{}/git/commits/{}.diff", *repo, encode_url_segment(sha)),
                                   target.auth, {{"accept", "text/plain"}});
  if (!answer) return std::unexpected(answer.error());
  return HostDiff{std::move(answer->body), false};
}

// The whole pull request's diff is fetched even when one path is wanted; the cut is made here, on
// the received text.
ForgeResult<HostDiff> gitea_file_diff(ForgeState& state, const PrTarget& target,
                                      const std::optional<std::string>& path) {
  auto diff = gitea_pr_diff_text(state, target);
  if (!diff) return std::unexpected(diff.error());
  return HostDiff{extract_file_diff(*diff, path), false};
}

ForgeResult<LocalBlob> gitea_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                          std::string_view path) {
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  // The file path is part of the URL path while the commit is a query value, so each has its own
  // encoding.
  auto url = fmt::format("{}/raw/{}?ref={}", *repo, encode_path_segments(path), encode_url_segment(sha));
  auto answer = forge_send_checked(*state.http, url, target.auth, {{"accept", "application/octet-stream"}});
  if (!answer) return std::unexpected(answer.error());
  return decode_file_blob(answer->body);
}

}  // namespace q7::forge
