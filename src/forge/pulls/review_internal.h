// The review outbox commands: listing, counting, saving drafts and dropping unsent comments of a pull request,
// and the keeping of a comment that could not even be handed to the comment flow.
//
// None of them touches the network: the serving account is found from the key and the stored accounts alone.
// An entry whose client id is in `ForgeState.sending_comments` is being sent and can be neither saved nor
// dropped; an entry left "sending" by a send that no longer runs is listed as failed and uncertain.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/outbox_internal.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

struct OutboxTarget {
  std::string host;
  std::string project;
  uint64_t number = 0;
  ForgeAccount account;
  /// "host/project#number", rebuilt from the parsed key.
  std::string key_text() const { return outbox_key_text(host, project, number); }
};

/// The comment the interface is writing, as `pr_draft_save` takes it.
struct DraftIn {
  std::string clientId;
  std::optional<Anchor> anchor;
  std::string body;
  CommentMode mode = CommentMode::kSingle;
  std::optional<std::string> inReplyTo;
  std::string headSha;
};
/// An object (keys in any order, unknown ones skipped) or an array of the six values in order.
std::expected<DraftIn, std::string> read_draft_in(const Json& value);

/// The stored account that serves the key, without any network access.
ForgeResult<OutboxTarget> pr_account_for_key(std::string_view key_text);
/// Checks the draft and stores it as state draft, keeping the attempt history of a stored entry.
ForgeResult<void> save_review_draft(const std::filesystem::path& drafts, std::string_view account, std::string_view key,
                                    const DraftIn& draft, bool being_sent, uint64_t now);
/// Best effort: stores the comment as failed with the error's text so the user's text is not lost.
void keep_failed_comment(std::string_view key_text, OutboxEntry entry, const ForgeError& error);

/// `pr_outbox_list`, `pr_outbox_count`, `pr_draft_save`, `pr_outbox_drop`.
void add_review_outbox_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
