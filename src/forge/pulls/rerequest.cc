// `pr_rerequest_review`: asks one person again for a review (GitHub, Gitea and Forgejo) and answers the
// reloaded pull request.
#include <fmt/format.h>

#include "forge/core/account_views_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/state_command.h"
#include "forge/pulls/changes_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/people_internal.h"
#include "forge/pulls/rerequest_internal.h"

namespace q7::forge {
namespace {

ForgeError not_supported_here() { return ForgeError::bad("not-supported: this code host does not support that here"); }

ForgeResult<PrDetail> rerequest_on_host(ForgeState& state, const PrTarget& target, const std::string& login) {
  if (target.account.readOnly)
    return std::unexpected(ForgeError::scope("this sign-in is read-only; reconnect with write access"));
  if (!account_capabilities(target).rerequestReview) return std::unexpected(not_supported_here());
  if (!is_valid_user_name(login)) return std::unexpected(ForgeError::bad("invalid user name"));
  auto pull_of_host = host_ops(target.account.kind).review_requests_at;
  if (pull_of_host == nullptr) return std::unexpected(not_supported_here());
  auto pull = pull_of_host(target);
  if (!pull) return std::unexpected(pull.error());
  WriteOutcome outcome = forge_send_write(*state.http, ForgeRequest{.body = Json{{"reviewers", Json::array({login})}},
                                                                    .method = "POST",
                                                                    .url = *pull + "/requested_reviewers",
                                                                    .auth = &target.auth});
  if (const auto* unknown = std::get_if<WriteUnknown>(&outcome)) {
    return std::unexpected(ForgeError::network("state-unknown: " + unknown->reason));
  }
  if (const auto* error = std::get_if<ForgeError>(&outcome)) return std::unexpected(*error);
  return fetch_pr_detail(state, target);
}

CommandResult rerequest_review(ForgeState& state, const Json& args) {
  ArgReader reader("pr_rerequest_review", args);
  auto key = reader.required<std::string>("key");
  auto login = reader.required<std::string>("login");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto detail = command_outcome(state, *target, rerequest_on_host(state, *target, login));
  if (!detail) return std::unexpected(detail.error());
  return ordered_answer(OrderedJson::parse(pr_detail_to_json(*detail)));
}

}  // namespace

void add_rerequest_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_rerequest_review", rerequest_review));
}

}  // namespace q7::forge
