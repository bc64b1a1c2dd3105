// Azure DevOps addresses (organization, repository, pull request, its resources, the api-version), the answer
// checks that see a refused token in a 203, a redirect or an HTML page, the adapter's process-wide memory, and
// the projects the remotes of a clone name.
#include <fmt/format.h>

#include <algorithm>

#include "forge/azure/azure_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

ForgeError no_azure_org() { return ForgeError::bad("this account has no Azure DevOps organization"); }

std::string azure_trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Empty pieces are kept: "a//b" gives three pieces and an empty text gives one. The exact size
// checks of the callers therefore reject doubled slashes.
std::vector<std::string> azure_split_slashes(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    out.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Accepts upper case, unlike `azure_org_ok`, which is applied to names already put in lower case.
bool azure_plain_org_name(std::string_view name) {
  if (name.empty() || name.size() > 50 || name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string azure_replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and the loop would never end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool azure_org_ok(std::string_view org) {
  return !org.empty() && org.size() <= 50 && org.front() != '-' && org.back() != '-' &&
         std::ranges::all_of(org, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A name as Azure encodes it, however the remote wrote it.
std::string azure_reencode(std::string_view name) { return encode_azure_name(decode_azure_name(name)); }

// Brings the different spellings of a remote to one path: the organization in lower case, project
// and repository re-encoded. "MyOrg", "app" and "web" give "myorg/app/web", with "myorg" also
// returned as the organization.
std::optional<RemoteMatch> azure_services_found(std::string_view org, std::string_view project, std::string_view repo) {
  std::string lower_org = ascii_lower(org);
  if (!azure_org_ok(lower_org)) return std::nullopt;
  std::string path = lower_org + "/" + azure_reencode(project) + "/" + azure_reencode(repo);
  if (!is_valid_azure_project(path)) return std::nullopt;
  return RemoteMatch{std::string(kAzureServicesHost), path, lower_org};
}

// Chooses the layout by host, then requires an exact number of segments with the fixed words in
// their places. An address with anything extra is no match rather than a guess.
std::optional<RemoteMatch> azure_services_match(const RemoteAddress& address) {
  auto segments = azure_split_slashes(address.path);
  const std::string& host = address.host;
  if (host == kAzureSshHost || host == kAzureLegacySshHost) {
    // The SSH form is "v3/org/project/repo", with no "_git" segment.
    if (segments.size() == 4 && segments[0] == "v3") return azure_services_found(segments[1], segments[2], segments[3]);
    return std::nullopt;
  }
  if (address.ssh) return std::nullopt;
  if (host == kAzureServicesHost) {
    // The short form leaves out the project, which then has the repository's name:
    // "myorg/_git/app" becomes "myorg/app/app".
    if (segments.size() == 3 && segments[1] == "_git")
      return azure_services_found(segments[0], segments[2], segments[2]);
    if (segments.size() == 4 && segments[2] == "_git")
      return azure_services_found(segments[0], segments[1], segments[3]);
    return std::nullopt;
  }
  if (!host.ends_with(kAzureLegacySuffix)) return std::nullopt;
  // On the legacy hosts the organization is the part before the suffix. It must be a single label,
  // so a remainder with a dot is refused.
  std::string_view org = std::string_view(host).substr(0, host.size() - kAzureLegacySuffix.size());
  if (org.empty() || org.find('.') != std::string_view::npos) return std::nullopt;
  // The collection segment is optional and is dropped before counting:
  // "DefaultCollection/app/_git/web" is then read as project "app" and repository "web".
  if (!segments.empty() && ascii_lower(segments[0]) == "defaultcollection") segments.erase(segments.begin());
  if (segments.size() == 2 && segments[0] == "_git") return azure_services_found(org, segments[1], segments[1]);
  if (segments.size() == 3 && segments[1] == "_git") return azure_services_found(org, segments[0], segments[2]);
  return std::nullopt;
}

// Tries the accounts in their given order and returns the first that fits. An account whose base
// path or layout does not fit is passed over, so a later one on the same host can still match.
std::optional<RemoteMatch> azure_server_match(const RemoteAddress& address, std::string_view effective,
                                              const std::vector<ForgeAccount>& accounts) {
  auto segments = azure_split_slashes(address.path);
  for (const ForgeAccount& account : accounts) {
    if (account.kind != ForgeKind::kAzure || account.host == kAzureServicesHost || account.basePath.empty()) continue;
    if (!remote_on_server(address, effective, account.host)) continue;
    std::string_view base_text = account.basePath;
    while (base_text.starts_with('/')) base_text.remove_prefix(1);
    auto base = azure_split_slashes(base_text);
    // At least one segment must follow the base path; this also keeps the comparison below within
    // `segments`.
    if (segments.size() <= base.size()) continue;
    bool base_fits = true;
    // Only the remote's segment is re-encoded, so the account's base path must already be in
    // encoded form. The comparison is case-sensitive.
    for (size_t i = 0; i < base.size(); ++i) base_fits = base_fits && base[i] == azure_reencode(segments[i]);
    if (!base_fits || !account.org) continue;
    // These views point into `segments`, which must stay unchanged while they are in use.
    std::vector<std::string_view> rest(segments.begin() + static_cast<long>(base.size()), segments.end());
    std::string_view project, repo;
    // With base path "/tfs/Main", the remote path "tfs/Main/app/_git/web" leaves "app", "_git",
    // "web": project "app", repository "web". When only "_git" and a name are left, that name
    // serves as both.
    if (rest.size() == 2 && rest[0] == "_git") {
      project = repo = rest[1];
    } else if (rest.size() == 3 && rest[1] == "_git") {
      project = rest[0];
      repo = rest[2];
    } else {
      continue;
    }
    std::string path = *account.org + "/" + azure_reencode(project) + "/" + azure_reencode(repo);
    if (is_valid_azure_project(path)) return RemoteMatch{account.host, path, account.org};
  }
  return std::nullopt;
}

}  // namespace

// The one instance is built on first use, and the language makes that step thread-safe. Later
// access to `api_versions` needs `mutex`, as in `cached_azure_api_version`.
AzureProcessState& azure_process_state() {
  static AzureProcessState state;
  return state;
}

ForgeResult<ForgeResponse> check_azure_status(ForgeResponse response, const std::vector<std::string>& secrets) {
  // 203 lies in the success range, so it has to be caught before the general status check.
  // Redirects are likewise reported as an authentication error instead of being followed here.
  if (response.status == 203 || (response.status >= 300 && response.status <= 399)) {
    return std::unexpected(ForgeError::auth(std::string(kAzureTokenRefused)));
  }
  return forge_check_status(std::move(response), secrets);
}

// A body that is empty or only white space is a valid answer and becomes JSON null. JSON cannot
// begin with "<", so such a body is taken as a page and reported as a refused token, not as a
// parse error.
ForgeResult<Json> parse_azure_json(std::string_view body) {
  size_t first = body.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return Json(nullptr);
  if (body[first] == '<') return std::unexpected(ForgeError::auth(std::string(kAzureTokenRefused)));
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(ForgeError::network("unexpected response: " + parsed.error().message));
  return std::move(*parsed);
}

std::optional<std::string> cached_azure_api_version(const std::string& account_id) {
  AzureProcessState& state = azure_process_state();
  MutexLock lock(state.mutex);
  auto it = state.api_versions.find(account_id);
  if (it == state.api_versions.end()) return std::nullopt;
  // The version is copied while the lock is held, so the caller keeps no reference into the shared
  // map.
  return it->second;
}

// True when at least one scheme is offered and none is bearer or basic: "Negotiate, NTLM" gives
// true, "Negotiate, Basic" false. Without the header the answer is false. Repeated headers are
// judged together.
bool offers_only_windows_sign_in(const http::HeaderMap& headers) {
  bool any = false;
  auto [begin, end] = headers.equal_range("www-authenticate");
  for (auto it = begin; it != end; ++it) {
    const std::string& value = it->second;
    // A value with control or non-ASCII characters is ignored whole and counts neither way.
    if (!std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) continue;
    size_t at = 0;
    while (at < value.size()) {
      size_t stop = value.find_first_of(", \t", at);
      if (stop == std::string::npos) stop = value.size();
      std::string piece = value.substr(at, stop - at);
      at = stop + 1;
      // Pieces with "=" are parameters such as a realm, not scheme names; empty pieces come from a
      // comma followed by a space.
      if (piece.empty() || piece.find('=') != std::string::npos) continue;
      std::string scheme = ascii_lower(piece);
      if (scheme == "bearer" || scheme == "basic") return false;
      any = true;
    }
  }
  return any;
}

ForgeResult<std::string> azure_account_org(const AccountApiRef& view) {
  if (!view.org) return std::unexpected(no_azure_org());
  // A Server account keeps its collection as `org` and the collection's path (with any "tfs/") as its base path.
  std::string_view source = *view.org;
  // With org "Main", the base path "/tfs/Main" replaces it as the source, while "/Main" adds
  // nothing and `org` is kept.
  if (!view.base_path.empty() && view.base_path != "/" + *view.org) source = view.base_path;
  std::string text = azure_trim_slashes(source);
  auto segments = azure_split_slashes(text);
  // Accepts "name" or "tfs/name" and no deeper path; the "tfs" comparison is case-sensitive.
  bool valid = segments.size() == 1   ? is_valid_azure_org(segments[0])
               : segments.size() == 2 ? segments[0] == "tfs" && is_valid_azure_org(segments[1])
                                      : false;
  if (!valid) return std::unexpected(no_azure_org());
  return text;
}

bool is_valid_azure_org(std::string_view name) {
  // A name outside the plain form, such as a Server collection's, is tested by the project check,
  // with "x" and "y" filling the other two places.
  return azure_plain_org_name(name) || is_valid_azure_project(fmt::format("{}/x/y", name));
}

ForgeResult<std::string> azure_path_org(const AccountApiRef& view) {
  auto org = azure_account_org(view);
  if (!org) return org;
  // "tfs/Main" gives "Main". Without a slash `rfind` returns npos, and adding 1 wraps to 0, so the
  // whole name is kept.
  return org->substr(org->rfind('/') + 1);
}

ForgeResult<std::string> azure_org_base_url(const AccountApiRef& view) {
  auto base = api_base_for_host(ForgeKind::kAzure, view.host);
  if (!base) return base;
  auto org = azure_account_org(view);
  if (!org) return org;
  // The full form with any "tfs/" belongs in the URL; `azure_path_org` gives the short form for
  // comparing with project paths.
  return *base + "/" + *org;
}

ForgeResult<std::pair<std::string, std::string>> azure_split_project(const AccountApiRef& view, const PrKey& key) {
  const std::string& path = key.project;
  size_t first = path.find('/');
  size_t second = first == std::string::npos ? std::string::npos : path.find('/', first + 1);
  // `second` is npos when the path has fewer than two slashes, so "org/project" ends here.
  if (second == std::string::npos) {
    return std::unexpected(ForgeError::bad("Azure DevOps projects are organization/project/repository"));
  }
  auto org = azure_path_org(view);
  if (!org) return std::unexpected(org.error());
  std::string rest = path.substr(second + 1);
  // URLs are built from the account's organization, not the key's, so a mismatch would address a
  // repository of the same name in the wrong place. Letter case is ignored, and a fourth segment
  // is refused with the same error.
  if (ascii_lower(path.substr(0, first)) != ascii_lower(*org) || rest.find('/') != std::string::npos) {
    return std::unexpected(ForgeError::bad("this pull request belongs to another organization"));
  }
  return std::pair{path.substr(first + 1, second - first - 1), rest};
}

ForgeResult<std::string> azure_repo_api_url(const AccountApiRef& view, const PrKey& key) {
  auto split = azure_split_project(view, key);
  if (!split) return std::unexpected(split.error());
  auto base = azure_org_base_url(view);
  if (!base) return base;
  return fmt::format("{}/{}/_apis/git/repositories/{}", *base, split->first, split->second);
}

ForgeResult<std::string> azure_pull_request_url(const AccountApiRef& view, const PrKey& key) {
  auto repo = azure_repo_api_url(view, key);
  if (!repo) return repo;
  return fmt::format("{}/pullrequests/{}", *repo, key.number);
}

ForgeResult<std::string> azure_pr_resource_url(const AccountApiRef& view, const PrKey& key, std::string_view resource,
                                               std::string_view query) {
  auto repo = azure_repo_api_url(view, key);
  if (!repo) return repo;
  // `query` comes without "?" or a trailing "&": "$iteration=3" yields
  // "?$iteration=3&api-version=" and the version.
  std::string joint = query.empty() ? "" : std::string(query) + "&";
  return fmt::format("{}/pullRequests/{}/{}?{}api-version={}", *repo, key.number, resource, joint,
                     azure_api_version(view));
}

std::string azure_add_api_version(const AccountApiRef& view, std::string_view address) {
  char joint = address.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}{}api-version={}", address, joint, azure_api_version(view));
}

// A version kept in process memory wins over the account's own, and the default serves only when
// both are missing. URLs built after a version is relearnt thus pick it up without a change to the
// account.
std::string azure_api_version(const AccountApiRef& view) {
  if (auto kept = cached_azure_api_version(view.account_id)) return *kept;
  return view.api_version.empty() ? std::string(kAzureDefaultApiVersion) : view.api_version;
}

std::string azure_fill_api_version(const AccountApiRef& view, std::string_view text) {
  // The placeholder is a single character, not a terminated string, so the view is given its
  // length of 1.
  return azure_replace_all(std::string(text), std::string_view(&kAzureVersionPlaceholder, 1), azure_api_version(view));
}

std::string azure_replace_api_version(std::string_view address, std::string_view old_version,
                                      std::string_view new_version) {
  // The parameter name is part of the search, so the same digits elsewhere in the address stay as
  // they are.
  return azure_replace_all(std::string(address), fmt::format("api-version={}", old_version),
                           fmt::format("api-version={}", new_version));
}

// The Services' https and SSH addresses, then those of a connected Server collection.
std::optional<RemoteMatch> azure_match_remote(const RemoteAddress& address, std::string_view effective,
                                              const std::vector<ForgeAccount>& accounts) {
  // Services addresses are recognised without any account; only the Server match depends on the
  // connected ones.
  if (auto found = azure_services_match(address)) return found;
  return azure_server_match(address, effective, accounts);
}

}  // namespace q7::forge
