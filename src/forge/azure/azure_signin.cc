// Connecting an Azure DevOps Server collection with a personal access token: the server is probed for the REST
// version it takes (and for servers that accept Windows sign-in only) before the token is checked.
#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

// Nothing is stored until the last line, so a failure at any step leaves the saved accounts as
// they were. `request.state` defaults to null and must be set by the caller, since it is
// dereferenced for the probe.
ForgeResult<ForgeAccount> connect_azure_server_account(const AzureServerConnectRequest& request) {
  auto bad = [](std::string m) { return std::unexpected(ForgeError::bad(std::move(m))); };
  for (const auto& stored : load_forge_accounts(request.config_dir)) {
    // Only a differing path is refused. Connecting the same host, collection and path again passes
    // this check, so a token can be renewed without disconnecting.
    if (stored.kind == ForgeKind::kAzure && stored.host == request.server.host &&
        stored.org == request.server.collection && stored.basePath != request.server.basePath) {
      return bad(fmt::format("the collection {} on {} is already connected under another path; disconnect it first",
                             request.server.collection, request.server.host));
    }
  }
  // Blanks around a pasted token are forgiven, blanks inside it are not: " abc " becomes "abc",
  // while "a bc" is refused. The limit of 1024 bytes applies after trimming.
  std::string token(trim_unicode_space(request.token));
  if (token.empty() || token.size() > 1024 || has_unicode_space(token)) return bad("the token looks malformed");
  std::string id = new_account_id(ForgeKind::kAzure);
  auto checked_base = api_base_for_host_checked(ForgeKind::kAzure, request.server.host);
  if (!checked_base) return std::unexpected(checked_base.error());
  // The slash after the base path ends the prefix at a whole segment, so "/tfs/Main/" does not
  // also cover "/tfs/Main2".
  ForgeAuth auth =
      sign_in_auth(id, token, *checked_base, std::string(), request.server.basePath + "/", ForgeKind::kAzure);
  std::string server_base = *checked_base + request.server.basePath;
  auto version = azure_server_sign_in_probe(*request.state, server_base, auth);
  if (!version) return std::unexpected(redact_sign_in_error(version.error(), token));
  ForgeAccount account = new_forge_account(id, ForgeKind::kAzure, request.server.host);
  account.basePath = request.server.basePath;
  account.org = request.server.collection;
  // Set before the token check below, because the request view built from this account takes its
  // version from here.
  account.apiVersion = *version;
  auto identity = verify_account_token(*request.state, new_account_api_ref(account, auth));
  if (!identity) return std::unexpected(redact_sign_in_error(identity.error(), token));
  account.apiBase = server_base;
  adopt_token_owner(account, *identity);
  account.authMethod = AuthMethod::kPat;
  return save_forge_account(request.config_dir, account, token);
}

}  // namespace q7::forge
