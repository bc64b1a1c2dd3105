// Which review features a Gitea or Forgejo server offers, read from its own API description, and the second
// look after a write was refused for a feature the account's list promised, and the capabilities they widen.
#include <fmt/format.h>

#include <algorithm>

#include "forge/core/accounts_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitea/gitea_internal.h"

namespace q7::forge {
namespace {

// Turns the server's published API description into a short list of feature words, and those words
// into capability switches. The words are stored with the account: probe_gitea_features fetches
// the description and gitea_swagger_features derives the words, which gitea_capabilities later
// reads. When a write is refused as not found, refresh_gitea_features probes again and corrects
// the stored list. The words "resolve", "replies" and "multiline" must stay spelled alike where
// they are produced and where they are read.
constexpr uint64_t kDescriptionCap = 4 * 1024 * 1024;
constexpr std::chrono::seconds kDescriptionTimeout{10};

bool has_post(const Json& paths, const char* path) {
  auto it = paths.find(path);
  return it != paths.end() && it->is_object() && it->contains("post");
}

}  // namespace

// Features only widen the kind's base capabilities, so an empty list leaves that base unchanged.
PrCapabilities gitea_capabilities(const std::vector<std::string>& features) {
  PrCapabilities c = host_capabilities(ForgeKind::kGitea);
  if (features.empty()) return c;
  auto has = [&](std::string_view name) { return std::ranges::find(features, name) != features.end(); };
  if (has("resolve")) c.resolveThreads = true;
  if (has("replies")) {
    c.replyNeedsAnchor = false;
    c.repliesImmediate = true;
  }
  // Multi-line comments come with the new-side-only limit, so both switches are set together.
  if (has("multiline")) c.multiLineComments = c.multiLineNewSideOnly = true;
  return c;
}

std::vector<std::string> gitea_swagger_features(const Json& document) {
  std::vector<std::string> out;
  if (!document.is_object()) return out;
  auto paths = document.find("paths");
  if (paths != document.end() && paths->is_object()) {
    // Both directions are required: a server that can resolve a thread but not reopen it does not
    // get "resolve".
    if (has_post(*paths, "/repos/{owner}/{repo}/pulls/comments/{id}/resolve") &&
        has_post(*paths, "/repos/{owner}/{repo}/pulls/comments/{id}/unresolve")) {
      out.emplace_back("resolve");
    }
    if (has_post(*paths, "/repos/{owner}/{repo}/pulls/{index}/comments/{id}/replies")) out.emplace_back("replies");
  }
  if (json_find(document, "/definitions/CreatePullReviewComment/properties/extra_lines_count") != nullptr) {
    out.emplace_back("multiline");
  }
  return out;
}

// An empty list means the server answered but described nothing usable; an error means the
// question stayed open. refresh_gitea_features relies on that difference, since it rewrites the
// account only after a successful probe.
ForgeResult<std::vector<std::string>> probe_gitea_features(ForgeState& state, const ForgeAuth& auth,
                                                           std::string_view host) {
  auto answer = forge_send(*state.http, {.answer_cap = kDescriptionCap,
                                         .timeout = kDescriptionTimeout,
                                         .url = host_origin(host) + "/swagger.v1.json",
                                         .auth = &auth});
  if (!answer) return std::unexpected(answer.error());
  auto declared = http::header_value(answer->headers, "content-length");
  auto length = declared ? parse_u64_text(*declared) : std::nullopt;
  const std::string& body = answer->capped_body ? *answer->capped_body : answer->body;
  // The size is tested before the status, so an oversized error page is also reported as too
  // large. Either the declared length or the received body can trip it; exactly 4194304 bytes
  // still pass.
  if ((length && *length > kDescriptionCap) || body.size() > kDescriptionCap) {
    return std::unexpected(ForgeError::bad("the server's answer is too large"));
  }
  if (answer->status == 404 || answer->status == 410) return std::vector<std::string>{};
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(forge_error_from_response(answer->status, answer->headers, body, auth.secrets()));
  }
  auto document = parse_json(body);
  if (!document) return std::vector<std::string>{};
  return gitea_swagger_features(*document);
}

ForgeError refresh_gitea_features(ForgeState& state, const PrTarget& target, ForgeError refused,
                                  std::string_view feature) {
  const ForgeAccount& account = target.account;
  // Only a not-found refusal for a feature the account claims is worth a second probe; otherwise
  // the caller gets its own error back.
  if (account.kind != ForgeKind::kGitea || refused.kind != ForgeErrorKind::kNotFound ||
      std::ranges::find(account.features, feature) == account.features.end()) {
    return refused;
  }
  auto probed = probe_gitea_features(state, target.auth, account.host);
  // If the probe failed or still shows the feature, the cause lies elsewhere and the first error
  // stands.
  if (!probed || std::ranges::find(*probed, feature) != probed->end()) return refused;
  // The account is read again by its id, so only the feature list changes in the stored record.
  // The message below is returned even if the account is gone or the write fails.
  if (auto stored = find_forge_account(target.config_dir, account.id)) {
    stored->features = *probed;
    (void)update_forge_account(target.config_dir, *stored);
  }
  return ForgeError::bad("this isn't available on this server any more; reload the pull request");
}

}  // namespace q7::forge
