// The Azure DevOps request frame: the api-version goes into the address as the request leaves, a refused token
// in any of its forms becomes one auth error, and a server that refuses the version is probed once for the one it
// takes. Also the Server probe and the signed-in user of the connection data.
#include <fmt/format.h>

#include <array>

#include "forge/azure/azure_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Sends Azure DevOps requests and turns the answers into JSON or a ForgeError. Plain reads and
// writes pass through azure_api_version_error, which calls azure_send and, when the server refuses
// the version, azure_relearn_api_version. That runs the probe and stores the version under the
// account in the shared AzureProcessState. The probe calls forge_execute directly, so it can't
// re-enter the version retry. The process mutex is held around map access only, not during a
// request.
constexpr std::array<std::string_view, 3> kAzureKnownVersions = {"7.1", "7.0", "6.0"};

ForgeError azure_token_refused() { return ForgeError::auth(std::string(kAzureTokenRefused)); }

ForgeError azure_version_changed() {
  return ForgeError::bad("the server's REST API version changed; q7 adjusted to it \u2014 try again");
}

// Status 400 also covers ordinary bad requests, so the body must name the marker as well. Callers
// test this before check_azure_status, which consumes the response.
bool azure_names_version_marker(const ForgeResponse& response) {
  return response.status == 400 && response.body.find(kAzureVersionMarker) != std::string::npos;
}

// The status is checked before the body is parsed, so an error page is reported as its status and
// not as broken JSON.
ForgeResult<AzureJsonAnswer> azure_read_answer(ForgeResponse response, const ForgeAuth& auth) {
  auto checked = check_azure_status(std::move(response), auth.secrets());
  if (!checked) return std::unexpected(checked.error());
  auto json = parse_azure_json(checked->body);
  if (!json) return std::unexpected(json.error());
  return AzureJsonAnswer{.json = std::move(*json), .headers = std::move(checked->headers)};
}

// True for an id of zeros and dashes only, and for an empty one, where the search finds nothing
// either.
bool azure_anonymous_id(std::string_view id) { return id.find_first_not_of("0-") == std::string_view::npos; }

}  // namespace

// Returns HTTP error statuses as ordinary answers; the caller must check them. A redirect surfaces
// as a network error and is reported as a refused token. This rests on the word "redirect" in the
// message, so rewording that text would change the kind of error.
ForgeResult<ForgeResponse> azure_send(ForgeState& state, const AccountApiRef& view, const std::string& method,
                                      std::string_view address, const std::optional<Json>& body) {
  ForgeRequest request{.method = method, .url = azure_fill_api_version(view, address), .auth = view.auth};
  if (body) request.body = *body;
  auto answer = forge_execute(*state.http, std::move(request));
  if (!answer && answer.error().kind == ForgeErrorKind::kNetwork &&
      answer.error().message.find("redirect") != std::string::npos) {
    return std::unexpected(azure_token_refused());
  }
  return answer;
}

// Sends once and reads the answer unless the version was refused. After relearning, a GET is sent
// once more. A second refusal goes through azure_read_answer like any other answer, so there is no
// loop.
ForgeResult<AzureJsonAnswer> azure_api_version_error(ForgeState& state, const AccountApiRef& view,
                                                     const std::string& method, std::string_view address,
                                                     const std::optional<Json>& body) {
  // Read before relearning, which overwrites the stored version; the retry address needs both the
  // old and the new one.
  std::string old_version = azure_api_version(view);
  auto answer = azure_send(state, view, method, address, body);
  if (!answer) return std::unexpected(answer.error());
  if (!azure_names_version_marker(*answer)) return azure_read_answer(std::move(*answer), *view.auth);
  auto changed = azure_relearn_api_version(state, view);
  if (!changed) return std::unexpected(changed.error());
  // A write is never sent twice: the user's retry goes out with the version just learnt.
  if (!*changed || method != "GET") return std::unexpected(azure_version_changed());
  std::string again =
      azure_replace_api_version(azure_fill_api_version(view, address), old_version, azure_api_version(view));
  auto second = azure_send(state, view, method, again, body);
  if (!second) return std::unexpected(second.error());
  return azure_read_answer(std::move(*second), *view.auth);
}

// Drops the headers. A caller that needs them, for instance to page on, must use
// azure_api_version_error itself.
ForgeResult<Json> azure_get_json(ForgeState& state, const AccountApiRef& view, std::string_view address) {
  auto answer = azure_api_version_error(state, view, "GET", address);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->json);
}

// The answer is either a stored body, marked fresh = false and without headers, or a new response
// with them. A refused version is not relearnt on this path.
ForgeResult<AzureJsonAnswer> azure_get_json_cached(ForgeState& state, const AccountApiRef& view,
                                                   std::string_view address) {
  auto answer = forge_get_cached(*state.http, azure_fill_api_version(view, address), *view.auth);
  if (!answer) {
    const ForgeError& error = answer.error();
    // On this path a redirect shows as its status in the message: "HTTP 302" contains "HTTP 3".
    if (error.kind == ForgeErrorKind::kNetwork && error.message.find("HTTP 3") != std::string::npos) {
      return std::unexpected(azure_token_refused());
    }
    return std::unexpected(error);
  }
  if (auto* cached = std::get_if<std::string>(&*answer)) {
    auto json = parse_azure_json(*cached);
    if (!json) return std::unexpected(json.error());
    return AzureJsonAnswer{.json = std::move(*json), .fresh = false};
  }
  auto& fresh = std::get<ForgeResponse>(*answer);
  // Azure DevOps can answer a refused token with 203 and a sign-in page. Checked before parsing,
  // which would report that page as bad JSON instead.
  if (fresh.status == 203) return std::unexpected(azure_token_refused());
  auto json = parse_azure_json(fresh.body);
  if (!json) return std::unexpected(json.error());
  return AzureJsonAnswer{.json = std::move(*json), .headers = std::move(fresh.headers)};
}

// True when the version found differs from the one in use. False means the server takes the
// present version, so sending again with another would not help.
ForgeResult<bool> azure_relearn_api_version(ForgeState& state, const AccountApiRef& view) {
  auto org = azure_org_base_url(view);
  if (!org) return std::unexpected(org.error());
  auto found = azure_server_sign_in_probe(state, *org, *view.auth);
  if (!found) return std::unexpected(found.error());
  // Compared before the store below, after which the two would be equal.
  bool changed = *found != azure_api_version(view);
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  memory.api_versions[view.account_id] = *found;
  return changed;
}

// Tries the known versions from newest to oldest and returns the first accepted. Only a version
// refusal moves on to the next; any other failure ends the probe. A server that refuses 7.1 but
// takes 7.0 costs two requests.
ForgeResult<std::string> azure_server_sign_in_probe(ForgeState& state, const std::string& collection,
                                                    const ForgeAuth& auth) {
  auto redirected = [] { return std::unexpected(ForgeError::auth("the server redirected the sign-in")); };
  for (std::string_view version : kAzureKnownVersions) {
    std::string url = fmt::format("{}/_apis/projects?$top=1&api-version={}", collection, version);
    auto answer = forge_execute(*state.http, {.url = url, .auth = &auth});
    if (!answer) {
      if (answer.error().kind == ForgeErrorKind::kNetwork &&
          answer.error().message.find("redirect") != std::string::npos) {
        return redirected();
      }
      return std::unexpected(answer.error());
    }
    // A redirect can arrive as an error or as a 3xx answer; both give the same message.
    if (answer->status >= 300 && answer->status <= 399) return redirected();
    if (azure_names_version_marker(*answer)) continue;
    // Must precede check_azure_status, which would report this 401 without the advice to use a
    // personal access token.
    if (answer->status == 401 && offers_only_windows_sign_in(answer->headers)) {
      return std::unexpected(ForgeError::auth("This server accepts Windows sign-in only; use a personal access token"));
    }
    auto checked = check_azure_status(std::move(*answer), auth.secrets());
    if (!checked) return std::unexpected(checked.error());
    return std::string(version);
  }
  return std::unexpected(ForgeError::bad("Azure DevOps Server 2020 or newer is needed"));
}

// Answers from memory after the first success. The first lock ends before the request, so a slow
// server doesn't block other users of the state; two threads may then both ask, and the last
// stores its result.
ForgeResult<AzureConnectionUser> azure_connection_user(ForgeState& state, const AccountApiRef& view) {
  AzureProcessState& memory = azure_process_state();
  {
    MutexLock lock(memory.mutex);
    if (auto it = memory.users.find(view.account_id); it != memory.users.end()) return it->second;
  }
  auto org = azure_org_base_url(view);
  if (!org) return std::unexpected(org.error());
  auto answer = azure_get_json(state, view, *org + "/_apis/connectionData");
  if (!answer) return std::unexpected(answer.error());
  AzureConnectionUser user{.id = json_str(*answer, "/authenticatedUser/id")};
  // A successful answer may still describe an anonymous user, so the id decides. The check comes
  // before the store, so a refused token is not remembered as a user.
  if (azure_anonymous_id(user.id)) {
    return std::unexpected(ForgeError::auth("Azure DevOps did not accept the token for this organization"));
  }
  user.displayName = json_opt_str(*answer, "/authenticatedUser/providerDisplayName");
  auto account_name = json_opt_str(*answer, "/authenticatedUser/properties/Account/$value");
  // A missing or empty account name falls back to the display name, then to "me".
  user.name = account_name && !account_name->empty() ? *account_name : user.displayName.value_or("me");
  MutexLock lock(memory.mutex);
  memory.users[view.account_id] = user;
  return user;
}

void azure_forget_connection_user(const std::string& account_id) {
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  memory.users.erase(account_id);
}

// Clears what the maps hold for one account under a single lock. iteration_changes has a compound
// key and must be searched. A new per-account map in AzureProcessState needs its line here, or its
// data outlives the account.
void azure_forget_account(const std::string& account_id) {
  AzureProcessState& memory = azure_process_state();
  MutexLock lock(memory.mutex);
  memory.api_versions.erase(account_id);
  memory.users.erase(account_id);
  std::erase_if(memory.iteration_changes, [&](const auto& entry) { return entry.first.account_id == account_id; });
  memory.recent_projects.erase(account_id);
  memory.linked_projects.erase(account_id);
  memory.project_lists.erase(account_id);
  memory.inbox.erase(account_id);
  memory.pause_until.erase(account_id);
}

// The remembered user must go first; otherwise azure_connection_user would answer from memory and
// the token would not be tried at all.
ForgeResult<TokenOwner> azure_verify_token(ForgeState& state, const AccountApiRef& ref) {
  azure_forget_connection_user(ref.account_id);
  auto user = azure_connection_user(state, ref);
  if (!user) return std::unexpected(user.error());
  return TokenOwner{.login = user->name, .name = user->displayName};
}

}  // namespace q7::forge
