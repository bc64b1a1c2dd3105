/*
 * Judges whether a path names or holds credentials, first by its lowercased components alone, then
 * by opening npmrc files and by matching the app's own file names below the protected roots. Scans
 * enter through scan_protected_paths, which gets the roots once and hands each path to
 * find_secret_stores. That tests the path as given and again with links resolved, and for a deep
 * request walks the folder below the resolved form. The first finding ends the check and becomes a
 * message about the path the caller gave; no finding is nullopt. No state is kept between calls.
 */
#include "secrets/secret_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/app_dirs.h"
#include "platform/dirs.h"
#include "secrets/secrets_internal.h"
#include "util/text.h"
#include "util/unicode_case.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

constexpr size_t kNpmrcReadLimit = 1024 * 1024;

// The number is written out in this text and not taken from kDeepCheckEntryLimit, so a change to
// that limit needs a change here too.
constexpr std::string_view kTooLargeToCheck =
    "a folder too large to check fully for secret stores (more than 20000 entries)";

// Bytes that are not valid UTF-8 are repaired before the case mapping, so a file name with broken
// bytes can still be compared.
std::string lowercase(std::string_view text) { return unicode_lowercase(to_valid_utf8(text)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_control_socket_name(std::string_view name) {
  // "q7-" and ".sock" take 8 characters, so the minimum of 9 demands at least one digit. For
  // "q7-4312.sock", 12 characters long, the slice starts at 3 and has length 4, giving "4312".
  if (name.size() < 9 || !name.starts_with("q7-") || !name.ends_with(".sock")) return false;
  std::string_view digits = name.substr(3, name.size() - 3 - 5);
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The SSH rule for ".ssh" at `at`: private keys are everything but the public and configuration files.
bool ssh_private_key(const std::vector<std::string>& c, size_t at) {
  // Counts the components below ".ssh": for home, u, .ssh, id_x with `at` 2 it is 4 - 2 - 1 = 1.
  // The folder itself (0) is no finding, so a deep walk goes on to look at its entries.
  const size_t after = c.size() - at - 1;
  if (after == 0) return false;
  if (after == 1) {
    const std::string& name = c.back();
    return !(name == "config.d" || name.ends_with(".pub") || name == "config" || name.starts_with("known_hosts") ||
             name.starts_with("authorized_keys"));
  }
  // Files directly in config.d are taken as configuration unless their name suggests a key.
  // Whatever lies in another subfolder, or deeper, falls through to the last line and counts as a
  // private key.
  if (after == 2 && c[at + 1] == "config.d") return contains(c.back(), "key") || c.back().ends_with(".pem");
  return true;
}

bool any_after(const std::vector<std::string>& c, size_t from, auto&& test) {
  for (size_t i = from; i < c.size(); ++i) {
    if (test(c[i])) return true;
  }
  return false;
}

// Tests whether a known location starts at component `at`; known_secret_location supplies each
// position in turn. The components arrive lowercased, so a name added here must be written in
// lowercase or it can't match.
std::optional<std::string> location_at(const std::vector<std::string>& c, size_t at) {
  const std::string& here = c[at];
  // Answers an empty view past the end, so a rule may look ahead without indexing outside the
  // vector.
  auto next = [&](size_t k) -> std::string_view { return at + k < c.size() ? std::string_view(c[at + k]) : ""; };
  auto has = [&](size_t k) { return at + k < c.size(); };

  if (here == ".ssh") return ssh_private_key(c, at) ? std::optional<std::string>("an SSH private key") : std::nullopt;
  if (here == ".aws" && has(1) && next(1) == "credentials") return "the AWS credentials";
  if (here == ".kube" && has(1) && next(1).starts_with("config")) return "a Kubernetes config with cluster credentials";
  if (here == ".gnupg") return "the GnuPG keyring";
  if (here == ".netrc") return "a .netrc password file";
  // The folder alone is not reported; some component below it must contain one of these words. The
  // gcloud rule further down works the same way.
  if (here == ".azure" && any_after(c, at + 1, [](const std::string& s) {
        return contains(s, "token") || contains(s, "service_principal");
      })) {
    return "the Azure CLI tokens";
  }
  if (here == "library" && has(1) && next(1) == "keychains") return "the keychains";
  if (here == ".config" && has(1)) {
    if (next(1) == "gcloud" && any_after(c, at + 2, [](const std::string& s) {
          return contains(s, "credentials") || contains(s, "access_tokens");
        })) {
      return "the Google Cloud credentials";
    }
    if (next(1) == "git" && has(2) && next(2) == "credentials") return "git's stored credentials";
    if (next(1) == "gh" && has(2) && next(2) == "hosts.yml") return "the GitHub CLI token";
  }
  if (here == ".pgpass") return "a PostgreSQL password file (.pgpass)";
  if (here == ".docker" && has(1) && next(1) == "config.json") return "the Docker credentials (.docker/config.json)";
  if (here == "postgresql" && has(1) && next(1) == "pgpass.conf") return "a PostgreSQL password file (.pgpass)";
  if (here == ".git-credentials") return "git's stored credentials";
  // The desktop's own secret stores on Linux.
  if (here == ".local" && has(2) && next(1) == "share") {
    if (next(2) == "keyrings") return "the GNOME keyrings";
    if (next(2) == "kwalletd") return "the KWallet wallets";
  }
  if (here == "apps" && has(1) && next(1) == "kwallet") return "the KWallet wallets";
  if (here == ".password-store") return "the pass password store";
  if (is_app_data_dir_name(here)) {
    // The test for `at >= 2` must come first: the indices are unsigned, and `at - 2` would wrap
    // around for a data folder near the start of the path.
    if (at >= 2 && c[at - 2] == "library" &&
        (c[at - 1] == "webkit" || c[at - 1] == "cookies" || c[at - 1] == "httpstorages")) {
      return "q7's web sign-ins (cookies and site data)";
    }
    // Looks at all later components, not just the next one, so a secret file in a subfolder of the
    // data folder is found as well.
    for (size_t i = at + 1; i < c.size(); ++i) {
      if (auto own = own_secret_file(c[i])) return std::string(*own);
    }
  }
  if (is_control_socket_name(here)) return "q7's control socket";
  return std::nullopt;
}

// Path components for comparing paths whole: the root, then the names; empty and "." components left out.
std::vector<std::string> plain_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    // A trailing slash yields an empty last component; dropping it makes "/a/b/" and "/a/b"
    // compare equal. Case and ".." are kept here, unlike in lower_components.
    if (text.empty() || text == ".") continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Compares whole names, so "/a/bc" does not count as below "/a/b". Equal paths match, and an empty
// prefix matches everything, which is why under_root skips empty roots.
bool starts_with_components(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

std::optional<fs::path> real_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  // With a null buffer realpath allocates the result, which has to be released with free. It fails
  // when a component does not exist; resolve relies on that to climb to an existing ancestor.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The canonical path, or that of the nearest existing ancestor with the remaining names appended again, or the
// path as given.
fs::path resolve(const fs::path& path) {
  if (auto whole = real_path(path)) return *whole;
  // Names are gathered from the end backwards and appended in reverse. For "/a/link/x/y", where
  // link leads to "/b" and x is missing, this holds y, x when "/a/link" resolves, and the result
  // is "/b/x/y".
  std::vector<fs::path> names;
  fs::path current = path;
  while (current.has_relative_path()) {
    fs::path name = current.filename();
    fs::path parent = current.parent_path();
    if (parent == current) break;
    names.push_back(name.empty() ? fs::path() : name);
    current = parent;
    if (auto found = real_path(current)) {
      fs::path out = *found;
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // The empty name stems from a trailing slash; appending it would put that slash back.
        if (!it->empty()) out /= *it;
      }
      return out;
    }
  }
  return path;
}

std::optional<std::string> under_root(const fs::path& candidate, const std::vector<fs::path>& roots) {
  const auto parts = plain_components(candidate);
  for (const auto& root : roots) {
    const auto root_parts = plain_components(root);
    // The roots are compared with their case intact, while the names below them are lowercased
    // before the test. A candidate equal to the root has no names left to test and gives no
    // finding.
    if (root_parts.empty() || !starts_with_components(parts, root_parts)) continue;
    // Only the first root that holds the candidate counts.
    for (size_t i = root_parts.size(); i < parts.size(); ++i) {
      if (auto own = own_secret_file(lowercase(parts[i]))) return std::string(*own);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The name rules run first since they need no file access; npmrc_with_token may open the file. The
// roots matter just for the last check.
std::optional<std::string> check_candidate(const fs::path& candidate, const std::vector<fs::path>& roots) {
  if (auto found = known_secret_location(candidate)) return found;
  if (auto found = npmrc_with_token(candidate)) return std::string(*found);
  return under_root(candidate, roots);
}

struct Finding {
  fs::path where;
  std::string description;
};

// The walk below a folder, links never followed. The entry counter is shared by the whole walk.
std::optional<Finding> deep_walk(const fs::path& top, const std::vector<fs::path>& roots) {
  struct stat st {};
  // lstat does not follow a link, so a link as `top` ends the walk at once. find_secret_stores
  // therefore passes the resolved path.
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::vector<fs::path> stack{top};
  size_t seen = 0;
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // A folder that can't be opened is skipped, and the walk goes on with the rest of the stack.
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Running out of budget is reported as a finding on `top`, so a walk cut short is not
      // mistaken for one that found nothing.
      if (++seen > kDeepCheckEntryLimit) return Finding{top, std::string(kTooLargeToCheck)};
      fs::path full = folder / entry->d_name;
      unsigned char type = entry->d_type;
      // Some file systems do not fill in d_type. If lstat fails too, the type stays unknown and
      // the entry is tested like a file but not descended into.
      if (type == DT_UNKNOWN) {
        struct stat entry_st {};
        if (::lstat(full.c_str(), &entry_st) == 0) {
          type = S_ISDIR(entry_st.st_mode) ? DT_DIR : S_ISLNK(entry_st.st_mode) ? DT_LNK : DT_REG;
        }
      }
      if (auto found = known_secret_location(full)) return Finding{full, *found};
      // Opening a link would follow it, so links are judged by their name and place alone.
      if (type != DT_DIR && type != DT_LNK) {
        if (auto found = npmrc_with_token(full)) return Finding{full, std::string(*found)};
      }
      if (auto found = under_root(full, roots)) return Finding{full, *found};
      // This moves `full` away, so it has to stay after the checks that use it.
      if (type == DT_DIR) stack.push_back(std::move(full));
    }
  }
  return std::nullopt;
}

std::string message(const fs::path& given, const Finding& finding) {
  const auto given_parts = plain_components(given);
  const auto found_parts = plain_components(finding.where);
  std::string shown = to_valid_utf8(given.string());
  std::string text;
  // "holds" is used when the finding lies strictly below the given path. If "/w" is a link to
  // "/data" and "/data/.netrc" is found, the prefix differs and the text begins "/w: a .netrc
  // password file".
  if (found_parts.size() > given_parts.size() && starts_with_components(found_parts, given_parts)) {
    text = shown + " holds " + to_valid_utf8(finding.where.string()) + " (" + finding.description + ")";
  } else {
    text = shown + ": " + finding.description;
  }
  return text + std::string(kSecretStoreTail);
}

}  // namespace

std::vector<std::string> lower_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    // ".." is dropped without being applied: "/a/../.ssh/id_x" becomes a, .ssh, id_x. The
    // comparison is purely textual; links and ".." are worked out in the resolved path that
    // find_secret_stores also tests.
    if (text.empty() || text == "." || text == ".." || text == "/") continue;
    out.push_back(lowercase(text));
  }
  return out;
}

bool is_app_data_dir_name(std::string_view name) {
  for (std::string_view id : {std::string_view("com.vellumcore.q7"), std::string_view("com.q7.desktop")}) {
    if (name == id) return true;
    // Accepts the identifier with a dotted suffix: "com.q7.desktop.dev" matches, "com.q7.desktop2"
    // does not. The size test comes first so that the index stays within the name.
    if (name.size() > id.size() && name.starts_with(id) && name[id.size()] == '.') return true;
  }
  return false;
}

// Expects a lowercased name. The prefix tests also catch neighbours such as "secrets.json.tmp".
// Any ".sock" name counts, so this suits names already known to lie in the app's own folders;
// is_control_socket_name is the stricter test used anywhere in a path.
std::optional<std::string_view> own_secret_file(std::string_view name) {
  if (name.starts_with("secrets.json")) return "q7's secret store";
  // The key that opens secrets.json is as secret as the file itself.
  if (name.starts_with("secrets.key")) return "the key of q7's secret store";
  std::string_view undotted = name;
  while (undotted.starts_with('.')) undotted.remove_prefix(1);
  if (undotted.starts_with("install-secret")) return "q7's browser install secret";
  if (name.starts_with("endpoint.json")) return "q7's agent control token";
  if (name.ends_with(".sock")) return "q7's control socket";
  return std::nullopt;
}

std::optional<std::string> known_secret_location(const fs::path& path) {
  const auto parts = lower_components(path);
  // Trying each position finds a location at any depth; the leftmost match wins. The path need not
  // exist.
  for (size_t at = 0; at < parts.size(); ++at) {
    if (auto found = location_at(parts, at)) return found;
  }
  return std::nullopt;
}

bool npmrc_has_auth_key(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim_unicode_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim_unicode_space(line.substr(0, equals));
    // A key may be scoped to a registry: "//host/:_authToken=abc" has the key
    // "//host/:_authToken", and the part after the last colon lowers to "_authtoken". The value is
    // not looked at, so an empty one counts too.
    if (size_t colon = key.rfind(':'); colon != std::string_view::npos) key.remove_prefix(colon + 1);
    std::string lowered(key);
    for (char& c : lowered) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (lowered == "_auth" || lowered == "_password" || lowered == "_authtoken") return true;
  }
  return false;
}

std::optional<std::string_view> npmrc_with_token(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty()) return std::nullopt;
  const std::string lowered = lowercase(name.string());
  if (lowered != "npmrc" && lowered != ".npmrc") return std::nullopt;
  // Non-blocking, so a FIFO of that name cannot hang the check.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file judged here is the one read below even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(kNpmrcReadLimit);
  size_t filled = 0;
  // read may deliver less than asked, so it repeats until the end of the file or the full buffer;
  // a signal merely retries. The content beyond kNpmrcReadLimit is not examined.
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  if (npmrc_has_auth_key(to_valid_utf8(bytes))) return "an .npmrc with a registry token";
  return std::nullopt;
}

std::optional<std::string> find_secret_stores(const fs::path& path, bool deep, const std::vector<fs::path>& roots) {
  const fs::path resolved = resolve(path);
  // Both forms count: the given one may carry a telling name that its link target lacks, and the
  // target may be a secret behind a harmless name. The message names the given path either way.
  for (const fs::path* candidate : {&path, &resolved}) {
    if (auto found = check_candidate(*candidate, roots)) return message(path, Finding{*candidate, *found});
  }
  if (deep) {
    if (auto found = deep_walk(resolved, roots)) return message(path, *found);
  }
  return std::nullopt;
}

fs::path resolve_existing_part(const fs::path& path) { return resolve(path); }

fs::path secret_control_dir() {
  const char* configured = std::getenv("Q7_CONTROL_DIR");
  // An empty variable counts as unset. The temporary folder is the last resort, when the data
  // folder can't be determined.
  if (configured != nullptr && configured[0] != '\0') return configured;
  if (auto data = app_data_dir()) return *data / "control";
  return platform::temp_dir() / kAppIdentifier / "control";
}

std::vector<fs::path> protected_roots() {
  fs::path control = secret_control_dir();
  // Made canonical so that the resolved candidate of find_secret_stores matches it even if the
  // folder is reached through a link. A folder that does not exist yet is used as written.
  return {real_path(control).value_or(control)};
}

std::vector<std::optional<std::string>> scan_protected_paths(const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& deep) {
  const auto roots = protected_roots();
  std::vector<std::optional<std::string>> answers;
  // Each input yields exactly one answer, with nullopt for no finding, so callers can match
  // answers to inputs by position.
  answers.reserve(paths.size() + deep.size());
  for (const auto& path : paths) answers.push_back(find_secret_stores(path, false, roots));
  for (const auto& path : deep) answers.push_back(find_secret_stores(path, true, roots));
  return answers;
}

}  // namespace q7
