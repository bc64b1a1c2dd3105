#include <fmt/format.h>

#include "forge/core/account_ops.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"

namespace q7::forge {
namespace {

// What the pull requests of a kind offer, one row per kind.
struct KindRow {
  bool line_comments, multi_line, pending_review, request_changes, resolve_threads, viewed_server, file_comments;
  std::optional<std::string_view> suggestion_style;
  std::string_view local_head_ref;
  std::vector<std::string> merge_methods;
  bool reply_needs_anchor;
  /// The third verdict's words; empty: the five verdicts of Azure DevOps.
  std::string_view changes_verdict;
  PrStateCapabilities actions;
};

const KindRow kGithubRow{true,
                         true,
                         true,
                         true,
                         true,
                         true,
                         true,
                         "plain",
                         "pull",
                         {"merge", "squash", "rebase"},
                         false,
                         "Request changes",
                         {.reviewedHeadSource = "server",
                          .autoMerge = true,
                          .draftToggle = true,
                          .closePr = true,
                          .reopenPr = true,
                          .editReviewers = true,
                          .editAssignees = true,
                          .editText = true,
                          .editLabels = true,
                          .rerequestReview = true,
                          .createPr = true}};
const KindRow kGitlabRow{true,
                         true,
                         true,
                         false,
                         true,
                         false,
                         false,
                         "offsets",
                         "merge-requests",
                         {"merge", "squash", "ff"},
                         false,
                         "Request changes",
                         {.autoMerge = true,
                          .draftToggle = true,
                          .closePr = true,
                          .reopenPr = true,
                          .editReviewers = true,
                          .editAssignees = true,
                          .editText = true,
                          .editLabels = true,
                          .createPr = true}};
const KindRow kGiteaRow{true,
                        false,
                        true,
                        true,
                        false,
                        false,
                        false,
                        std::nullopt,
                        "pull",
                        {"merge", "squash", "rebase", "ff"},
                        true,
                        "Request changes",
                        {.reviewedHeadSource = "server",
                         .closePr = true,
                         .reopenPr = true,
                         .editReviewers = true,
                         .editAssignees = true,
                         .editText = true,
                         .editLabels = true,
                         .rerequestReview = true,
                         .createPr = true}};
const KindRow kBitbucketRow{true,
                            true,
                            false,
                            true,
                            true,
                            false,
                            false,
                            std::nullopt,
                            "bb-source",
                            {},
                            false,
                            "Request changes",
                            {.closeLabel = "Decline", .closePr = true}};
const KindRow kAzureRow{false,
                        false,
                        false,
                        true,
                        true,
                        false,
                        false,
                        std::nullopt,
                        "pull-merge",
                        {},
                        false,
                        "",
                        {.closeLabel = "Abandon",
                         .reopenLabel = "Reactivate",
                         .closePr = true,
                         .reopenPr = true,
                         .approveBlockedByAutoMerge = true}};
const KindRow kBitbucketDcRow{true,
                              false,
                              false,
                              true,
                              false,
                              false,
                              false,
                              std::nullopt,
                              "bb-dc",
                              {},
                              false,
                              "Needs work",
                              {.closeLabel = "Decline", .closePr = true, .reopenPr = true, .editReviewers = true}};
const KindRow kUnknownRow{.changes_verdict = "Request changes"};

const KindRow& kind_row(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::kGithub:
      return kGithubRow;
    case ForgeKind::kGitlab:
      return kGitlabRow;
    case ForgeKind::kGitea:
      return kGiteaRow;
    case ForgeKind::kBitbucket:
      return kBitbucketRow;
    case ForgeKind::kAzure:
      return kAzureRow;
    case ForgeKind::kBitbucketDc:
      return kBitbucketDcRow;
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

bool has_one_slash(std::string_view project) {
  size_t slash = project.find('/');
  return slash != std::string_view::npos && project.find('/', slash + 1) == std::string_view::npos;
}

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

PrStateCapabilities host_action_capabilities(ForgeKind kind) { return kind_row(kind).actions; }

PrCapabilities host_capabilities(ForgeKind kind) {
  const KindRow& row = kind_row(kind);
  const PrStateCapabilities& a = row.actions;
  PrCapabilities c;
  c.lineComments = row.line_comments;
  c.multiLineComments = row.multi_line;
  if (row.suggestion_style) c.suggestionStyle = std::string(*row.suggestion_style);
  c.pendingReview = row.pending_review;
  c.requestChanges = row.request_changes;
  c.resolveThreads = row.resolve_threads;
  c.viewedServer = row.viewed_server;
  c.fileComments = row.file_comments;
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
  auto adjusted = account_ops(account.kind).capabilities;
  return adjusted != nullptr ? adjusted(account.features) : host_capabilities(account.kind);
}

ForgeResult<std::string> owner_name_url(ForgeKind kind, std::string_view host, std::string_view project,
                                        std::string_view message, std::string_view middle) {
  auto split = split_one_slash(project, message);
  if (!split) return std::unexpected(split.error());
  auto base = api_base_for_host(kind, host);
  if (!base) return std::unexpected(base.error());
  return fmt::format("{}{}{}/{}", *base, middle, encode_url_segment(split->owner), encode_url_segment(split->name));
}

}  // namespace q7::forge
