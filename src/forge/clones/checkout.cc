#include "forge/clones/checkout.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "forge/clones/pr_refs.h"
#include "git/paths.h"
#include "git/runner.h"
#include "util/quote.h"
#include "util/text.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

// On Linux any name in the work tree can be a folder, so "no hooks" must point at a device.
constexpr std::string_view kNoHooks = "core.hooksPath=/dev/null";

constexpr std::pair<std::string_view, std::string_view> kOperations[] = {
    {"MERGE_HEAD", "merge"},
    {"rebase-merge", "rebase"},
    {"rebase-apply", "rebase"},
    {"CHERRY_PICK_HEAD", "cherry-pick"},
    {"REVERT_HEAD", "revert"},
    {"BISECT_LOG", "bisect"},
    {"sequencer", "cherry-pick or revert sequence"}};

std::optional<std::string> stdout_trimmed(const fs::path& repo, const std::vector<std::string>& args) {
  auto out = git::git_stdout(repo, args);
  if (!out) return std::nullopt;
  std::string text(trim_ascii_space(*out));
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_base_or_default_branch(const fs::path& repo, const std::string& remote, const std::string& base,
                               const std::string& name) {
  if (name == base || name == "master" || name == "main") return true;
  if (auto head = stdout_trimmed(repo, {"symbolic-ref", "--short", "-q", "refs/remotes/" + remote + "/HEAD"})) {
    std::string_view value = *head;
    if (value.starts_with(remote + "/")) value.remove_prefix(remote.size() + 1);
    if (value == name) return true;
  }
  return stdout_trimmed(repo, {"config", "--get", "init.defaultBranch"}) == name;
}

bool branch_tracks_pr(const fs::path& repo, const std::string& remote, const CheckoutTarget& target,
                      const std::string& name) {
  std::string own = fmt::format("pr/{}", target.number);
  if (name == own || name.starts_with(own + "-")) return true;
  if (target.crossRepo) return false;
  return stdout_trimmed(repo, {"rev-parse", "--abbrev-ref", name + "@{upstream}"}) == remote + "/" + target.headRef;
}

std::optional<std::string> operation_in_progress(const fs::path& repo) {
  auto git_dir = stdout_trimmed(repo, {"rev-parse", "--absolute-git-dir"});
  if (!git_dir) return std::nullopt;
  for (const auto& [entry, label] : kOperations) {
    std::error_code ec;
    if (fs::symlink_status(fs::path(*git_dir) / entry, ec).type() != fs::file_type::not_found && !ec)
      return std::string(label);
  }
  return std::nullopt;
}

ForgeResult<uint32_t> count_changed_files(const fs::path& repo) {
  auto out = git::git_stdout(repo, {"status", "--porcelain", "--untracked-files=no"});
  if (!out) return std::unexpected(ForgeError::git("cannot read the working tree state: " + out.error()));
  uint32_t count = 0;
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    if (!trim_ascii_space(std::string_view(*out).substr(start, end - start)).empty()) ++count;
    start = end + 1;
  }
  return count;
}

std::optional<std::string> local_branch_commit(const fs::path& repo, const std::string& name) {
  return stdout_trimmed(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name + "^{commit}"});
}

bool commit_is_ancestor(const fs::path& repo, const std::string& a, const std::string& b) {
  return git::git_run(repo, {"merge-base", "--is-ancestor", a, b}).has_value();
}

ForgeResult<void> run_checkout_git(const fs::path& repo, bool hooks_off, std::vector<std::string> args) {
  if (hooks_off) args.insert(args.begin(), {"-c", std::string(kNoHooks)});
  auto run = git::git_run(repo, args, {.mode = git::GitMode::kWrite});
  if (!run) return std::unexpected(ForgeError::git(run.error()));
  return {};
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal();
}

std::optional<std::string> worktree_holding(const fs::path& repo, const std::string& name, bool worktree) {
  auto out = git::git_stdout(repo, {"worktree", "list", "--porcelain"}).value_or("");
  std::optional<std::string> folder;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line = std::string_view(out).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (line.starts_with("worktree ")) {
      folder = std::string(line.substr(9));
    } else if (line.starts_with("branch refs/heads/") && folder && line.substr(18) == name) {
      if (worktree || !same_folder(*folder, repo)) return folder;
    }
  }
  return std::nullopt;
}

std::string state_of_branch(const fs::path& repo, const std::string& remote, const CheckoutTarget& target,
                            const std::string& name) {
  auto local = local_branch_commit(repo, name);
  if (!local) return "none";
  if (is_base_or_default_branch(repo, remote, target.baseRef, name) || !branch_tracks_pr(repo, remote, target, name)) {
    return "foreign";
  }
  const auto& head = target.headSha;
  if (!head || !is_commit_id(*head) || !has_commit(repo, *head)) return "unknown";
  if (local->starts_with(*head) || head->starts_with(*local)) return "same";
  return commit_is_ancestor(repo, *local, *head) ? "behind" : "diverged";
}

std::optional<std::string> set_upstream(const fs::path& repo, const std::string& remote, const CheckoutTarget& target,
                                        const std::string& name) {
  if (target.crossRepo || !git::is_valid_ref_name(target.headRef)) return std::nullopt;
  std::string tracking = remote + "/" + target.headRef;
  auto fetched = git::git_run(repo,
                              {"fetch", "--no-tags", "--quiet", "--", remote,
                               fmt::format("+refs/heads/{}:refs/remotes/{}", target.headRef, tracking)},
                              {.mode = git::GitMode::kNetwork});
  if (!fetched) return std::nullopt;
  auto set = git::git_run(repo, {"branch", "--set-upstream-to=" + tracking, name}, {.mode = git::GitMode::kWrite});
  if (!set) return std::nullopt;
  return tracking;
}

}  // namespace

OrderedJson checkout_info_json(const CheckoutInfo& info) {
  auto or_null = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  put_fields(out, "local", true, "repoDir", or_null(info.repoDir), "current", or_null(info.current), "dirty",
             info.dirty, "busy", or_null(info.busy), "branch", info.branch, "branchState", info.branchState,
             "worktreePath", or_null(info.worktreePath), "crossRepo", info.crossRepo);
  return out;
}

OrderedJson checkout_result_json(const CheckoutResult& result) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "branch", result.branch, "path", result.path, "sha", result.sha, "upstream",
             result.upstream ? OrderedJson(*result.upstream) : OrderedJson(nullptr));
  return out;
}

std::string local_branch_name(const CheckoutTarget& target) {
  if (!target.crossRepo && git::is_valid_ref_name(target.headRef)) return target.headRef;
  std::string named = fmt::format("pr/{}-{}", target.number, target.headRef);
  if (git::is_valid_ref_name(named)) return named;
  return fmt::format("pr/{}", target.number);
}

std::optional<fs::path> free_worktree_path(const fs::path& repo, uint64_t number) {
  fs::path parent = repo.parent_path();
  std::string name = repo.filename().string();
  if (parent.empty() || name.empty()) return std::nullopt;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    fs::path candidate = parent / (attempt == 1 ? fmt::format("{}-pr-{}", name, number)
                                                : fmt::format("{}-pr-{}-{}", name, number, attempt));
    // Only a name that surely does not exist is free; one that cannot be checked counts as taken.
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
  return std::nullopt;
}

ForgeResult<CheckoutInfo> pr_checkout_state(const fs::path& repo, const std::string& remote,
                                            const CheckoutTarget& target) {
  CheckoutInfo info;
  info.branch = local_branch_name(target);
  if (is_base_or_default_branch(repo, remote, target.baseRef, info.branch)) {
    CheckoutTarget forked = target;
    forked.crossRepo = true;
    info.branch = local_branch_name(forked);
  }
  info.repoDir = repo.string();
  info.current = stdout_trimmed(repo, {"symbolic-ref", "--short", "-q", "HEAD"});
  auto dirty = count_changed_files(repo);
  if (!dirty) return std::unexpected(dirty.error());
  info.dirty = *dirty;
  info.busy = operation_in_progress(repo);
  info.branchState = state_of_branch(repo, remote, target, info.branch);
  if (auto folder = free_worktree_path(repo, target.number)) info.worktreePath = folder->string();
  info.crossRepo = target.crossRepo;
  return info;
}

ForgeResult<CheckoutResult> checkout_pr_branch(const fs::path& repo, const std::string& remote,
                                               const CheckoutTarget& target, bool worktree,
                                               const std::string& requested) {
  std::string name(trim_ascii_space(requested));
  if (!git::is_valid_ref_name(name) || name.starts_with('-')) {
    return std::unexpected(ForgeError::bad("invalid branch name " + quote_for_message(name)));
  }
  if (is_base_or_default_branch(repo, remote, target.baseRef, name)) {
    return std::unexpected(ForgeError::bad("exists: " + name + " is the base or default branch. Choose another name."));
  }
  if (!worktree) {
    if (auto busy = operation_in_progress(repo)) {
      return std::unexpected(ForgeError::bad("busy: A " + *busy + " is in progress in this repository."));
    }
    auto dirty = count_changed_files(repo);
    if (!dirty) return std::unexpected(dirty.error());
    if (*dirty > 0) {
      return std::unexpected(ForgeError::bad(
          fmt::format("dirty: {} changed file{}. Commit or stash them first, or check out into a new worktree.", *dirty,
                      *dirty == 1 ? "" : "s")));
    }
  }
  PrHeadSource source{remote, target.refKind, target.number, target.headSha, std::nullopt, std::nullopt};
  if (target.refKind == PrRefKind::kBbSource || (target.refKind == PrRefKind::kPullMerge && !target.crossRepo)) {
    source.source_branch = target.headRef;
  }
  if (target.refKind == PrRefKind::kBbSource && target.crossRepo) source.fork_repo = target.sourceRepo;
  auto sha = fetch_pr_head(repo, source);
  if (!sha) return std::unexpected(sha.error());

  auto current = stdout_trimmed(repo, {"symbolic-ref", "--short", "-q", "HEAD"});
  if (auto folder = worktree_holding(repo, name, worktree)) {
    return std::unexpected(
        ForgeError::bad("exists: " + name + " is checked out in " + *folder + ". Choose another name."));
  }
  bool fast_forward = false;
  if (auto existing = local_branch_commit(repo, name)) {
    if (!branch_tracks_pr(repo, remote, target, name)) {
      return std::unexpected(ForgeError::bad("exists: Branch " + name + " already exists. Choose another name."));
    }
    if (*existing != *sha) {
      if (!commit_is_ancestor(repo, *existing, *sha)) {
        return std::unexpected(
            ForgeError::bad("diverged: Branch " + name + " exists with other commits. Choose another name."));
      }
      fast_forward = true;
    }
  }
  bool hooks_off = target.crossRepo;
  auto make_branch = [&]() -> ForgeResult<void> {
    if (!local_branch_commit(repo, name)) return run_checkout_git(repo, hooks_off, {"branch", name, *sha});
    if (fast_forward) return run_checkout_git(repo, hooks_off, {"branch", "-f", name, *sha});
    return {};
  };
  fs::path folder = repo;
  if (!worktree) {
    if (current != name) {
      if (auto made = make_branch(); !made) return std::unexpected(made.error());
      if (auto switched = run_checkout_git(repo, hooks_off, {"switch", "-q", name}); !switched) {
        return std::unexpected(switched.error());
      }
    } else if (fast_forward) {
      if (auto merged = run_checkout_git(repo, hooks_off, {"merge", "--ff-only", "-q", *sha}); !merged) {
        return std::unexpected(merged.error());
      }
    }
  } else {
    auto free = free_worktree_path(repo, target.number);
    if (!free) return std::unexpected(ForgeError::bad("no free folder next to the repository"));
    folder = *free;
    if (auto made = make_branch(); !made) return std::unexpected(made.error());
    if (auto added = run_checkout_git(repo, hooks_off, {"worktree", "add", "-q", "--", folder.string(), name});
        !added) {
      return std::unexpected(added.error());
    }
  }
  return CheckoutResult{name, folder.string(), *sha, set_upstream(repo, remote, target, name)};
}

}  // namespace q7::forge
