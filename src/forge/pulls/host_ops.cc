#include "forge/pulls/host_ops.h"

#include "forge/azure/azure.h"
#include "forge/bitbucket/bitbucket.h"
#include "forge/bitbucket_dc/bitbucket_dc.h"
#include "forge/gitea/gitea.h"
#include "forge/github/github.h"
#include "forge/gitlab/gitlab.h"

namespace q7::forge {

const HostOps& host_ops(ForgeKind kind) {
  static constexpr HostOps kNoOps{};
  switch (kind) {
    case ForgeKind::kGithub:
      return github_host_ops();
    case ForgeKind::kGitlab:
      return gitlab_host_ops();
    case ForgeKind::kGitea:
      return gitea_host_ops();
    case ForgeKind::kBitbucket:
      return bitbucket_host_ops();
    case ForgeKind::kBitbucketDc:
      return bbdc_host_ops();
    case ForgeKind::kAzure:
      return azure_host_ops();
  }
  return kNoOps;
}

const AccountOps& account_ops(ForgeKind kind) {
  static const AccountOps kNoAccount{};
  switch (kind) {
    case ForgeKind::kGithub:
      return github_account_ops();
    case ForgeKind::kGitlab:
      return gitlab_account_ops();
    case ForgeKind::kGitea:
      return gitea_account_ops();
    case ForgeKind::kBitbucket:
      return bitbucket_account_ops();
    case ForgeKind::kBitbucketDc:
      return bbdc_account_ops();
    case ForgeKind::kAzure:
      return azure_account_ops();
  }
  return kNoAccount;
}

}  // namespace q7::forge
