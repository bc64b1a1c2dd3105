// The browser sign-in of Gitea and Forgejo servers: an OAuth2 application that the user registered on the server,
// the authorization-code flow with PKCE (S256) through the loopback receiver, and the account stored with its
// renewable credential. Only https servers take part.
// Threads: every function blocks (the wait for the browser lasts up to five minutes); call them off the main
// thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "forge/core/accounts_internal.h"

namespace q7::forge {

/// The server must have a Gitea API base; loopback (and so http) servers are refused ("only https servers are
/// supported").
ForgeResult<void> check_oauth_server(std::string_view host);
/// The server's authorize address (`path` below its origin) with the seven query pairs in their fixed order; bad
/// "invalid OAuth server address" when it cannot be formed or leaves the server's origin.
ForgeResult<std::string> oauth_authorize_url(std::string_view host, std::string_view path, std::string_view client_id,
                                             std::string_view redirect_uri, std::string_view state,
                                             std::string_view challenge);

struct OAuthSignInRequest {
  std::filesystem::path config_dir;
  std::string host;
  std::string client_id;
  std::optional<uint16_t> port;
  /// Set by a cancel or by a newer sign-in for the same host.
  std::shared_ptr<std::atomic<bool>> cancel;
};
/// Runs one browser sign-in to its end: the stored account, or the error (bad "cancelled" when cancelled).
/// Nothing is stored before the token was checked on the server.
ForgeResult<ForgeAccount> oauth_loopback_sign_in(ForgeState& state, const OAuthSignInRequest& request);

/// `pr_account_oauth_start` {kind, host, clientId, port?}: the connected account.
void add_oauth_sign_in_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
