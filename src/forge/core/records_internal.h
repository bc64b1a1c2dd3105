// The pull-request records as the interface reads them: people, list entries, loaded pull requests with their
// reviewers, labels, viewer rights, host capabilities and auto-merge, diff line positions, changed files, diffs
// and posted-comment references. One record model serves every host; the host readers fill it.
//
// Writers produce members in the records' declared order (OrderedJson); "left out" members are not written at
// all, "null" members are written as null. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge.h"
#include "util/json.h"

namespace q7::forge {

struct Person {
  std::string login;
  std::optional<std::string> avatarUrl;
  bool operator==(const Person&) const = default;
};

struct PrSummary {
  std::string key;
  std::string accountId;
  std::string host;
  std::string project;
  uint64_t number = 0;
  std::string title;
  std::string url;
  Person author;
  bool draft = false;
  std::string state = "open";  // "open", "closed" or "merged"
  std::string updatedAt;
  std::string createdAt;
  std::optional<std::string> reviewDecision;
  std::string checks = "none";  // "none", "pending", "failure" or "success"
  uint64_t comments = 0;
  std::string headRef;
  std::string baseRef;
  std::optional<std::string> headSha;
  std::optional<std::string> via;
  bool operator==(const PrSummary&) const = default;
};

struct PrReviewer {
  Person user;
  std::string state;
  /// "team" for a team; none for a person.
  std::optional<std::string> kind;
  /// False for a reviewer the host would not show to this account (no login then).
  bool visible = true;
};

struct PrLabel {
  std::string name;
  std::optional<std::string> color;
};

struct PrViewer {
  bool canComment = false;
  bool canApprove = false;
  bool canMerge = false;
  bool isAuthor = false;
  bool canUpdate = false;
  std::optional<std::string> approveReason;
};

enum class ReviewVerdict { kComment, kApprove, kRequestChanges, kApproveWithSuggestions, kReject };
std::string_view review_verdict_text(ReviewVerdict verdict);

struct Verdict {
  ReviewVerdict event = ReviewVerdict::kComment;
  std::string label;
};

struct PrCapabilities {
  bool lineComments = false;
  bool multiLineComments = false;
  std::optional<std::string> suggestionStyle;
  bool pendingReview = false;
  bool requestChanges = false;
  bool resolveThreads = false;
  bool viewedServer = false;
  bool fileComments = false;
  std::optional<std::string> localHeadRef;
  std::vector<std::string> mergeMethods;
  bool replyNeedsAnchor = false;
  bool multiLineNewSideOnly = false;
  bool repliesImmediate = false;
  std::vector<Verdict> verdicts;
  bool autoMerge = false;
  bool draftToggle = false;
  bool closePr = false;
  bool reopenPr = false;
  std::string closeLabel = "Close";
  std::string reopenLabel = "Reopen";
  bool editReviewers = false;
  bool editAssignees = false;
  std::string reviewedHeadSource = "local";
  bool approveBlockedByAutoMerge = false;
  bool editText = false;
  bool editLabels = false;
  bool rerequestReview = false;
  bool createPr = false;
};

struct AutoMerge {
  std::optional<std::string> method;
  std::optional<Person> by;
  std::optional<std::string> at;
};

struct PrDetail {
  PrSummary summary;
  std::string body;
  std::string baseSha;
  std::string headSha;
  std::optional<std::string> startSha;
  std::optional<std::string> headRepo;
  std::vector<PrReviewer> reviewers;
  std::vector<Person> assignees;
  std::vector<PrLabel> labels;
  std::string mergeable;
  PrViewer viewer;
  PrCapabilities capabilities;
  bool crossRepo = false;
  std::optional<AutoMerge> autoMerge;
  bool mergeQueued = false;
  bool mergeOngoing = false;
  /// How many files the host says the pull request changes; none when it does not say. The file list may stop
  /// short of it at its page limit.
  std::optional<uint64_t> changedFiles;
  /// How many commits the host counts; its commit list may stop short of it (GitHub lists 250).
  std::optional<uint64_t> commitCount;
  /// How many conversations the host counts (its own comments and the review threads), against which the
  /// conversation list shows whether it was cut.
  std::optional<uint64_t> threadCount;
  /// Elements of the people and label lists that the host refused to show (null in its answer), left out of
  /// them: each list's count, for the note the view shows beside it.
  struct Refused {
    uint64_t reviewers = 0;
    uint64_t assignees = 0;
    uint64_t labels = 0;
  };
  Refused refused;
};

struct LinePos {
  std::string side;  // "left" or "right"
  uint64_t line = 0;
  uint64_t old = 0;
  uint64_t new_ = 0;
  std::string type;  // "add", "del" or "ctx"
  std::optional<std::string> text;
  bool operator==(const LinePos&) const = default;
};

struct PrFileEntry {
  std::string path;
  std::optional<std::string> oldPath;
  std::string status;
  uint64_t additions = 0;
  uint64_t deletions = 0;
  /// Whether `additions` and `deletions` are known (a host whose list has no counts, and whose diff could not
  /// be read, leaves them out).
  bool counted = true;
  bool binary = false;
  std::string viewed = "unviewed";
  std::optional<std::string> blobSha;
  uint64_t comments = 0;
};

struct PrDiffAnswer {
  std::string source;
  std::string text;
  std::string baseSha;
  std::optional<std::string> mergeBase;
  std::string headSha;
  bool truncated = false;
};

/// One comment of a conversation.
struct PrComment {
  std::string id;
  Person author;
  std::string body;
  std::string createdAt;
  std::optional<std::string> editedAt;
  bool pending = false;
  bool canEdit = false;
  bool canDelete = false;
  std::optional<std::string> url;
  bool operator==(const PrComment&) const = default;
};

/// One conversation: on a line or range of a file, or (no path) on the whole pull request.
struct PrThread {
  std::string id;
  std::optional<std::string> path;
  std::optional<std::string> side;  // "left" or "right"
  std::optional<uint64_t> line;
  std::optional<uint64_t> startLine;
  bool outdated = false;
  bool resolved = false;
  std::vector<PrComment> comments;
  /// The thread has more comments than were read.
  bool truncated = false;
  bool operator==(const PrThread&) const = default;
};

struct CommentRef {
  std::optional<std::string> threadId;
  std::string commentId;
  bool pending = false;
};

/// One repository of an open project linked to a code host.
struct RepoLink {
  std::string root;
  std::string repo;
  std::string remote;
  std::string host;
  std::optional<ForgeKind> kind;
  std::optional<std::string> accountId;
  std::string project;
  std::optional<std::string> org;
};

/// The saved review drafts of one pull request; the entries stay JSON until the outbox reads them.
struct Doc {
  std::string key;
  Json entries;
};

OrderedJson serialize_repo_link(const RepoLink& link);
void write_person_member(OrderedJson& out, const char* key, const std::optional<Person>& person);
/// An object by key (both required, others skipped) or an array [key, entries]; "entries" must be an array.
std::expected<Doc, std::string> parse_review_drafts(std::string_view text);

/// A list entry's identity: its key ("<host>/<project>#<number>"), account, host, project and number; the host
/// readers fill in the rest.
PrSummary pr_summary_of(std::string_view host, std::string project, uint64_t number, std::string_view account_id);
/// `pr_summary_of` with the title read at "/title" and the address at `url_pointer`; none without a project or
/// a number.
std::optional<PrSummary> pr_summary_from(const Json& object, std::optional<std::string> project,
                                         std::optional<uint64_t> number, std::string_view host,
                                         std::string_view account_id, const char* url_pointer);

OrderedJson serialize_person(const Person& person);
OrderedJson serialize_people(const std::vector<Person>& people);
OrderedJson serialize_pr_summary(const PrSummary& summary);
/// The array of the "items" member.
OrderedJson serialize_pr_items(const std::vector<PrSummary>& items);
OrderedJson serialize_pr_capabilities(const PrCapabilities& capabilities);
OrderedJson serialize_line_pos(const LinePos& pos);
/// An object by key ("text" optional, null absent) or an array of five or six elements by position.
std::expected<LinePos, std::string> read_line_pos(const Json& value);

/// Compact JSON answers that commands hand over as they are.
std::string pr_files_to_json(const std::vector<PrFileEntry>& files);
std::string pr_diff_to_json(const PrDiffAnswer& diff);
std::string comment_ref_to_json(const CommentRef& ref);
/// "editedAt" and "url" left out when absent; a thread's "path", "side", "line" and "startLine" null.
OrderedJson serialize_pr_comment(const PrComment& comment);
std::string pr_threads_to_json(const std::vector<PrThread>& threads);
std::string pr_detail_to_json(const PrDetail& detail);

}  // namespace q7::forge
