#include <fmt/format.h>

#include <algorithm>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/state_command.h"
#include "forge/pulls/review_internal.h"
#include "util/base64.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kDraftFields = {"clientId", "anchor", "body", "mode", "inReplyTo", "headSha"};

std::expected<fs::path, std::string> drafts_dir() {
  auto data = app_data_dir();
  if (!data) return std::unexpected("cannot resolve data dir: " + data.error());
  return *data / "pr-review";
}

uint64_t now_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

bool is_being_sent(ForgeState& state, std::string_view client_id) {
  MutexLock lock(state.sending_comments.mutex);
  return state.sending_comments.value.contains(std::string(client_id));
}

std::expected<void, std::string> read_draft_field(DraftIn& draft, std::string_view field, const Json& v) {
  auto text = [&](std::string& target) -> std::expected<void, std::string> {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", field));
    target = v.get<std::string>();
    return {};
  };
  if (field == "clientId") return text(draft.clientId);
  if (field == "body") return text(draft.body);
  if (field == "headSha") return text(draft.headSha);
  if (field == "inReplyTo") {
    if (v.is_null()) return {};
    draft.inReplyTo.emplace();
    return text(*draft.inReplyTo);
  }
  if (field == "mode") {
    auto mode = read_comment_mode(v);
    if (!mode) return std::unexpected(mode.error());
    draft.mode = *mode;
    return {};
  }
  auto anchor = read_anchor(v);
  if (!anchor) return std::unexpected(anchor.error());
  draft.anchor = std::move(*anchor);
  return {};
}

// The secrets an account's texts could quote, read from the store without any network access: the stored token
// (or the access and refresh tokens of a sign-in that renews) and the Basic user.
std::vector<std::string> stored_account_secrets(const ForgeAccount& account) {
  std::vector<std::string> secrets;
  auto folder = app_config_dir();
  if (!folder) return secrets;
  if (auto stored = read_stored_credential(*folder, account.id); stored && *stored) {
    if (auto envelope = read_token_envelope(**stored)) {
      secrets.push_back(envelope->access);
      if (envelope->refresh) secrets.push_back(*envelope->refresh);
    } else {
      secrets.push_back(**stored);
    }
  }
  if (account.authUser && !account.authUser->empty() && !secrets.empty()) {
    secrets.push_back(base64_encode(*account.authUser + ":" + secrets.front()));
    secrets.push_back(*account.authUser);
  }
  return secrets;
}

CommandResult display(const ForgeError& error) { return std::unexpected(forge_error_display(error)); }

CommandResult pr_outbox_list(ForgeState& state, const Json& args) {
  ArgReader reader("pr_outbox_list", args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = pr_account_for_key(key);
  if (!target) return display(target.error());
  auto drafts = drafts_dir();
  if (!drafts) return std::unexpected(drafts.error());
  // An error stored by an older version may quote the token: cleaned before it is listed.
  if (auto cleaned =
          clean_outbox_errors(*drafts, target->account.id, target->key_text(), stored_account_secrets(target->account));
      !cleaned) {
    return display(cleaned.error());
  }
  auto entries = load_outbox_entries(*drafts, target->account.id, target->key_text());
  if (!entries) return display(entries.error());
  std::set<std::string> sending;
  {
    MutexLock lock(state.sending_comments.mutex);
    sending = state.sending_comments.value;
  }
  for (auto& entry : *entries) {
    // Left "sending" by a send that is gone (a restart, say): whether the host has it is unknown.
    if (entry.state == OutboxState::kSending && !sending.contains(entry.clientId)) {
      entry.state = OutboxState::kFailed;
      entry.error = "network:interrupted";
      entry.uncertain = true;
    }
  }
  return ordered_answer(serialize_outbox_entries(*entries));
}

CommandResult pr_outbox_count(const Json& args) {
  ArgReader reader("pr_outbox_count", args);
  auto account = reader.required<std::string>("accountId");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto drafts = drafts_dir();
  if (!drafts) return std::unexpected(drafts.error());
  auto count = count_outbox_entries(*drafts, account);
  if (!count) return display(count.error());
  return OrderedJson(*count);
}

CommandResult pr_draft_save(ForgeState& state, const Json& args) {
  ArgReader reader("pr_draft_save", args);
  auto key = reader.required<std::string>("key");
  auto entry = reader.required<Json>("entry");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto draft = read_draft_in(entry);
  if (!draft) return std::unexpected("invalid args `entry` for command `pr_draft_save`: " + draft.error());
  auto target = pr_account_for_key(key);
  if (!target) return display(target.error());
  bool being_sent = is_being_sent(state, draft->clientId);
  auto drafts = drafts_dir();
  if (!drafts) return std::unexpected(drafts.error());
  auto saved = save_review_draft(*drafts, target->account.id, target->key_text(), *draft, being_sent, now_ms());
  if (!saved) return display(saved.error());
  return nullptr;
}

CommandResult pr_outbox_drop(ForgeState& state, const Json& args) {
  ArgReader reader("pr_outbox_drop", args);
  auto key = reader.required<std::string>("key");
  auto client_id = reader.required<std::string>("clientId");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = pr_account_for_key(key);
  if (!target) return display(target.error());
  if (is_being_sent(state, client_id)) return display(ForgeError::bad("this comment is being sent"));
  auto drafts = drafts_dir();
  if (!drafts) return std::unexpected(drafts.error());
  if (auto removed = remove_outbox_entry(*drafts, target->account.id, target->key_text(), client_id); !removed) {
    return display(removed.error());
  }
  return nullptr;
}

}  // namespace

std::expected<DraftIn, std::string> read_draft_in(const Json& value) {
  DraftIn draft;
  if (value.is_array()) {
    if (value.size() != kDraftFields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct DraftIn with 6 elements", value.size()));
    }
    for (size_t i = 0; i < kDraftFields.size(); ++i) {
      if (auto r = read_draft_field(draft, kDraftFields[i], value[i]); !r) return std::unexpected(r.error());
    }
    return draft;
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct DraftIn"));
  for (auto field : kDraftFields) {
    auto it = value.find(std::string(field));
    if (it == value.end()) continue;
    if (auto r = read_draft_field(draft, field, *it); !r) return std::unexpected(r.error());
  }
  for (auto field : {"clientId", "body", "mode", "headSha"}) {
    if (!value.contains(field)) return std::unexpected(fmt::format("missing field `{}`", field));
  }
  return draft;
}

ForgeResult<OutboxTarget> pr_account_for_key(std::string_view key_text) {
  auto found = account_for_pr_key(key_text);
  if (!found) return std::unexpected(found.error());
  PrKey& key = found->key;
  return OutboxTarget{std::move(key.host), std::move(key.project), key.number, std::move(found->account)};
}

ForgeResult<void> save_review_draft(const fs::path& drafts, std::string_view account, std::string_view key,
                                    const DraftIn& draft, bool being_sent, uint64_t now) {
  if (!is_valid_client_id(draft.clientId)) return std::unexpected(ForgeError::bad("invalid client id"));
  if (being_sent) return std::unexpected(ForgeError::bad("this comment is being sent"));
  if (draft.body.size() > kMaxCommentBytes) {
    return std::unexpected(ForgeError::bad("the comment is too long (64 KB max)"));
  }
  if (draft.anchor) {
    if (auto checked = check_comment_anchor(*draft.anchor); !checked) return std::unexpected(checked.error());
  }
  auto stored = find_outbox_entry(drafts, account, key, draft.clientId);
  if (!stored) return std::unexpected(stored.error());
  OutboxEntry entry = stored->value_or(OutboxEntry{.createdAt = now});
  entry.clientId = draft.clientId;
  entry.body = draft.body;
  entry.mode = draft.mode;
  entry.headSha = draft.headSha;
  entry.anchor = draft.anchor;
  entry.inReplyTo = draft.inReplyTo;
  entry.state = OutboxState::kDraft;
  entry.error.reset();
  entry.updatedAt = now;
  return put_outbox_entry(drafts, account, key, entry);
}

void keep_failed_comment(std::string_view key_text, OutboxEntry entry, const ForgeError& error) {
  auto target = pr_account_for_key(key_text);
  auto drafts = drafts_dir();
  if (!target || !drafts) return;
  if (!is_valid_client_id(entry.clientId) || entry.body.size() > kMaxCommentBytes ||
      entry.mode == CommentMode::kSummary) {
    return;
  }
  auto key = target->key_text();
  if (auto stored = find_outbox_entry(*drafts, target->account.id, key, entry.clientId); stored && *stored) {
    entry.keep_attempts_of(**stored);
    entry.createdAt = (*stored)->createdAt;
  }
  entry.state = OutboxState::kFailed;
  entry.error = forge_error_display(error);
  (void)put_outbox_entry(*drafts, target->account.id, key, entry);
}

void add_review_outbox_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_outbox_list", pr_outbox_list));
  table.push_back({"pr_outbox_count", CommandMode::kSpawned,
                   [](const CallContext&, const Json& args) { return pr_outbox_count(args); }});
  table.push_back(state_command(state, "pr_draft_save", pr_draft_save));
  table.push_back(state_command(state, "pr_outbox_drop", pr_outbox_drop));
}

}  // namespace q7::forge
