// What the user types to name Azure DevOps: an organization of the Services, or a Server collection's address,
// the encoding of the names they hold, and the project paths of pull-request keys made of them.
#include <fmt/format.h>

#include <algorithm>

#include "forge/azure/azure_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "util/form_decode.h"

namespace q7::forge {
namespace {

constexpr std::string_view kCollectionMessage =
    "enter the collection URL, e.g. https://tfs.example.com/tfs/DefaultCollection";
// Reports a name that cannot be used, whereas the message above reports an address of the wrong
// shape.
constexpr std::string_view kCollectionNameMessage =
    "the collection name must be plain ASCII (letters, digits, spaces, - _ .) and at most 64 characters once encoded";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The match is case-sensitive, so both parsers lower-case the typed text before asking.
bool is_legacy_azure_host(std::string_view host) { return host.ends_with(kAzureLegacySuffix); }

// Lower-case hex is refused so that an escape has one spelling, the one encode_azure_name writes:
// "%C3" passes, "%c3" does not.
bool azure_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Accepts a segment only in the canonical form of encode_azure_name, so two spellings of one name
// cannot become two keys. "my%20project" passes; "My%20project" fails on the capital and
// "my%2Dproject" on an escape for a character that may stand plainly.
bool azure_segment_ok(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') continue;
    if (c != '%' || i + 2 >= segment.size() || !azure_upper_hex(segment[i + 1]) || !azure_upper_hex(segment[i + 2])) {
      return false;
    }
    int byte = std::stoi(std::string(segment.substr(i + 1, 2)), nullptr, 16);
    // Escapes stand for what may not appear plainly: never a letter, digit, '-', '.', '_', '%', '/', '\' or a
    // control character.
    bool plain = std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '%' || byte == '/' ||
                 byte == '\\' || byte < 0x20 || byte == 0x7F;
    if (plain) return false;
    // Skips the two hex digits; the loop's own increment passes the '%'.
    i += 2;
  }
  return true;
}

}  // namespace

// Reduces a bare name, a Services URL or a legacy host to the lower-case organization name.
// Anything after the organization in a URL is dropped, so a pasted project link works too.
ForgeResult<std::string> normalize_azure_org(std::string_view input) {
  // Kept as typed, apart from outer spaces and trailing slashes, because the error message repeats
  // it.
  std::string quoted = without_trailing_slashes(std::string(trim_unicode_space(input)));
  auto fail = [&] { return std::unexpected(ForgeError::bad("not a valid Azure DevOps organization: " + quoted)); };
  std::string rest = quoted;
  if (size_t sep = rest.find("://"); sep != std::string::npos) {
    if (ascii_lower(rest.substr(0, sep)) != "https") return fail();
    rest = rest.substr(sep + 3);
  }
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  rest = ascii_lower(rest);
  std::string org;
  std::string services = std::string(kAzureServicesHost) + "/";
  if (rest.starts_with(services)) {
    std::string after = rest.substr(services.size());
    org = after.substr(0, after.find('/'));
  } else if (rest.find('/') == std::string::npos) {
    // Without a slash, the text is a legacy host or the name itself. Any other dotted host ends up
    // here as a name and is turned away by the character check below.
    org = is_legacy_azure_host(rest) ? rest.substr(0, rest.size() - kAzureLegacySuffix.size()) : rest;
  } else {
    std::string first = rest.substr(0, rest.find('/'));
    if (!is_legacy_azure_host(first)) return fail();
    org = first.substr(0, first.size() - kAzureLegacySuffix.size());
  }
  // A legacy suffix with nothing before it leaves an empty name, which stops here.
  if (org.empty() || org.size() > 50 || org.front() == '-' || org.back() == '-') return fail();
  for (char c : org) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return fail();
  }
  return org;
}

std::string decode_azure_name(std::string_view text) { return decode_percent_escapes(text); }

std::string encode_azure_name(std::string_view text) {
  std::string out;
  // The unsigned type matters: a negative char would not format as two hex digits. "My Team"
  // becomes "my%20team".
  for (unsigned char c : ascii_lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Decides between an organization and a Server collection by the host first, then by whether the
// text looks like a URL at all.
ForgeResult<AzureAddress> parse_azure_address(std::string_view input) {
  std::string text(trim_unicode_space(input));
  std::string after = text;
  if (size_t sep = text.find("://"); sep != std::string::npos) after = text.substr(sep + 3);
  // Only the host part is kept, so an '@' further along the path cannot be mistaken for the end of
  // a user name.
  std::string candidate = after.substr(0, after.find_first_of("#/?"));
  if (size_t at = candidate.rfind('@'); at != std::string::npos) candidate = candidate.substr(at + 1);
  candidate = ascii_lower(candidate);
  auto organization = [&]() -> ForgeResult<AzureAddress> {
    auto org = normalize_azure_org(text);
    if (!org) return std::unexpected(org.error());
    return AzureOrganization{*org};
  };
  if (candidate == kAzureServicesHost || is_legacy_azure_host(candidate)) return organization();
  // A lone word such as "contoso" can only be an organization, since a collection needs a host and
  // a path.
  if (text.find("://") == std::string::npos && text.find('/') == std::string::npos) return organization();

  auto collection_address = [] { return std::unexpected(ForgeError::bad(std::string(kCollectionMessage))); };
  std::string stripped = without_trailing_slashes(text);
  std::string scheme = "https";
  std::string rest = stripped;
  if (size_t sep = stripped.find("://"); sep != std::string::npos) {
    scheme = ascii_lower(stripped.substr(0, sep));
    rest = stripped.substr(sep + 3);
  }
  // The slash required here is what the host and path cuts below rely on.
  if (rest.find_first_of("#?@\\") != std::string::npos || rest.find('/') == std::string::npos) {
    return collection_address();
  }
  auto host = parse_server_address(scheme + "://" + rest.substr(0, rest.find('/')));
  if (!host) {
    if (scheme == "http") return std::unexpected(ForgeError::bad("Azure DevOps Server must be reached over https"));
    return std::unexpected(host.error());
  }
  // The earlier test saw the typed spelling; this one sees the host as parse_server_address
  // returned it, so a Services host cannot pass as a Server.
  if (*host == kAzureServicesHost || is_legacy_azure_host(*host)) return collection_address();
  std::string path = rest.substr(rest.find('/') + 1);
  std::vector<std::string> segments;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // Empty pieces are kept, so "tfs//name" counts as three segments and is refused.
    segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string collection;
  std::string prefix;
  // "/TFS/Name" and "/Name" are the two accepted shapes, and the prefix is rewritten in lower
  // case. A lone "/tfs" falls to the next branch as a collection of that name.
  if (segments.size() == 2 && ascii_lower(segments[0]) == "tfs") {
    collection = segments[1];
    prefix = "/tfs/";
  } else if (segments.size() == 1) {
    collection = segments[0];
    prefix = "/";
  } else {
    return collection_address();
  }
  // Decoding before the checks exposes an escaped slash, and encoding again afterwards gives "My
  // Team" and "My%20Team" the same result. A '%' that survives decoding is refused, as
  // azure_segment_ok also refuses its escape.
  std::string decoded = decode_azure_name(collection);
  bool usable = !decoded.empty() && decoded.size() <= 64 && decoded != "." && decoded != "..";
  for (unsigned char c : decoded) {
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\' || c == '%') usable = false;
  }
  if (!usable) return std::unexpected(ForgeError::bad(std::string(kCollectionNameMessage)));
  std::string encoded = encode_azure_name(decoded);
  auto server_path = normalize_server_path(prefix + encoded);
  if (!server_path) return std::unexpected(ForgeError::bad(std::string(kCollectionNameMessage)));
  return AzureServer{*host, *server_path, encoded};
}

bool is_valid_azure_project(std::string_view path) {
  // Exactly two slashes guarantee three segments for the loop, as in "contoso/my%20project/repo".
  if (path.empty() || path.size() > 400 || std::ranges::count(path, '/') != 2) return false;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!azure_segment_ok(segment)) return false;
    // After the last segment slash is npos and this wraps to zero, but the loop has ended by then.
    start = slash + 1;
  }
  return true;
}

}  // namespace q7::forge
