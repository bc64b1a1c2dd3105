// Web addresses as browsers read them: parsing without a base address and the standard text form.
//
// Covers what the browser's checks need: the special schemes (http, https, ws, wss, ftp, file) with their
// authority, default ports, IPv4/IPv6 and international host names, dot segments and the percent-encode sets;
// other schemes keep an opaque path or an opaque host. Threads: pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7::browser {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized host; none for opaque-path addresses
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  std::string path;                 // serialized path ("/a/b", or the opaque path)
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  /// The full text form.
  std::string serialize() const;
  /// "scheme://host[:port]" for http(s), ws(s) and ftp; "null" otherwise.
  std::string origin() const;
};

/// What the parser reads of `input`: no C0 controls or spaces at either end, no tabs or line breaks anywhere.
std::string url_parser_input(std::string_view input);

/// Parses `input`. Failure messages name the fault: "relative URL without a base", "empty host",
/// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
/// "invalid international domain name".
std::expected<Url, std::string> parse_url(std::string_view input);

/// True for a host that is an IPv4 address in its plain dotted form or an IPv6 address without brackets.
bool is_ip_address(std::string_view host);

/// The port of an http(s) address when it is one that web engines refuse to fetch from (the Fetch standard's
/// "bad ports": mail, IRC, X11 and the like), which the engine then drops without a word; none otherwise.
std::optional<uint16_t> refused_web_port(std::string_view address);

}  // namespace q7::browser
