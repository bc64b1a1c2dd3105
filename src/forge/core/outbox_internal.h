// The review outbox: unsent review comments of a pull request and the store that keeps them on disk until the
// code host has them.
//
// Records: `OutboxEntry` with its `Anchor` (a line range or a whole file), `CommentMode` and `OutboxState`, the
// compact JSON written for them and the strict reader of that JSON.
// Store: one file per account and pull request, "<data>/pr-review/<account id>/<16 hex of SHA-256(key)>.json",
// holding {"key":…,"entries":[…]}; at most 200 entries; an unreadable file is moved aside once
// ("….json.corrupt-<ms>") and the pull request starts empty. Changes hold the one process-wide outbox lock
// (`outbox_lock`); reads take none, since every write replaces the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "forge/core/records_internal.h"
#include "forge/forge.h"
#include "util/json.h"

namespace q7::forge {

enum class CommentMode { kSingle, kReview, kSummary };
enum class OutboxState { kDraft, kSending, kFailed };

std::string_view comment_mode_text(CommentMode mode);
std::string_view outbox_state_text(OutboxState state);
/// A string of the three words, or an object with exactly one of them as key and null as value.
std::expected<CommentMode, std::string> read_comment_mode(const Json& value);

struct LineAnchor {
  std::string path;
  std::optional<std::string> oldPath;
  LinePos end;
  std::optional<LinePos> start;
  bool operator==(const LineAnchor&) const = default;
};
struct FileAnchor {
  std::string path;
  std::optional<std::string> oldPath;
  bool file = true;
  bool operator==(const FileAnchor&) const = default;
};
/// Untagged: the members present tell which one (an object with both "end" and "file" is a line anchor).
using Anchor = std::variant<LineAnchor, FileAnchor>;

OrderedJson serialize_anchor(const Anchor& anchor);
/// null reads as none.
std::expected<std::optional<Anchor>, std::string> read_anchor(const Json& value);

struct OutboxEntry {
  std::string clientId;
  std::optional<Anchor> anchor;
  std::string body;
  CommentMode mode = CommentMode::kSingle;
  std::optional<std::string> inReplyTo;
  std::string headSha;
  uint64_t createdAt = 0;
  uint64_t updatedAt = 0;
  OutboxState state = OutboxState::kDraft;
  uint32_t attempts = 0;
  std::optional<std::string> error;
  std::optional<uint64_t> firstAttemptAt;
  bool uncertain = false;
  std::optional<CommentMode> attemptMode;
  std::optional<std::string> refId;
  std::vector<std::string> attemptedBodies;
  std::optional<uint64_t> draftFloor;
  std::optional<std::string> compensate;
  bool operator==(const OutboxEntry&) const = default;
  /// Carries the stored entry's record of send attempts (first attempt, count, uncertainty, mode, bodies tried)
  /// into this one, which replaces it.
  void keep_attempts_of(const OutboxEntry& stored) {
    firstAttemptAt = stored.firstAttemptAt;
    attempts = stored.attempts;
    uncertain = stored.uncertain;
    attemptMode = stored.attemptMode;
    attemptedBodies = stored.attemptedBodies;
  }
};

/// The reserved client id of the review submission's own summary entry.
inline constexpr std::string_view kReviewSummaryId = "review-summary";
inline constexpr size_t kMaxOutboxEntries = 200;
inline constexpr size_t kMaxCommentBytes = 65536;
inline constexpr size_t kMaxAttemptedBodies = 10;

/// Compact array of objects in field order; absent optional fields left out, except `anchor` (null).
OrderedJson serialize_outbox_entries(const std::vector<OutboxEntry>& entries);
/// An array whose elements are objects (or arrays of the 18 values by position).
std::expected<std::vector<OutboxEntry>, std::string> read_outbox_entries(const Json& value);

/// 8 to 64 bytes of ASCII letters, digits and "-".
bool is_valid_client_id(std::string_view id);
/// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_account_id(std::string_view id);
/// Moves the normalised body (`normalize_comment_text`) to the end of the list, keeping at most the ten latest.
void drop_attempted_body(std::vector<std::string>& bodies, std::string_view body);

/// bad "the comment is empty" (blank after trimming), "the comment is too long (64 KB max)" (over 65 536 bytes).
ForgeResult<void> check_comment_body(std::string_view body);
/// Paths relative, inside the project and naming a file ("invalid path", "path outside project", "empty path"
/// for "", "." and the like); line numbers that agree with
/// their side and type ("invalid line anchor", "invalid line range"); ranges in order and at most 1000 lines long.
ForgeResult<void> check_comment_anchor(const Anchor& anchor);

/// A comment found on the host that an earlier, unconfirmed attempt of an entry created.
struct PostedMatch {
  std::string threadId;
  std::string commentId;
  bool pending = false;
  /// Its text is the entry's current body (not an older attempted one).
  bool sameBody = false;
  bool operator==(const PostedMatch&) const = default;
};
/// The first comment in the threads, by `login`, pending as the attempt's mode asks, with a normalised body
/// among the attempted ones or the current one, created no earlier than two minutes before the first attempt,
/// in a thread at the entry's place.
std::optional<PostedMatch> match_posted_comment(const std::vector<PrThread>& threads, std::string_view login,
                                                const OutboxEntry& entry);

/// "host/project#number": one file per pull request whatever the spelling of the key the interface sent.
std::string outbox_key_text(std::string_view host, std::string_view project, uint64_t number);

/// The one lock of the whole store; changes and the removal of an account's drafts hold it.
std::mutex& outbox_lock();

/// All store failures are kind bad.
ForgeResult<std::filesystem::path> outbox_file_path(const std::filesystem::path& drafts, std::string_view account,
                                                    std::string_view key);
ForgeResult<std::vector<OutboxEntry>> load_outbox_entries(const std::filesystem::path& drafts, std::string_view account,
                                                          std::string_view key);
/// An empty list deletes the file.
ForgeResult<void> write_outbox_entries(const std::filesystem::path& drafts, std::string_view account,
                                       std::string_view key, const std::vector<OutboxEntry>& entries);
ForgeResult<std::optional<OutboxEntry>> find_outbox_entry(const std::filesystem::path& drafts, std::string_view account,
                                                          std::string_view key, std::string_view client_id);
/// Replaces the entry with the same client id in place, or appends; the caller holds `outbox_lock`.
ForgeResult<void> store_outbox_entry(const std::filesystem::path& drafts, std::string_view account,
                                     std::string_view key, const OutboxEntry& entry);
/// `store_outbox_entry` under `outbox_lock`.
ForgeResult<void> put_outbox_entry(const std::filesystem::path& drafts, std::string_view account, std::string_view key,
                                   const OutboxEntry& entry);
/// Under `outbox_lock`; removing an id that is not stored is no failure.
ForgeResult<void> remove_outbox_entry(const std::filesystem::path& drafts, std::string_view account,
                                      std::string_view key, std::string_view client_id);
/// Every unsent comment of the account; a pull-request file that cannot be read counts as one.
ForgeResult<uint64_t> count_outbox_entries(const std::filesystem::path& drafts, std::string_view account);
/// Under `outbox_lock`: the `error` of every entry with `secrets` removed, then cut as error texts are; the file
/// is written again only when a text changed (files written by older versions could hold a token there).
ForgeResult<void> clean_outbox_errors(const std::filesystem::path& drafts, std::string_view account,
                                      std::string_view key, std::span<const std::string> secrets);
/// Under `outbox_lock`: deletes the account's folder; a missing folder is no failure.
ForgeResult<void> delete_account_drafts(const std::filesystem::path& drafts, std::string_view account);

}  // namespace q7::forge
