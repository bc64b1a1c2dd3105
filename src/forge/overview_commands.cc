/*
 * Builds the table of two commands, one for the inbox of pull requests and one for the status of
 * projects. Each handler reads its arguments, stops on a bad one, hands the work to a collector
 * and turns the result or error into the command's answer. The handlers hold the forge and app
 * state by reference, so both must outlive the table, while the SSH config cache is kept alive by
 * shared ownership.
 */
#include "forge/inbox_internal.h"
#include "forge/pr_links.h"
#include "forge/pr_overview.h"
#include "forge/project_status_internal.h"
#include "project/app_state.h"

namespace q7::forge {
namespace {

CommandResult pr_inbox(ForgeState& state, AppState& apps, const std::shared_ptr<SshConfigCache>& ssh,
                       const Json& args) {
  ArgReader reader("pr_inbox", args);
  auto scope = reader.required<Json>("scope");
  auto force = reader.optional<bool>("force").value_or(false);
  // Checked once after all reads and before the values are used, so a bad argument starts no
  // collecting.
  if (!reader.ok()) return std::unexpected(reader.error());
  // Links are resolved per project root, when the collector asks for them. The callback captures
  // locals by reference and is valid only during this call.
  auto answer = collect_pr_inbox(state, scope, force, [&](const std::string& root) {
    return resolve_project_links(apps, root, ssh->resolver());
  });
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

}  // namespace

CommandTable pr_overview_commands(ForgeState& state, AppState& apps, std::shared_ptr<SshConfigCache> ssh) {
  // Created once per table and owned by the status handler, so successive status calls share it.
  auto cache = std::make_shared<LinkStatusCache>();
  return {
      {"pr_inbox", CommandMode::kSpawned,
       [&state, &apps, ssh](const CallContext&, const Json& args) { return pr_inbox(state, apps, ssh, args); }},
      {"pr_projects_status", CommandMode::kSpawned,
       [&state, &apps, ssh, cache](const CallContext&, const Json& args) {
         return pr_projects_status(state, *cache, apps, ssh, args);
       }},
  };
}

}  // namespace q7::forge
