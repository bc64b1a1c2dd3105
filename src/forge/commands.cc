#include <fmt/format.h>

#include "core/app_dirs.h"
#include "forge/azure/azure_internal.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/core/account_commands_internal.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/device_signin_internal.h"
#include "forge/core/outbox_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/signin_oauth_internal.h"
#include "forge/pulls/labels_internal.h"
#include "forge/pulls/marks_internal.h"
#include "forge/pulls/rerequest_internal.h"
#include "forge/pulls/reviewed_internal.h"
#include "secrets/secret_store.h"

namespace q7::forge {
namespace {

constexpr std::string_view kErrorKinds[] = {"auth", "scope", "rate", "notfound", "network",
                                            "tls",  "git",   "bad",  "stale"};

std::string display(const ForgeError& error) { return forge_error_display(error); }

std::expected<std::filesystem::path, std::string> config_dir() {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected("bad:" + folder.error());
  return *folder;
}

bool valid_folder_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

CommandResult accounts_list(const Json&) {
  auto folder = config_dir();
  if (!folder) return std::unexpected(folder.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& account : load_forge_accounts(*folder)) list.push_back(account_to_ordered_json(account));
  return ordered_answer(list);
}

CommandResult account_remove(ForgeState& state, const Json& args) {
  ArgReader reader("pr_account_remove", args);
  auto id = reader.required<std::string>("accountId");
  if (!reader.ok()) return std::unexpected(reader.error());
  // The in-memory tables go first, so a removal that fails further on leaves nothing of the account behind.
  for (ForgeKind kind : kForgeKinds) {
    if (auto forget = account_ops(kind).forget_account) forget(state, id);
  }
  auto folder = config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto data = app_data_dir();
  if (!data) return std::unexpected(data.error());
  {
    std::lock_guard lock(accounts_lock());
    auto accounts = load_forge_accounts(*folder);
    std::erase_if(accounts, [&](const ForgeAccount& a) { return a.id == id; });
    auto deleted = secret_store_put(*folder, credential_key(id), std::nullopt);
    if (!deleted) return std::unexpected("bad:" + deleted.error());
    if (auto written = write_forge_accounts(*folder, accounts); !written)
      return std::unexpected(display(written.error()));
  }
  forget_reviewed_heads(*data, id);
  forget_sign_in_state(id);
  if (!valid_folder_id(id)) return std::unexpected("bad:invalid account id");
  // After the account left the store, so a comment flow's guarded add cannot bring the folder back.
  if (auto drafts = delete_account_drafts(*data / "pr-review", id); !drafts) {
    return std::unexpected(forge_error_display(drafts.error()));
  }
  forget_account_http_cache(*state.http, id);
  {
    MutexLock lock(state.gh_cli_tokens.mutex);
    state.gh_cli_tokens.value.erase(id);
  }
  return nullptr;
}

CommandResult account_add_token(ForgeState& state, const Json& args) {
  ArgReader reader("pr_account_add_token", args);
  auto kind_text = reader.required<std::string>("kind");
  auto host_text = reader.required<std::string>("host");
  auto token = reader.required<std::string>("token");
  auto username = reader.optional<std::string>("username");
  auto org = reader.optional<std::string>("org");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto kind = parse_forge_kind(kind_text);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ForgeKind::kAzure && org) {
    auto address = parse_azure_address(*org);
    if (!address) return std::unexpected(display(address.error()));
    if (const auto* server = std::get_if<AzureServer>(&*address)) {
      auto folder = config_dir();
      if (!folder) return std::unexpected(folder.error());
      auto account =
          connect_azure_server_account({.config_dir = *folder, .server = *server, .token = token, .state = &state});
      if (!account) return std::unexpected(display(account.error()));
      return ordered_answer(account_to_ordered_json(*account));
    }
  }
  std::string host;
  std::string server_path;
  if (*kind == ForgeKind::kAzure) {
    host = "dev.azure.com";
  } else if (account_ops(*kind).server_path) {
    auto read = parse_server_address_and_path(host_text);
    if (!read) return std::unexpected(display(read.error()));
    host = read->host;
    server_path = read->path;
  } else {
    auto read = parse_server_address(host_text);
    if (!read) return std::unexpected(display(read.error()));
    host = *read;
  }
  auto folder = config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto account = connect_token_account({.user = username,
                                        .org = org,
                                        .config_dir = *folder,
                                        .host = host,
                                        .server_path = server_path,
                                        .token = token,
                                        .state = &state,
                                        .kind = *kind,
                                        .auth_method = AuthMethod::kPat});
  if (!account) return std::unexpected(display(account.error()));
  return ordered_answer(account_to_ordered_json(*account));
}

CommandResult server_probe(ForgeState& state, const Json& args) {
  auto probe = pr_server_probe(state, args);
  if (!probe) return std::unexpected(probe.error());
  return ordered_answer(*probe);
}

}  // namespace

std::string_view forge_kind_text(ForgeKind kind) { return account_ops(kind).name; }

std::expected<ForgeKind, std::string> parse_forge_kind(std::string_view text) {
  for (ForgeKind kind : kForgeKinds) {
    if (text == account_ops(kind).name) return kind;
  }
  return std::unexpected("bad:unknown code host kind " + std::string(text));
}

std::string_view forge_error_kind_text(ForgeErrorKind kind) { return kErrorKinds[static_cast<int>(kind)]; }

std::string forge_error_display(const ForgeError& error) {
  if (error.kind == ForgeErrorKind::kRate) return fmt::format("rate:{}:{}", error.retry_at, error.message);
  return fmt::format("{}:{}", forge_error_kind_text(error.kind), error.message);
}

ForgeState::ForgeState(http::ClientOptions options)
    : http(std::make_unique<ForgeHttp>(std::chrono::seconds(20), std::move(options))),
      bitbucket(std::make_unique<BitbucketTables>()) {}

ForgeState::~ForgeState() = default;

void forge_window_closed(ForgeState& state, const std::string& window) {
  MutexLock lock(state.notify_owner.mutex);
  if (state.notify_owner.value == window) state.notify_owner.value.reset();
}

CommandTable forge_commands(ForgeState& state) {
  CommandTable table{
      {"pr_accounts_list", CommandMode::kSpawned,
       [](const CallContext&, const Json& args) { return accounts_list(args); }},
      state_command(state, "pr_account_remove", account_remove),
      state_command(state, "pr_account_add_token", account_add_token),
      state_command(state, "pr_server_probe", server_probe),
  };
  add_pull_request_commands(state, table);
  add_marks_commands(state, table);
  add_account_check_commands(state, table);
  add_device_sign_in_commands(state, table);
  add_oauth_sign_in_commands(state, table);
  add_rerequest_commands(state, table);
  add_label_commands(state, table);
  return table;
}

}  // namespace q7::forge
