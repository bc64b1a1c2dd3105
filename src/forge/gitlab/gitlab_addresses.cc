// GitLab's REST addresses of a project and its merge requests: the whole project path is one encoded segment.
#include <fmt/format.h>

#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {

ForgeResult<std::string> gitlab_project_url(std::string_view host, std::string_view project) {
  auto base = api_base_for_host(ForgeKind::kGitlab, host);
  if (!base) return std::unexpected(base.error());
  return fmt::format("{}/projects/{}", *base, encode_url_segment(project));
}

ForgeResult<std::string> gitlab_merge_request_url(std::string_view host, std::string_view project, uint64_t number) {
  auto url = gitlab_project_url(host, project);
  if (!url) return url;
  return fmt::format("{}/merge_requests/{}", *url, number);
}

}  // namespace q7::forge
