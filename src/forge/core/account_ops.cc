#include "forge/core/account_ops.h"

#ifndef Q7_GITHUB_DEVICE_CLIENT_ID
#define Q7_GITHUB_DEVICE_CLIENT_ID ""
#endif
#ifndef Q7_GITLAB_DEVICE_CLIENT_ID
#define Q7_GITLAB_DEVICE_CLIENT_ID ""
#endif
#ifndef Q7_ENTRA_DEVICE_CLIENT_ID
#define Q7_ENTRA_DEVICE_CLIENT_ID ""
#endif

namespace q7::forge {
namespace {

// Where a host's own request takes other arguments than its table member, a small adapter here says how.

template <auto Probe>
std::expected<OrderedJson, std::string> probe_at_host(ForgeState& state, const std::string& host,
                                                      const std::string&) {
  return Probe(state, host);
}

std::expected<OrderedJson, std::string> bbdc_probe(ForgeState& state, const std::string& host,
                                                   const std::string& base_path) {
  auto probe = bbdc_version_probe(state, host, base_path);
  if (!probe) return std::unexpected(forge_error_display(probe.error()));
  return std::move(*probe);
}

const AccountOps kGithubAccount{
    .name = "github",
    .title = "GitHub",
    .verify_token = github_verify_token,
    .server_probe = probe_at_host<github_server_probe>,
    .device_host = "github.com",
    .device_client_hook = &SignInTestHooks::github_client_id,
    .device_client_id = Q7_GITHUB_DEVICE_CLIENT_ID,
    .device_paths = {"/login/device/code", "/login/oauth/access_token", "repo read:org"},
};

const AccountOps kGitlabAccount{
    .name = "gitlab",
    .title = "GitLab",
    .verify_token = gitlab_verify_token,
    .server_probe = probe_at_host<gitlab_server_probe>,
    .device_host = "gitlab.com",
    .device_client_hook = &SignInTestHooks::gitlab_client_id,
    .device_client_id = Q7_GITLAB_DEVICE_CLIENT_ID,
    .device_paths = {"/oauth/authorize_device", "/oauth/token", "api"},
    .device_renews = true,
};

const AccountOps kGiteaAccount{
    .name = "gitea",
    .title = "Gitea and Forgejo",
    .verify_token = gitea_verify_token,
    .server_probe = probe_at_host<gitea_server_probe>,
    .oauth_token_path = "/login/oauth/access_token",
};

const AccountOps kBitbucketAccount{
    .name = "bitbucket",
    .title = "Bitbucket Cloud",
    .verify_token = bitbucket_verify_token,
    .hourly_limit = 900,
    .no_server_check = "Bitbucket Cloud needs no server check",
};

const AccountOps kAzureAccount{
    .name = "azure",
    .title = "Azure DevOps",
    .verify_token = azure_verify_token,
    .token_as_basic_password = true,
    .no_server_check = "Azure DevOps Services needs no server check",
    .device_host = "dev.azure.com",
    .device_client_hook = &SignInTestHooks::entra_client_id,
    .device_client_id = Q7_ENTRA_DEVICE_CLIENT_ID,
    .microsoft_sign_in = true,
    .device_renews = true,
};

const AccountOps kBitbucketDcAccount{
    .name = "bitbucket-dc",
    .title = "Bitbucket Data Center",
    .verify_token = bbdc_verify_token,
    .server_path = true,
    .server_probe = bbdc_probe,
};

const AccountOps kUnknownAccount{};

}  // namespace

const AccountOps& account_ops(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::kGithub: return kGithubAccount;
    case ForgeKind::kGitlab: return kGitlabAccount;
    case ForgeKind::kGitea: return kGiteaAccount;
    case ForgeKind::kBitbucket: return kBitbucketAccount;
    case ForgeKind::kAzure: return kAzureAccount;
    case ForgeKind::kBitbucketDc: return kBitbucketDcAccount;
  }
  return kUnknownAccount;
}

}  // namespace q7::forge
