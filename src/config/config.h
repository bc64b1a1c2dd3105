// The built-in application configuration and the interface capability.
//
// Everything the window shell needs before it builds anything: identity, the main window, the content-security
// policy of the interface pages, the plugin settings (deep-link scheme, updater), the interface's own origin and
// the grant of shell operations that pages may call. Fixed at build time; `build_app_config` reads no file,
// setting or environment variable. Threads: the record is immutable once built and may be shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/window_options.h"
#include "util/json.h"

namespace q7 {

/// The scheme that serves the built-in interface, and the interface's origin. Pages of this origin are the only
/// ones whose calls reach q7's commands.
inline constexpr std::string_view kInterfaceScheme = "q7app";
inline constexpr std::string_view kInterfaceOrigin = "q7app://app";

struct PackageInfo {
  std::string name;
  std::string version;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

/// One grant entry of a shell operation.
struct GrantEntry {
  std::vector<std::string> window_patterns;  // globs on the calling window's label
  std::optional<uint64_t> command_scope;
};

/// The opener's URL scope: each pattern ends in "*" and admits every URL that begins with the text before it.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Capability {
  /// Operation name ("plugin:window|set_title") to its entries; names sorted.
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<uint64_t, UrlScope> command_scopes;
  std::map<std::string, UrlScope> area_scopes;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  /// The configured windows; the built-in configuration has one, "main".
  std::vector<WindowOptions> windows;
  /// Directive to sources, e.g. "script-src" -> "'self' 'unsafe-eval'".
  std::map<std::string, std::string> csp;
  std::vector<std::string> csp_modification_list;
  std::string dev_server;
  std::string interface_folder;
  std::vector<std::string> icons;
  /// "deep-link" and "updater", in that order of insertion.
  OrderedJson plugins;
  PackageInfo package;
  Capability capability;
};

/// Builds the record. Cannot fail with the built-in values.
AppConfig build_app_config();

/// The policy as the `Content-Security-Policy` header: "name sources" joined by "; ".
std::string csp_header(const AppConfig& config);

/// The deep-link schemes the application claims ("q7").
std::vector<std::string> deep_link_schemes(const AppConfig& config);

/// The origin of an address ("https://example.com:8443", "q7app://app"); "null" when it has none
/// (about:, data:, file: and malformed addresses).
std::string origin_of(std::string_view url);

/// True when `origin` is the built-in interface's origin.
bool is_interface_origin(std::string_view origin);

/// How the capability judges a page's call of a shell operation.
enum class GrantVerdict { kAllowed, kNotGranted, kRemotePage, kUrlOutOfScope };

/// Judges a call of `operation` ("plugin:opener|open_url") from a page of `origin` in window `window`.
/// `url` is the "url" argument of `open_url` (ignored for other operations).
GrantVerdict judge_shell_operation(const Capability& capability, std::string_view operation, std::string_view origin,
                                   std::string_view window, std::optional<std::string_view> url = std::nullopt);

/// The error text of a verdict other than kAllowed.
std::string grant_refusal_text(GrantVerdict verdict, std::string_view operation);

/// What the navigation guard does with an address a web view is about to load.
enum class NavDecision { kAllow, kOpenOutside, kRefuse };

/// http, https, data, blob, about, ipc, asset, the interface scheme, q7proto and q7asset load; mailto and tel
/// go to the system's handler and do not load; everything else (file: included) is refused.
NavDecision nav_guard_decision(std::string_view url);

/// Glob match with "*" (any run of characters) and "?" (one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace q7
