// Settings links: "q7://settings/<section>" and "q7://settings/<section>?by=agent", forwarded by a second launch
// (or the system's link handler), become "menu" events ("settings:voice", "settings-agent:agentControl") that
// tell one window which Settings section to open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

/// The parts of an absolute URL that the settings route reads.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
};

/// Splits an absolute URL; none when the text is not one.
std::optional<UrlParts> parse_absolute_url(std::string_view text);

/// The "menu" payload of one URL ("settings:voice"), or none when the URL is no settings link.
std::optional<std::string> settings_route_of(const UrlParts& url);

/// The payloads for a deep-link event payload (a JSON array of URL strings), in order. Empty when the payload
/// is not such an array or any element is not an absolute URL.
std::vector<std::string> settings_routes(std::string_view payload_text);

}  // namespace q7
