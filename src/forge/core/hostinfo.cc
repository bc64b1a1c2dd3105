/*
 * Maps the kind of a code host to the record of what its pull requests support, and builds
 * repository and pull request addresses. Each known kind has one constant row; `kind_row` picks it
 * and `host_capabilities` copies it into a fresh `PrCapabilities`, while `capabilities_for_host`
 * lets the account's kind replace that step with its own function. Addresses go through
 * `split_one_slash` first and `api_base_for_host` second, so a malformed project is reported
 * before the host is looked at. The rows hold vectors and are built at program start, so
 * initializers of globals elsewhere must not depend on them.
 */
#include <fmt/format.h>

#include "forge/core/account_ops.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"

namespace q7::forge {
namespace {

// What the pull requests of a kind offer besides their state actions, one bit each.
enum Offer : unsigned {
  kLineComments = 1u << 0,
  kMultiLine = 1u << 1,
  kPendingReview = 1u << 2,
  kRequestChanges = 1u << 3,
  kResolveThreads = 1u << 4,
  kViewedServer = 1u << 5,
  kFileComments = 1u << 6,
};

// What the pull requests of a kind offer, one row per kind.
struct KindRow {
  // Empty only in the fallback row; an empty optional compares unequal to every kind.
  std::optional<ForgeKind> kind;
  unsigned offers = 0;
  // Views in a row point at string literals, so they stay valid for the whole run;
  // `host_capabilities` makes owned copies.
  std::optional<std::string_view> suggestion_style;
  std::string_view local_head_ref;
  std::vector<std::string> merge_methods;
  bool reply_needs_anchor = false;
  /// The third verdict's words; empty: the five verdicts of Azure DevOps.
  std::string_view changes_verdict;
  PrStateCapabilities actions;
};

// The hosts whose pull requests q7 closes, reopens, edits and opens.
PrStateCapabilities with_full_editing(PrStateCapabilities actions) {
  // Sets these seven flags on top of whatever the caller named and leaves the rest, such as
  // `autoMerge`, as passed in. A row that supports only some of them has to list its flags itself.
  actions.closePr = actions.reopenPr = actions.editReviewers = actions.editAssignees = true;
  actions.editText = actions.editLabels = actions.createPr = true;
  return actions;
}

const KindRow kGithubRow{
    .kind = ForgeKind::kGithub,
    .offers =
        kLineComments | kMultiLine | kPendingReview | kRequestChanges | kResolveThreads | kViewedServer | kFileComments,
    .suggestion_style = "plain",
    .local_head_ref = "pull",
    .merge_methods = {"merge", "squash", "rebase"},
    .changes_verdict = "Request changes",
    .actions = with_full_editing(
        {.reviewedHeadSource = "server", .autoMerge = true, .draftToggle = true, .rerequestReview = true})};
// `changes_verdict` is set although `kRequestChanges` is not among the offers: the flag and the
// verdict list are filled from separate fields, so `requestChanges` is false while `verdicts`
// still has three entries.
const KindRow kGitlabRow{.kind = ForgeKind::kGitlab,
                         .offers = kLineComments | kMultiLine | kPendingReview | kResolveThreads,
                         .suggestion_style = "offsets",
                         .local_head_ref = "merge-requests",
                         .merge_methods = {"merge", "squash", "ff"},
                         .changes_verdict = "Request changes",
                         .actions = with_full_editing({.autoMerge = true, .draftToggle = true})};
const KindRow kGiteaRow{.kind = ForgeKind::kGitea,
                        .offers = kLineComments | kPendingReview | kRequestChanges,
                        .local_head_ref = "pull",
                        .merge_methods = {"merge", "squash", "rebase", "ff"},
                        .reply_needs_anchor = true,
                        .changes_verdict = "Request changes",
                        .actions = with_full_editing({.reviewedHeadSource = "server", .rerequestReview = true})};
const KindRow kBitbucketRow{.kind = ForgeKind::kBitbucket,
                            .offers = kLineComments | kMultiLine | kRequestChanges | kResolveThreads,
                            .local_head_ref = "bb-source",
                            .changes_verdict = "Request changes",
                            .actions = {.closeLabel = "Decline", .closePr = true}};
// Leaving out `changes_verdict` is what selects the five-verdict list in `verdicts_of`. Without
// `merge_methods` the list of methods is empty.
const KindRow kAzureRow{.kind = ForgeKind::kAzure,
                        .offers = kRequestChanges | kResolveThreads,
                        .local_head_ref = "pull-merge",
                        .actions = {.closeLabel = "Abandon",
                                    .reopenLabel = "Reactivate",
                                    .closePr = true,
                                    .reopenPr = true,
                                    .approveBlockedByAutoMerge = true}};
const KindRow kBitbucketDcRow{
    .kind = ForgeKind::kBitbucketDc,
    .offers = kLineComments | kRequestChanges,
    .local_head_ref = "bb-dc",
    .changes_verdict = "Needs work",
    .actions = {.closeLabel = "Decline", .closePr = true, .reopenPr = true, .editReviewers = true}};
// Offers nothing, but the verdict text must stay: with an empty one `verdicts_of` would hand an
// unknown kind the five Azure DevOps verdicts.
const KindRow kUnknownRow{.changes_verdict = "Request changes"};

// Returns a reference to a constant row, never a null. A new kind needs its row defined above and
// also listed in this loop; otherwise it silently gets `kUnknownRow`.
const KindRow& kind_row(ForgeKind kind) {
  for (const KindRow* row : {&kGithubRow, &kGitlabRow, &kGiteaRow, &kBitbucketRow, &kAzureRow, &kBitbucketDcRow}) {
    if (row->kind == kind) return *row;
  }
  return kUnknownRow;
}

std::vector<Verdict> verdicts_of(const KindRow& row) {
  if (!row.changes_verdict.empty()) return standard_verdicts(row.changes_verdict);
  return {{ReviewVerdict::kComment, "Comment"},
          {ReviewVerdict::kApprove, "Approve"},
          {ReviewVerdict::kApproveWithSuggestions, "Approve with suggestions"},
          {ReviewVerdict::kRequestChanges, "Wait for author"},
          {ReviewVerdict::kReject, "Reject"}};
}

// Finds the first slash and then searches again behind it: "a/b" has its slash at 1 and no other,
// so it passes; "a/b/c" has a second at 3 and fails, as does "ab" with none.
bool has_one_slash(std::string_view project) {
  size_t slash = project.find('/');
  return slash != std::string_view::npos && project.find('/', slash + 1) == std::string_view::npos;
}

// Both views point into the project text given to `split_one_slash`, which must outlive them.
struct OwnerAndName {
  std::string_view owner;
  std::string_view name;
};

ForgeResult<OwnerAndName> split_one_slash(std::string_view project, std::string_view message) {
  if (!has_one_slash(project)) return std::unexpected(ForgeError::bad(std::string(message)));
  size_t slash = project.find('/');
  return OwnerAndName{project.substr(0, slash), project.substr(slash + 1)};
}

}  // namespace

std::vector<Verdict> standard_verdicts(std::string_view third) {
  return {{ReviewVerdict::kComment, "Comment"},
          {ReviewVerdict::kApprove, "Approve"},
          {ReviewVerdict::kRequestChanges, std::string(third)}};
}

PrCapabilities host_capabilities(ForgeKind kind) {
  const KindRow& row = kind_row(kind);
  const PrStateCapabilities& a = row.actions;
  PrCapabilities c;
  // Tests one bit of the row. Gitea's offers are 1 + 4 + 8 = 13, so `kPendingReview` (4) gives 4
  // and is true, while `kMultiLine` (2) gives 0 and is false.
  auto offers = [&](Offer offer) { return (row.offers & offer) != 0; };
  c.lineComments = offers(kLineComments);
  c.multiLineComments = offers(kMultiLine);
  // Without a style in the row the field keeps the default of `PrCapabilities`.
  if (row.suggestion_style) c.suggestionStyle = std::string(*row.suggestion_style);
  c.pendingReview = offers(kPendingReview);
  c.requestChanges = offers(kRequestChanges);
  c.resolveThreads = offers(kResolveThreads);
  c.viewedServer = offers(kViewedServer);
  c.fileComments = offers(kFileComments);
  c.localHeadRef = std::string(row.local_head_ref);
  c.mergeMethods = row.merge_methods;
  c.replyNeedsAnchor = row.reply_needs_anchor;
  c.verdicts = verdicts_of(row);
  c.autoMerge = a.autoMerge;
  c.draftToggle = a.draftToggle;
  c.closePr = a.closePr;
  c.reopenPr = a.reopenPr;
  c.closeLabel = a.closeLabel;
  c.reopenLabel = a.reopenLabel;
  c.editReviewers = a.editReviewers;
  c.editAssignees = a.editAssignees;
  c.reviewedHeadSource = a.reviewedHeadSource;
  c.approveBlockedByAutoMerge = a.approveBlockedByAutoMerge;
  c.editText = a.editText;
  c.editLabels = a.editLabels;
  c.rerequestReview = a.rerequestReview;
  c.createPr = a.createPr;
  return c;
}

PrCapabilities capabilities_for_host(const ForgeAccount& account) {
  // A null entry means the kind's table row holds for every server; otherwise the function
  // receives the features stored with the account and returns the whole record.
  auto adjusted = account_ops(account.kind).capabilities;
  return adjusted != nullptr ? adjusted(account.features) : host_capabilities(account.kind);
}

ForgeResult<std::string> owner_name_url(ForgeKind kind, std::string_view host, std::string_view project,
                                        std::string_view message, std::string_view middle) {
  auto split = split_one_slash(project, message);
  if (!split) return std::unexpected(split.error());
  auto base = api_base_for_host(kind, host);
  if (!base) return std::unexpected(base.error());
  // No slash is added between base and `middle`, so `middle` brings its own at both ends: the
  // GitHub base with "/repos/" and project "o/r" ends in "/repos/o/r". Owner and name are encoded
  // separately to keep the slash between them a real separator.
  return fmt::format("{}{}{}/{}", *base, middle, encode_url_segment(split->owner), encode_url_segment(split->name));
}

// Takes the result rather than a string so that a call to `owner_name_url` can be passed straight
// in, its failure coming out unchanged.
ForgeResult<std::string> pulls_url(ForgeResult<std::string> repo, uint64_t number) {
  if (!repo) return repo;
  return fmt::format("{}/pulls/{}", *repo, number);
}

}  // namespace q7::forge
