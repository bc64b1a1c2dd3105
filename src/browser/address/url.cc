#include "browser/address/url.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "util/form_decode.h"
#include "util/text.h"
#include "util/text_pieces.h"

namespace q7::browser {
namespace {

constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return std::ranges::find(kSpecial, scheme) != std::end(kSpecial); }

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto has = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return has(" \"<>`");
    case EncodeSet::kQuery:
      return has(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return has(" \"#<>'");
    case EncodeSet::kPath:
      return has(" \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return has(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

// One IPv4 part: decimal, 0x hex or 0-prefixed octal; none when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int d = hex_digit_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    if (value > 0xffffffffffULL) value = 0xffffffffffULL;  // saturate: anything this large is refused below
  }
  return value;
}

// The host's labels between its dots, empty ones kept ("a..b." has four).
std::vector<std::string_view> host_labels(std::string_view host) { return split_all(host, '.'); }

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = host_labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = host_labels(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size())))) return std::unexpected("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view text) {
  std::string copy(text);
  in6_addr addr{};
  if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return std::unexpected("invalid IPv6 address");
  std::array<uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = uint16_t(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);
  // The longest run of two or more zero pieces is written "::" (the first such run on a tie).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::ranges::all_of(domain, [](unsigned char c) { return c < 0x80; });
  if (ascii && domain.find("xn--") == std::string::npos) return ascii_lower(domain);
  UErrorCode status = U_ZERO_ERROR;
  const UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::unexpected("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                                       &info, &status);
  uidna_close(const_cast<UIDNA*>(idna));
  // Hyphen placement and label length are not errors for addresses.
  uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                     UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::unexpected("invalid international domain name");
  out.resize(len);
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_host_char(c)) return std::unexpected("invalid domain character");
    }
    return encode(input, EncodeSet::kC0);
  }
  auto domain = domain_to_ascii(decode_percent_escapes(input));
  if (!domain) return domain;
  if (domain->empty()) return std::unexpected("empty host");
  for (unsigned char c : *domain) {
    if (forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f) {
      return std::unexpected("invalid domain character");
    }
  }
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  size_t start = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  while (start <= input.size()) {
    size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    auto segment = input.substr(start, end - start);
    bool last = end >= input.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, EncodeSet::kPath));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Splits "rest" into path, query and fragment.
void parse_tail(std::string_view rest, Url& url, bool opaque) {
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    rest = rest.substr(0, question);
  }
  if (opaque) {
    url.path = encode(rest, EncodeSet::kC0);
  } else if (url.special() || !rest.empty()) {
    url.path = parse_path(rest, url.special());
  }
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (!host || !default_port(scheme)) return "null";
  return scheme + "://" + *host + (port ? ":" + std::to_string(*port) : "");
}

std::string url_parser_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view raw) {
  std::string input = url_parser_input(raw);
  std::string_view text = input;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected("relative URL without a base");
  }
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::unexpected("relative URL without a base");
    }
  }
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  bool special = url.special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  } else if (url.scheme == "file") {
    url.host = "";
    parse_tail(rest, url, false);
    return url;
  }
  if (!has_authority) {
    bool opaque = rest.empty() || rest[0] != '/';
    parse_tail(rest, url, opaque);
    return url;
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  rest = rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto split = info.find(':');
    url.username = encode(info.substr(0, split), EncodeSet::kUserinfo);
    if (split != std::string_view::npos) url.password = encode(info.substr(split + 1), EncodeSet::kUserinfo);
  }
  std::string_view host_text = authority;
  size_t bracket = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    auto port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      if (!std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("invalid port number");
      }
      uint64_t port = 0;
      for (char c : port_text) {
        port = port * 10 + uint64_t(c - '0');
        if (port > 65535) return std::unexpected("invalid port number");
      }
      if (default_port(url.scheme) != port) url.port = uint16_t(port);
    }
  }
  if (host_text.empty()) {
    if (special && url.scheme != "file") return std::unexpected("empty host");
    url.host = "";
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = url.scheme == "file" && *host == "localhost" ? "" : *host;
  }
  parse_tail(rest, url, false);
  return url;
}

bool is_ip_address(std::string_view host) {
  std::string text(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<uint16_t> refused_web_port(std::string_view address) {
  static constexpr uint16_t kBadPorts[] = {
      1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
      69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
      135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
      540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
      4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  auto url = parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->port) return std::nullopt;
  if (std::find(std::begin(kBadPorts), std::end(kBadPorts), *url->port) == std::end(kBadPorts)) return std::nullopt;
  return url->port;
}

}  // namespace q7::browser
