/*
 * Keeps the connected accounts as one JSON array on disk and their credentials in the secret
 * store, keyed by account id. Loading turns each record into a ForgeAccount through read_account,
 * and rendering writes it back through the same name tables, so the two directions must change
 * together. The functions that save take accounts_lock, load the list afresh and act on that copy,
 * so a change made by another thread in between is not lost. A stored credential is told apart by
 * its content: an envelope's JSON object, or else a bare token.
 */
#include <mutex>

#include "forge/core/accounts_internal.h"
#include "forge/core/text_internal.h"
#include "secrets/secret_store.h"
#include "util/files.h"

namespace q7::forge {
namespace {

constexpr const char* kFileName = "forge-accounts.json";

// These texts are the file's format. Renaming one makes records that hold the old text unreadable,
// and load_forge_accounts then gives up the whole list, not just that record.
constexpr std::pair<AuthMethod, const char*> kMethods[] = {{AuthMethod::kDevice, "device"},
                                                           {AuthMethod::kPat, "pat"},
                                                           {AuthMethod::kGhCli, "ghCli"},
                                                           {AuthMethod::kOauth, "oauth"}};
constexpr std::pair<AccountHealth, const char*> kHealth[] = {
    {AccountHealth::kOk, "ok"}, {AccountHealth::kReauth, "reauth"}, {AccountHealth::kUnknown, "unknown"}};

template <class E, size_t N>
const char* name_of(const std::pair<E, const char*> (&table)[N], E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  // Reached for an enum value without a row in the table. No row carries the empty text, so a
  // record written this way would be refused on the next load; add the row together with the enum
  // value.
  return "";
}

// The match is exact and case-sensitive: "ghCli" gives kGhCli, while "ghcli" gives nothing and
// makes read_account refuse the record.
template <class E, size_t N>
std::optional<E> value_of(const std::pair<E, const char*> (&table)[N], std::string_view name) {
  for (const auto& [v, text] : table) {
    if (name == text) return v;
  }
  return std::nullopt;
}

// Members that default when missing but must not be null.
bool present_null(const Json& record, const char* key) { return record.contains(key) && record[key].is_null(); }

std::optional<ForgeAccount> read_account(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  for (const char* key : {"scopes", "readOnly", "features", "basePath"}) {
    if (present_null(record, key)) return std::nullopt;
  }
  RecordReader r(record);
  ForgeAccount a;
  a.id = r.required<std::string>("id");
  auto kind = parse_forge_kind(r.required<std::string>("kind"));
  a.host = r.required<std::string>("host");
  a.apiBase = r.required<std::string>("apiBase");
  a.login = r.required<std::string>("login");
  a.name = r.optional<std::string>("name");
  a.avatarUrl = r.optional<std::string>("avatarUrl");
  auto method = value_of(kMethods, r.required<std::string>("authMethod"));
  a.scopes = r.value_or<std::vector<std::string>>("scopes", {});
  a.readOnly = r.value_or("readOnly", false);
  auto health = value_of(kHealth, r.required<std::string>("health"));
  a.authUser = r.optional<std::string>("authUser");
  a.org = r.optional<std::string>("org");
  a.features = r.value_or<std::vector<std::string>>("features", {});
  a.basePath = r.value_or<std::string>("basePath", "");
  a.apiVersion = r.optional<std::string>("apiVersion");
  // The required fields are judged once, after the last read, so a new field must be read above
  // this check. Unknown text counts as a failure too: an authMethod of "password" leaves method
  // empty and refuses the record instead of falling back to the member default kPat.
  if (!r.ok() || !kind || !method || !health) return std::nullopt;
  a.kind = *kind;
  a.authMethod = *method;
  a.health = *health;
  return a;
}

}  // namespace

ForgeAccount new_forge_account(std::string id, ForgeKind kind, const std::string& host) {
  ForgeAccount account;
  account.id = std::move(id);
  account.kind = kind;
  account.host = host;
  return account;
}

bool account_matches_project(const ForgeAccount& account, std::string_view host, std::string_view project) {
  if (account.host != host) return false;
  if (!account.org) return true;
  // Without a '/' the find gives npos and substr takes the whole project, so "acme" and
  // "Acme/tools/app" both match the org "ACME", while "acme-labs/app" does not.
  std::string_view first = project.substr(0, project.find('/'));
  return ascii_lower(first) == ascii_lower(*account.org);
}

ForgeResult<std::string> write_token_envelope(const TokenEnvelope& envelope) {
  OrderedJson out;
  out["access"] = envelope.access;
  if (envelope.refresh) out["refresh"] = *envelope.refresh;
  if (envelope.expiresAt) out["expiresAt"] = *envelope.expiresAt;
  if (envelope.clientId) out["clientId"] = *envelope.clientId;
  // dump throws on text that is not valid UTF-8, which a token from outside may contain. Catching
  // it here keeps to the ForgeResult contract, so callers need no handler of their own.
  try {
    return out.dump();
  } catch (const OrderedJson::exception& error) {
    return std::unexpected(ForgeError::bad(error.what()));
  }
}

std::optional<TokenEnvelope> read_token_envelope(std::string_view stored) {
  std::string trimmed(trim_unicode_space(stored));
  if (!trimmed.starts_with('{')) return std::nullopt;
  // The trimmed text starts with '{', so the first '{' in stored is that same one and the find
  // cannot fail. Starting there skips leading Unicode spaces that a JSON parser would not accept.
  auto parsed = parse_json(stored.substr(stored.find('{')));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  auto access = v.find("access");
  if (access == v.end() || !access->is_string() || access->get<std::string>().empty()) return std::nullopt;
  TokenEnvelope envelope{.access = access->get<std::string>()};
  for (const char* key : {"refresh", "clientId"}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    // A null optional member counts as absent, but one of the wrong type refuses the whole
    // envelope.
    if (!it->is_string()) return std::nullopt;
    (std::string_view(key) == "refresh" ? envelope.refresh : envelope.clientId) = it->get<std::string>();
  }
  if (auto it = v.find("expiresAt"); it != v.end() && !it->is_null()) {
    // Accepts whole numbers from zero up; -1, 1.5 and a quoted number each refuse the envelope.
    if (!it->is_number_unsigned()) return std::nullopt;
    envelope.expiresAt = it->get<uint64_t>();
  }
  return envelope;
}

std::string access_token_from_credential(std::string_view stored) {
  if (auto envelope = read_token_envelope(stored)) return envelope->access;
  return std::string(stored);
}

// The order of insertion is the order of the members in both the file and the command answer.
// Absent optionals are left out rather than written as null. Empty features and basePath are left
// out as well, and read_account's defaults bring them back as the same empty values.
OrderedJson account_to_ordered_json(const ForgeAccount& a) {
  OrderedJson out;
  put_fields(out, "id", a.id, "kind", std::string(forge_kind_text(a.kind)), "host", a.host, "apiBase", a.apiBase,
             "login", a.login);
  if (a.name) out["name"] = *a.name;
  if (a.avatarUrl) out["avatarUrl"] = *a.avatarUrl;
  put_fields(out, "authMethod", name_of(kMethods, a.authMethod), "scopes", a.scopes, "readOnly", a.readOnly, "health",
             name_of(kHealth, a.health));
  if (a.authUser) out["authUser"] = *a.authUser;
  if (a.org) out["org"] = *a.org;
  if (!a.features.empty()) out["features"] = a.features;
  if (!a.basePath.empty()) out["basePath"] = a.basePath;
  if (a.apiVersion) out["apiVersion"] = *a.apiVersion;
  return out;
}

std::string account_to_json(const ForgeAccount& account) { return to_compact(account_to_ordered_json(account)); }

std::string render_accounts_file(const std::vector<ForgeAccount>& accounts) {
  if (accounts.empty()) return "[]";
  OrderedJson list = OrderedJson::array();
  for (const auto& account : accounts) list.push_back(account_to_ordered_json(account));
  return to_pretty(list);
}

// The mutex is not recursive: code that holds it must not call update_forge_account,
// save_forge_account or save_renewed_sign_in, which lock it themselves.
std::mutex& accounts_lock() {
  static std::mutex lock;  // process-wide by design: every writer of the file or a credential takes it
  return lock;
}

std::string credential_key(std::string_view id) { return "forge." + std::string(id); }

std::vector<ForgeAccount> load_forge_accounts(const std::filesystem::path& folder) {
  auto path = folder / kFileName;
  auto text = read_file(path);
  // Before the first sign-in there is no file, and this gives an empty list with nothing set
  // aside.
  if (!text) return {};
  std::vector<ForgeAccount> accounts;
  auto parsed = parse_json(*text);
  bool readable = parsed && parsed->is_array();
  if (readable) {
    for (const auto& record : *parsed) {
      auto account = read_account(record);
      if (!account) {
        // One refused record rejects the whole file, and the accounts collected so far are
        // dropped. Returning the good ones alone would let the next save write a list from which
        // the refused record has silently vanished.
        readable = false;
        break;
      }
      accounts.push_back(std::move(*account));
    }
  }
  if (!readable) {
    (void)set_aside_unreadable(path, "code-host accounts file " + path.string() + " cannot be read",
                               {.name = std::string(kFileName) + ".bak"});
    return {};
  }
  // Azure records that have an org but no basePath get one derived from it: org "acme" gives
  // "/acme". The value is filled in memory here and reaches the file when a list loaded this way
  // is next written.
  for (auto& account : accounts) {
    if (account.kind == ForgeKind::kAzure && account.basePath.empty() && account.org)
      account.basePath = "/" + *account.org;
  }
  return accounts;
}

ForgeResult<void> write_forge_accounts(const std::filesystem::path& folder, const std::vector<ForgeAccount>& accounts) {
  auto written = atomic_write_file(folder / kFileName, render_accounts_file(accounts));
  if (!written) return std::unexpected(ForgeError::bad("cannot save accounts: " + written.error().text()));
  return {};
}

std::optional<ForgeAccount> find_forge_account(const std::filesystem::path& folder, std::string_view id) {
  for (auto& account : load_forge_accounts(folder)) {
    if (account.id == id) return account;
  }
  return std::nullopt;
}

std::optional<ForgeAccount> find_account_for_repo(const std::filesystem::path& folder, std::string_view host,
                                                  std::string_view project) {
  // The first match in file order wins. For the project "acme/app", an account without an org that
  // stands before one with the org "acme" on the same host is the one returned; save_forge_account
  // decides that order by appending.
  for (auto& account : load_forge_accounts(folder)) {
    if (account_matches_project(account, host, project)) return account;
  }
  return std::nullopt;
}

ForgeResult<void> update_forge_account(const std::filesystem::path& folder, const ForgeAccount& account) {
  std::lock_guard lock(accounts_lock());
  auto accounts = load_forge_accounts(folder);
  auto it = std::ranges::find(accounts, account.id, &ForgeAccount::id);
  // An account removed since the caller took its copy stays removed, and the call still reports
  // success. When the id is found the whole record is replaced, so the caller's copy must carry
  // the current value of the fields it does not mean to change.
  if (it == accounts.end()) return {};
  *it = account;
  return write_forge_accounts(folder, accounts);
}

// The steps run in a fixed order: delete the credentials of replaced accounts, store the new
// credential, then write the file. A secret store error returns before the write, so the file then
// still holds the old list, although credentials may already have changed.
ForgeResult<ForgeAccount> save_forge_account(const std::filesystem::path& folder, const ForgeAccount& account,
                                             const std::optional<std::string>& credential) {
  std::lock_guard lock(accounts_lock());
  auto accounts = load_forge_accounts(folder);
  // Two accounts without an org compare equal here, so one host keeps a single such account of a
  // kind.
  auto same_connection = [&](const ForgeAccount& other) {
    return other.kind == account.kind && other.host == account.host && other.org == account.org;
  };
  for (const auto& other : accounts) {
    // The account's own id is skipped because its credential is overwritten or deleted by the put
    // further down.
    if (same_connection(other) && other.id != account.id) {
      auto deleted = secret_store_put(folder, credential_key(other.id), std::nullopt);
      if (!deleted) return std::unexpected(ForgeError::bad(deleted.error()));
    }
  }
  // Removing the account's own id as well keeps push_back from creating a duplicate, and it moves
  // a reconnected account to the end.
  std::erase_if(accounts, [&](const ForgeAccount& other) { return other.id == account.id || same_connection(other); });
  auto stored = secret_store_put(folder, credential_key(account.id),
                                 credential ? std::optional<std::string_view>(*credential) : std::nullopt);
  if (!stored) return std::unexpected(ForgeError::bad(stored.error()));
  accounts.push_back(account);
  if (auto written = write_forge_accounts(folder, accounts); !written) return std::unexpected(written.error());
  return account;
}

// Three outcomes must be kept apart: an error when the store fails, an empty optional when nothing
// is stored, and otherwise the raw text, which may still be an envelope.
ForgeResult<std::optional<std::string>> read_stored_credential(const std::filesystem::path& folder,
                                                               std::string_view id) {
  auto value = secret_store_get(folder, credential_key(id));
  if (!value) return std::unexpected(ForgeError::bad(value.error()));
  return *value;
}

ForgeResult<std::optional<std::string>> stored_access_token(const std::filesystem::path& folder,
                                                            const ForgeAccount& account) {
  if (account.authMethod == AuthMethod::kGhCli) return std::optional<std::string>();
  auto stored = read_stored_credential(folder, account.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<std::string>();
  return std::optional<std::string>(access_token_from_credential(**stored));
}

ForgeResult<bool> save_renewed_sign_in(const std::filesystem::path& folder, std::string_view id,
                                       const std::string& credential) {
  std::lock_guard lock(accounts_lock());
  auto accounts = load_forge_accounts(folder);
  // The check and the put share one lock. If save_forge_account replaced this account while the
  // renewal was under way, storing now would bring back a credential under an id that no record
  // names.
  if (std::ranges::find(accounts, id, &ForgeAccount::id) == accounts.end()) return false;
  auto stored = secret_store_put(folder, credential_key(id), credential);
  if (!stored) return std::unexpected(ForgeError::bad("cannot save the renewed sign-in: " + stored.error()));
  return true;
}

}  // namespace q7::forge
