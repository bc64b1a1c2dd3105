#include <fmt/format.h>

#include <future>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/azure/azure_internal.h"
#include "forge/clones/pr_links.h"
#include "forge/clones/project_status_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "git/paths.h"
#include "git/runner.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {

namespace {

namespace fs = std::filesystem;

constexpr auto kLinkStatusFresh = std::chrono::seconds(45);
constexpr size_t kLinkStatusPruneAbove = 200;
constexpr size_t kMaxRoots = 32;

// The current branch, its upstream ("remote/branch") and the branch name to look for on the host.
void read_branch_upstream(const fs::path& repo, RepoStatus& row) {
  auto tracking = read_branch_tracking(repo);
  row.branch = tracking.branch;
  if (tracking.upstream) {
    row.upstream = tracking.upstream->first + "/" + tracking.upstream->second;
    row.head = tracking.upstream->second;
  } else {
    row.head = row.branch;
  }
}

RemoteStatus remote_status(const GitRemote& remote, const std::vector<RepoLink>& refs) {
  RemoteStatus status{.name = remote.name, .url = remote_display_url(remote.fetch_address)};
  auto ref = std::ranges::find(refs, remote.name, &RepoLink::remote);
  if (ref == refs.end()) {
    status.problem = parse_remote_address(remote.fetch_address)
                         ? "Not recognized as a code-host repository"
                         : "Not a code-host URL (local path or unsupported form)";
    return status;
  }
  status.host = ref->host;
  status.project = ref->project;
  if (ref->accountId) {
    status.accountId = ref->accountId;
  } else {
    status.problem = "No account connected for " + ref->host + (ref->org ? "/" + *ref->org : "");
  }
  return status;
}

std::optional<RepoLink> pick_link(const std::vector<RepoLink>& refs) {
  for (const RepoLink& ref : refs) {
    if (ref.accountId) return ref;
  }
  return std::nullopt;
}

RepoStatus repo_row(const fs::path& folder, std::string_view root_text, const std::string& path,
                    const std::vector<ForgeAccount>& accounts, const SshResolver& resolve) {
  RepoStatus row{.repo = path};
  auto remotes = list_git_remotes(folder);
  std::vector<RepoLink> refs;
  if (remotes) refs = collect_remote_repo_refs(*remotes, accounts, root_text, path, resolve);
  read_branch_upstream(folder, row);
  if (remotes) {
    for (const GitRemote& remote : *remotes) row.remotes.push_back(remote_status(remote, refs));
  }
  row.link = pick_link(refs);
  for (const RepoLink& ref : refs) {
    if (ref.kind == ForgeKind::kAzure && ref.accountId) remember_linked_azure_project(*ref.accountId, ref.project);
  }
  if (!remotes) {
    row.error = "Remotes not read: " + remotes.error();
  } else if (remotes->empty()) {
    row.error = "This repository has no remotes";
  } else if (!row.link) {
    row.error = "No remote links to a connected code-hosting account";
  }
  return row;
}

// Hosts without queries of their own: the first page of the open list, then of all pull requests for the branches.
ForgeResult<LinkStatus> list_link_status(ForgeState& state, const PrTarget& target, const std::string& project,
                                         const std::set<std::string>& heads) {
  auto open = list_pull_requests(state, target, {.project = project, .listState = ListState::kOpen});
  if (!open) return std::unexpected(open.error());
  LinkStatus status{.openCount = open->items.size(), .openMore = open->next.has_value()};
  if (auto read = host_ops(target.account.kind).default_branch) status.defaultBranch = read(state, target, project);
  if (heads.empty()) return status;
  auto all = list_pull_requests(state, target, {.project = project, .listState = ListState::kAll});
  if (!all) return std::unexpected(all.error());
  for (const std::string& head : heads) {
    auto& list = status.heads[head];
    for (const auto* page : {&open->items, &all->items}) {
      for (const PrSummary& pr : *page) {
        if (pr.headRef != head) continue;
        if (std::ranges::none_of(list, [&](const BranchPr& known) { return known.pr.key == pr.key; })) {
          list.push_back({pr, std::nullopt});
        }
      }
    }
  }
  return status;
}

std::optional<LinkAnswer> cached_link_status(LinkStatusCache& cache, const std::string& key) {
  MutexLock lock(cache.mutex);
  auto found = cache.entries.find(key);
  if (found == cache.entries.end()) return std::nullopt;
  auto now = steady_now();
  if (found->second.first <= now && now - found->second.first >= kLinkStatusFresh) return std::nullopt;
  return found->second.second;
}

void store_link_status(LinkStatusCache& cache, const std::string& key, const LinkAnswer& answer) {
  MutexLock lock(cache.mutex);
  auto now = steady_now();
  if (cache.entries.size() > kLinkStatusPruneAbove) {
    std::erase_if(cache.entries, [&](const auto& entry) {
      return entry.second.first <= now && now - entry.second.first >= kLinkStatusFresh;
    });
  }
  cache.entries[key] = {now, answer};
}

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The owner the branch's pull request should come from: the project owner of the upstream's remote.
std::optional<std::string> expected_owner(const RepoStatus& row) {
  if (!row.upstream) return std::nullopt;
  std::string remote = row.upstream->substr(0, row.upstream->find('/'));
  auto found = std::ranges::find(row.remotes, remote, &RemoteStatus::name);
  if (found == row.remotes.end() || !found->project) return std::nullopt;
  return found->project->substr(0, found->project->find('/'));
}

const BranchPr& pick_branch_pr(const std::vector<BranchPr>& list, const std::optional<std::string>& owner) {
  auto matches = [&](const BranchPr& entry) {
    return !owner || !entry.headOwner || ascii_iequal(*owner, *entry.headOwner);
  };
  const BranchPr* best = &list.front();
  for (size_t i = 1; i < list.size(); ++i) {
    const BranchPr& next = list[i];
    if (matches(next) != matches(*best)) {
      if (matches(next)) best = &next;
      continue;
    }
    bool next_open = next.pr.state == "open";
    bool best_open = best->pr.state == "open";
    if (next_open != best_open) {
      if (next_open) best = &next;
      continue;
    }
    if (!(best->pr.updatedAt > next.pr.updatedAt)) best = &next;
  }
  return *best;
}

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson repo_status_json(const RepoStatus& row) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "repo", row.repo, "branch", optional_text(row.branch), "upstream", optional_text(row.upstream),
             "head", optional_text(row.head));
  OrderedJson remotes = OrderedJson::array();
  for (const RemoteStatus& remote : row.remotes) {
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "name", remote.name, "url", remote.url, "host", optional_text(remote.host), "project",
               optional_text(remote.project), "accountId", optional_text(remote.accountId), "problem",
               optional_text(remote.problem));
    remotes.push_back(std::move(entry));
  }
  out["remotes"] = std::move(remotes);
  put_fields(out, "link", row.link ? serialize_repo_link(*row.link) : OrderedJson(nullptr), "branchPr",
             row.branchPr ? serialize_pr_summary(*row.branchPr) : OrderedJson(nullptr), "branchOthers",
             row.branchOthers, "openCount", row.openCount ? OrderedJson(*row.openCount) : OrderedJson(nullptr),
             "openMore", row.openMore, "defaultBranch", optional_text(row.defaultBranch), "error",
             optional_text(row.error));
  return out;
}

uint64_t now_ms() {
  int64_t now = unix_millis_now();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

ProjectStatus project_rows(AppState& apps, const std::string& root, const std::vector<ForgeAccount>& accounts,
                           const SshResolver& resolve) {
  ProjectStatus status{.root = root};
  auto entry = apps.open_project_entry(root);
  if (!entry) {
    status.error = "Project not open in this window: " + entry.error();
  } else if (std::error_code ec; !fs::is_directory(entry->first, ec)) {
    status.error = "project folder not found: " + entry->first.string() + " (moved, renamed or deleted?)";
  } else {
    auto [canonical, scan_cache] = *entry;
    auto rows = run_blocking([&, canonical, scan_cache] {
      std::vector<std::string> paths;
      for (const auto& scanned : git::git_scan_repos(*scan_cache, canonical, false)) paths.push_back(scanned.path);
      return repo_status_rows(canonical, root, paths, accounts, resolve);
    });
    if (!rows) {
      status.error = rows.error();
    } else if (rows->empty()) {
      status.error = "No git repository found in this project";
    } else {
      status.repos = std::move(*rows);
    }
  }
  status.checkedAt = now_ms();
  return status;
}

}  // namespace

std::optional<std::string> trimmed_git_output(const fs::path& repo, const std::vector<std::string>& args) {
  auto out = git::git_stdout(repo, args);
  if (!out) return std::nullopt;
  std::string text = *out;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

BranchTracking read_branch_tracking(const fs::path& repo) {
  BranchTracking tracking;
  tracking.branch = trimmed_git_output(repo, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!tracking.branch) return tracking;
  auto remote = trimmed_git_output(repo, {"config", "--get", "branch." + *tracking.branch + ".remote"});
  auto merge = trimmed_git_output(repo, {"config", "--get", "branch." + *tracking.branch + ".merge"});
  if (remote && merge && *remote != ".") {
    tracking.upstream = {*remote, merge->starts_with("refs/heads/") ? merge->substr(11) : *merge};
  }
  return tracking;
}

std::string remote_display_url(std::string_view address) {
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  std::string_view rest = address.substr(scheme_end + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return fmt::format("{}://{}/{}", address.substr(0, scheme_end), authority, path);
}

std::string link_status_cache_key(std::string_view account_id, std::string_view project,
                                  const std::set<std::string>& heads) {
  std::string key = fmt::format("{}|{}|", account_id, project);
  bool first = true;
  for (const std::string& head : heads) {
    if (!std::exchange(first, false)) key.push_back('\0');
    key += head;
  }
  return key;
}

std::vector<RepoStatus> repo_status_rows(const fs::path& root, std::string_view root_text,
                                         const std::vector<std::string>& repo_paths,
                                         const std::vector<ForgeAccount>& accounts, const SshResolver& resolve) {
  std::vector<RepoStatus> rows;
  for (const std::string& path : repo_paths) {
    auto folder = git::git_resolve_repo(root, path);
    if (folder) rows.push_back(repo_row(*folder, root_text, path, accounts, resolve));
  }
  return rows;
}

LinkAnswer resolve_link_status(const fs::path& config_dir, ForgeState& state, LinkStatusCache& cache,
                               const ForgeAccount& account, const std::string& project,
                               const std::set<std::string>& heads, bool force) {
  std::string key = link_status_cache_key(account.id, project, heads);
  if (!force) {
    if (auto cached = cached_link_status(cache, key)) return *cached;
  }
  ForgeResult<LinkStatus> status = [&]() -> ForgeResult<LinkStatus> {
    auto auth = refresh_token(config_dir, state, account);
    if (!auth) return std::unexpected(auth.error());
// g++ 12 takes the key's members left out here for unset when it inlines their destructors: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    PrTarget target{
        .key = {.host = account.host}, .account = account, .auth = std::move(*auth), .config_dir = config_dir};
#pragma GCC diagnostic pop
    auto own = host_ops(account.kind).link_status;
    auto found = own != nullptr ? own(state, target, project, heads) : list_link_status(state, target, project, heads);
    update_account_health(state, target, found ? nullptr : &found.error());
    return found;
  }();
  LinkAnswer answer = status ? LinkAnswer(std::move(*status)) : std::unexpected(forge_error_display(status.error()));
  store_link_status(cache, key, answer);
  return answer;
}

void apply_link_status(RepoStatus& row, const LinkAnswer& answer) {
  if (!answer) {
    row.error = describe_forge_error(answer.error());
    return;
  }
  row.openCount = answer->openCount;
  row.openMore = answer->openMore;
  row.defaultBranch = answer->defaultBranch;
  if (!row.head || row.head == row.defaultBranch) return;
  auto found = answer->heads.find(*row.head);
  if (found == answer->heads.end() || found->second.empty()) return;
  row.branchPr = pick_branch_pr(found->second, expected_owner(row)).pr;
  row.branchOthers = static_cast<uint32_t>(found->second.size() - 1);
}

std::expected<std::vector<ProjectStatus>, std::string> collect_projects_status(ForgeState& state,
                                                                               LinkStatusCache& cache, AppState& apps,
                                                                               const std::vector<std::string>& roots,
                                                                               bool force, const SshResolver& resolve) {
  auto config_dir = app_config_dir();
  if (!config_dir) return std::unexpected("bad:cannot resolve config dir: " + config_dir.error());
  auto accounts = load_forge_accounts(*config_dir);
  std::vector<ProjectStatus> statuses;
  for (size_t i = 0; i < roots.size() && i < kMaxRoots; ++i) {
    statuses.push_back(project_rows(apps, roots[i], accounts, resolve));
  }
  // One query per linked project, all of them at once.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> groups;
  for (const ProjectStatus& status : statuses) {
    for (const RepoStatus& row : status.repos) {
      if (!row.link || !row.link->accountId) continue;
      auto& heads = groups[{*row.link->accountId, row.link->project}];
      if (row.head) heads.insert(*row.head);
    }
  }
  std::map<std::pair<std::string, std::string>, std::future<LinkAnswer>> running;
  for (const auto& [group, heads] : groups) {
    auto account = std::ranges::find(accounts, group.first, &ForgeAccount::id);
    if (account == accounts.end()) continue;
    auto task = std::make_shared<std::packaged_task<LinkAnswer()>>(
        [&state, &cache, folder = *config_dir, account = *account, project = group.second, heads, force] {
          return resolve_link_status(folder, state, cache, account, project, heads, force);
        });
    running.emplace(group, task->get_future());
    spawn_blocking([task] { (*task)(); });
  }
  std::map<std::pair<std::string, std::string>, LinkAnswer> answers;
  for (auto& [group, future] : running) {
    try {
      answers.emplace(group, future.get());
    } catch (...) {
      answers.emplace(group,
                      std::unexpected("bad:background task failed: " + describe_exception(std::current_exception())));
    }
  }
  for (ProjectStatus& status : statuses) {
    for (RepoStatus& row : status.repos) {
      if (!row.link || !row.link->accountId) continue;
      auto found = answers.find({*row.link->accountId, row.link->project});
      if (found != answers.end()) apply_link_status(row, found->second);
    }
  }
  return statuses;
}

OrderedJson project_statuses_to_json(const std::vector<ProjectStatus>& statuses) {
  OrderedJson list = OrderedJson::array();
  for (const ProjectStatus& status : statuses) {
    OrderedJson entry = OrderedJson::object();
    entry["root"] = status.root;
    OrderedJson repos = OrderedJson::array();
    for (const RepoStatus& row : status.repos) repos.push_back(repo_status_json(row));
    entry["repos"] = std::move(repos);
    entry["error"] = optional_text(status.error);
    entry["checkedAt"] = status.checkedAt;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace q7::forge
