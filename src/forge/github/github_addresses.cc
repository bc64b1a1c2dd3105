// GitHub's REST addresses of a repository and its pull requests, and its GraphQL address.
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

constexpr std::string_view kGithubGraphql = "https://api.github.com/graphql";

}  // namespace

// GitHub's owner and name are encoded like every other host's: they come from key texts, and for the paths a
// key may hold the encoding changes nothing.
ForgeResult<std::string> github_repo_url(std::string_view host, std::string_view project) {
  return owner_name_url(ForgeKind::kGithub, host, project, "GitHub projects are owner/name", "/repos/");
}

ForgeResult<std::string> github_pull_request_url(std::string_view host, std::string_view project, uint64_t number) {
  return pulls_url(github_repo_url(host, project), number);
}

std::string github_graphql_url(std::string_view host) {
  if (host == kGithubWebHost) return std::string(kGithubGraphql);
  if (host.ends_with(kGithubDataResidencySuffix)) return "https://api." + std::string(host) + "/graphql";
  return host_origin(host) + "/api/graphql";
}

}  // namespace q7::forge
