// Opening a GitLab merge request: from a fork it names the base project by its id, read first.
#include "forge/core/host_row.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"

namespace q7::forge {

// Prepares the request without sending it. The merge request is opened on the source project, and
// the target project's id goes into the body when the two differ.
ForgeResult<CreateCall> gitlab_create_call(ForgeState& state, const PrTarget& target, const NewPull& pull) {
  bool fork = pull.cross_repo && pull.head_project;
  // The fork's URL needs both `cross_repo` and `head_project`. With either one missing, the
  // target's own project is used.
  auto source = gitlab_project_url(target.account.host, fork ? *pull.head_project : target.key.project);
  if (!source) return std::unexpected(source.error());
  Json body = {{"source_branch", pull.head_branch},
               {"target_branch", pull.base},
               {"title", pull.draft ? "Draft: " + pull.title : pull.title},
               {"description", pull.body},
               {"remove_source_branch", false}};
  // The target is known here only by its path, while the body needs the numeric id, hence the
  // extra read. If that read fails, no call is returned.
  if (pull.cross_repo) {
    auto base = gitlab_project_url(target.account.host, target.key.project);
    if (!base) return std::unexpected(base.error());
    auto project = forge_get_json(*state.http, *base, target.auth);
    if (!project) return std::unexpected(project.error());
    const Json* id = json_find(*project, "/id");
    body["target_project_id"] = id != nullptr ? *id : Json(nullptr);
  }
  return CreateCall{*source + "/merge_requests", std::move(body), "iid", "web_url"};
}

}  // namespace q7::forge
