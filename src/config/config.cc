/*
 * Builds the fixed application record and answers questions about it: the policy header, the
 * deep-link schemes, whether a page may call a shell operation and whether an address may load.
 * build_app_config fills the record and takes its grants from build_capability, which turns the
 * table in granted_areas into a map keyed by operation name. judge_shell_operation later reads
 * that map, checking origin, grant and window, and for open_url the URL scopes as well. It
 * compares origins as text, so callers must pass the form origin_of produces. glob_match decides
 * both window labels and URLs.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace q7 {
namespace {

// Both members hold views and own no text, so what they point at must outlive the table;
// granted_areas fills them from string literals.
struct GrantedArea {
  std::string_view area;
  std::vector<std::string_view> operations;
};

// The shell operations pages of the interface may call. Everything else is refused.
const std::vector<GrantedArea>& granted_areas() {
  static const std::vector<GrantedArea> areas = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title",
        "close",
        "destroy",
        "set_focus",
        "set_icon",
        "set_theme",
        "set_title",
        "start_dragging",
        "toggle_maximize",
        "unminimize"}},
  };
  return areas;
}

// Keys have the form "plugin:area|operation": area "window" with operation "set_title" gives
// "plugin:window|set_title". judge_shell_operation looks up the caller's text unchanged, so the
// format has to agree on both sides.
Capability build_capability() {
  Capability capability;
  const GrantEntry every_window{{"*"}, std::nullopt};
  for (const auto& area : granted_areas()) {
    for (auto operation : area.operations) {
      capability.allowed[fmt::format("plugin:{}|{}", area.area, operation)].push_back(every_window);
    }
  }
  // The loop has already given open_url an entry without a scope. This second entry names scope 1,
  // and the number must match the command_scopes key below, or the extra URLs are no longer
  // admitted.
  capability.allowed["plugin:opener|open_url"].push_back(GrantEntry{{"*"}, 1});
  capability.command_scopes[1] =
      UrlScope{{"cursor://anysphere.cursor-deeplink/mcp/install*", "vscode:mcp/install*"}, {}};
  // Looked up by the bare area name, this scope counts for open_url whichever entry matched the
  // window; a command scope counts only through an entry that names it.
  capability.area_scopes["opener"] = UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return capability;
}

// The window record's defaults are the main window's.
WindowOptions main_window() { return WindowOptions{.label = "main"}; }

// Deny patterns are tried first, so a URL matched by both lists is refused. One matched by neither
// is refused too, which means an empty scope admits nothing.
bool scope_admits(const UrlScope& scope, std::string_view url) {
  for (const auto& pattern : scope.deny) {
    if (glob_match(pattern, url)) return false;
  }
  for (const auto& pattern : scope.allow) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace

AppConfig build_app_config() {
  AppConfig config;
  config.product_name = "q7";
  config.version = "1.1.3";
  config.identifier = "com.vellumcore.q7";
  config.windows.push_back(main_window());
  // The map sorts by directive name, so csp_header writes the directives alphabetically, whatever
  // order they have here.
  config.csp = {
      {"base-uri", "'self'"},
      {"connect-src", "'self' ipc: http://ipc.localhost blob: https: http://localhost:* ws://localhost:*"},
      {"default-src", "'self' ipc: http://ipc.localhost"},
      {"font-src", "'self' data: https:"},
      {"frame-src", "q7proto: http://q7proto.localhost about:"},
      {"img-src", "'self' q7asset: http://q7asset.localhost data: blob: https: http:"},
      {"media-src", "'self' q7asset: http://q7asset.localhost data: blob: https: http://127.0.0.1:*"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline' blob: data: https:"},
  };
  config.csp_modification_list = {"script-src", "style-src"};
  config.dev_server = "http://localhost:5176/";
  config.interface_folder = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.icns", "icons/icon.ico",    "icons/q7.icon"};
  OrderedJson deep_link;
  deep_link["desktop"]["schemes"] = OrderedJson::array({"q7"});
  Json updater;  // sorted keys
  // Plain concatenation keeps the double braces as placeholders; passed through fmt::format as a
  // format string they would shrink to single ones.
  updater["endpoints"] = Json::array(
      {std::string(Q7_UPDATE_HOST) + "/q7/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}"});
  updater["pubkey"] = Q7_UPDATE_PUBKEY;
  updater["requireSignedVersion"] = true;
  updater["windows"]["installMode"] = "passive";
  config.plugins["deep-link"] = deep_link;
  // Going through text converts between the two JSON types and keeps the sorted key order:
  // endpoints, pubkey, requireSignedVersion, windows.
  config.plugins["updater"] = OrderedJson::parse(updater.dump());
  // The version is spelled out here as text and as three numbers, and once more in config.version.
  // Nothing derives one from another, so they have to be changed together.
  config.package = PackageInfo{"q7",
                               "1.1.3",
                               1,
                               1,
                               3,
                               "q7 contributors",
                               "q7 - a desktop workspace where developers and coding agents work side by side",
                               "q7-desktop"};
  config.capability = build_capability();
  return config;
}

std::string csp_header(const AppConfig& config) {
  std::string header;
  for (const auto& [directive, sources] : config.csp) {
    if (!header.empty()) header += "; ";
    header += directive + " " + sources;
  }
  return header;
}

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> schemes;
  // The lookup is on a const object and cannot create missing keys, so the record must already
  // hold this whole path, as build_app_config leaves it.
  const auto& list = config.plugins["deep-link"]["desktop"]["schemes"];
  for (const auto& scheme : list) schemes.push_back(scheme.get<std::string>());
  return schemes;
}

std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "null";
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "null";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "null";
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the user part, so the host is what follows it, even when the user part
  // contains an "@" itself.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || scheme == "file") return "null";
  std::string host(authority);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Default ports are not part of the origin.
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443"))) {
    host.erase(host.rfind(':'));
  }
  return scheme + "://" + host;
}

bool is_interface_origin(std::string_view origin) { return origin == kInterfaceOrigin; }

GrantVerdict judge_shell_operation(const Capability& capability, std::string_view operation, std::string_view origin,
                                   std::string_view window, std::optional<std::string_view> url) {
  if (!is_interface_origin(origin)) return GrantVerdict::kRemotePage;
  auto found = capability.allowed.find(std::string(operation));
  if (found == capability.allowed.end()) return GrantVerdict::kNotGranted;
  // The pointers refer to entries inside the capability, which must stay unchanged during the
  // call. The break below keeps an entry from being added twice when two of its patterns match the
  // window.
  std::vector<const GrantEntry*> applying;
  for (const auto& entry : found->second) {
    for (const auto& pattern : entry.window_patterns) {
      if (glob_match(pattern, window)) {
        applying.push_back(&entry);
        break;
      }
    }
  }
  if (applying.empty()) return GrantVerdict::kNotGranted;
  if (operation != "plugin:opener|open_url") return GrantVerdict::kAllowed;
  // A missing url is judged as empty text. The built-in patterns all need some leading text, so
  // such a call is refused.
  std::string_view target = url.value_or("");
  if (auto area = capability.area_scopes.find("opener"); area != capability.area_scopes.end()) {
    if (scope_admits(area->second, target)) return GrantVerdict::kAllowed;
  }
  for (const auto* entry : applying) {
    if (!entry->command_scope) continue;
    auto scope = capability.command_scopes.find(*entry->command_scope);
    if (scope != capability.command_scopes.end() && scope_admits(scope->second, target)) return GrantVerdict::kAllowed;
  }
  return GrantVerdict::kUrlOutOfScope;
}

std::string grant_refusal_text(GrantVerdict verdict, std::string_view operation) {
  switch (verdict) {
    case GrantVerdict::kAllowed:
      return {};
    case GrantVerdict::kRemotePage:
      return fmt::format("{} not allowed: only q7's own interface pages may call it", operation);
    case GrantVerdict::kNotGranted:
      return fmt::format("{} not allowed by the interface capability", operation);
    case GrantVerdict::kUrlOutOfScope:
      return fmt::format("{} not allowed: the url is outside the opener's scope", operation);
  }
  return {};
}

NavDecision nav_guard_decision(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return NavDecision::kRefuse;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return NavDecision::kRefuse;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static const std::vector<std::string_view> allowed = {"http", "https", "data",    "blob",    "about",
                                                        "ipc",  "asset", "q7proto", "q7asset", kInterfaceScheme};
  if (std::ranges::find(allowed, scheme) != allowed.end()) return NavDecision::kAllow;
  if (scheme == "mailto" || scheme == "tel") return NavDecision::kOpenOutside;
  return NavDecision::kRefuse;
}

// Compares bytes, so case matters, and the whole text has to match. For "a*c" and "abcc", the star
// first covers "b"; the first "c" then leaves a character over, so the star grows to "bc" and the
// last "c" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star lets that star take one more character and retries from there.
      // Returning to the latest star is enough, so earlier ones are not remembered.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace q7
