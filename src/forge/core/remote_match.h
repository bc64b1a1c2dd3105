// A clone's git remote as an address (host, port, path, SSH flag), and what a host whose repositories have
// addresses of their own forms finds in one: the host's row reads them (`AccountOps::match_remote`), the clones
// layer parses the address and links the remote to an account. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::forge {

inline constexpr std::string_view kAzureSshHost = "ssh.dev.azure.com";
inline constexpr std::string_view kAzureLegacySshHost = "vs-ssh.visualstudio.com";

struct RemoteAddress {
  std::string host;  // ASCII lower-case
  std::string path;  // no leading "/", no ".git", holds a "/"
  std::optional<uint16_t> port;
  bool ssh = false;
  bool operator==(const RemoteAddress&) const = default;
};

/// The project a remote names: its host as accounts keep it, its path in the host's own form, its organisation.
struct RemoteMatch {
  std::string host;
  std::string project;
  std::optional<std::string> org;
};

/// The remote is on the account's server: over SSH by host name alone (the port is SSH's), otherwise by host and
/// port. `effective`: the remote's host after SSH aliases, with its port where it is not the scheme's.
inline bool remote_on_server(const RemoteAddress& address, std::string_view effective, std::string_view account_host) {
  auto before_port = [](std::string_view host) { return host.substr(0, host.rfind(':')); };
  if (address.ssh) return before_port(effective) == before_port(account_host);
  return effective == account_host;
}

}  // namespace q7::forge
