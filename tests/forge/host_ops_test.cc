// The table of host operations: every host kind offers every operation, and what a row answers without asking
// its host.
#include <gtest/gtest.h>

#include "forge/pulls/host_ops.h"

namespace q7::forge {
namespace {

// The tests reach just the kinds listed here, so a new ForgeKind enumerator must be added by hand
// to be covered.
constexpr ForgeKind kEveryKind[] = {ForgeKind::kGithub, ForgeKind::kGitlab, ForgeKind::kGitea,
                                    ForgeKind::kBitbucket, ForgeKind::kAzure, ForgeKind::kBitbucketDc};

TEST(HostOps, EveryKindOffersEveryOperation) {
  for (ForgeKind kind : kEveryKind) {
    const HostOps& ops = host_ops(kind);
    // The chain folds a whole row into one bool, so a failure names the host kind but not which of
    // its operations is empty.
    bool full = ops.pull && ops.files && ops.conversations && ops.commits && ops.timeline && ops.checks &&
                ops.commit_diff && ops.file_diff && ops.file_content && ops.add_line_comment && ops.edit_comment &&
                ops.delete_comment && ops.resolve_thread && ops.find_posted && ops.submit_review && ops.set_state &&
                ops.inbox;
    EXPECT_TRUE(full) << forge_kind_text(kind);
  }
}

TEST(HostOps, AnswersWithoutAskingTheHost) {
  ForgeState state;
  PrTarget target;
  // 99 is none of the kinds listed above, so the lookup meets a kind without a row and must answer
  // with an error value.
  target.account.kind = static_cast<ForgeKind>(99);
  auto commits = run_host_op(&HostOps::commits, "commit lists", state, target);
  ASSERT_FALSE(commits);
  EXPECT_EQ(commits.error().kind, ForgeErrorKind::kBad);
  EXPECT_TRUE(commits.error().message.starts_with("not-supported: commit lists on ")) << commits.error().message;
  EXPECT_TRUE(commits.error().message.ends_with(" hosts are not available in this version of q7"));

  target.account.kind = ForgeKind::kBitbucketDc;
  auto resolved = run_host_op(&HostOps::resolve_thread, "resolving conversations", state, target, "12", true);
  // The first test wants this row's entry filled, so the refusal comes with its own wording and
  // without the not-supported prefix. The whole ForgeError is compared, not just its text.
  EXPECT_EQ(resolved, std::unexpected(ForgeError::bad(
                          "resolving conversations on Bitbucket Data Center isn't available from q7 yet")));
}

}  // namespace
}  // namespace q7::forge
