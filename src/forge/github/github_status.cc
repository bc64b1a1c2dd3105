// What the project view shows of a GitHub repository: the open count, the default branch and the pull requests
// of the branches of the user's clones, read in the repository status query.
#include <fmt/format.h>

#include <algorithm>

#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

// Reads a repository's open count, default branch and the pull requests of the given branches
// through GraphQL, at most 20 branches a query. The names of a batch go out as variables h0, h1
// and so on, and the lists come back under b0, b1 in the same order. An error in one batch ends
// the whole read and drops what earlier batches collected.
constexpr size_t kHeadsPerStatusQuery = 20;

}  // namespace

// One query per 20 branch names; the open count and default branch from the last one.
ForgeResult<LinkStatus> github_link_status(ForgeState& state, const PrTarget& target, const std::string& project,
                                           const std::set<std::string>& heads) {
  // Exactly one slash is accepted: "a/b" passes, "ab" and "a/b/c" do not. The split into owner and
  // name below relies on it.
  size_t slash = project.find('/');
  if (slash == std::string::npos || project.find('/', slash + 1) != std::string::npos) {
    return std::unexpected(ForgeError::bad("GitHub projects are owner/name"));
  }
  std::vector<std::string> names(heads.begin(), heads.end());
  LinkStatus status;
  GithubView view = github_view(state, target);
  size_t at = 0;
  // The body runs once even without branches, because the open count and default branch are still
  // wanted. With 45 names the batches hold 20, 20 and 5.
  do {
    size_t count = std::min(kHeadsPerStatusQuery, names.size() - at);
    Json variables = {{"owner", project.substr(0, slash)}, {"name", project.substr(slash + 1)}};
    // Variable numbers start again in each batch while `at` moves on, so h0 of the second batch is
    // names[20].
    for (size_t i = 0; i < count; ++i) variables[fmt::format("h{}", i)] = names[at + i];
    constexpr std::string_view kNeeded[] = {"/repository"};
    auto answer = github_graphql_partial(view, github_status_query_text(count, false), variables, kNeeded);
    if (!answer) {
      // Only this one refusal earns a second try, with the query text in its other form; another
      // error ends the read.
      if (!github_refuses_total_comments(answer.error())) return std::unexpected(answer.error());
      answer = github_graphql_partial(view, github_status_query_text(count, true), variables, kNeeded);
      if (!answer) return std::unexpected(answer.error());
    }
    const Json* data = &answer->data;
    const Json repo = data->is_object() ? data->value("repository", Json()) : Json();
    if (!repo.is_object()) {
      // A not-found error gets a wording that covers both cases, since GitHub does not tell a
      // missing repository from a private one the account cannot see. Other kinds keep their own
      // message.
      ForgeError missing = github_missing_node(*answer, "/repository", project, view.host, view.auth->secrets());
      if (missing.kind != ForgeErrorKind::kNotFound) return std::unexpected(std::move(missing));
      return std::unexpected(ForgeError::notfound("repository not found or not visible to this account"));
    }
    auto open = repo.value(Json::json_pointer("/open/totalCount"), Json());
    status.openCount = open.is_number_unsigned() ? std::optional<uint64_t>(open.get<uint64_t>()) : std::nullopt;
    status.defaultBranch = json_opt_str(repo, "/defaultBranchRef/name");
    for (size_t i = 0; i < count; ++i) {
      // Creates the entry before the nodes are checked, so each requested branch appears in the
      // result, with an empty list when it has no pull request.
      auto& list = status.heads[names[at + i]];
      auto nodes = repo.value(Json::json_pointer(fmt::format("/b{}/nodes", i)), Json());
      if (!nodes.is_array()) continue;
      for (const Json& node : nodes) {
        auto pr = github_parse_pr_summary(node, target.account.host, target.account.id);
        // Forks can use the same branch name, so the owner of the head repository is kept beside
        // the summary to tell them apart.
        if (pr) list.push_back({std::move(*pr), json_opt_str(node, "/headRepositoryOwner/login")});
      }
    }
    at += count;
  } while (at < names.size());
  return status;
}

}  // namespace q7::forge
