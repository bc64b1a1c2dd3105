// The records the code hosts answer and take: what every host's readers fill (commits, timeline, checks, diffs,
// file contents, inbox sections, merge readiness, label options) and what the pull-request commands hand a host
// (a comment to add, a merge, a review attempt, a state change). The host folders and `pulls/` both build on
// these, so a host needs nothing of the commands above it to speak their language.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "forge/core/outbox_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/records_internal.h"

namespace q7::forge {

/// Why a pull request cannot be merged now, or what to heed when merging it.
struct MergeReason {
  std::string code;
  std::string message;
  bool operator==(const MergeReason&) const = default;
};
inline MergeReason new_merge_reason(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

/// One CI check of a pull request's head commit.
struct CheckRun {
  std::string name;
  /// "success", "failure", "pending", "cancelled", "neutral" or "skipped".
  std::string state;
  std::optional<std::string> url;
  std::optional<std::string> external;
  /// Unique within one answer: "run:", "status:", "job:" or "policy:" and the host's id.
  std::string id;
  std::optional<std::string> group;
  /// Whether merging waits for it; none when the host does not say.
  std::optional<bool> required;
  std::optional<std::string> startedAt;
  std::optional<std::string> completedAt;
  std::optional<uint64_t> durationSec;
  bool operator==(const CheckRun&) const = default;
};

/// A label and a milestone the pull request can be given.
struct LabelOption {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  bool operator==(const LabelOption&) const = default;
};
struct MilestoneOption {
  std::string id;
  std::string title;
  bool operator==(const MilestoneOption&) const = default;
};

/// A pull request as its host answers it: the detail, with the GraphQL node id where the host has one.
struct HostPull {
  PrDetail detail;
  std::string node_id;
};
/// The outcome of one write: the host took it, the host may or may not have taken it (why), or it failed.
struct WriteConfirmed {};
struct WriteUnknown {
  std::string reason;
};
using WriteOutcome = std::variant<WriteConfirmed, WriteUnknown, ForgeError>;
enum class StateChange { kReady, kDraft, kClose, kReopen };
/// The user's pending review on a pull request, and whether the host collects comments into one at all.
struct ReviewState {
  std::optional<std::string> pendingId;
  std::optional<std::string> commit;
  uint64_t pendingCount = 0;
  bool batching = false;
};
struct AddCommentArgs {
  std::string body;
  std::optional<Anchor> anchor;
  std::optional<std::string> inReplyTo;
  CommentMode mode = CommentMode::kSingle;
  std::string headSha;
  std::optional<std::string> nodeId;
  std::optional<std::string> pendingId;
};
/// One commit a pull request brings.
struct PrCommit {
  std::string sha;
  std::string title;
  /// The message after its first line, trimmed; empty for a one-line message.
  std::string body;
  std::optional<Person> author;
  std::string authorName;
  std::string authoredAt;
  bool operator==(const PrCommit&) const = default;
};
/// One event of a pull request's history.
struct TimelineItem {
  std::string id;
  /// "commits", "forcePush", "review", "reviewRequested", "ready", "draft", "merged", "closed", "reopened",
  /// "system"; and the marks of what is not shown: "cut" (first: `count` earlier events left out, 0 when the
  /// host gave no count) and "hidden" (an event the host refused, its message in `text`).
  std::string kind;
  std::optional<Person> actor;
  std::string at;
  std::optional<std::string> text;
  std::optional<std::string> sha;
  std::optional<std::string> before;
  std::optional<std::string> after;
  /// "approved", "changesRequested", "dismissed" or "commented".
  std::optional<std::string> state;
  std::optional<uint64_t> count;
  bool operator==(const TimelineItem&) const = default;
};
/// The checks of a pull request's head commit.
struct PrChecks {
  std::string headSha;
  /// "success", "failure", "pending" or "none".
  std::string rollup = "none";
  /// Failures first (`check_run_less`), the host's order kept among equals.
  std::vector<CheckRun> checks;
  /// The host has more checks than were read.
  bool truncated = false;
  /// Checks the host would not show to this account.
  uint64_t hidden = 0;
};
struct HostDiff {
  std::string text;
  /// The host may have left files out.
  bool truncated = false;
};
struct LocalBlob {
  std::optional<std::string> text;
  uint64_t size = 0;
  bool binary = false;
  bool operator==(const LocalBlob&) const = default;
};
struct InboxNote {
  std::string text;
  std::optional<uint64_t> at;
};
struct InboxSection {
  std::string id;
  std::vector<PrSummary> items;
  uint64_t total = 0;
  bool truncated = false;
  std::vector<InboxNote> notes;
};
struct LabelOptions {
  std::vector<LabelOption> labels;
  std::vector<MilestoneOption> milestones;
  std::optional<MilestoneOption> current;
};
/// What to do with the milestone: leave it, clear it (none) or set it to an id text.
struct MilestoneEdit {
  bool change = false;
  std::optional<std::string> id;
};
/// The default merge-commit texts of one merge method.
struct MergeDefaults {
  std::optional<std::string> title;
  std::optional<std::string> message;
  bool operator==(const MergeDefaults&) const = default;
};
struct MergeReadiness {
  std::string state;
  std::vector<MergeReason> reasons;
  std::vector<MergeReason> warnings;
  std::vector<std::string> methods;
  std::optional<std::string> defaultMethod;
  std::string headSha;
  std::string baseRef;
  std::string headRef;
  bool viewerCanMerge = false;
  std::map<std::string, MergeDefaults> defaults;
  bool mergeOngoing = false;
  bool canAutoMerge = false;
  std::vector<std::string> autoMergeMethods;
  std::optional<std::string> autoMergeReason;
};
struct MergeInput {
  std::string method;
  std::string headSha;
  std::optional<std::string> title;
  std::optional<std::string> message;
};
struct MergeDone {
  std::optional<std::string> sha;
  bool merged = true;
};
/// One host's merge request: method, address and JSON body.
struct MergeCall {
  std::string method;
  std::string url;
  Json body;
};
/// What the host made of a request to switch auto-merge on.
enum class AutoMergeHostAnswer { kOn, kMerged, kNotSet, kUnconfirmed };
enum class PeopleRole { kReviewers, kAssignees };
struct PeopleOutcomes {
  WriteOutcome added = WriteConfirmed{};
  WriteOutcome removed = WriteConfirmed{};
};
/// Where and how a host takes the new title and description: "title" and the description under `bodyKey`.
struct TextEditRoad {
  std::string url;
  std::string method = "PATCH";
  std::string bodyKey = "body";
};
/// What is known of earlier attempts to publish a summary. Filled from the stored summary entry, changed by
/// the host branch, stored again when the submission fails.
struct SummaryAttempt {
  /// Unix ms: nothing an earlier attempt posted can be older (first attempt less two minutes, at least 0).
  std::optional<uint64_t> notBefore;
  std::optional<uint64_t> draftFloor;
  /// Normalised texts that earlier attempts sent.
  std::vector<std::string> attemptedBodies;
  std::optional<std::string> refId;
  std::optional<std::string> compensate;
  /// The previous attempt ended with a network error and may have reached the host.
  bool uncertain = false;
  /// The summary had already been published by an earlier attempt in a form that can no longer be changed.
  bool alreadyPublished = false;
};
/// What the submission needs of the loaded pull request.
struct LoadedPull {
  std::string headSha;
  std::optional<std::string> nodeId;
};
/// A pull request found for a branch, with the login of its head repository's owner where the host gives it.
struct BranchPr {
  PrSummary pr;
  std::optional<std::string> headOwner;
};
/// What the code host answered for one linked project.
struct LinkStatus {
  std::optional<uint64_t> openCount;
  bool openMore = false;
  std::optional<std::string> defaultBranch;
  std::map<std::string, std::vector<BranchPr>> heads;
};
/// A pull request to open from the user's pushed branch into `base` of the target's project.
struct NewPull {
  /// "branch", or "owner:branch" when the branch is in a fork.
  std::string head;
  std::string head_branch;
  /// The branch is in another repository than the base, and which project that is where it is known.
  bool cross_repo = false;
  std::optional<std::string> head_project;
  std::string base;
  /// Trimmed.
  std::string title;
  std::string body;
  bool draft = false;
};
/// A host's create request: where it goes, what it says, and where its answer names the number and the page.
struct CreateCall {
  std::string url;
  Json body;
  const char* number_key = "number";
  const char* link_key = "html_url";
};
/// A pull request's number and web address.
using NumberAndPage = std::pair<uint64_t, std::string>;
/// What the host did with a batch of viewed marks.
struct ViewedBatchOutcome {
  std::vector<std::string> refused;
  /// The answer's first error message.
  std::optional<std::string> message;
};
/// Path -> content id (or "viewed") of one pull request.
using FileMarks = std::map<std::string, std::string>;
using ViewedMarks = std::map<std::string, FileMarks>;

}  // namespace q7::forge
