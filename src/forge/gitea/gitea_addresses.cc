// Gitea's and Forgejo's REST addresses of a repository and its pull requests.
#include "forge/core/hostinfo_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {

ForgeResult<std::string> gitea_repo_url(std::string_view host, std::string_view project) {
  return owner_name_url(ForgeKind::kGitea, host, project, "Gitea projects are owner/name", "/repos/");
}

ForgeResult<std::string> gitea_pull_request_url(std::string_view host, std::string_view project, uint64_t number) {
  return pulls_url(gitea_repo_url(host, project), number);
}

}  // namespace q7::forge
