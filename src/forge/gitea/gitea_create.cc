// Opening a Gitea or Forgejo pull request; a draft is a title that starts with "WIP: ".
#include "forge/core/host_row.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {

ForgeResult<CreateCall> gitea_create_call(ForgeState&, const PrTarget& target, const NewPull& pull) {
  auto repo = gitea_repo_url(target.account.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  Json body = {{"title", pull.draft ? "WIP: " + pull.title : pull.title},
               {"head", pull.head},
               {"base", pull.base},
               {"body", pull.body}};
  return CreateCall{*repo + "/pulls", std::move(body)};
}

}  // namespace q7::forge
