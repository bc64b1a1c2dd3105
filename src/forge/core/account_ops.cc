#include "forge/core/account_ops.h"

#include <fmt/format.h>

#include <algorithm>

#include "forge/core/text_internal.h"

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
std::expected<OrderedJson, std::string> probe_at_host(ForgeState& state, const std::string& host, const std::string&) {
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
    .server_probe = github_server_probe,
    .device = {"github.com",
               &SignInTestHooks::github_client_id,
               Q7_GITHUB_DEVICE_CLIENT_ID,
               {"/login/device/code", "/login/oauth/access_token", "repo read:org"}},
};

const AccountOps kGitlabAccount{
    .name = "gitlab",
    .title = "GitLab",
    .verify_token = gitlab_verify_token,
    .server_probe = probe_at_host<gitlab_server_probe>,
    .device = {"gitlab.com",
               &SignInTestHooks::gitlab_client_id,
               Q7_GITLAB_DEVICE_CLIENT_ID,
               {"/oauth/authorize_device", "/oauth/token", "api"},
               false,
               true},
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
    .device = {"dev.azure.com", &SignInTestHooks::entra_client_id, Q7_ENTRA_DEVICE_CLIENT_ID, {}, true, true},
    .learnt_api_version = cached_azure_api_version,
};

const AccountOps kBitbucketDcAccount{
    .name = "bitbucket-dc",
    .title = "Bitbucket Data Center",
    .verify_token = bbdc_verify_token,
    .server_path = true,
    .server_probe = bbdc_probe,
};

// In the order of `kForgeKinds`.
const AccountOps* const kAccountRows[] = {&kGithubAccount,    &kGitlabAccount, &kGiteaAccount,
                                          &kBitbucketAccount, &kAzureAccount,  &kBitbucketDcAccount};
static_assert(std::size(kAccountRows) == std::size(kForgeKinds));

const AccountOps kUnknownAccount{};

}  // namespace

const AccountOps& account_ops(ForgeKind kind) {
  auto found = std::ranges::find(kForgeKinds, kind);
  if (found == std::end(kForgeKinds)) return kUnknownAccount;
  return *kAccountRows[found - std::begin(kForgeKinds)];
}

std::expected<OrderedJson, std::string> probe_server_version(ForgeState& state, ForgeKind kind, const std::string& host,
                                                             std::string_view path, const char* version_pointer,
                                                             bool unauthorized_ok, std::string_view server) {
  auto fail = [](const ForgeError& error) { return std::unexpected(forge_error_display(error)); };
  auto base = api_base_for_host(kind, host);
  if (!base) return fail(base.error());
  auto answer = forge_execute(*state.http, {.url = *base + std::string(path)});
  if (!answer) return fail(answer.error());
  bool accepted = (answer->status >= 200 && answer->status <= 299) || (unauthorized_ok && answer->status == 401);
  if (!accepted) {
    return fail(ForgeError::notfound(
        fmt::format("{} does not look like {} (HTTP {})", host_origin(host), server, answer->status)));
  }
  OrderedJson probe;
  probe["apiBase"] = *base;
  if (auto body = parse_json(answer->body)) {
    if (auto version = json_opt_str(*body, version_pointer)) probe["version"] = *version;
  }
  probe["deviceFlow"] = false;
  return probe;
}

}  // namespace q7::forge
