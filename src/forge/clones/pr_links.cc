#include "forge/clones/pr_links.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/app_dirs.h"
#include "forge/bitbucket/bitbucket_internal.h"
#include "forge/clones/pr_repo_jobs_internal.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/check_runs_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/records_internal.h"
#include "forge/core/text_internal.h"
#include "git/lists.h"
#include "git/paths.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

/// The host and port as a browser would show them: host lower-cased, the scheme's own port dropped.
std::optional<std::string> https_authority(const std::string& text) {
  CurlUrl url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (url_part(url.get(), CURLUPART_SCHEME) != "https") return std::string();
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  std::string out = ascii_lower(*host);
  auto port = url_part(url.get(), CURLUPART_PORT);
  if (port && *port != "443") out += ":" + *port;
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_first(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

ForgeResult<std::string> build_web_text(ForgeKind kind, std::string_view host, std::string_view project,
                                        uint64_t number, std::string_view base_path) {
  switch (kind) {
    case ForgeKind::kGithub:
      return fmt::format("https://{}/{}/pull/{}", host, project, number);
    case ForgeKind::kGitlab:
      return fmt::format("https://{}/{}/-/merge_requests/{}", host, project, number);
    case ForgeKind::kGitea:
      return fmt::format("https://{}/{}/pulls/{}", host, project, number);
    case ForgeKind::kBitbucket:
      return fmt::format("https://{}/{}/pull-requests/{}", host, project, number);
    case ForgeKind::kAzure: {
      auto org_rest = split_first(project);
      auto project_repo = org_rest ? split_first(org_rest->second) : std::nullopt;
      if (!project_repo) return std::unexpected(ForgeError::bad("invalid Azure DevOps project"));
      std::string prefix = base_path.empty() ? fmt::format("/{}", org_rest->first) : std::string(base_path);
      return fmt::format("https://{}{}/{}/_git/{}/pullrequest/{}", host, prefix, project_repo->first,
                         project_repo->second, number);
    }
    case ForgeKind::kBitbucketDc: {
      auto key_repo = split_first(project);
      if (!key_repo) return std::unexpected(ForgeError::bad("invalid Bitbucket project"));
      return fmt::format("https://{}{}/projects/{}/repos/{}/pull-requests/{}/overview", host, base_path,
                         key_repo->first, key_repo->second, number);
    }
  }
  return std::unexpected(ForgeError::bad("invalid URL"));
}

std::expected<std::filesystem::path, std::string> config_folder() {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected("bad:cannot resolve config dir: " + folder.error());
  return *folder;
}

struct KeyAndAccount {
  PrKey key;
  ForgeAccount account;
};

// The key read from its text, then the stored account of its repository.
std::expected<KeyAndAccount, std::string> account_for_key(const std::string& key_text) {
  auto key = parse_pr_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto folder = config_folder();
  if (!folder) return std::unexpected(folder.error());
  auto account = find_account_for_repo(*folder, key->host, key->project);
  if (!account) return std::unexpected("bad:no account for " + key->host);
  return KeyAndAccount{std::move(*key), std::move(*account)};
}

CommandResult repos_resolve(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_repos_resolve", args);
  auto root = reader.required<std::string>("root");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto links = resolve_project_links(state, apps, root, resolve);
  if (!links) return std::unexpected(forge_error_display(links.error()));
  OrderedJson list = OrderedJson::array();
  for (const RepoLink& link : *links) list.push_back(serialize_repo_link(link));
  return ordered_answer(std::move(list));
}

CommandResult web_url(const Json& args) {
  ArgReader reader("pr_web_url", args);
  auto key_text = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto found = account_for_key(key_text);
  if (!found) return std::unexpected(found.error());
  const auto& [key, account] = *found;
  auto address = pr_web_address(account.kind, key.host, key.project, key.number, account.basePath);
  if (!address) return std::unexpected(forge_error_display(address.error()));
  return ordered_answer(OrderedJson(*address));
}

CommandResult check_url(const Json& args) {
  ArgReader reader("pr_check_url", args);
  auto key_text = reader.required<std::string>("key");
  auto link = reader.required<std::string>("url");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto found = account_for_key(key_text);
  if (!found) return std::unexpected(found.error());
  auto checked = classify_check_link(found->account.host, link);
  if (!checked.url) return std::unexpected("bad:refused to open a link outside the code host");
  return ordered_answer(OrderedJson(*checked.url));
}

}  // namespace

std::optional<PrRefKind> parse_pr_ref_kind(const PrCapabilities& capabilities) {
  if (!capabilities.localHeadRef) return std::nullopt;
  const std::string& text = *capabilities.localHeadRef;
  if (text == "pull") return PrRefKind::kPull;
  if (text == "merge-requests") return PrRefKind::kMergeRequests;
  if (text == "pull-merge") return PrRefKind::kPullMerge;
  if (text == "bb-source") return PrRefKind::kBbSource;
  if (text == "bb-dc") return PrRefKind::kBbDc;
  return std::nullopt;
}

ForgeResult<std::string> pr_web_address(ForgeKind kind, std::string_view host, std::string_view project,
                                        uint64_t number, std::string_view base_path) {
  auto text = build_web_text(kind, host, project, number, base_path);
  if (!text) return text;
  auto authority = https_authority(*text);
  if (!authority) return std::unexpected(ForgeError::bad("invalid URL"));
  if (authority->empty() || *authority != host) {
    return std::unexpected(ForgeError::bad("refused to open a non-https or foreign URL"));
  }
  return text;
}

git::GitResult<std::vector<GitRemote>> list_git_remotes(const std::filesystem::path& repo) {
  auto listed = git::read_remote_list(repo);
  if (!listed) return std::unexpected(listed.error());
  std::vector<GitRemote> out;
  for (auto& remote : *listed) out.push_back({std::move(remote.name), std::move(remote.fetch_url)});
  return out;
}

std::expected<std::vector<RepoLink>, std::string> collect_project_remote_refs(
    const std::filesystem::path& root, std::string_view root_text, const std::vector<ForgeAccount>& accounts,
    const std::vector<std::string>& repo_paths, const SshResolver& resolve) {
  std::vector<RepoLink> links;
  std::optional<std::string> failure;
  for (const std::string& path : repo_paths) {
    auto folder = git::git_resolve_repo(root, path);
    if (!folder) continue;
    auto remotes = list_git_remotes(*folder);
    if (!remotes) {
      if (!failure) failure = path.empty() ? remotes.error() : path + ": " + remotes.error();
      continue;
    }
    auto found = collect_remote_repo_refs(*remotes, accounts, root_text, path, resolve);
    std::ranges::move(found, std::back_inserter(links));
  }
  if (links.empty() && failure) return std::unexpected(*failure);
  return links;
}

std::optional<PrRepo> find_pr_repo_in_project(const AppState& apps, std::string_view root, std::string_view repo,
                                              std::string_view host, std::string_view project,
                                              const std::vector<ForgeAccount>& accounts, const SshResolver& resolve) {
  auto canonical = apps.require_open_project(root);
  if (!canonical) return std::nullopt;
  auto folder = git::git_resolve_repo(*canonical, repo);
  if (!folder) return std::nullopt;
  auto remotes = list_git_remotes(*folder).value_or(std::vector<GitRemote>{});
  auto links = collect_remote_repo_refs(remotes, accounts, root, repo, resolve);
  for (const RepoLink& link : links) {
    if (link.host == host && ascii_lower(link.project) == ascii_lower(project)) return PrRepo{*folder, link.remote};
  }
  return std::nullopt;
}

ForgeResult<std::vector<RepoLink>> resolve_project_links(ForgeState& state, AppState& apps, std::string_view root,
                                                         const SshResolver& resolve) {
  auto entry = apps.open_project_entry(root);
  if (!entry) return std::unexpected(ForgeError::bad(entry.error()));
  auto folder = config_folder();
  if (!folder) return std::unexpected(ForgeError::bad(folder.error().substr(4)));
  auto [canonical, scan_cache] = *entry;
  auto job = run_blocking([&, canonical, scan_cache]() -> std::expected<std::vector<RepoLink>, std::string> {
    std::vector<std::string> paths;
    for (const auto& scanned : git::git_scan_repos(*scan_cache, canonical, false)) paths.push_back(scanned.path);
    return collect_project_remote_refs(canonical, root, load_forge_accounts(*folder), paths, resolve);
  });
  if (!job) return std::unexpected(ForgeError::bad(job.error()));
  if (!*job) return std::unexpected(ForgeError::bad(job->error()));
  // The Bitbucket Cloud inbox searches the repositories the user works in; a linked one counts as used.
  for (const RepoLink& link : **job) {
    if (link.kind == ForgeKind::kBitbucket && link.accountId) {
      remember_recent_project(*state.bitbucket, *link.accountId, link.project);
    }
  }
  return std::move(**job);
}

CommandTable pr_link_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh) {
  return {
      {"pr_repos_resolve", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, repos_resolve)},
      {"pr_web_url", CommandMode::kSpawned, [](const CallContext&, const Json& args) { return web_url(args); }},
      {"pr_check_url", CommandMode::kSpawned, [](const CallContext&, const Json& args) { return check_url(args); }},
  };
}

}  // namespace q7::forge
