// GitHub's sign-in requests: the token check and the server check of GitHub Enterprise Server.
#include <fmt/format.h>

#include "forge/core/account_ops.h"
#include "forge/core/text_internal.h"

namespace q7::forge {

// Asks GitHub who owns a token and which version a server runs. The token check sends one request
// to /user, takes the scopes from a response header and the login, name and avatar from the body,
// and stops at the first step that fails.
ForgeResult<TokenOwner> github_verify_token(ForgeState& state, const AccountApiRef& ref) {
  const ForgeAuth& auth = *ref.auth;
  auto base = api_base_for_host(ForgeKind::kGithub, ref.host);
  if (!base) return std::unexpected(base.error());
  auto answer = forge_send_checked(*state.http, *base + "/user", auth);
  if (!answer) return std::unexpected(answer.error());
  TokenOwner owner;
  // Scopes are optional: without a usable header the list stays empty and the check still
  // succeeds, so an empty list does not prove that the token has no rights.
  if (auto header = http::header_value(answer->headers, "x-oauth-scopes"); header && is_header_text(*header)) {
    ScopeReader reader(*header);
    while (auto scope = reader.next_scope()) owner.scopes.push_back(std::move(*scope));
  }
  auto body = parse_json_answer(answer->body, auth.secrets());
  if (!body) return std::unexpected(body.error());
  owner.login = json_str(*body, "/login");
  owner.avatarUrl = json_opt_str(*body, "/avatar_url");
  owner.name = json_opt_str(*body, "/name");
  return owner;
}

std::expected<OrderedJson, std::string> github_server_probe(ForgeState& state, const std::string& host,
                                                            const std::string&) {
  // GitHub Enterprise Server reports its version as installed_version in the answer of /meta.
  return probe_server_version(state, ForgeKind::kGithub, host, "/meta", "/installed_version", true, "a GitHub server");
}

}  // namespace q7::forge
