// The table of host operations: every host kind offers every operation, which rows offer the operations only
// some hosts have, and what a row answers without asking its host; the same for the table of account
// operations.
#include "forge/pulls/host_ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "forge/azure/azure_internal.h"
#include "forge/clones/pr_create_internal.h"
#include "forge/core/account_ops.h"
#include "forge/core/device_signin_internal.h"
#include "forge/core/hostinfo_internal.h"

namespace q7::forge {
namespace {

// Compares two tables keyed by host kind with rows written out by hand: the operations on pull
// requests and the operations on accounts. A table row is a set of callable members, flags and
// texts, and an absent callable stands for something the host does not offer. The tests read rows
// directly and also go through the functions that use them, which must turn an absent operation
// into an error. No fake host is started, so the answers come from the tables and the code around
// them. A new kind has to be added to this list for the loops over it to cover it.
constexpr ForgeKind kEveryKind[] = {ForgeKind::kGithub,    ForgeKind::kGitlab, ForgeKind::kGitea,
                                    ForgeKind::kBitbucket, ForgeKind::kAzure,  ForgeKind::kBitbucketDc};

TEST(HostOps, EveryKindOffersEveryOperation) {
  for (ForgeKind kind : kEveryKind) {
    const HostOps& ops = host_ops(kind);
    bool full = ops.pull && ops.files && ops.conversations && ops.commits && ops.timeline && ops.checks &&
                ops.commit_diff && ops.file_diff && ops.file_content && ops.add_line_comment && ops.edit_comment &&
                ops.delete_comment && ops.resolve_thread && ops.find_posted && ops.submit_review && ops.set_state &&
                ops.inbox;
    EXPECT_TRUE(full) << forge_kind_text(kind);
  }
}

TEST(HostOps, RowsOfferWhatTheirHostDoes) {
  using enum StateChange;
  // Expected values for one host. `states` is compared as a whole vector, so the order counts:
  // kReady before kDraft, and both before kClose.
  struct Row {
    ForgeKind kind;
    bool merges;
    bool auto_merges;
    bool labels;
    bool issue_search;
    bool people_kept;
    bool suggestion_verdicts;
    bool withdraws_approvals;
    bool asks_reviewers_again;
    std::vector<StateChange> states;
  };
  const Row rows[] = {
      {ForgeKind::kGithub, true, true, true, true, true, false, false, true, {kReady, kDraft, kClose, kReopen}},
      {ForgeKind::kGitlab, true, true, true, true, false, false, false, false, {kReady, kDraft, kClose, kReopen}},
      {ForgeKind::kGitea, true, false, true, true, true, false, false, true, {kClose, kReopen}},
      {ForgeKind::kBitbucket, false, false, false, false, false, false, false, false, {kClose}},
      {ForgeKind::kBitbucketDc, false, false, false, false, false, false, true, false, {kClose, kReopen}},
      {ForgeKind::kAzure, false, false, false, false, false, true, false, false, {kClose, kReopen}},
  };
  for (const Row& row : rows) {
    const HostOps& ops = host_ops(row.kind);
    SCOPED_TRACE(forge_kind_text(row.kind));
    EXPECT_TRUE(ops.merge_readiness && ops.list_pulls && ops.head_changed && ops.review_state && ops.discard_review &&
                ops.people_candidates && ops.set_people && ops.text_edit);
    // Operations that work as a group are joined. A true in the row demands all three merge
    // members; a false is met as soon as one of them is absent. Auto-merge and labels below are
    // paired the same way.
    EXPECT_EQ(ops.merge_call && ops.merge_done && ops.merge_failure, row.merges);
    // The refusal text and the ability to merge exclude each other: a host that merges has an
    // empty text, and one that does not has words to answer with.
    EXPECT_EQ(ops.merge_refusal.empty(), row.merges);
    EXPECT_EQ(ops.enable_auto_merge && ops.disable_auto_merge, row.auto_merges);
    EXPECT_EQ(ops.label_options && ops.set_labels, row.labels);
    EXPECT_EQ(ops.issue_search != nullptr, row.issue_search);
    EXPECT_EQ(ops.people_kept, row.people_kept);
    EXPECT_EQ(ops.suggestion_verdicts, row.suggestion_verdicts);
    EXPECT_EQ(ops.withdraw_unreviewed_approval != nullptr, row.withdraws_approvals);
    EXPECT_EQ(ops.review_requests_at != nullptr, row.asks_reviewers_again);
    EXPECT_EQ(std::vector(ops.state_changes.begin(), ops.state_changes.end()), row.states);
  }
}

TEST(HostOps, AnswersWithoutAskingTheHost) {
  ForgeState state;
  PrTarget target;
  // 99 is none of the listed kinds, so the lookup meets a kind without a row of its own and has to
  // give an answer all the same.
  target.account.kind = static_cast<ForgeKind>(99);
  // The operation is passed as a pointer to member, and the words beside it go into the message if
  // the host lacks that operation.
  auto commits = run_host_op(&HostOps::commits, "commit lists", state, target);
  ASSERT_FALSE(commits);
  EXPECT_EQ(commits.error().kind, ForgeErrorKind::kBad);
  EXPECT_TRUE(commits.error().message.starts_with("not-supported: commit lists on ")) << commits.error().message;
  EXPECT_TRUE(commits.error().message.ends_with(" hosts are not available in this version of q7"));

  auto not_supported = [](std::string_view what) {
    return ForgeError::bad(fmt::format("not-supported: {} on {} hosts are not available in this version of q7", what,
                                       forge_kind_text(static_cast<ForgeKind>(99))));
  };
  EXPECT_EQ(load_merge_readiness(state, target).error(), not_supported("merge checks"));
  EXPECT_EQ(merge_pull_request(state, target, {}).error(), not_supported("merging"));
  EXPECT_EQ(list_pull_requests(state, target, {}).error(), not_supported("pull-request lists"));
  EXPECT_EQ(load_review_state(state, target).error(), not_supported("pending reviews"));
  // The outcome keeps added and removed people apart. `std::get` throws if the member holds
  // something other than an error, so a call that went through would fail the test.
  PeopleOutcomes people = set_pr_people_on_host(state, target, PeopleRole::kReviewers, {"ann"}, {});
  EXPECT_EQ(std::get<ForgeError>(people.added), not_supported("people changes"));
  EXPECT_EQ(load_label_options(state, target).error(),
            ForgeError::bad("not-supported: this code host does not support that here"));

  // From here the kinds have rows, so the refusals are specific to the host and no longer the
  // general message for an unknown kind.
  target.account.kind = ForgeKind::kBitbucket;
  EXPECT_EQ(merge_pull_request(state, target, {}).error(),
            ForgeError::bad("Merging from q7 isn't available on Bitbucket Cloud"));
  people = set_pr_people_on_host(state, target, PeopleRole::kAssignees, {"ann"}, {});
  EXPECT_EQ(std::get<ForgeError>(people.removed),
            ForgeError::bad("not-supported: people editing is not available here"));
  // Called straight from the row: the operation is present for Bitbucket Cloud, and calling it
  // yields the refusal.
  EXPECT_EQ(host_ops(target.account.kind).text_edit(target).error(),
            ForgeError::bad("not-supported: edit the description on the web here"));

  target.account.kind = ForgeKind::kBitbucketDc;
  // `resolve_thread` is set in this row too, so the call reaches it with "12" and true, and the
  // error is its own, without the not-supported prefix.
  auto resolved = run_host_op(&HostOps::resolve_thread, "resolving conversations", state, target, "12", true);
  EXPECT_EQ(
      resolved,
      std::unexpected(ForgeError::bad("resolving conversations on Bitbucket Data Center isn't available from q7 yet")));
}

TEST(HostOps, CapabilitiesAgreeWithTheRows) {
  for (ForgeKind kind : kEveryKind) {
    const HostOps& ops = host_ops(kind);
    // The capabilities and the operations are asked from two separate functions, so each flag is
    // matched with the operation behind it.
    PrCapabilities c = host_capabilities(kind);
    SCOPED_TRACE(forge_kind_text(kind));
    // Gitea's states, for example, are kClose and kReopen, so `draftToggle` has to be false there
    // and `closePr` and `reopenPr` true.
    auto offers = [&](StateChange change) {
      return std::ranges::find(ops.state_changes, change) != ops.state_changes.end();
    };
    EXPECT_EQ(c.autoMerge, ops.enable_auto_merge != nullptr);
    EXPECT_EQ(c.draftToggle, offers(StateChange::kDraft));
    EXPECT_EQ(c.closePr, offers(StateChange::kClose));
    EXPECT_EQ(c.reopenPr, offers(StateChange::kReopen));
    EXPECT_EQ(c.editLabels, ops.set_labels != nullptr);
    EXPECT_EQ(c.rerequestReview, ops.review_requests_at != nullptr);
    EXPECT_EQ(c.mergeMethods.empty(), ops.merge_call == nullptr);
    EXPECT_EQ(c.createPr, creates_pull_requests(kind));
  }
}

TEST(AccountOps, RowsOfferWhatTheirHostDoes) {
  struct Row {
    ForgeKind kind;
    std::string_view name;
    std::string_view title;
    bool server_path;
    bool token_as_basic_password;
    std::optional<uint32_t> hourly_limit;
    std::string_view no_server_check;
    std::string_view device_host;
    bool microsoft_sign_in;
    bool device_renews;
    bool browser_sign_in;
    bool creates_pull_requests;
  };
  const Row rows[] = {
      {ForgeKind::kGithub, "github", "GitHub", false, false, {}, "", "github.com", false, false, false, true},
      {ForgeKind::kGitlab, "gitlab", "GitLab", false, false, {}, "", "gitlab.com", false, true, false, true},
      {ForgeKind::kGitea, "gitea", "Gitea and Forgejo", false, false, {}, "", "", false, false, true, true},
      {ForgeKind::kBitbucket, "bitbucket", "Bitbucket Cloud", false, false, 900,
       "Bitbucket Cloud needs no server check", "", false, false, false, false},
      {ForgeKind::kAzure,
       "azure",
       "Azure DevOps",
       false,
       true,
       {},
       "Azure DevOps Services needs no server check",
       "dev.azure.com",
       true,
       true,
       false,
       false},
      {ForgeKind::kBitbucketDc,
       "bitbucket-dc",
       "Bitbucket Data Center",
       true,
       false,
       {},
       "",
       "",
       false,
       false,
       false,
       false},
  };
  // Together with the membership test in the loop, this makes a kind added to `kForgeKinds` fail
  // here until it has a row.
  ASSERT_EQ(std::size(rows), std::size(kForgeKinds));
  for (const Row& row : rows) {
    const AccountOps& ops = account_ops(row.kind);
    SCOPED_TRACE(forge_kind_text(row.kind));
    EXPECT_NE(std::ranges::find(kForgeKinds, row.kind), std::end(kForgeKinds));
    EXPECT_EQ(ops.name, row.name);
    // The stored name must parse back to the same kind, so "bitbucket-dc" gives kBitbucketDc and
    // not kBitbucket.
    EXPECT_EQ(parse_forge_kind(row.name), row.kind);
    EXPECT_EQ(ops.title, row.title);
    EXPECT_NE(ops.verify_token, nullptr);
    EXPECT_EQ(ops.server_path, row.server_path);
    EXPECT_EQ(ops.token_as_basic_password, row.token_as_basic_password);
    EXPECT_EQ(ops.hourly_limit, row.hourly_limit);
    EXPECT_EQ(ops.no_server_check, row.no_server_check);
    // A host has either a probe or a text saying that none is needed, so the two must not both be
    // set or both be missing.
    EXPECT_EQ(ops.server_probe != nullptr, row.no_server_check.empty());
    EXPECT_EQ(ops.device.host, row.device_host);
    EXPECT_EQ(ops.device.client_hook != nullptr, !row.device_host.empty());
    EXPECT_EQ(ops.device.microsoft != nullptr, row.microsoft_sign_in);
    EXPECT_EQ(ops.device.renews, row.device_renews);
    EXPECT_EQ(!ops.oauth_token_path.empty(), row.browser_sign_in);
    EXPECT_EQ(ops.learnt_api_version != nullptr, row.kind == ForgeKind::kAzure);
    EXPECT_EQ(creates_pull_requests(row.kind), row.creates_pull_requests);
  }
}

TEST(AccountOps, AnswersWithoutAskingTheHost) {
  ForgeState state;
  ForgeAuth auth;
  // `ref` only points at `auth`, which therefore has to be declared first and outlive it.
  AccountApiRef ref{.kind = static_cast<ForgeKind>(99), .auth = &auth, .host = "code.example"};
  // Two spaces are expected after "a": an unknown kind puts no title between the words.
  EXPECT_EQ(verify_account_token(state, ref).error(),
            ForgeError::bad("not-supported: checking a  token is not available in this version of q7"));
  EXPECT_FALSE(creates_pull_requests(ref.kind));

  // The command answers with plain text, where the kind of error is a prefix: "bad:" and then the
  // same words as in the Azure row above.
  EXPECT_EQ(pr_server_probe(state, {{"kind", "azure"}, {"baseUrl", "dev.azure.com"}}).error(),
            "bad:Azure DevOps Services needs no server check");

  // The host passed in goes into the addresses, so a self-hosted server gets its own and not those
  // of github.com.
  DeviceFlowEndpoints github = device_flow_endpoints(ForgeKind::kGithub, "ghe.example");
  EXPECT_EQ(github.device_code_url, "https://ghe.example/login/device/code");
  EXPECT_EQ(github.token_url, "https://ghe.example/login/oauth/access_token");
  EXPECT_EQ(github.scope, "repo read:org");
  DeviceFlowEndpoints gitlab = device_flow_endpoints(ForgeKind::kGitlab, "gitlab.example");
  EXPECT_EQ(gitlab.device_code_url, "https://gitlab.example/oauth/authorize_device");
  EXPECT_EQ(gitlab.token_url, "https://gitlab.example/oauth/token");
  EXPECT_EQ(gitlab.scope, "api");
  DeviceFlowEndpoints none = device_flow_endpoints(ForgeKind::kBitbucketDc, "bb.example");
  EXPECT_TRUE(none.device_code_url.empty() && none.token_url.empty() && none.scope.empty());

  struct Renewal {
    ForgeKind kind;
    AuthMethod method;
    std::string token_url;  // empty: refused
  };
  // Kind and method must both fit. GitLab renews a device sign-in but not kOauth, Gitea renews
  // kOauth but not kPat, and a GitHub device sign-in is refused, in line with `device_renews` in
  // its row. Azure's address comes from the Entra authority and not from the account's host.
  const Renewal renewals[] = {
      {ForgeKind::kGitea, AuthMethod::kOauth, "https://code.example/login/oauth/access_token"},
      {ForgeKind::kGitlab, AuthMethod::kDevice, "https://code.example/oauth/token"},
      {ForgeKind::kAzure, AuthMethod::kDevice, entra_token_url(kEntraAuthority)},
      {ForgeKind::kGithub, AuthMethod::kDevice, ""},
      {ForgeKind::kGitea, AuthMethod::kPat, ""},
      {ForgeKind::kGitlab, AuthMethod::kOauth, ""},
  };
  const TokenEnvelope envelope{.access = "t", .clientId = "q7-app"};
  for (const Renewal& renewal : renewals) {
    SCOPED_TRACE(forge_kind_text(renewal.kind));
    ForgeAccount account;
    account.kind = renewal.kind;
    account.host = "code.example";
    account.authMethod = renewal.method;
    auto endpoint = renewal_endpoint(account, envelope);
    if (renewal.token_url.empty()) {
      EXPECT_EQ(endpoint.error(), ForgeError::auth("this sign-in cannot be renewed; reconnect"));
    } else {
      ASSERT_TRUE(endpoint);
      EXPECT_EQ(endpoint->token_url, renewal.token_url);
      EXPECT_EQ(endpoint->client_id, "q7-app");
    }
  }
}

}  // namespace
}  // namespace q7::forge
