/*
 * Turns deep-link URL strings into the menu payloads that open a Settings section. settings_routes
 * reads a JSON array, splits each string with parse_absolute_url and hands the parts to
 * settings_route_of, which builds a payload or declines the URL. Parsing of the whole array
 * finishes before routing starts, so one malformed element empties the result, while a well-formed
 * URL that is no settings link is just skipped.
 */
#include "app/settings_route.h"

#include <cctype>

#include "core/settings_section.h"
#include "util/form_decode.h"
#include "util/json.h"

namespace q7 {
namespace {

bool is_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Pairs are cut at '&' and at the first '=' before decoding, so a delimiter that only appears
// through decoding stays inside its name or value. A pair without '=' gets an empty value.
bool asks_for_agent(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view rest = *query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (name == "by" && value == "agent") return true;
  }
  return false;
}

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool is_section_text(std::string_view text) {
  if (text.size() > 32) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return std::nullopt;
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  UrlParts url;
  for (char c : text.substr(0, colon))
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off first, so a '?' after the '#' is not taken for the start of a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A ']' marks a bracketed IPv6 address, whose own colons must not be read as a port separator;
    // such an authority is kept whole.
    if (auto port = authority.rfind(':');
        port != std::string_view::npos && authority.find(']') == std::string_view::npos) {
      for (char c : authority.substr(port + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
      authority = authority.substr(0, port);
    }
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

std::optional<std::string> settings_route_of(const UrlParts& url) {
  if (url.scheme != "q7") return std::nullopt;
  std::string_view path = trim_slashes(url.path);
  std::string_view section;
  if (url.host && !url.host->empty()) {
    if (*url.host != "settings") return std::nullopt;
    section = path;
  } else {
    if (path != "settings" && !path.starts_with("settings/")) return std::nullopt;
    section = path.substr(std::string_view("settings").size());
    while (!section.empty() && section.front() == '/') section.remove_prefix(1);
  }
  std::string id = "general";
  if (!section.empty()) {
    if (!is_section_text(section)) return std::nullopt;
    // A section that is well formed but unknown still opens "general"; one with other characters
    // or more than 32 of them was rejected above.
    id = settings_section_id(section).value_or("general");
  }
  return std::string(asks_for_agent(url.query) ? "settings-agent" : "settings") + ":" + id;
}

std::vector<std::string> settings_routes(std::string_view payload_text) {
  auto payload = parse_json(payload_text);
  if (!payload || !payload->is_array()) return {};
  std::vector<UrlParts> urls;
  for (const auto& element : *payload) {
    if (!element.is_string()) return {};
    auto url = parse_absolute_url(element.get<std::string>());
    if (!url) return {};
    urls.push_back(std::move(*url));
  }
  std::vector<std::string> routes;
  for (const auto& url : urls) {
    if (auto route = settings_route_of(url)) routes.push_back(std::move(*route));
  }
  return routes;
}

}  // namespace q7
