/*
 * Finds the operation rows of a host kind and clears malformed commit ids from host answers.
 * run_host_op uses both halves: it takes the operation from the row, then passes a successful
 * answer to the matching keep_checked_fields overload.
 */
#include "forge/pulls/host_ops.h"

#include "forge/azure/azure.h"
#include "forge/bitbucket/bitbucket.h"
#include "forge/bitbucket_dc/bitbucket_dc.h"
#include "forge/core/field_checks_internal.h"
#include "forge/gitea/gitea.h"
#include "forge/github/github.h"
#include "forge/gitlab/gitlab.h"

namespace q7::forge {

namespace {

// A plain string cannot be absent, so a bad id becomes "": "abc123", with only six digits, is
// emptied. The optional overload below leaves the member absent instead.
void keep_sha(std::string& sha) { sha = keep_commit_sha(std::move(sha)).value_or(""); }
void keep_sha(std::optional<std::string>& sha) { sha = keep_commit_sha(std::move(sha)); }

}  // namespace

void keep_checked_fields(PrSummary& summary) { keep_sha(summary.headSha); }

// The summary carries a head id of its own besides the detail's, so both are checked.
void keep_checked_fields(HostPull& pull) {
  PrDetail& d = pull.detail;
  keep_checked_fields(d.summary);
  keep_sha(d.baseSha);
  keep_sha(d.headSha);
  keep_sha(d.startSha);
}

void keep_checked_fields(std::vector<PrCommit>& commits) {
  for (PrCommit& commit : commits) keep_sha(commit.sha);
}

void keep_checked_fields(std::vector<TimelineItem>& items) {
  for (TimelineItem& item : items) {
    keep_sha(item.sha);
    keep_sha(item.before);
    keep_sha(item.after);
  }
}

void keep_checked_fields(PrChecks& checks) { keep_sha(checks.headSha); }

void keep_checked_fields(MergeReadiness& readiness) { keep_sha(readiness.headSha); }

void keep_checked_fields(PrListPage& page) {
  for (PrSummary& summary : page.items) keep_checked_fields(summary);
}

namespace {

// Each kind's two rows, as its folder exports them.
struct KindRows {
  ForgeKind kind;
  const HostOps& (*host)();
  const AccountOps& (*account)();
};

// A kind without a line here falls back to the empty row, and run_host_op then refuses every
// operation for it.
constexpr KindRows kKindRows[] = {
    {ForgeKind::kGithub, github_host_ops, github_account_ops},
    {ForgeKind::kGitlab, gitlab_host_ops, gitlab_account_ops},
    {ForgeKind::kGitea, gitea_host_ops, gitea_account_ops},
    {ForgeKind::kBitbucket, bitbucket_host_ops, bitbucket_account_ops},
    {ForgeKind::kBitbucketDc, bbdc_host_ops, bbdc_account_ops},
    {ForgeKind::kAzure, azure_host_ops, azure_account_ops},
};

const KindRows* kind_rows(ForgeKind kind) {
  for (const KindRows& rows : kKindRows) {
    if (rows.kind == kind) return &rows;
  }
  return nullptr;
}

}  // namespace

const HostOps& host_ops(ForgeKind kind) {
  // Static because a reference to it is returned; its value-initialized members are the nulls that
  // run_host_op tests for.
  static constexpr HostOps kNoOps{};
  const KindRows* rows = kind_rows(kind);
  return rows != nullptr ? rows->host() : kNoOps;
}

const AccountOps& account_ops(ForgeKind kind) {
  static const AccountOps kNoAccount{};
  const KindRows* rows = kind_rows(kind);
  return rows != nullptr ? rows->account() : kNoAccount;
}

}  // namespace q7::forge
