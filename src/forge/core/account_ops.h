// The table of account operations: what each kind of code host does to sign in and keep an account, and the
// rules core and the clones layer need of it (capabilities, key forms, REST addresses, remote forms), one row per
// kind and one member per operation or rule. Sign-in, renewal, key parsing, the account commands and the clone
// commands ask `account_ops` for the row of the kind instead of choosing by kind themselves, so that a new host
// is one row (and one in core/host_row.h for its pull requests). Each host folder fills its own row from its own
// requests and exports it from its `<host>/<host>.h`; `account_ops` finds it, and is defined beside `host_ops` in
// pulls/host_ops.cc, the one file that reaches every host.
//
// A member left empty is something the host does not offer; the callers keep their own refusal texts for it.
// Threads: the rows are immutable and shared; the operations block on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/device_signin_internal.h"
#include "forge/core/records_internal.h"
#include "forge/core/remote_match.h"
#include "forge/core/signin_internal.h"

namespace q7::forge {

/// Every kind, in the order lists of kinds are shown.
inline constexpr ForgeKind kForgeKinds[] = {ForgeKind::kGithub,    ForgeKind::kGitlab, ForgeKind::kGitea,
                                            ForgeKind::kBitbucket, ForgeKind::kAzure,  ForgeKind::kBitbucketDc};

/// Where a device sign-in asks for its code and its token, below the host's origin, and the scope it asks for.
struct DevicePaths {
  std::string_view code;
  std::string_view token;
  std::string_view scope;
};

/// A device sign-in: where it is offered and with which application it signs in.
struct DeviceSignIn {
  /// The public host it is offered for; empty: none.
  std::string_view host;
  /// The application: the test hook that replaces it, and the one built in.
  std::optional<std::string> SignInTestHooks::*client_hook = nullptr;
  std::string_view client_id;
  /// Where the host itself asks for the code and the token; empty: Microsoft's device flow does.
  DevicePaths paths;
  /// Through Microsoft's device flow instead of the host's own addresses: its steps; none: the host's own.
  const MicrosoftDeviceSteps* microsoft = nullptr;
  /// Its token expires and is renewed with its refresh token.
  bool renews = false;
};

struct AccountOps {
  /// The kind in commands and stored accounts ("bitbucket-dc").
  std::string_view name;
  /// The kind as the user reads it in a refusal ("Gitea and Forgejo").
  std::string_view title;

  // Connecting with a token.
  /// Whom the token belongs to, with its scopes where the host tells them.
  ForgeResult<TokenOwner> (*verify_token)(ForgeState&, const AccountApiRef&) = nullptr;
  /// The server lives under a path of its own on its host, which the address names.
  bool server_path = false;
  /// Where `server_path`: the REST API base of the server at `host` below its path.
  ForgeResult<std::string> (*api_base_at_path)(std::string_view host, std::string_view server_path) = nullptr;
  /// The kind names an organization besides its host: the one the user typed, as stored; failure bad.
  ForgeResult<std::string> (*organization)(std::string_view text) = nullptr;
  /// A personal access token goes as the Basic password of an empty user name.
  bool token_as_basic_password = false;
  /// The host's budget of requests an hour for one account, where q7 keeps to one.
  std::optional<uint32_t> hourly_limit;

  // The server check of a self-hosted server.
  /// The `pr_server_probe` body for the server at `host` (and `base_path` where it takes one), or the error text.
  std::expected<OrderedJson, std::string> (*server_probe)(ForgeState&, const std::string& host,
                                                          const std::string& base_path) = nullptr;
  /// On hosts that are never self-hosted: their answer to a server check.
  std::string_view no_server_check;
  /// The server's review features, read again at sign-in and at every account check; empty: the host has none.
  ForgeResult<std::vector<std::string>> (*review_features)(ForgeState&, const ForgeAuth&,
                                                           std::string_view host) = nullptr;

  // Device and browser sign-in, and renewing what they gave.
  DeviceSignIn device;
  /// The browser (OAuth) sign-in's token address, where its tokens are also renewed; empty: no browser sign-in.
  std::string_view oauth_token_path;
  /// Where the browser sign-in asks the user to grant access, below the host's origin.
  std::string_view oauth_authorize_path;

  /// The api-version the account's requests learnt on the way, to be stored with the account.
  std::optional<std::string> (*learnt_api_version)(const std::string& account_id) = nullptr;
  /// Drops what the host keeps in memory for the account (learnt versions, remembered projects) when it is removed.
  void (*forget_account)(ForgeState&, const std::string& account_id) = nullptr;

  // What its pull requests offer, and where its projects are.
  /// A pull-request key's project path has the kind's form.
  bool (*project_fits)(std::string_view project) = nullptr;
  /// The kind's fixed capabilities adjusted by the server's review features; empty: features change nothing.
  PrCapabilities (*capabilities)(const std::vector<std::string>& features) = nullptr;
  /// The REST address of `project` on the server at `host` (below `base_path` where the kind takes one), and of
  /// its pull request `number`; failure bad in the host's words when the project is not of its form. Empty: the
  /// kind's projects are not addressed by owner and name.
  ForgeResult<std::string> (*repo_url)(std::string_view host, std::string_view base_path,
                                       std::string_view project) = nullptr;
  ForgeResult<std::string> (*pull_url)(std::string_view host, std::string_view base_path, std::string_view project,
                                       uint64_t number) = nullptr;

  // The remotes of the user's clones.
  /// The project a remote names where the kind's repository addresses have forms of their own, on its public
  /// host or on the server of one of `accounts`; none when the address is not of them. `effective_host`: the
  /// remote's host after SSH aliases.
  std::optional<RemoteMatch> (*match_remote)(const RemoteAddress& address, std::string_view effective_host,
                                             const std::vector<ForgeAccount>& accounts) = nullptr;
  /// Its accounts link only the remotes its own `match_remote` found.
  bool links_only_matched_remotes = false;
};

/// The row of `kind`; a kind outside the known ones gets a row with every member empty.
const AccountOps& account_ops(ForgeKind kind);

/// A server check that takes no path of its own on the host, as its row member.
template <auto Probe>
std::expected<OrderedJson, std::string> probe_at_host(ForgeState& state, const std::string& host, const std::string&) {
  return Probe(state, host);
}

/// Address builders of a kind whose server takes no path of its own, as its row members.
template <auto Url>
ForgeResult<std::string> repo_url_at_host(std::string_view host, std::string_view, std::string_view project) {
  return Url(host, project);
}

template <auto Url>
ForgeResult<std::string> pull_url_at_host(std::string_view host, std::string_view, std::string_view project,
                                          uint64_t number) {
  return Url(host, project, number);
}

/// The server check most hosts answer: GET "<api base of kind><path>" answering 200-299 (and 401 where
/// `unauthorized_ok`), as {apiBase, version?, deviceFlow: false} with the version at `version_pointer` of the
/// answer; otherwise notfound "<origin> does not look like <server> (HTTP <status>)".
std::expected<OrderedJson, std::string> probe_server_version(ForgeState& state, ForgeKind kind, const std::string& host,
                                                             std::string_view path, const char* version_pointer,
                                                             bool unauthorized_ok, std::string_view server);

}  // namespace q7::forge
