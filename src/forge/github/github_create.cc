// Opening a GitHub pull request: the create request, and the look-up of one whose request went unanswered.
#include <fmt/format.h>

#include "forge/core/host_row.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {

// Sends nothing: it only builds the URL and the JSON body for its caller, and fails only when no
// repository URL can be made.
ForgeResult<CreateCall> github_create_call(ForgeState&, const PrTarget& target, const NewPull& pull) {
  auto repo = github_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  Json body = {
      {"title", pull.title}, {"head", pull.head}, {"base", pull.base}, {"body", pull.body}, {"draft", pull.draft}};
  return CreateCall{*repo + "/pulls", std::move(body)};
}

// Every pull request of the head's owner and branch, in any state.
ForgeResult<std::optional<NumberAndPage>> github_find_created(ForgeState& state, const PrTarget& target,
                                                              const NewPull& pull) {
  auto repo = github_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  // A head in a fork is written "owner:branch", so "octo:fix" gives "octo"; a plain "fix" in the
  // project "acme/site" falls back to "acme".
  std::string owner = pull.head.find(':') != std::string::npos
                          ? pull.head.substr(0, pull.head.find(':'))
                          : target.key.project.substr(0, target.key.project.find('/'));
  std::string url = fmt::format("{}/pulls?state=all&head={}:{}", *repo, encode_url_segment(owner),
                                encode_url_segment(pull.head_branch));
  auto list = forge_get_json(*state.http, url, target.auth);
  if (!list) return std::unexpected(list.error());
  // An empty result means that the host answered without a match. A failed request has already
  // returned as an error, so the caller can tell the two apart.
  if (!list->is_array()) return std::nullopt;
  for (const Json& found : *list) {
    // The branch is compared again, so that an answer wider than the filter cannot yield the pull
    // request of another branch. An entry without a ref differs too and is skipped.
    if (json_opt_str(found, "/head/ref") != pull.head_branch) continue;
    auto made = read_created_number(found, "number", "html_url");
    if (made) return *made;
  }
  return std::nullopt;
}

}  // namespace q7::forge
