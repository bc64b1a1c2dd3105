#include "forge/clones/remotes.h"

#include <algorithm>
#include <charconv>

#include "core/tool_path.h"
#include "forge/azure/azure_internal.h"
#include "forge/bitbucket_dc/bitbucket_dc_internal.h"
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

std::string_view before_port(std::string_view host) {
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool same_server(const RemoteAddress& address, std::string_view effective, std::string_view account_host) {
  if (address.ssh) return before_port(effective) == before_port(account_host);
  return effective == account_host;
}

struct Found {
  std::string host;
  std::string project;
  std::optional<std::string> org;
  bool bbdc = false;
};

std::optional<Found> bbdc_match(const RemoteAddress& address, std::string_view effective,
                                const std::vector<ForgeAccount>& accounts) {
  for (const ForgeAccount& account : accounts) {
    if (account.kind != ForgeKind::kBitbucketDc || !same_server(address, effective, account.host)) continue;
    std::string_view rest = address.path;
    if (address.ssh) {
      if (rest.starts_with("scm/")) rest.remove_prefix(4);
    } else {
      std::string_view base = account.basePath;
      while (base.starts_with('/')) base.remove_prefix(1);
      std::string prefix = std::string(base) + "/scm/";
      prefix.erase(0, prefix.find_first_not_of('/'));
      if (!rest.starts_with(prefix)) continue;
      rest.remove_prefix(prefix.size());
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    auto project = bbdc_project_path(rest.substr(0, slash), rest.substr(slash + 1));
    if (project) return Found{account.host, *project, std::nullopt, true};
  }
  return std::nullopt;
}

bool azure_org_ok(std::string_view org) {
  return !org.empty() && org.size() <= 50 && org.front() != '-' && org.back() != '-' &&
         std::ranges::all_of(org, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string reencode(std::string_view name) { return encode_azure_name(decode_azure_name(name)); }

std::optional<Found> azure_services_found(std::string_view org, std::string_view project, std::string_view repo) {
  std::string lower_org = ascii_lower(org);
  if (!azure_org_ok(lower_org)) return std::nullopt;
  std::string path = lower_org + "/" + reencode(project) + "/" + reencode(repo);
  if (!is_valid_azure_project(path)) return std::nullopt;
  return Found{std::string(kAzureServicesHost), path, lower_org};
}

std::optional<Found> azure_services_match(const RemoteAddress& address) {
  auto segments = split(address.path, '/');
  const std::string& host = address.host;
  if (host == kAzureSshHost || host == kAzureLegacySshHost) {
    if (segments.size() == 4 && segments[0] == "v3") return azure_services_found(segments[1], segments[2], segments[3]);
    return std::nullopt;
  }
  if (address.ssh) return std::nullopt;
  if (host == kAzureServicesHost) {
    if (segments.size() == 3 && segments[1] == "_git")
      return azure_services_found(segments[0], segments[2], segments[2]);
    if (segments.size() == 4 && segments[2] == "_git")
      return azure_services_found(segments[0], segments[1], segments[3]);
    return std::nullopt;
  }
  if (!host.ends_with(kAzureLegacySuffix)) return std::nullopt;
  std::string_view org = std::string_view(host).substr(0, host.size() - kAzureLegacySuffix.size());
  if (org.empty() || org.find('.') != std::string_view::npos) return std::nullopt;
  if (!segments.empty() && ascii_lower(segments[0]) == "defaultcollection") segments.erase(segments.begin());
  if (segments.size() == 2 && segments[0] == "_git") return azure_services_found(org, segments[1], segments[1]);
  if (segments.size() == 3 && segments[1] == "_git") return azure_services_found(org, segments[0], segments[2]);
  return std::nullopt;
}

std::optional<Found> azure_server_match(const RemoteAddress& address, std::string_view effective,
                                        const std::vector<ForgeAccount>& accounts) {
  auto segments = split(address.path, '/');
  for (const ForgeAccount& account : accounts) {
    if (account.kind != ForgeKind::kAzure || account.host == kAzureServicesHost || account.basePath.empty()) continue;
    if (!same_server(address, effective, account.host)) continue;
    std::string_view base_text = account.basePath;
    while (base_text.starts_with('/')) base_text.remove_prefix(1);
    auto base = split(base_text, '/');
    if (segments.size() <= base.size()) continue;
    bool base_fits = true;
    for (size_t i = 0; i < base.size(); ++i) base_fits = base_fits && base[i] == reencode(segments[i]);
    if (!base_fits || !account.org) continue;
    std::vector<std::string_view> rest(segments.begin() + static_cast<long>(base.size()), segments.end());
    std::string_view project, repo;
    if (rest.size() == 2 && rest[0] == "_git") {
      project = repo = rest[1];
    } else if (rest.size() == 3 && rest[1] == "_git") {
      project = rest[0];
      repo = rest[2];
    } else {
      continue;
    }
    std::string path = *account.org + "/" + reencode(project) + "/" + reencode(repo);
    if (is_valid_azure_project(path)) return Found{account.host, path, account.org};
  }
  return std::nullopt;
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
    std::lock_guard lock(mutex_);
    auto it = entries_.find(host);
    if (it != entries_.end()) {
      auto age = std::chrono::steady_clock::now() - it->second.first;
      if (age < std::chrono::seconds(600)) return it->second.second;
    }
  }
  auto output = run_ssh(host);
  std::lock_guard lock(mutex_);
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
  auto found = bbdc_match(*address, effective, accounts);
  if (!found) found = azure_services_match(*address);
  if (!found) found = azure_server_match(*address, effective, accounts);
  if (!found) found = Found{effective, address->path, std::nullopt};
  RepoLink link{std::string(root), std::string(repo), std::string(remote), found->host,
                std::nullopt,      std::nullopt,      found->project,      found->org};
  for (const ForgeAccount& account : accounts) {
    if (account.kind == ForgeKind::kBitbucketDc && !found->bbdc) continue;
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
