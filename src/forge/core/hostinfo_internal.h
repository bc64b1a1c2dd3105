// What each kind of code host offers and where its REST addresses live.
//
// Capabilities are a fixed table per kind (Gitea and Forgejo adjusted by the features probed on the server);
// the pull request view offers only what they allow and uses the host's words. The address builders check a
// project path's form before an address is made: page text never reaches a request path unchecked, and every
// segment taken from it is percent-encoded. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/records_internal.h"
#include "forge/core/text_internal.h"
#include "forge/forge.h"

namespace q7::forge {

struct ForgeAccount;

/// ("Comment", comment), ("Approve", approve), (`third`, requestChanges).
std::vector<Verdict> standard_verdicts(std::string_view third);
/// The fixed record of a kind.
PrCapabilities host_capabilities(ForgeKind kind);
/// The action rows (auto-merge to pull-request creation) of a kind.
PrStateCapabilities host_action_capabilities(ForgeKind kind);
/// Gitea's record adjusted by the probed features ("resolve", "replies", "multiline"); other kinds unchanged.
PrCapabilities gitea_capabilities(ForgeKind kind, const std::vector<std::string>& features);
PrCapabilities capabilities_for_host(const ForgeAccount& account);

struct OwnerAndName {
  std::string_view owner;
  std::string_view name;
};
/// Exactly one "/"; failure bad "GitHub projects are owner/name".
ForgeResult<OwnerAndName> split_github_project(std::string_view project);
bool is_valid_bbdc_repo_slug(std::string_view slug);

ForgeResult<std::string> github_repo_url(std::string_view host, std::string_view project);
ForgeResult<std::string> github_pull_request_url(std::string_view host, std::string_view project, uint64_t number);
ForgeResult<std::string> gitlab_project_url(std::string_view host, std::string_view project);
ForgeResult<std::string> gitlab_merge_request_url(std::string_view host, std::string_view project, uint64_t number);
ForgeResult<std::string> gitea_repo_url(std::string_view host, std::string_view project);
ForgeResult<std::string> gitea_pull_request_url(std::string_view host, std::string_view project, uint64_t number);
ForgeResult<std::string> bitbucket_repo_url(std::string_view host, std::string_view project);
ForgeResult<std::string> bitbucket_pull_request_url(std::string_view host, std::string_view project, uint64_t number);
ForgeResult<std::string> bbdc_repo_url(std::string_view host, std::string_view base_path, std::string_view project);
ForgeResult<std::string> bbdc_pull_request_url(std::string_view host, std::string_view base_path,
                                               std::string_view project, uint64_t number);

}  // namespace q7::forge
