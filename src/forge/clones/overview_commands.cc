#include "core/app_dirs.h"
#include "forge/clones/pr_create_internal.h"
#include "forge/clones/pr_links.h"
#include "forge/clones/pr_overview.h"
#include "forge/clones/pr_repo_jobs_internal.h"
#include "forge/clones/project_status_internal.h"
#include "forge/pulls/inbox_internal.h"
#include "git/paths.h"
#include "project/app_state.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

CommandResult pr_inbox(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_inbox", args);
  auto scope = reader.required<Json>("scope");
  auto force = reader.optional<bool>("force").value_or(false);
  if (!reader.ok()) return std::unexpected(reader.error());
  auto answer = collect_pr_inbox(
      state, scope, force, [&](const std::string& root) { return resolve_project_links(state, apps, root, resolve); });
  if (!answer) return std::unexpected(answer.error());
  return text_answer(*answer);
}

CommandResult pr_projects_status(ForgeState& state, LinkStatusCache& cache, AppState& apps,
                                 const std::shared_ptr<SshConfigCache>& ssh, const Json& args) {
  ArgReader reader("pr_projects_status", args);
  auto roots = reader.required<std::vector<std::string>>("roots");
  auto force = reader.optional<bool>("force").value_or(false);
  if (!reader.ok()) return std::unexpected(reader.error());
  auto statuses = collect_projects_status(state, cache, apps, roots, force, ssh->resolver());
  if (!statuses) return std::unexpected(statuses.error());
  return ordered_answer(project_statuses_to_json(*statuses));
}

// The creation record of `repo` in the open project `root`, gathered on the blocking pool.
ForgeResult<CreateInfo> create_info_for(AppState& apps, const SshResolver& resolve, const std::string& root,
                                        const std::string& repo, const std::optional<std::string>& base,
                                        const std::vector<ForgeAccount>& accounts) {
  auto entry = apps.open_project_entry(root);
  if (!entry) return std::unexpected(ForgeError::bad(entry.error()));
  fs::path canonical = entry->first;
  auto job = run_blocking([&]() -> std::expected<CreateInfo, std::string> {
    auto folder = git::git_resolve_repo(canonical, repo);
    if (!folder) return std::unexpected(folder.error());
    return gather_pr_create_info(*folder, root, repo, base, accounts, resolve);
  });
  if (!job) return std::unexpected(ForgeError::bad(job.error()));
  if (!*job) return std::unexpected(ForgeError::bad(job->error()));
  return std::move(**job);
}

CommandResult pr_create_info(AppState& apps, const std::shared_ptr<SshConfigCache>& ssh, const Json& args) {
  ArgReader reader("pr_create_info", args);
  auto root = reader.required<std::string>("root");
  auto repo = reader.required<std::string>("repo");
  auto base = reader.optional<std::string>("base");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto config_dir = app_config_dir();
  if (!config_dir) return std::unexpected("bad:cannot resolve config dir: " + config_dir.error());
  auto info = create_info_for(apps, ssh->resolver(), root, repo, base, load_forge_accounts(*config_dir));
  if (!info) return std::unexpected(forge_error_display(info.error()));
  return ordered_answer(create_info_to_json(*info));
}

std::expected<CreateReq, std::string> read_create_req(const Json& value) {
  auto invalid = [](std::string why) { return std::unexpected("invalid args `req` for command `pr_create`: " + why); };
  if (!value.is_object()) return invalid("expected an object");
  RecordReader reader(value);
  CreateReq req{
      .title = reader.required<std::string>("title"),
      .body = reader.optional<std::string>("body").value_or(""),
      .base = reader.required<std::string>("base"),
      .draft = reader.optional<bool>("draft").value_or(false),
      .reviewers = reader.optional<std::vector<std::string>>("reviewers").value_or(std::vector<std::string>{}),
      .labels = reader.optional<std::vector<std::string>>("labels").value_or(std::vector<std::string>{})};
  if (!reader.ok()) return invalid(reader.error().message);
  return req;
}

CommandResult pr_create(ForgeState& state, AppState& apps, const SshResolver& resolve, const Json& args) {
  ArgReader reader("pr_create", args);
  auto root = reader.required<std::string>("root");
  auto repo = reader.required<std::string>("repo");
  auto req_value = reader.required<Json>("req");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto req = read_create_req(req_value);
  if (!req) return std::unexpected(req.error());
  auto config_dir = app_config_dir();
  if (!config_dir) return std::unexpected("bad:cannot resolve config dir: " + config_dir.error());
  auto accounts = load_forge_accounts(*config_dir);
  auto info = create_info_for(apps, resolve, root, repo, req->base, accounts);
  if (!info) return std::unexpected(forge_error_display(info.error()));
  auto created = create_pull_request(state, *config_dir, accounts, *info, *req);
  if (info->baseLink && info->baseLink->accountId) {
    auto account = std::ranges::find(accounts, *info->baseLink->accountId, &ForgeAccount::id);
    if (account != accounts.end()) {
      update_account_read_only(state, *config_dir, *account, created ? nullptr : &created.error());
    }
  }
  if (!created) return std::unexpected(forge_error_display(created.error()));
  return text_answer(created_pr_to_json(*created));
}

}  // namespace

CommandTable pr_overview_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh) {
  auto cache = std::make_shared<LinkStatusCache>();
  return {
      {"pr_inbox", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, pr_inbox)},
      {"pr_projects_status", CommandMode::kSpawned,
       [&state, &apps, ssh, cache](const CallContext&, const Json& args) {
         return pr_projects_status(state, *cache, apps, ssh, args);
       }},
      {"pr_create_info", CommandMode::kSpawned,
       [&apps, ssh](const CallContext&, const Json& args) { return pr_create_info(apps, ssh, args); }},
      {"pr_create", CommandMode::kSpawned, bind_repo_command(state, apps, ssh, pr_create)},
  };
}

}  // namespace q7::forge
