// Bitbucket Cloud's REST addresses of a repository and its pull requests.
#include <fmt/format.h>

#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/hostinfo_internal.h"

namespace q7::forge {

// Builds the repository address through owner_name_url and hangs the pull request address off it,
// so both refuse a project path on the same terms.
ForgeResult<std::string> bitbucket_repo_url(std::string_view host, std::string_view project) {
  return owner_name_url(ForgeKind::kBitbucket, host, project, "Bitbucket projects are workspace/repository",
                        "/repositories/");
}

ForgeResult<std::string> bitbucket_pull_request_url(std::string_view host, std::string_view project, uint64_t number) {
  auto repo = bitbucket_repo_url(host, project);
  // A refused project path comes back as the error before a number is appended.
  if (!repo) return repo;
  return fmt::format("{}/pullrequests/{}", *repo, number);
}

}  // namespace q7::forge
