// Host texts and the addresses derived from them: what a user typed becomes a lower-case host with an optional
// port (and for some kinds a server path); from a host and a kind come the web origin, the REST API base, the
// credential scope and a fresh account id. The addresses only one host has are built in its folder.
// Pure functions (but `new_account_id`, which draws from the thread's random generator, and `read_gh_cli_token`,
// which runs the runner); any thread. Failures are bad ForgeErrors unless said otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "forge/forge.h"

namespace q7::forge {

inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kGithubApi = "https://api.github.com";
inline constexpr std::string_view kGithubDataResidencySuffix = ".ghe.com";
inline constexpr std::string_view kBitbucketWebHost = "bitbucket.org";
inline constexpr std::string_view kBitbucketApi = "https://api.bitbucket.org/2.0";
inline constexpr std::string_view kAzureServicesHost = "dev.azure.com";
inline constexpr std::string_view kAzureLegacySuffix = ".visualstudio.com";

bool is_loopback_host(std::string_view host);
bool is_valid_host(std::string_view host);
/// "http://" for localhost and 127.0.0.1 (with any port), "https://" otherwise. Not checked.
std::string host_origin(std::string_view host);
ForgeResult<std::string> api_base_for_host(ForgeKind kind, std::string_view host);
/// `api_base_for_host`, then it must read as an absolute address ("invalid API base").
ForgeResult<std::string> api_base_for_host_checked(ForgeKind kind, std::string_view host);
/// Azure only: "/<org>/", or slash-NUL-slash (three bytes), which no request path starts with.
std::optional<std::string> credential_scope_for_org(ForgeKind kind, const std::optional<std::string>& org);

ForgeResult<std::string> parse_server_address(std::string_view text);
struct HostAndPath {
  std::string host;
  std::string path;
};
ForgeResult<HostAndPath> parse_server_address_and_path(std::string_view text);
ForgeResult<std::string> normalize_server_path(std::string_view path);

bool is_plausible_email(std::string_view text);
/// "gh-", "gl-", "gt-", "bb-", "az-" or "bd-" and eight lower-case hex digits.
std::string new_account_id(ForgeKind kind);

/// What the `gh auth token` runner reports: a failure text, or the exit status and standard output.
struct GhRun {
  int exit_status = 0;
  std::string out;
};
using GhRunner = std::function<std::expected<GhRun, std::string>(std::string_view host)>;
ForgeResult<std::string> read_gh_cli_token(std::string_view host, const GhRunner& runner);

/// A parsed absolute http(s)-like address: scheme and host lower-cased, the port filled in for http and https.
struct Url {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string path;   // as written ("/" when empty)
  std::string query;  // without "?"
  /// scheme://host:port
  std::string origin() const;
};
/// None for anything but "<scheme>://<authority><path>[?query][#fragment]" without control bytes or spaces.
std::optional<Url> parse_url(std::string_view text);

}  // namespace q7::forge
