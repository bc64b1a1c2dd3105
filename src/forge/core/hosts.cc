/*
 * Validates host text and derives addresses, scopes and ids from it. Typed text enters through
 * `parse_server_address`, or through `parse_server_address_and_path`, which cuts off the path,
 * sends the host to the former and the path to `normalize_server_path`. `is_valid_host` is the
 * common gate, also run before an API base is built or the token runner is called; it accepts
 * lower case only, so typed text is lowered first. Since a parsed host carries no scheme,
 * `is_loopback_host` decides again later between http and https. `parse_url` is a separate reader
 * for complete addresses and does not apply the host rules.
 */
#include <fmt/format.h>

#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "util/random.h"

namespace q7::forge {
namespace {

ForgeError bad(std::string message) { return ForgeError::bad(std::move(message)); }

// Accepts 1 to 65535, so "0" and "65536" fail; one leading plus sign is dropped before parsing.
bool valid_port(std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  auto value = parse_u64_text(port);
  return value && *value >= 1 && *value <= 65535;
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_hex_upper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// Valid only for hex digits, so callers check with `is_hex_upper` first. Setting bit 0x20 lowers a
// letter: 'F' becomes 'f', and 5 + 10 gives 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool ends_with_legacy(std::string_view host) { return host.ends_with(kAzureLegacySuffix); }

}  // namespace

// Cuts the port at the last colon and compares exactly, so "localhost:3000" counts, but
// "LOCALHOST" and other 127.x addresses do not.
bool is_loopback_host(std::string_view host) {
  size_t colon = host.rfind(':');
  std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  return name == "localhost" || name == "127.0.0.1";
}

bool is_valid_host(std::string_view host) {
  size_t colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  // The length limit applies to the name without its port.
  if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') return false;
  // Upper case is refused rather than folded. A second colon or a bracket also fails here, which
  // rules out IPv6 literals.
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

std::string host_origin(std::string_view host) {
  return (is_loopback_host(host) ? "http://" : "https://") + std::string(host);
}

ForgeResult<std::string> api_base_for_host(ForgeKind kind, std::string_view host) {
  if (!is_valid_host(host)) return std::unexpected(bad("invalid host " + std::string(host)));
  bool loopback = is_loopback_host(host);
  switch (kind) {
    case ForgeKind::kGithub:
      if (host == kGithubWebHost) return std::string(kGithubApi);
      if (host.ends_with(kGithubDataResidencySuffix)) return "https://api." + std::string(host);
      return host_origin(host) + "/api/v3";
    case ForgeKind::kGitlab:
      return host_origin(host) + "/api/v4";
    case ForgeKind::kGitea:
      // `host_origin` would produce a plain http address for a loopback host, so kinds that insist
      // on https must refuse it before calling that. GitHub and GitLab accept loopback.
      if (loopback) return std::unexpected(bad("only https servers are supported"));
      return host_origin(host) + "/api/v1";
    case ForgeKind::kBitbucket:
      if (host == kBitbucketWebHost) return std::string(kBitbucketApi);
      return std::unexpected(
          bad("this kind is Bitbucket Cloud (bitbucket.org) only; add a self-hosted server as "
              "Bitbucket Data Center"));
    case ForgeKind::kAzure:
      if (loopback) return std::unexpected(bad("Azure DevOps Server must be reached over https"));
      if (ends_with_legacy(host)) return std::unexpected(bad("use the organization name for Azure DevOps Services"));
      return host_origin(host);
    case ForgeKind::kBitbucketDc:
      if (loopback) return std::unexpected(bad("only https servers are supported"));
      return host_origin(host) + "/rest/api/latest";
  }
  // Reached only by a value outside the listed kinds. The switch has no default, which lets a
  // compiler warn when a new kind is not handled.
  return std::unexpected(bad("invalid host " + std::string(host)));
}

ForgeResult<std::string> api_base_for_host_checked(ForgeKind kind, std::string_view host) {
  auto base = api_base_for_host(kind, host);
  if (!base) return base;
  if (!parse_url(*base)) return std::unexpected(bad("invalid API base"));
  return base;
}

std::optional<std::string> credential_scope_for_org(ForgeKind kind, const std::optional<std::string>& org) {
  if (kind != ForgeKind::kAzure) return std::nullopt;
  if (org) return "/" + *org + "/";
  // The length is given explicitly because construction from a plain literal would stop at the NUL
  // and leave just "/", a prefix of every absolute path.
  return std::string("/\0/", 3);
}

ForgeResult<std::string> parse_server_address(std::string_view text) {
  std::string trimmed(trim_unicode_space(text));
  auto invalid = [&] { return std::unexpected(bad("not a valid server address: " + trimmed)); };
  std::string scheme = "https";
  std::string rest = trimmed;
  if (size_t sep = trimmed.find("://"); sep != std::string::npos) {
    scheme = ascii_lower(trimmed.substr(0, sep));
    rest = trimmed.substr(sep + 3);
  }
  rest = ascii_lower(strip_trailing_slashes(rest));
  // Trailing slashes are already gone, so a slash still present means a path, which this function
  // does not accept.
  if (rest.find_first_of("/?#@") != std::string::npos || !is_valid_host(rest)) return invalid();
  if (scheme == "https") {
    // Drops the default port, four characters, so that both spellings of one server yield the same
    // host.
    if (rest.ends_with(":443")) rest.resize(rest.size() - 4);
    return rest;
  }
  if (scheme == "http") {
    // The scheme is lost in the result and `host_origin` restores http only for loopback, so no
    // other host can be accepted as http.
    if (is_loopback_host(rest)) return rest;
    return std::unexpected(bad("only https servers are supported"));
  }
  return invalid();
}

ForgeResult<HostAndPath> parse_server_address_and_path(std::string_view text) {
  std::string trimmed(trim_unicode_space(text));
  std::optional<std::string> scheme;
  std::string rest = trimmed;
  if (size_t sep = trimmed.find("://"); sep != std::string::npos) {
    scheme = trimmed.substr(0, sep);
    rest = trimmed.substr(sep + 3);
  }
  // Checked over host and path together, before the split, so these characters are refused in the
  // path too.
  if (rest.find_first_of("#?@\\") != std::string::npos) {
    return std::unexpected(bad("not a valid server address: " + trimmed));
  }
  size_t slash = rest.find('/');
  std::string host_part = rest.substr(0, slash);
  std::string path_part = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto host = parse_server_address(scheme ? *scheme + "://" + host_part : host_part);
  if (!host) return std::unexpected(host.error());
  auto path = normalize_server_path(path_part);
  if (!path) return std::unexpected(path.error());
  return HostAndPath{*host, *path};
}

// Gives "" for no path, otherwise a leading slash and no trailing one: "//a/b/" becomes "/a/b". An
// empty segment in the middle, as in "a//b", is a failure and is not collapsed.
ForgeResult<std::string> normalize_server_path(std::string_view path) {
  std::string text(trim_unicode_space(path));
  size_t begin = text.find_first_not_of('/');
  text = begin == std::string::npos ? "" : text.substr(begin);
  text = strip_trailing_slashes(text);
  if (text.empty()) return std::string();
  auto fail = [&] { return std::unexpected(bad("not a valid server path: /" + text)); };
  std::vector<std::string> segments;
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    segments.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (segments.size() > 3) return fail();
  for (const auto& s : segments) {
    if (s.empty() || s.size() > 64 || s == "." || s == "..") return fail();
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // `isalnum` depends on the locale, so the second test keeps bytes of 0x80 and above out.
      if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) continue;
      if (c == '-' || c == '.' || c == '_' || c == '~') continue;
      // The length test comes first and keeps the two reads behind '%' inside the segment.
      if (c != '%' || i + 2 >= s.size() || !is_hex_upper(s[i + 1]) || !is_hex_upper(s[i + 2])) return fail();
      int byte = hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]);
      bool printable = byte >= 0x20 && byte <= 0x7E;
      bool alnum = std::isalnum(byte) != 0;
      // Only escapes of characters that cannot stand unescaped here pass: "%20" is 2 * 16 + 0 = 32
      // and is kept, "%41" is 'A' and is refused. Refusing the escaped dot, slashes and percent
      // sign keeps "..", a separator or a second escape from appearing after decoding.
      if (!printable || alnum || std::string_view("%-./\\_~").find(static_cast<char>(byte)) != std::string_view::npos) {
        return fail();
      }
      i += 2;
    }
  }
  std::string joined;
  for (const auto& s : segments) joined += "/" + s;
  return joined;
}

// A check of form only: exactly one '@' with something on both sides, at most 254 bytes, and no
// space, colon or control character. A domain without a dot passes.
bool is_plausible_email(std::string_view text) {
  if (text.empty() || text.size() > 254) return false;
  size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at == text.size() - 1 ||
      text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  if (has_unicode_space(text) || text.find(':') != std::string_view::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
    // C1 controls U+0080..U+009F are the UTF-8 pairs C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::string new_account_id(ForgeKind kind) {
  static constexpr const char* kPrefixes[] = {"gh", "gl", "gt", "bb", "az", "bd"};
  // Keeps the low 32 bits, which fit the eight zero-padded digits: 42 is written as "0000002a".
  uint32_t number = static_cast<uint32_t>(random_u64());
  // The prefix is looked up by the enumerator's number, so the array must follow the order of
  // `ForgeKind` and grow with it.
  return fmt::format("{}-{:08x}", kPrefixes[static_cast<int>(kind)], number);
}

ForgeResult<std::string> read_gh_cli_token(std::string_view host, const GhRunner& runner) {
  // Runs before the runner sees the host, so it receives neither spaces nor a leading '-' that a
  // command line could read as an option.
  if (!is_valid_host(host)) return std::unexpected(bad("invalid host " + std::string(host)));
  auto run = runner(host);
  if (!run) return std::unexpected(ForgeError::auth(run.error()));
  std::string not_logged_in = "gh not logged in to " + std::string(host);
  if (run->exit_status != 0) return std::unexpected(ForgeError::auth(not_logged_in));
  std::string token(trim_unicode_space(run->out));
  // The trim removes the newline that ends the output. Nothing left, or a space inside, means the
  // output is not a token, and it is reported like a failed login.
  if (token.empty() || has_unicode_space(token)) return std::unexpected(ForgeError::auth(not_logged_in));
  return token;
}

std::string Url::origin() const {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + shown + ":" + std::to_string(port);
}

std::optional<Url> parse_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(text.substr(0, sep));
  for (char c : url.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information is discarded and not reported. Searching for the last '@' keeps an earlier
  // one from being taken for the start of the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  // An IPv6 host contains colons itself, so its port is looked for only behind the closing
  // bracket, where nothing but ":port" may follow.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = ascii_lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    url.host = ascii_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    auto port = parse_u64_text(port_text);
    if (!port || port_text.starts_with('+') || *port > 65535) return std::nullopt;
    url.port = static_cast<int>(*port);
  } else {
    // Also used when a colon has nothing after it. Schemes other than http and https get 0,
    // meaning no known port.
    url.port = url.scheme == "https" ? 443 : url.scheme == "http" ? 80 : 0;
  }
  size_t query = tail.find('?');
  url.path = std::string(tail.substr(0, query));
  if (url.path.empty()) url.path.push_back('/');
  // A bare '?' and no '?' at all both leave the query empty.
  if (query != std::string_view::npos) url.query = std::string(tail.substr(query + 1));
  return url;
}

}  // namespace q7::forge
