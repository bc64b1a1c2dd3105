#include <fmt/format.h>

#include "forge/clones/checkout.h"
#include "forge/clones/pr_repo_jobs_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/pulls_internal.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

struct CheckoutContext {
  PrRepo repo;
  CheckoutTarget target;
};

/// Account, ref kind, detail and the project repository that tracks the pull request's project, in that order.
/// Failures are the command's error text (a job that died answers its own text as it stands).
std::expected<CheckoutContext, std::string> run_pr_checkout_task(ForgeState& state, AppState& apps,
                                                                 const SshResolver& resolve, const std::string& key,
                                                                 const std::string& root, const std::string& repo) {
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto kind = parse_pr_ref_kind(account_capabilities(*target));
  if (!kind) return std::unexpected("bad:this code host has no pull request refs");
  auto detail = cached_pr_detail(state, *target);
  if (!detail) return std::unexpected(forge_error_display(detail.error()));
  auto accounts = load_forge_accounts(target->config_dir);
  auto found = run_blocking([&] {
    return find_pr_repo_in_project(apps, root, repo, target->key.host, target->key.project, accounts, resolve);
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("bad:the repository is not in an open project");
  CheckoutTarget checkout{.headRef = detail->headRef,
                          .baseRef = detail->baseRef,
                          .headSha = detail->headSha.empty() ? std::nullopt : std::optional(detail->headSha),
                          .sourceRepo = detail->headRepo.empty() ? std::nullopt : std::optional(detail->headRepo),
                          .number = target->key.number,
                          .crossRepo = detail->crossRepo,
                          .refKind = *kind};
  return CheckoutContext{std::move(**found), std::move(checkout)};
}

CommandResult checkout_info(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_checkout_info", args);
  auto key = reader.required<std::string>("key");
  auto root = reader.required<std::string>("root");
  auto repo = reader.required<std::string>("repo");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto context = run_pr_checkout_task(state, apps, resolve, key, root, repo);
  if (!context) return std::unexpected(context.error());
  auto info = job_result(
      run_blocking([&] { return pr_checkout_state(context->repo.folder, context->repo.remote, context->target); }));
  if (!info) return std::unexpected(info.error());
  return ordered_answer(checkout_info_json(*info));
}

CommandResult checkout(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_checkout", args);
  auto key = reader.required<std::string>("key");
  auto root = reader.required<std::string>("root");
  auto repo = reader.required<std::string>("repo");
  auto mode = reader.required<std::string>("mode");
  auto branch = reader.required<std::string>("branch");
  if (!reader.ok()) return std::unexpected(reader.error());
  if (mode != "branch" && mode != "worktree") return std::unexpected("bad:unknown checkout mode");
  auto context = run_pr_checkout_task(state, apps, resolve, key, root, repo);
  if (!context) return std::unexpected(context.error());
  auto done = job_result(run_blocking([&] {
    return checkout_pr_branch(context->repo.folder, context->repo.remote, context->target, mode == "worktree", branch);
  }));
  if (!done) return std::unexpected(done.error());
  return ordered_answer(checkout_result_json(*done));
}

}  // namespace

CommandTable pr_checkout_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh) {
  return {
      {"pr_checkout_info", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, checkout_info)},
      {"pr_checkout", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, checkout)},
  };
}

}  // namespace q7::forge
