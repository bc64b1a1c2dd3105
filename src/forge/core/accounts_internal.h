// Connected accounts: the record, its file `forge-accounts.json` in the configuration folder, the credential in
// the secret store under "forge.<id>" (a token, or the JSON of a TokenEnvelope for sign-ins that renew).
//
// Nothing is cached: every operation reads the file anew. Changes of the file or of an account's credential
// hold the one accounts lock for their whole length; reads take no lock (the file is replaced atomically).
// Threads: any; every operation blocks on files and the secret store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "forge/forge.h"
#include "util/json.h"

namespace q7::forge {

enum class AuthMethod { kDevice, kPat, kGhCli, kOauth };
enum class AccountHealth { kOk, kReauth, kUnknown };

struct ForgeAccount {
  std::string id;
  ForgeKind kind = ForgeKind::kGithub;
  std::string host;
  std::string apiBase;
  std::string login;
  std::optional<std::string> name;
  std::optional<std::string> avatarUrl;
  AuthMethod authMethod = AuthMethod::kPat;
  std::vector<std::string> scopes;
  bool readOnly = false;
  AccountHealth health = AccountHealth::kUnknown;
  std::optional<std::string> authUser;
  std::optional<std::string> org;
  std::vector<std::string> features;
  std::string basePath;
  std::optional<std::string> apiVersion;

  bool operator==(const ForgeAccount&) const = default;
};

/// A credential that renews: what a token endpoint gave.
struct TokenEnvelope {
  std::string access;
  std::optional<std::string> refresh;
  std::optional<uint64_t> expiresAt;  // Unix milliseconds
  std::optional<std::string> clientId;

  bool operator==(const TokenEnvelope&) const = default;
};

/// The record every sign-in starts from: pat, health unknown, everything else empty.
ForgeAccount new_forge_account(std::string id, ForgeKind kind, const std::string& host);
/// The account serves `project` on `host`: same host byte for byte, and no org or the project's first segment
/// equal to the org without regard to ASCII case.
bool account_matches_project(const ForgeAccount& account, std::string_view host, std::string_view project);

/// Compact JSON: "access", then "refresh", "expiresAt", "clientId" when present.
ForgeResult<std::string> write_token_envelope(const TokenEnvelope& envelope);
/// The envelope in a stored credential, or none when the text is a bare token (or anything else).
std::optional<TokenEnvelope> read_token_envelope(std::string_view stored);
/// The envelope's access, or the whole text unchanged.
std::string access_token_from_credential(std::string_view stored);

OrderedJson account_to_ordered_json(const ForgeAccount& account);
/// The compact JSON text of a command answer.
std::string account_to_json(const ForgeAccount& account);
/// The file form: the indented array, "[]" when empty.
std::string render_accounts_file(const std::vector<ForgeAccount>& accounts);

/// The accounts lock (one per process).
std::mutex& accounts_lock();

/// Never fails: unreadable is empty; unparsable is set aside to "<name>.bak" (a taken name gets "-2"... before
/// ".bak"; a line on standard error) and empty.
std::vector<ForgeAccount> load_forge_accounts(const std::filesystem::path& folder);
/// The caller holds the accounts lock. Failure: bad "cannot save accounts: <error>".
ForgeResult<void> write_forge_accounts(const std::filesystem::path& folder, const std::vector<ForgeAccount>& accounts);
std::optional<ForgeAccount> find_forge_account(const std::filesystem::path& folder, std::string_view id);
std::optional<ForgeAccount> find_account_for_repo(const std::filesystem::path& folder, std::string_view host,
                                                  std::string_view project);
/// Replaces the stored record with the same id; an unknown id writes nothing.
ForgeResult<void> update_forge_account(const std::filesystem::path& folder, const ForgeAccount& account);
/// Saves a new or reconnected account: the same connection (kind, host, org) under another id is replaced and
/// its credential deleted; the credential is stored (or deleted when none); the account goes last.
ForgeResult<ForgeAccount> save_forge_account(const std::filesystem::path& folder, const ForgeAccount& account,
                                             const std::optional<std::string>& credential);
ForgeResult<std::optional<std::string>> read_stored_credential(const std::filesystem::path& folder,
                                                               std::string_view id);
/// None for ghCli accounts (nothing stored for them).
ForgeResult<std::optional<std::string>> stored_access_token(const std::filesystem::path& folder,
                                                            const ForgeAccount& account);
/// Stores a renewed credential only while the account is still in the file; false when it is gone.
/// Failure: bad "cannot save the renewed sign-in: <error>".
ForgeResult<bool> save_renewed_sign_in(const std::filesystem::path& folder, std::string_view id,
                                       const std::string& credential);

std::string credential_key(std::string_view id);

}  // namespace q7::forge
