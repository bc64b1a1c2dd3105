/*
 * Sends, edits, deletes and resolves pull-request comments, and keeps a new comment on disk until
 * the host has taken it. Adding and retrying meet in one send flow: it claims the client id, takes
 * the pull request's review lock, stores the comment, checks it against the host, marks it as
 * being sent, posts it and removes the stored copy. Since the mark reaches the disk before the
 * post, a later retry can tell that an earlier attempt may have arrived, and looks for it on the
 * host first. Edits, deletes and resolves store nothing and go to the host kind's operation once
 * their checks pass.
 */
#include <fmt/format.h>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/field_checks_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/http_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/review_internal.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLookBackMs = 120000;
// A negative clock reading becomes 0, as the cast would otherwise wrap it to a time far in the
// future.
uint64_t comment_clock_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

}  // namespace

namespace {

// Removes the client id from the sending set on every way out of the flow.
class SendingClaim {
 public:
  // Inserts nothing itself: `take` must have added the id first. Built any other way, the
  // destructor would release a claim that belongs to another send.
  SendingClaim(ForgeState& state, std::string id) : state_(state), id_(std::move(id)) {}
  // A copy would release the id when it dies, while the first claim's send is still running.
  SendingClaim(const SendingClaim&) = delete;
  SendingClaim& operator=(const SendingClaim&) = delete;
  ~SendingClaim() {
    MutexLock lock(state_.sending_comments.mutex);
    state_.sending_comments.value.erase(id_);
  }
  // Empty when the id is already being sent. The set holds bare client ids, so one id can't be in
  // flight for two pull requests at once.
  static std::optional<SendingClaim> take(ForgeState& state, const std::string& id) {
    MutexLock lock(state.sending_comments.mutex);
    if (!state.sending_comments.value.insert(id).second) return std::nullopt;
    // Built in place because the class can't be copied or moved. The destructor locks the same
    // mutex, so no claim may die in this scope.
    return std::optional<SendingClaim>(std::in_place, state, id);
  }

 private:
  ForgeState& state_;
  std::string id_;
};

// Holds references only, so it must not outlive the send flow whose target and local values it
// names.
struct FailureContext {
  const fs::path& config_dir;
  const fs::path& drafts;
  const std::string& key;
  const std::string& account_id;
};

// Marks the caller's own entry as failed, stores it and returns the error unchanged. A failed
// store is ignored so that the send error still gets out. `uncertain` isn't touched here; the
// caller must set it before, as it is stored with the rest.
ForgeError record_send_failure(const FailureContext& context, OutboxEntry& working, ForgeError error) {
  working.state = OutboxState::kFailed;
  working.error = forge_error_display(error);
  working.updatedAt = comment_clock_ms();
  (void)outbox_add_comment(context.config_dir, context.drafts, context.key, working, context.account_id);
  return error;
}

bool is_thread_reply(const OutboxEntry& entry) { return is_thread_comment_id(entry.inReplyTo); }

ForgeResult<std::vector<PrThread>> find_posted_comment(ForgeState& state, const PrTarget& target,
                                                       const std::optional<std::string>& head,
                                                       uint64_t window_start_ms) {
  return run_host_op(&HostOps::find_posted, "looking for posted comments", state, target, head, window_start_ms);
}

// A failed lookup and a missing entry both come back empty; a caller that must tell them apart
// tests `found` first.
std::optional<OutboxEntry> stored_entry_or_error(const ForgeResult<std::optional<OutboxEntry>>& found) {
  return found && *found ? *found : std::optional<OutboxEntry>();
}

// A new conversation's anchor names one of the files the pull request changes, as the host lists them: a host
// would take any other path as given and answer the comment as posted on a file it does not show. Whether it
// does; a failed read of the list is its error.
ForgeResult<bool> anchors_a_changed_file(ForgeState& state, const PrTarget& target, const Anchor& anchor) {
  const std::string& path = std::visit([](const auto& a) -> const std::string& { return a.path; }, anchor);
  auto files = load_pr_files(state, target);
  if (!files) return std::unexpected(files.error());
  // The old path counts too: for a file renamed from `a.cc` to `b.cc`, an anchor on either name
  // passes.
  return std::ranges::any_of(*files,
                             [&](const PrFileEntry& file) { return file.path == path || file.oldPath == path; });
}

CommandResult comment_display(const ForgeError& error) { return std::unexpected(forge_error_display(error)); }

// What a comment must be before it is kept or sent, with no host asked.
ForgeResult<void> check_comment_entry(const OutboxEntry& entry) {
  if (entry.mode == CommentMode::kSummary || entry.clientId == kReviewSummaryId) {
    return std::unexpected(ForgeError::bad("the review summary is sent with Submit review"));
  }
  if (!is_valid_client_id(entry.clientId)) return std::unexpected(ForgeError::bad("invalid client id"));
  if (auto checked = check_comment_body(entry.body); !checked) return std::unexpected(checked.error());
  if (entry.anchor) {
    if (auto checked = check_comment_anchor(*entry.anchor); !checked) return std::unexpected(checked.error());
  }
  if (entry.inReplyTo && !is_valid_opaque_id(*entry.inReplyTo)) {
    return std::unexpected(ForgeError::bad("invalid thread id"));
  }
  return {};
}

// The folder failure is plain text, not a code-host error.
std::expected<fs::path, std::string> data_dir_for_comments() {
  auto data = app_data_dir();
  if (!data) return std::unexpected("cannot resolve data dir: " + data.error());
  return *data;
}

CommandResult pr_comment_add(ForgeState& state, const Json& args) {
  ArgReader reader("pr_comment_add", args);
  auto key = reader.required<std::string>("key");
  auto client_id = reader.required<std::string>("clientId");
  auto anchor_value = reader.optional<Json>("anchor");
  auto body = reader.required<std::string>("body");
  auto mode_value = reader.required<Json>("mode");
  auto in_reply_to = reader.optional<std::string>("inReplyTo");
  auto head = reader.required<std::string>("headSha");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto mode = read_comment_mode(mode_value);
  if (!mode) return std::unexpected("invalid args `mode` for command `pr_comment_add`: " + mode.error());
  // An absent anchor is read as JSON null, so leaving it out and passing null mean the same.
  auto anchor = read_anchor(anchor_value.value_or(Json(nullptr)));
  if (!anchor) return std::unexpected("invalid args `anchor` for command `pr_comment_add`: " + anchor.error());
  auto data = data_dir_for_comments();
  if (!data) return std::unexpected(data.error());
  uint64_t now = comment_clock_ms();
  OutboxEntry entry{.clientId = client_id,
                    .anchor = *anchor,
                    .body = body,
                    .mode = *mode,
                    .inReplyTo = in_reply_to,
                    .headSha = head,
                    .createdAt = now,
                    .updatedAt = now};
  // Checked before anything is kept: a comment the host would never take is no unsent comment, signed in or not.
  if (auto checked = check_comment_entry(entry); !checked) return comment_display(checked.error());
  auto target = resolve_pr_target(state, key);
  if (!target) {
    // Without a target there is no account to send with. The comment is handed over for keeping,
    // so its text needn't be typed again, and the caller still gets the error.
    keep_failed_comment(key, entry, target.error());
    return comment_display(target.error());
  }
  auto posted = post_review_comment(state, *data, *target, entry);
  if (!posted) return comment_display(posted.error());
  return text_answer(comment_ref_to_json(*posted));
}

// Sends what is on disk: body, anchor and mode come from the stored entry, not from the caller.
// The lookup uses the account that the key resolves to now, so an entry kept under another account
// isn't found. The send flow looks the entry up again under its claim and takes the attempt record
// from that reading.
CommandResult pr_outbox_retry(ForgeState& state, const Json& args) {
  ArgReader reader("pr_outbox_retry", args);
  auto key = reader.required<std::string>("key");
  auto client_id = reader.required<std::string>("clientId");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return comment_display(target.error());
  auto data = data_dir_for_comments();
  if (!data) return std::unexpected(data.error());
  auto found = find_outbox_entry(*data / "pr-review", target->account.id, target->key.canonical(), client_id);
  if (!found) return comment_display(found.error());
  if (!*found) return comment_display(ForgeError::notfound("no such unsent comment"));
  auto posted = post_review_comment(state, *data, *target, **found);
  if (!posted) return comment_display(posted.error());
  return text_answer(comment_ref_to_json(*posted));
}

// The checks every write on an existing comment or thread makes before anything is sent.
ForgeResult<PrTarget> writable_target(ForgeState& state, std::string_view key) {
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(target.error());
  if (target->account.readOnly) {
    return std::unexpected(ForgeError::scope("this sign-in is read-only; reconnect with write access"));
  }
  return target;
}

// The sign-in is checked before the body and the ids, so a read-only account gets the scope error
// even with an empty body. A failed edit leaves nothing in the outbox; the caller has to hold on
// to the text for another try.
CommandResult pr_comment_edit(ForgeState& state, const Json& args) {
  ArgReader reader("pr_comment_edit", args);
  auto key = reader.required<std::string>("key");
  auto thread_id = reader.required<std::string>("threadId");
  auto comment_id = reader.required<std::string>("commentId");
  auto body = reader.required<std::string>("body");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = writable_target(state, key);
  if (!target) return comment_display(target.error());
  if (auto checked = check_comment_body(body); !checked) return comment_display(checked.error());
  for (const auto& id : {thread_id, comment_id}) {
    if (auto checked = check_comment_id(id); !checked) return comment_display(checked.error());
  }
  auto edited = run_host_op(&HostOps::edit_comment, "editing comments", state, *target, thread_id, comment_id, body);
  if (!edited) return comment_display(edited.error());
  return nullptr;
}

CommandResult pr_comment_delete(ForgeState& state, const Json& args) {
  ArgReader reader("pr_comment_delete", args);
  auto key = reader.required<std::string>("key");
  auto thread_id = reader.required<std::string>("threadId");
  auto comment_id = reader.required<std::string>("commentId");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = writable_target(state, key);
  if (!target) return comment_display(target.error());
  for (const auto& id : {thread_id, comment_id}) {
    if (auto checked = check_comment_id(id); !checked) return comment_display(checked.error());
  }
  auto deleted = run_host_op(&HostOps::delete_comment, "deleting comments", state, *target, thread_id, comment_id);
  // A delete that finds nothing to delete is done: the comment is gone (a resend after a lost answer, a second
  // window, the author on the host's own site).
  if (!deleted && deleted.error().kind == ForgeErrorKind::kNotFound) return nullptr;
  if (!deleted) return comment_display(deleted.error());
  return nullptr;
}

// `resolved` is the wanted state and not a toggle, so sending the same request twice asks for the
// same result; false opens the conversation again.
CommandResult pr_thread_resolve(ForgeState& state, const Json& args) {
  ArgReader reader("pr_thread_resolve", args);
  auto key = reader.required<std::string>("key");
  auto thread_id = reader.required<std::string>("threadId");
  auto resolved = reader.required<bool>("resolved");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = writable_target(state, key);
  if (!target) return comment_display(target.error());
  if (auto checked = check_comment_id(thread_id); !checked) return comment_display(checked.error());
  auto done = run_host_op(&HostOps::resolve_thread, "resolving conversations", state, *target, thread_id, resolved);
  if (!done) return comment_display(done.error());
  return nullptr;
}

}  // namespace

// `what` starts the sentence and has to be a plural, because the text goes on with "are not
// available".
ForgeError forge_not_supported(std::string_view what, ForgeKind kind) {
  return ForgeError::bad(fmt::format("not-supported: {} on {} hosts are not available in this version of q7", what,
                                     forge_kind_text(kind)));
}

ForgeResult<ReviewState> load_review_state(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::review_state, "pending reviews", state, target);
}

// Goes straight to the host's operation. The claim, the stored copy and the checks belong to
// post_review_comment, so a call from elsewhere gets no protection against a double post.
ForgeResult<CommentRef> add_line_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  return run_host_op(&HostOps::add_line_comment, "review comments", state, target, args);
}

// False is not a failed write: the account is no longer known and nothing was stored. Callers must
// test it apart from the error, as the send flow does when it answers that the account was
// disconnected.
ForgeResult<bool> outbox_add_comment(const fs::path& config_dir, const fs::path& drafts, std::string_view key,
                                     const OutboxEntry& entry, std::string_view account_id) {
  // Under the store's lock, so an account removal either sees this entry's folder or this add sees no account.
  std::lock_guard hold(outbox_lock());
  if (!find_forge_account(config_dir, account_id)) return false;
  auto stored = store_outbox_entry(drafts, account_id, key, entry);
  if (!stored) return std::unexpected(stored.error());
  return true;
}

// Makes the mutex on first use. The map's own mutex covers just this lookup and is released before
// the caller locks the result, so a wait on one pull request doesn't hold up the others.
std::shared_ptr<std::mutex> pr_review_lock(ForgeState& state, const PrKey& key) {
  MutexLock lock(state.review_locks.mutex);
  auto& slot = state.review_locks.value[key.canonical()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Fails at once when the mutex is taken, whereas the send flow waits for the same mutex. A comment
// therefore waits for a review action to end, but a review action is refused while a comment is
// being sent.
ForgeResult<std::unique_lock<std::mutex>> lock_pr_review_action(ForgeState& state, const PrKey& key) {
  // The lock lives as long as the process (it is never taken out of the map), so the held guard stays valid.
  std::unique_lock held(*pr_review_lock(state, key), std::try_to_lock);
  if (!held.owns_lock())
    return std::unexpected(ForgeError::bad("a review action on this pull request is still running"));
  return held;
}

// What a comment kept for its checks says should q7 stop before they end.
constexpr std::string_view kNotSentYetText = "not sent yet: q7 stopped while it checked the pull request";

// Errors end in one of three ways. Those before the first store keep nothing new, those passed to
// `fail` leave the comment on disk as failed with its error, and a file outside the pull request
// takes back the copy made here. The caller's entry isn't altered; the work is done on `working`.
ForgeResult<CommentRef> post_review_comment(ForgeState& state, const fs::path& data, const PrTarget& target,
                                            const OutboxEntry& entry) {
  if (target.account.readOnly) {
    return std::unexpected(ForgeError::scope("this sign-in is read-only; reconnect with write access"));
  }
  if (auto checked = check_comment_entry(entry); !checked) return std::unexpected(checked.error());

  // Claimed before the store is read: otherwise two windows retrying one comment could both read
  // the same attempt record and both post. It is held until the function returns.
  auto claim = SendingClaim::take(state, entry.clientId);
  if (!claim) return std::unexpected(ForgeError::bad("this comment is already being sent"));
  const fs::path drafts = data / "pr-review";
  const std::string key = target.key.canonical();
  auto found = find_outbox_entry(drafts, target.account.id, key, entry.clientId);
  if (!found) return std::unexpected(found.error());
  uint64_t now = comment_clock_ms();
  OutboxEntry working = entry;
  // With nothing stored, a blank entry created now stands in, so a first send and a retry share
  // the lines below. Body and anchor stay those of `entry`, while state, error and creation time
  // come from the store, so new text under a known id doesn't hide an earlier attempt.
  const OutboxEntry stored = stored_entry_or_error(found).value_or(OutboxEntry{.createdAt = now});
  working.keep_attempts_of(stored);
  working.state = stored.state;
  working.error = stored.error;
  working.createdAt = stored.createdAt;
  working.updatedAt = now;
  // Waits for its turn, so comments on one pull request go out one after another. The pointer
  // returned here dies at the end of the statement; the mutex lives on because the map holds
  // another pointer to it.
  std::lock_guard review_action(*pr_review_lock(state, target.key));

  FailureContext context{target.config_dir, drafts, key, target.account.id};
  // Captures `working` by reference, so what gets stored is the entry as it stands at the moment
  // of the failure.
  auto fail = [&](ForgeError error) {
    return std::unexpected(record_send_failure(context, working, std::move(error)));
  };
  // On disk before any host is asked (the checks below may wait on a host for its whole time-out): a window that
  // goes meanwhile, or q7 itself, loses no comment. Nothing has been sent yet, so a later Send again just sends.
  const bool kept_before = stored_entry_or_error(found).has_value();
  if (!kept_before) {
    // Only the copy is marked as failed. `working` keeps its own state and error, which the test
    // for an earlier attempt reads further down. An entry that was on disk before is left as it
    // is.
    OutboxEntry held = working;
    held.state = OutboxState::kFailed;
    held.error = std::string(kNotSentYetText);
    auto saved = outbox_add_comment(target.config_dir, drafts, key, held, target.account.id);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return std::unexpected(ForgeError::auth("the account was disconnected"));
  }
  auto caps = account_capabilities(target);
  bool reply = is_thread_reply(working);
  bool immediate = reply && caps.repliesImmediate;
  // True when the comment hangs on a line and so on the head commit: a new conversation with an
  // anchor, or a reply where the host wants an anchor with it. Other comments skip the head checks
  // below.
  bool anchored = (working.anchor && !working.inReplyTo) || (reply && caps.replyNeedsAnchor);
  if (!caps.lineComments && working.anchor && !working.inReplyTo) {
    std::string_view host = target.account.kind == ForgeKind::kAzure ? "Azure DevOps" : "this code host";
    return fail(ForgeError::bad(fmt::format(
        "line comments aren't available on {} yet; comment on the pull request or reply to a conversation", host)));
  }
  auto detail = cached_pr_detail(state, target);
  if (!detail) return fail(detail.error());
  // The cached detail may lag behind, so a mismatch is settled by a fresh read. For a comment
  // written on commit B with A in the cache, a read that brings B lets the send go on, and one
  // that brings C makes the comment stale.
  if (anchored && detail->headSha != working.headSha) {
    if (auto fresh = fetch_pr_detail(state, target); !fresh) return fail(fresh.error());
    detail = cached_pr_detail(state, target);
    if (!detail) return fail(detail.error());
    if (detail->headSha != working.headSha) {
      return fail(ForgeError::stale("the pull request has new commits; the comment was not sent"));
    }
  }
  if (working.anchor && !working.inReplyTo) {
    auto changed = anchors_a_changed_file(state, target, *working.anchor);
    if (!changed) return fail(changed.error());
    if (!*changed) {
      // A comment no host would take is no unsent comment: the copy kept for the checks goes.
      if (!kept_before) (void)remove_outbox_entry(drafts, target.account.id, key, working.clientId);
      // Returned without `fail`, which would store the entry again right after its removal.
      return std::unexpected(ForgeError::bad("the comment's file is not among this pull request's files"));
    }
  }
  auto review = load_review_state(state, target);
  if (!review) return fail(review.error());
  if (working.mode == CommentMode::kReview) {
    if (!review->batching)
      return fail(ForgeError::bad("this server cannot batch review comments; add a single comment"));
    // A pending review sits on one commit, so a line comment for a newer head can't join it. With
    // no pending commit there is nothing to clash with.
    if (anchored && review->commit && *review->commit != detail->headSha) {
      return fail(ForgeError::stale("your pending review is on an older commit; submit or discard it first"));
    }
  }

  // An earlier attempt may have reached the host if its outcome was left open, if it was still
  // marked as sending, or if its error was a network one. With 0 attempts, or after a plain
  // refusal such as a `bad:` error, the look is skipped.
  bool check_host = working.attempts > 0 && (working.uncertain || working.state == OutboxState::kSending ||
                                             (working.error && working.error->starts_with("network:")));
  if (check_host) {
    uint64_t first = working.firstAttemptAt.value_or(0);
    // Starts two minutes before the first attempt, which leaves room for a host clock that runs
    // behind: 500000 gives 380000. Smaller values give 0, because the unsigned subtraction would
    // wrap; so does an unknown first attempt.
    auto threads = find_posted_comment(state, target, detail->headSha, first >= 120000 ? first - 120000 : 0);
    if (!threads) {
      if (threads.error().kind == ForgeErrorKind::kNetwork) return fail(threads.error());
      // Nothing is posted while it is unclear whether the comment is already there. Other kinds of
      // error are recast as network ones, so the stored text again asks for this look on the next
      // retry.
      return fail(ForgeError::network("could not check whether the comment was already posted (" +
                                      forge_error_display(threads.error()) + ")"));
    }
    if (auto match = match_posted_comment(*threads, target.account.login, working)) {
      CommentRef ref{match->threadId, match->commentId, match->pending};
      // The earlier attempt did arrive, but the text has changed since. The posted comment is
      // edited, as a new post would leave two.
      if (!match->sameBody) {
        // With no thread id, the comment's own id is passed in its place.
        std::string_view thread = match->threadId.empty() ? match->commentId : match->threadId;
        auto edited = run_host_op(&HostOps::edit_comment, "editing comments", state, target, thread, match->commentId,
                                  working.body);
        if (!edited) return fail(edited.error());
      }
      if (auto removed = remove_outbox_entry(drafts, target.account.id, key, working.clientId); !removed) {
        return std::unexpected(removed.error());
      }
      return ref;
    }
  }

  // Written to disk before the post. If q7 stops before the answer comes, the entry shows at least
  // one attempt and an open outcome, which makes the next send look on the host first.
  working.state = OutboxState::kSending;
  working.attempts += 1;
  // Set once and then kept, so the search window reaches back past each later attempt to the
  // first.
  if (!working.firstAttemptAt) working.firstAttemptAt = now;
  working.error.reset();
  working.uncertain = true;
  working.attemptMode = immediate ? CommentMode::kSingle : working.mode;
  drop_attempted_body(working.attemptedBodies, working.body);
  auto saved = outbox_add_comment(target.config_dir, drafts, key, working, target.account.id);
  // A failed store ends the send before anything is posted: without the record, a lost answer
  // could later lead to a second post.
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::unexpected(ForgeError::auth("the account was disconnected"));

  // The head is the one just read. For a comment tied to a line it equals the stored head, as
  // checked above; any other goes out with the current head even if it was written on an older
  // one.
  AddCommentArgs args{.body = working.body,
                      .anchor = working.anchor,
                      .inReplyTo = working.inReplyTo,
                      .mode = working.mode,
                      .headSha = detail->headSha,
                      .nodeId = detail->nodeId,
                      .pendingId = review->pendingId};
  auto posted = add_line_comment(state, target, args);
  update_account_health(state, target, posted ? nullptr : &posted.error());
  if (!posted) {
    // A network error leaves open whether the post arrived. Any other kind counts as a refusal, so
    // the next retry may post without looking first.
    working.uncertain = posted.error().kind == ForgeErrorKind::kNetwork;
    return fail(posted.error());
  }
  // A failed removal is returned as an error although the comment is posted. The stored entry then
  // still reads as sending with an open outcome, so a retry looks for the posted comment before it
  // sends anything.
  if (auto removed = remove_outbox_entry(drafts, target.account.id, key, working.clientId); !removed) {
    return std::unexpected(removed.error());
  }
  return *posted;
}

void add_comment_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_comment_add", pr_comment_add));
  table.push_back(state_command(state, "pr_outbox_retry", pr_outbox_retry));
  table.push_back(state_command(state, "pr_comment_edit", pr_comment_edit));
  table.push_back(state_command(state, "pr_comment_delete", pr_comment_delete));
  table.push_back(state_command(state, "pr_thread_resolve", pr_thread_resolve));
}

}  // namespace q7::forge
