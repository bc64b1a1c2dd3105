#include "forge/clones/remotes.h"

#include <algorithm>
#include <charconv>

#include "core/tool_path.h"
#include "forge/core/account_ops.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "util/process.h"
#include "util/text.h"

namespace q7::forge {
namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool host_name_ok(std::string_view host, size_t min_size) {
  return host.size() >= min_size && host.size() <= 253 && std::ranges::all_of(host, host_char);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Unicode white space in UTF-8 (no-break, en/em and the other typographic spaces, line and paragraph
// separators, ideographic space): a pasted address that holds one is not an address.
bool has_unicode_space(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view space : kSpaces) {
    if (text.find(space) != std::string_view::npos) return true;
  }
  for (size_t at = text.find("\xE2\x80"); at != std::string_view::npos; at = text.find("\xE2\x80", at + 1)) {
    if (at + 2 < text.size() && static_cast<unsigned char>(text[at + 2]) <= 0x8A) return true;
  }
  return false;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<std::string> normalize_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.find('/') == std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::string_view segment : split(path, '/')) {
    if (segment == "." || segment == "..") return std::nullopt;
  }
  return std::string(path);
}

std::string_view after_last_at(std::string_view text) {
  size_t at = text.rfind('@');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// Where a host's repository addresses have forms of their own, its row reads them; in this order.
constexpr ForgeKind kOwnRemoteForms[] = {ForgeKind::kBitbucketDc, ForgeKind::kAzure};

struct Found {
  RemoteMatch match;
  std::optional<ForgeKind> matched_by;
};

Found find_project(const RemoteAddress& address, const std::string& effective,
                   const std::vector<ForgeAccount>& accounts) {
  for (ForgeKind kind : kOwnRemoteForms) {
    auto match = account_ops(kind).match_remote;
    if (match == nullptr) continue;
    if (auto found = match(address, effective, accounts)) return {std::move(*found), kind};
  }
  return {RemoteMatch{effective, address.path, std::nullopt}, std::nullopt};
}

bool org_fits(const ForgeAccount& account, std::string_view project) {
  if (!account.org) return true;
  return ascii_lower(*account.org) == ascii_lower(project.substr(0, project.find('/')));
}

}  // namespace

std::optional<RemoteAddress> parse_remote_address(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty() || std::ranges::any_of(text, is_space) || has_unicode_space(text)) return std::nullopt;
  RemoteAddress out;
  std::string_view host;
  std::string_view path;
  size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string scheme = ascii_lower(text.substr(0, scheme_end));
    if (scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git") {
      out.ssh = true;
    } else if (scheme != "http" && scheme != "https" && scheme != "git") {
      return std::nullopt;
    }
    std::string_view rest = text.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = after_last_at(rest.substr(0, slash));
    path = rest.substr(slash);
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      out.port = parse_port(authority.substr(colon + 1));
      if (!out.port) return std::nullopt;
      authority = authority.substr(0, colon);
    }
    host = authority;
    if (!host_name_ok(host, 1)) return std::nullopt;
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view before = text.substr(0, colon);
    if (before.find('/') != std::string_view::npos) return std::nullopt;
    host = after_last_at(before);
    if (!host_name_ok(host, 2)) return std::nullopt;
    path = text.substr(colon + 1);
    out.ssh = true;
  }
  auto normal = normalize_path(path);
  if (!normal) return std::nullopt;
  out.host = ascii_lower(host);
  out.path = std::move(*normal);
  return out;
}

std::optional<ForgeKind> known_host_kind(std::string_view host_text) {
  std::string host = ascii_lower(host_text);
  if (host == kGithubWebHost || host.ends_with(kGithubDataResidencySuffix)) return ForgeKind::kGithub;
  if (host == kGitlabWebHost) return ForgeKind::kGitlab;
  if (host == kCodebergWebHost) return ForgeKind::kGitea;
  if (host == kBitbucketWebHost) return ForgeKind::kBitbucket;
  if (host == kAzureServicesHost) return ForgeKind::kAzure;
  return std::nullopt;
}

std::string effective_remote_host(const RemoteAddress& address, const SshResolver& resolve) {
  if (!address.ssh) {
    if (address.port && *address.port != 80 && *address.port != 443) {
      return address.host + ":" + std::to_string(*address.port);
    }
    return address.host;
  }
  if (known_host_kind(address.host) || address.host == kAzureSshHost || address.host == kAzureLegacySshHost ||
      address.host == "localhost" || !resolve) {
    return address.host;
  }
  auto config = resolve(address.host);
  if (!config) return address.host;
  for (std::string_view line : split(*config, '\n')) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    if (ascii_lower(line.substr(0, space)) != "hostname") continue;
    std::string value = ascii_lower(trim_ascii_space(line.substr(space + 1)));
    return host_name_ok(value, 1) ? value : address.host;
  }
  return address.host;
}

std::optional<std::string> SshConfigCache::lookup(const std::string& host) {
  // The alias goes to ssh as an argument: anything but a plain host name (an option above all) stays here.
  if (host.empty() || host.front() == '-' || !host_name_ok(host, 1)) return std::nullopt;
  {
    MutexLock lock(mutex_);
    auto it = entries_.find(host);
    if (it != entries_.end()) {
      auto age = std::chrono::steady_clock::now() - it->second.first;
      if (age < std::chrono::seconds(600)) return it->second.second;
    }
  }
  auto output = run_ssh(host);
  MutexLock lock(mutex_);
  entries_[host] = {std::chrono::steady_clock::now(), output};
  return output;
}

std::optional<std::string> SshConfigCache::run_ssh(const std::string& host) const {
  ProcessSpec spec;
  spec.argv = {"ssh", "-G", "--", host};
  std::string path = search_path_ ? *search_path_ : tool_search_path();
  spec.search_path = path;
  spec.env_set = {{"PATH", path}};
  spec.timeout = std::chrono::seconds(2);
  spec.output_limit = 1 << 20;
  spec.error_limit = 4096;
  auto result = run_process(spec);
  if (!result || !result->success() || result->truncated) return std::nullopt;
  return std::move(result->out);
}

std::optional<RepoLink> repo_link_for_remote(std::string_view remote, std::string_view fetch_address,
                                             const std::vector<ForgeAccount>& accounts, std::string_view root,
                                             std::string_view repo, const SshResolver& resolve) {
  auto address = parse_remote_address(fetch_address);
  if (!address) return std::nullopt;
  std::string effective = effective_remote_host(*address, resolve);
  auto [found, matched_by] = find_project(*address, effective, accounts);
  RepoLink link{std::string(root), std::string(repo), std::string(remote),      std::move(found.host),
                std::nullopt,      std::nullopt,      std::move(found.project), std::move(found.org)};
  for (const ForgeAccount& account : accounts) {
    if (account_ops(account.kind).links_only_matched_remotes && matched_by != account.kind) continue;
    if (account.host != link.host || !org_fits(account, link.project)) continue;
    link.accountId = account.id;
    link.kind = account.kind;
    break;
  }
  if (!link.kind) link.kind = known_host_kind(link.host);
  return link;
}

std::vector<RepoLink> collect_remote_repo_refs(const std::vector<GitRemote>& remotes,
                                               const std::vector<ForgeAccount>& accounts, std::string_view root,
                                               std::string_view repo, const SshResolver& resolve) {
  std::vector<RepoLink> links;
  for (const GitRemote& remote : remotes) {
    if (auto link = repo_link_for_remote(remote.name, remote.fetch_address, accounts, root, repo, resolve)) {
      links.push_back(std::move(*link));
    }
  }
  // The remote a pull request is most likely based on comes first.
  auto rank = [](const RepoLink& link) { return link.remote == "upstream" ? 0 : link.remote == "origin" ? 1 : 2; };
  std::ranges::stable_sort(links, [&](const RepoLink& a, const RepoLink& b) { return rank(a) < rank(b); });
  return links;
}

}  // namespace q7::forge
