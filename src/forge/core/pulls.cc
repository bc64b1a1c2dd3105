/*
 * Turns the text that names a pull request into a target for host calls, and keeps the stored
 * account in step with how those calls end. `resolve_pr_target` parses the key, finds the account,
 * checks the project against that account's kind and then refreshes the credential; each step
 * needs the one before it. After a call, the two update functions work on a copy of the account
 * and store it only when something changed, dropping the cached token of a refused sign-in. The
 * remaining functions are helpers that classify host errors, fingerprint files and compare times
 * and texts.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/app_dirs.h"
#include "forge/core/account_ops.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "util/quote.h"

namespace q7::forge {
namespace {

std::string quoted(std::string_view text) { return quote_for_message(text); }

// A kind without a project check of its own fits no project.
bool project_fits_kind(ForgeKind kind, std::string_view project) {
  auto fits = account_ops(kind).project_fits;
  return fits != nullptr && fits(project);
}

// The text starts with "bad:"; callers that build a `ForgeError::bad` cut these four characters
// off again.
std::string invalid_key(std::string_view text) { return "bad:invalid pull request key " + quoted(text); }

// An api-version the account's requests learnt on the way is stored with the account.
void adopt_learnt_api_version(ForgeAccount& account) {
  auto learnt = account_ops(account.kind).learnt_api_version;
  if (learnt == nullptr) return;
  if (auto version = learnt(account.id)) account.apiVersion = version;
}

}  // namespace

std::string PrKey::canonical() const { return fmt::format("{}/{}#{}", host, project, number); }

// Cuts at the last '#' and the first '/': "host/team/app#12" gives host "host", project "team/app"
// and number 12. A slash in the project is thus kept, and number 0 is refused.
std::expected<PrKey, std::string> parse_pr_key(std::string_view text) {
  size_t hash = text.rfind('#');
  if (hash == std::string_view::npos) return std::unexpected(invalid_key(text));
  auto number = parse_u64_text(text.substr(hash + 1));
  if (!number || *number == 0) return std::unexpected(invalid_key(text));
  std::string_view front = text.substr(0, hash);
  size_t slash = front.find('/');
  if (slash == std::string_view::npos) return std::unexpected(invalid_key(text));
  std::string_view host = front.substr(0, slash);
  std::string_view project = front.substr(slash + 1);
  // Keys of other hosts may name Azure DevOps Server projects: the kind shows only with the account.
  bool azure = project_fits_kind(ForgeKind::kAzure, project);
  // On the Azure DevOps Services host only the Azure form will do. On other hosts either form
  // passes, and `resolve_pr_target` narrows it once the account's kind is known.
  bool project_ok = host == kAzureServicesHost ? azure : is_valid_project_path(project) || azure;
  if (!project_ok || !is_valid_host(host)) return std::unexpected(invalid_key(text));
  return PrKey{std::string(host), std::string(project), *number};
}

std::string account_host_label(const PrKey& key) {
  if (key.host != kAzureServicesHost) return key.host;
  // The organisation is the project's first segment: "org/proj/repo" adds "/org" to the host. A
  // project without a slash is added whole.
  return key.host + "/" + key.project.substr(0, key.project.find('/'));
}

// The key is parsed before the config folder is looked up, so a malformed key fails without
// reading any account.
ForgeResult<KeyedAccount> account_for_pr_key(std::string_view key_text) {
  auto key = parse_pr_key(key_text);
  if (!key) return std::unexpected(ForgeError::bad(key.error().substr(4)));
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(ForgeError::bad("cannot resolve config dir: " + folder.error()));
  auto account = find_account_for_repo(*folder, key->host, key->project);
  if (!account) return std::unexpected(ForgeError::auth("no account connected for " + account_host_label(*key)));
  return KeyedAccount{std::move(*key), std::move(*account), std::move(*folder)};
}

ForgeResult<PrTarget> resolve_pr_target(ForgeState& state, std::string_view key_text) {
  auto found = account_for_pr_key(key_text);
  if (!found) return std::unexpected(found.error());
  // `parse_pr_key` let through every form that some kind might use; only here can the project be
  // held to the rule of the account's own kind.
  if (!project_fits_kind(found->account.kind, found->key.project)) {
    return std::unexpected(ForgeError::bad(invalid_key(key_text).substr(4)));
  }
  auto auth = refresh_token(found->config_dir, state, found->account);
  if (!auth) return std::unexpected(auth.error());
  return PrTarget{std::move(found->key), std::move(found->account), std::move(*auth), std::move(found->config_dir)};
}

// Success sets the health to ok and an auth failure to reauth, save for the exception below. Other
// failures, such as a network error, leave it as it was.
void update_account_health(ForgeState& state, const PrTarget& target, const ForgeError* failure) {
  ForgeAccount copy = target.account;
  // A refused renewable sign-in that is still valid keeps its health; an api-version learnt on the way is stored
  // all the same.
  if (failure == nullptr) {
    copy.health = AccountHealth::kOk;
  } else if (failure->kind == ForgeErrorKind::kAuth &&
             !(renews_itself(copy) && sign_in_still_valid(target.config_dir, copy.id))) {
    {
      // The lock has its own scope, so it is released before the account is written to disk.
      MutexLock lock(state.gh_cli_tokens.mutex);
      state.gh_cli_tokens.value.erase(copy.id);
    }
    copy.health = AccountHealth::kReauth;
  }
  // Runs after every outcome, even a failure, and before the comparison, so that a new version
  // alone is enough to store the account.
  adopt_learnt_api_version(copy);
  // Nothing is written when the call taught nothing new, which spares a file write after each
  // ordinary request.
  if (copy.health == target.account.health && copy.apiVersion == target.account.apiVersion) return;
  (void)update_forge_account(target.config_dir, copy);
}

// The counterpart of `update_account_health` for writes: it touches `readOnly` and leaves `health`
// alone.
void update_account_read_only(ForgeState& state, const std::filesystem::path& config_dir, const ForgeAccount& account,
                              const ForgeError* failure) {
  ForgeAccount copy = account;
  if (failure == nullptr) {
    copy.readOnly = false;
  } else if (failure->kind == ForgeErrorKind::kAuth) {
    // A refusal is ignored only when the sign-in renews itself and the stored one is still valid.
    if (!renews_itself(copy) || !sign_in_still_valid(config_dir, copy.id)) {
      {
        MutexLock lock(state.gh_cli_tokens.mutex);
        state.gh_cli_tokens.value.erase(copy.id);
      }
      copy.readOnly = true;
    }
  }
  adopt_learnt_api_version(copy);
  // A newly learnt api-version also counts as a change, even when the flag stays the same.
  if (copy.readOnly == account.readOnly && copy.apiVersion == account.apiVersion) return;
  (void)update_forge_account(config_dir, copy);
}

ForgeError graphql_error_to_refusal(ForgeError error) {
  constexpr std::string_view kPrefix = "GraphQL: ";
  // Only network-kind errors that carry the prefix are candidates, so auth and other kinds keep
  // their meaning for the account updates.
  if (error.kind != ForgeErrorKind::kNetwork || !error.message.starts_with(kPrefix)) return error;
  std::string lowered = ascii_lower(error.message);
  // These words point to a passing fault of the host, so the error stays a network error and does
  // not become a refusal.
  for (std::string_view transient : {"something went wrong", "timeout", "timed out"}) {
    if (lowered.find(transient) != std::string::npos) return error;
  }
  std::string_view rest = error.message;
  while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  // The prefix may be repeated: "GraphQL: GraphQL: no" ends as "no". `rest` still points into
  // `error.message`, so it is copied out here.
  return ForgeError::bad(std::string(rest));
}

bool is_head_mismatch_message(std::string_view message) {
  std::string lowered = ascii_lower(message);
  auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  if (has("head branch was modified") || has("expected head")) return true;
  // "head" alone is too common a word, so a second phrase about a mismatch must occur as well.
  return has("head") && (has("expected") || has("does not match") || has("didn't match"));
}

// Large diffs hash each file's whole text: libcrypto's SHA-256 uses the processor's SHA instructions where it has
// them (several times libsodium's portable code), and the pieces are hashed in place instead of joined first.
std::string blob_fingerprint(std::string_view path, std::string_view content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const char separator = '\0';
  bool hashed = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(context.get(), path.data(), path.size()) == 1 &&
                EVP_DigestUpdate(context.get(), &separator, 1) == 1 &&
                EVP_DigestUpdate(context.get(), content.data(), content.size()) == 1 &&
                EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length >= 10;
  // Covers a failure at any step above. The same bytes are joined and hashed in one go, so the
  // fingerprint does not depend on which way was taken.
  if (!hashed) {
    std::string input(path);
    input += separator;
    input += content;
    std::string fallback = sha256_bytes(input);
    std::copy_n(fallback.begin(), 10, digest);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(20, '0');
  for (size_t i = 0; i < 10; ++i) {
    // The high half of the byte comes first: 0x3F becomes "3f". Ten bytes fill the 20 characters.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

bool same_update_time(std::string_view a, std::string_view b) {
  auto at_a = parse_timestamp_ms(a);
  auto at_b = parse_timestamp_ms(b);
  // Instants are compared only when both parse, so "10:00Z" and "12:00+02:00" of one day are
  // equal; otherwise the texts must match exactly.
  if (at_a && at_b) return *at_a == *at_b;
  return a == b;
}

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the CR only; the LF is copied on the next turn. A CR as the last character has no
    // follower and stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string normalize_comment_text(std::string_view text) {
  // The trim reads the temporary made by `lf_line_ends`, which lives until the string is built, so
  // both calls belong in one expression.
  return std::string(trim_unicode_space(lf_line_ends(text)));
}

bool pr_changed_since(const SinceArg& since, const Json& answer, const char* updated_pointer,
                      const char* head_pointer) {
  return !same_update_time(json_str(answer, updated_pointer), since.updatedAt) ||
         json_str(answer, head_pointer) != since.headSha;
}

}  // namespace q7::forge
