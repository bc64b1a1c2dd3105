// Azure DevOps state changes, the cheap change check of a loaded pull request, and the look-up of a comment
// that may have been posted by an earlier attempt.
#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// The largest number of threads `azure_find_posted` will search; exactly 1000 is still accepted.
constexpr size_t kAzurePostedThreadBound = 1000;

}  // namespace

WriteOutcome azure_send_write(ForgeState& state, const AccountApiRef& view, const std::string& method,
                              std::string_view address, const Json& body) {
  auto answer = azure_send(state, view, method, address, body);
  // These answers must not pass as a completed write, so they are turned into an authentication
  // error before the general conversion.
  if (answer && (answer->status == 203 || (answer->status >= 300 && answer->status <= 399))) {
    return ForgeError::auth(std::string(kAzureTokenRefused));
  }
  // A rejected api-version is relearnt, but the write is not sent again here. Even a successful
  // relearning returns an error, and the caller's next attempt uses the new version.
  if (answer && answer->status == 400 && answer->body.find(kAzureVersionMarker) != std::string::npos) {
    if (auto relearnt = azure_relearn_api_version(state, view); !relearnt) return relearnt.error();
    return ForgeError::bad("the server's REST API version changed; q7 adjusted to it \u2014 try again");
  }
  return write_outcome_of(std::move(answer), view.auth);
}

WriteOutcome azure_set_state(ForgeState& state, const PrTarget& target, StateChange change) {
  AccountApiRef view = account_api_ref(target);
  auto url = azure_pull_request_url(view, target.key);
  if (!url) return url.error();
  // Any change other than closing sets the pull request to "active".
  Json body = {{"status", change == StateChange::kClose ? "abandoned" : "active"}};
  return azure_send_write(state, view, "PATCH", azure_add_api_version(view, *url), body);
}

ForgeResult<bool> azure_head_changed(ForgeState& state, const PrTarget& target, const std::optional<SinceArg>& since) {
  AccountApiRef view = account_api_ref(target);
  auto reads = azure_read_pull_parts(state, view, target.key);
  if (!reads) return std::unexpected(reads.error());
  // With nothing to compare against, one freshly read part is enough to report a change.
  if (!since) return reads->pull.fresh || reads->iterations.first || reads->threads.first;
  // The stamp draws on the pull request, its iterations and its threads, so it is not limited to
  // the head commit.
  std::string stamp = azure_pr_change_stamp(reads->pull.json, reads->iterations.second, reads->threads.second);
  auto latest = azure_parse_latest_iteration(reads->iterations.second);
  // Without an iteration the head is empty, which counts as changed unless the caller's `headSha`
  // is empty too.
  std::string head = latest ? latest->source_commit : "";
  return !same_update_time(stamp, since->updatedAt) || head != since->headSha;
}

ForgeResult<std::vector<PrThread>> azure_find_posted(ForgeState& state, const PrTarget& target) {
  AccountApiRef view = account_api_ref(target);
  auto user = azure_connection_user(state, view);
  if (!user) return std::unexpected(user.error());
  // The latest iteration's id is needed twice: in the threads request and again when the answer is
  // parsed.
  auto latest = azure_latest_iteration(state, view, target.key);
  if (!latest) return std::unexpected(latest.error());
  auto url = azure_pr_resource_url(view, target.key, "threads", fmt::format("$iteration={}", latest->id));
  if (!url) return std::unexpected(url.error());
  auto answer = azure_get_json(state, view, *url);
  if (!answer) return std::unexpected(answer.error());
  std::vector<Json> threads;
  // An answer without a "value" array is treated as having no threads, not as an error.
  if (const Json* value = json_find(*answer, "/value"); value != nullptr && value->is_array()) {
    threads.assign(value->begin(), value->end());
  }
  // Beyond the bound the result is an error, because an empty or partial list could be read as
  // "not posted" and lead to a second copy of the comment.
  if (threads.size() > kAzurePostedThreadBound) {
    return std::unexpected(
        ForgeError::network("could not check whether the comment was already posted (too many threads)"));
  }
  return azure_parse_threads(threads, AzureViewer{.id = user->id, .login = user->name}, latest->id);
}

}  // namespace q7::forge
