#include "forge/clones/pr_prune.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_dirs.h"
#include "forge/clones/pr_refs.h"
#include "forge/clones/pr_repo_jobs_internal.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/text_internal.h"
#include "git/paths.h"
#include "git/runner.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

constexpr PrRefKind kKinds[] = {PrRefKind::kPull, PrRefKind::kMergeRequests, PrRefKind::kPullMerge,
                                PrRefKind::kBbSource, PrRefKind::kBbDc};

std::optional<PrRefKind> kind_for_tag(std::string_view tag) {
  for (PrRefKind kind : kKinds) {
    if (pr_ref_tag(kind) == tag) return kind;
  }
  return std::nullopt;
}

std::vector<std::string> ref_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::optional<RefEntry> parse_ref_line(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    size_t slash = line.find('/', start);
    parts.push_back(line.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 4) return std::nullopt;
  auto kind = kind_for_tag(parts[2]);
  auto number = parse_u64_text(parts[3]);
  if (!kind || !number) return std::nullopt;
  return RefEntry{*kind, *number};
}

std::vector<RepoLink> repo_links(const std::filesystem::path& folder, const std::vector<ForgeAccount>& accounts,
                                 const SshResolver& resolve) {
  auto remotes = list_git_remotes(folder).value_or(std::vector<GitRemote>{});
  return collect_remote_repo_refs(remotes, accounts, "", "", resolve);
}

size_t delete_selected(const std::filesystem::path& folder, const std::vector<RefEntry>& selected) {
  size_t removed = 0;
  for (const RefEntry& entry : selected) removed += delete_pr_refs(folder, entry.kind, entry.number).has_value();
  return removed;
}

std::expected<std::filesystem::path, std::string> config_folder() {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected("bad:cannot resolve config dir: " + folder.error());
  return *folder;
}

CommandResult refs_cleanup(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_refs_cleanup", args);
  auto open = reader.required<std::vector<std::string>>("open");
  auto roots = reader.optional<std::vector<std::string>>("roots");
  if (!reader.ok()) return std::unexpected(reader.error());
  std::set<std::string> open_set(open.begin(), open.end());
  {
    MutexLock lock(state.pr_refs_prune_set.mutex);
    state.pr_refs_prune_set.value = open_set;
  }
  std::vector<PrRefsJob> taken;
  {
    MutexLock lock(state.pr_refs_jobs.mutex);
    auto& jobs = state.pr_refs_jobs.value;
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (open_set.contains(it->first)) {
        ++it;
        continue;
      }
      std::ranges::move(it->second, std::back_inserter(taken));
      it = jobs.erase(it);
    }
  }
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<RepoScanCache>>> projects;
  for (const std::string& root : roots.value_or(std::vector<std::string>{})) {
    if (auto entry = apps.open_project_entry(root)) projects.push_back(*entry);
  }
  auto folder = config_folder();
  if (!folder) return std::unexpected(folder.error());
  auto job = run_blocking([&] {
    for (const PrRefsJob& record : taken) {
      if (auto kind = kind_for_tag(record.host_tag)) (void)delete_pr_refs(record.repo, *kind, record.number);
    }
    auto accounts = load_forge_accounts(*folder);
    for (const auto& [root, cache] : projects) {
      for (const auto& scanned : git::git_scan_repos(*cache, root, false)) {
        auto repo = git::git_resolve_repo(root, scanned.path);
        if (!repo) continue;
        auto refs = list_pr_refs(*repo);
        if (refs.empty()) continue;
        delete_selected(*repo, select_prunable_pr_refs(refs, repo_links(*repo, accounts, resolve), open_set));
      }
    }
  });
  if (!job) return std::unexpected(job.error());
  return ordered_answer(OrderedJson(nullptr));
}

CommandResult refs_prune(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_refs_prune", args);
  auto root = reader.required<std::string>("root");
  auto repo = reader.required<std::string>("repo");
  auto dry_run = reader.required<bool>("dryRun");
  if (!reader.ok()) return std::unexpected(reader.error());
  std::optional<std::set<std::string>> keep;
  {
    MutexLock set_lock(state.pr_refs_prune_set.mutex);
    if (state.pr_refs_prune_set.value) {
      keep = *state.pr_refs_prune_set.value;
      MutexLock jobs_lock(state.pr_refs_jobs.mutex);
      for (const auto& [key, jobs] : state.pr_refs_jobs.value) keep->insert(key);
    }
  }
  if (!keep && !dry_run) {
    return std::unexpected("bad:not-ready: Open Pull Requests once so q7 knows which pull requests are in use");
  }
  auto canonical = apps.require_open_project(root);
  if (!canonical) return std::unexpected(canonical.error());
  auto folder = git::git_resolve_repo(*canonical, repo);
  if (!folder) return std::unexpected(folder.error());
  auto config = config_folder();
  if (!config) return std::unexpected(config.error());
  auto accounts = load_forge_accounts(*config);
  auto job = run_blocking([&] {
    auto refs = list_pr_refs(*folder);
    OrderedJson out = OrderedJson::object();
    out["ready"] = keep.has_value();
    out["prs"] = refs.size();
    size_t removable = 0, removed = 0;
    if (keep) {
      auto selected = select_prunable_pr_refs(refs, repo_links(*folder, accounts, resolve), *keep);
      removable = selected.size();
      if (!dry_run) removed = delete_selected(*folder, selected);
    }
    out["removable"] = removable;
    out["removed"] = removed;
    return out;
  });
  if (!job) return std::unexpected(job.error());
  return ordered_answer(std::move(*job));
}

}  // namespace

std::vector<RefEntry> list_pr_refs(const std::filesystem::path& repo) {
  auto out = git::git_stdout(repo, {"for-each-ref", "--format=%(refname)", "refs/q7/"});
  std::vector<RefEntry> entries;
  if (!out) return entries;
  for (const std::string& line : ref_lines(*out)) {
    auto entry = parse_ref_line(line);
    if (entry && std::ranges::find(entries, *entry) == entries.end()) entries.push_back(*entry);
  }
  return entries;
}

ForgeResult<void> delete_pr_refs(const std::filesystem::path& repo, PrRefKind kind, uint64_t number) {
  std::string prefix = pr_ref_prefix(kind, number) + "/";
  auto out = git::git_stdout(repo, {"for-each-ref", "--format=%(refname)", prefix});
  if (!out) return std::unexpected(ForgeError::git(out.error()));
  for (const std::string& line : ref_lines(*out)) {
    if (!line.starts_with(prefix)) continue;
    auto deleted = git::git_run(repo, {"update-ref", "-d", line});
    if (!deleted) return std::unexpected(ForgeError::git(deleted.error()));
  }
  return {};
}

std::vector<RefEntry> select_prunable_pr_refs(const std::vector<RefEntry>& refs, const std::vector<RepoLink>& links,
                                              const std::set<std::string>& keep) {
  std::vector<RefEntry> selected;
  for (const RefEntry& entry : refs) {
    bool in_use = !keep.empty() && std::ranges::any_of(links, [&](const RepoLink& link) {
      return keep.contains(fmt::format("{}/{}#{}", link.host, link.project, entry.number));
    });
    if (!in_use) selected.push_back(entry);
  }
  return selected;
}

CommandTable pr_refs_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh) {
  return {
      {"pr_refs_cleanup", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, refs_cleanup)},
      {"pr_refs_prune", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, refs_prune)},
  };
}

}  // namespace q7::forge
