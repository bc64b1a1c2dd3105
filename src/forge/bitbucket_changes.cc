// Bitbucket Cloud and Data Center state changes: the Cloud decline, and the Data Center decline and reopen
// with the pull request's version, asked again once when another change got in between.
#include <fmt/format.h>

#include "forge/bitbucket_dc_internal.h"
#include "forge/bitbucket_internal.h"
#include "forge/hostinfo_internal.h"
#include "forge/text_internal.h"

namespace q7::forge {
namespace {

struct BbdcVersioned {
  std::string head;
  uint64_t version = 0;
};

ForgeResult<BbdcVersioned> bbdc_read_version(ForgeState& state, const PrTarget& target, const std::string& pr) {
  auto pull = forge_get_json(*state.http, pr, target.auth);
  if (!pull) return std::unexpected(pull.error());
  return BbdcVersioned{.head = json_str(*pull, "/fromRef/latestCommit"), .version = json_u64_at(*pull, "/version").value_or(0)};
}

}  // namespace

WriteOutcome bitbucket_set_state(ForgeState& state, const PrTarget& target, StateChange change) {
  if (change != StateChange::kClose) return ForgeError::bad("not-supported: This code host does not support that here");
  auto pr = bitbucket_pull_request_url(target.account.host, target.key.project, target.key.number);
  if (!pr) return pr.error();
  return forge_send_write(*state.http, ForgeRequest{.method = "POST", .url = *pr + "/decline", .auth = &target.auth});
}

WriteOutcome bbdc_set_state(ForgeState& state, const PrTarget& target, StateChange change) {
  if (change != StateChange::kClose && change != StateChange::kReopen) {
    return ForgeError::bad("not-supported: This code host does not support that here");
  }
  const char* action = change == StateChange::kClose ? "decline" : "reopen";
  auto pr = bbdc_pr_url(target);
  if (!pr) return pr.error();
  auto first = bbdc_read_version(state, target, *pr);
  if (!first) return first.error();
  uint64_t version = first->version;
  for (int attempt = 1;; ++attempt) {
    auto answer = forge_execute(*state.http, {.body = Json::object(), .method = "POST",
                                              .url = fmt::format("{}/{}?version={}", *pr, action, version),
                                              .auth = &target.auth});
    if (!answer) {
      if (answer.error().kind == ForgeErrorKind::kNetwork) return WriteUnknown{answer.error().message};
      return answer.error();
    }
    uint16_t status = answer->status;
    if (status == 409 && attempt == 1) {
      auto again = bbdc_read_version(state, target, *pr);
      if (!again) return again.error();
      if (again->head != first->head) return ForgeError::stale("the pull request has new commits; reload first");
      version = again->version;
      continue;
    }
    if (status == 409 || status == 400) {
      ForgeError error = forge_error_from_response(status, answer->headers, answer->body, target.auth.secrets());
      return ForgeError::bad(error_message_without_kind(error));
    }
    if (status >= 500) return WriteUnknown{fmt::format("HTTP {}", status)};
    auto checked = forge_check_status_redacted(std::move(*answer), target.auth);
    if (!checked) return checked.error();
    return WriteConfirmed{};
  }
}

}  // namespace q7::forge
