// Git remote addresses and the code-host repositories they name: an address becomes a host, a port, a path and
// an SSH flag; a remote of a project repository becomes a `RepoLink` (host, project path in the host's own form,
// organisation, connected account, kind). SSH host aliases are resolved through the user's own SSH
// configuration (`ssh -G`), with the answers kept for ten minutes per alias.
// Pure functions but `SshConfigCache::lookup` and `repo_link_for_remote`, which may start `ssh` (blocking: call
// them on the blocking pool). Nothing here fails loudly: an address that cannot be used gives no link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/core/accounts_internal.h"
#include "forge/core/records_internal.h"
#include "forge/core/remote_match.h"
#include "forge/forge.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::forge {

inline constexpr std::string_view kGitlabWebHost = "gitlab.com";
inline constexpr std::string_view kCodebergWebHost = "codeberg.org";

/// URL forms (http, https, git, ssh, git+ssh, ssh+git) and the scp-like "user@host:path".
std::optional<RemoteAddress> parse_remote_address(std::string_view text);

/// The kind of a public code host (ASCII case ignored), none for any other host.
std::optional<ForgeKind> known_host_kind(std::string_view host);

/// Host name to the output of `ssh -G` for it (none when unknown or when ssh failed).
using SshResolver = std::function<std::optional<std::string>(const std::string& host)>;

/// The host a remote is looked up under: SSH aliases through `resolve` ("hostname" line of its output), the
/// port appended for other addresses when it is not 80 or 443.
std::string effective_remote_host(const RemoteAddress& address, const SshResolver& resolve);

/// `ssh -G -- <host>` answers, kept per host for 600 s (failures too). Shared by concurrent lookups; the lock
/// is never held while ssh runs.
class SshConfigCache {
 public:
  /// `search_path`: the folders `ssh` is looked up in; none: the tool search path, read when ssh first runs.
  explicit SshConfigCache(std::optional<std::string> search_path = std::nullopt)
      : search_path_(std::move(search_path)) {}
  std::optional<std::string> lookup(const std::string& host);
  SshResolver resolver() {
    return [this](const std::string& host) { return lookup(host); };
  }

 private:
  std::optional<std::string> run_ssh(const std::string& host) const;
  std::optional<std::string> search_path_;
  Mutex mutex_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::optional<std::string>>> entries_
      Q7_GUARDED_BY(mutex_);
};

/// One remote of a project repository turned into a link; none when its address does not parse.
std::optional<RepoLink> repo_link_for_remote(std::string_view remote, std::string_view fetch_address,
                                             const std::vector<ForgeAccount>& accounts, std::string_view root,
                                             std::string_view repo, const SshResolver& resolve);

struct GitRemote {
  std::string name;
  std::string fetch_address;
};
/// Links of all remotes that give one: "upstream" first, then "origin", then the others in their order.
std::vector<RepoLink> collect_remote_repo_refs(const std::vector<GitRemote>& remotes,
                                               const std::vector<ForgeAccount>& accounts, std::string_view root,
                                               std::string_view repo, const SshResolver& resolve);

}  // namespace q7::forge
