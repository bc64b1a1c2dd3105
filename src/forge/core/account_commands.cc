// `pr_account_use_gh_cli`, `pr_account_check` and `pr_auth_diagnostics`: connecting a GitHub account with the
// token the GitHub command line holds, checking a stored account's sign-in against its host, and the health
// report of every stored sign-in (no request to a host's API).
#include "core/app_dirs.h"
#include "core/tool_path.h"
#include "forge/core/account_commands_internal.h"
#include "forge/core/account_ops.h"
#include "forge/core/signin_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

std::expected<std::filesystem::path, std::string> config_dir() {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected("bad:cannot resolve config dir: " + folder.error());
  return *folder;
}

CommandResult use_gh_cli(ForgeState& state, const Json& args) {
  ArgReader reader("pr_account_use_gh_cli", args);
  auto host_text = reader.required<std::string>("host");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto host = parse_server_address(host_text);
  if (!host) return std::unexpected(forge_error_display(host.error()));
  auto folder = config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto token = run_blocking([host = *host] { return gh_cli_token_job(host); });
  if (!token) return std::unexpected("bad:" + token.error());
  if (!*token) return std::unexpected(token->error());
  // The token stays with `gh`: the account keeps none of its own and asks `gh` again in a new session.
  auto account = connect_token_account({.config_dir = *folder,
                                        .host = *host,
                                        .token = **token,
                                        .state = &state,
                                        .kind = ForgeKind::kGithub,
                                        .auth_method = AuthMethod::kGhCli});
  if (!account) return std::unexpected(forge_error_display(account.error()));
  {
    MutexLock lock(state.gh_cli_tokens.mutex);
    state.gh_cli_tokens.value[account->id] = **token;
  }
  return text_answer(account_to_json(*account));
}

CommandResult account_check(ForgeState& state, const Json& args) {
  ArgReader reader("pr_account_check", args);
  auto id = reader.required<std::string>("accountId");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto folder = config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto found = find_forge_account(*folder, id);
  if (!found) return std::unexpected("notfound:no such account");
  ForgeAccount account = *found;
  auto auth = refresh_token(*folder, state, account);
  ForgeResult<TokenOwner> outcome = auth ? verify_account_token(state, new_account_api_ref(account, *auth))
                                         : ForgeResult<TokenOwner>(std::unexpected(auth.error()));
  // The server's review features can change with an upgrade: every check reads them again.
  if (auto probe = account_ops(account.kind).review_features; probe != nullptr && auth) {
    if (auto features = probe(state, *auth, account.host)) account.features = std::move(*features);
  }
  apply_account_check(state, account, outcome);
  if (auto stored = update_forge_account(*folder, account); !stored) {
    return std::unexpected(forge_error_display(stored.error()));
  }
  return text_answer(account_to_json(account));
}

CommandResult auth_diagnostics(ForgeState& state) {
  auto folder = config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto gh = find_executable_on_path(tool_search_path(), "gh");
  OrderedJson out = OrderedJson::object();
  out["ghPath"] = gh ? OrderedJson(gh->string()) : OrderedJson(nullptr);
  OrderedJson list = OrderedJson::array();
  for (const ForgeAccount& account : load_forge_accounts(*folder)) {
    auto auth = refresh_token(*folder, state, account);
    OrderedJson stored = account_to_ordered_json(account);
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "id", account.id, "kind", forge_kind_text(account.kind), "host", account.host, "login",
               account.login);
    entry["authMethod"] = stored["authMethod"];
    entry["health"] = stored["health"];
    entry["readOnly"] = account.readOnly;
    entry["tokenOk"] = auth.has_value();
    entry["tokenError"] =
        auth ? OrderedJson(nullptr) : OrderedJson(describe_forge_error(forge_error_display(auth.error())));
    list.push_back(std::move(entry));
  }
  out["accounts"] = std::move(list);
  return ordered_answer(std::move(out));
}

}  // namespace

void apply_account_check(ForgeState& state, ForgeAccount& account, const ForgeResult<TokenOwner>& outcome) {
  if (outcome) {
    account.login = outcome->login;
    account.avatarUrl = outcome->avatarUrl;
    account.scopes = outcome->scopes;
    account.readOnly = outcome->readOnly;
    account.health = AccountHealth::kOk;
    if (account.kind == ForgeKind::kBitbucketDc) {
      account.features =
          outcome->serviceAccount ? std::vector<std::string>{"service-account"} : std::vector<std::string>{};
    }
  } else if (outcome.error().kind == ForgeErrorKind::kAuth) {
    MutexLock lock(state.gh_cli_tokens.mutex);
    state.gh_cli_tokens.value.erase(account.id);
    account.health = AccountHealth::kReauth;
  } else {
    account.health = AccountHealth::kUnknown;
  }
}

void add_account_check_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_account_use_gh_cli", use_gh_cli));
  table.push_back(state_command(state, "pr_account_check", account_check));
  table.push_back({"pr_auth_diagnostics", CommandMode::kSpawned,
                   [&state](const CallContext&, const Json&) { return auth_diagnostics(state); }});
}

}  // namespace q7::forge
