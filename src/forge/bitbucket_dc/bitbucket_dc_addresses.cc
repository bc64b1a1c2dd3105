// Bitbucket Data Center's REST addresses of a repository and its pull requests, below the server's own path:
// a project key (or "~user") and a repository slug, each checked before it is encoded; and the projects the
// remotes of a clone name.
#include <fmt/format.h>

#include <algorithm>

#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

bool is_bbdc_project_key(std::string_view key) {
  if (key.starts_with('~')) key.remove_prefix(1);
  if (key.empty() || key.size() > 128) return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

ForgeResult<std::string> bbdc_api_base(std::string_view host, std::string_view server_path) {
  if (auto checked = api_base_for_host(ForgeKind::kBitbucketDc, host); !checked) return checked;
  return host_origin(host) + std::string(server_path) + "/rest/api/latest";
}

bool is_valid_bbdc_repo_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128 || slug == "." || slug == "..") return false;
  return std::ranges::all_of(slug, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

ForgeResult<std::string> bbdc_repo_url(std::string_view host, std::string_view base_path, std::string_view project) {
  size_t slash = project.find('/');
  bool ok = slash != std::string_view::npos && slash > 0 && is_bbdc_project_key(project.substr(0, slash)) &&
            is_valid_bbdc_repo_slug(project.substr(slash + 1));
  if (!ok) return std::unexpected(ForgeError::bad("Bitbucket Data Center projects are PROJECT/repository"));
  auto base = bbdc_api_base(host, base_path);
  if (!base) return std::unexpected(base.error());
  return fmt::format("{}/projects/{}/repos/{}", *base, encode_url_segment(project.substr(0, slash)),
                     encode_url_segment(project.substr(slash + 1)));
}

ForgeResult<std::string> bbdc_pull_request_url(std::string_view host, std::string_view base_path,
                                               std::string_view project, uint64_t number) {
  auto repo = bbdc_repo_url(host, base_path, project);
  if (!repo) return repo;
  return fmt::format("{}/pull-requests/{}", *repo, number);
}

// Over HTTP the repository is below the server's path and "scm/"; over SSH below "scm/" or at the top.
std::optional<RemoteMatch> bbdc_match_remote(const RemoteAddress& address, std::string_view effective,
                                             const std::vector<ForgeAccount>& accounts) {
  for (const ForgeAccount& account : accounts) {
    if (account.kind != ForgeKind::kBitbucketDc || !remote_on_server(address, effective, account.host)) continue;
    std::string_view rest = address.path;
    if (address.ssh) {
      if (rest.starts_with("scm/")) rest.remove_prefix(4);
    } else {
      std::string_view base = account.basePath;
      while (base.starts_with('/')) base.remove_prefix(1);
      std::string prefix = std::string(base) + "/scm/";
      prefix.erase(0, prefix.find_first_not_of('/'));
      if (!rest.starts_with(prefix)) continue;
      rest.remove_prefix(prefix.size());
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    auto project = bbdc_project_path(rest.substr(0, slash), rest.substr(slash + 1));
    if (project) return RemoteMatch{account.host, *project, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace q7::forge
