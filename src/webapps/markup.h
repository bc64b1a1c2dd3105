// Reading what a page's markup says about the site: a small tag scanner (not an HTML parser), the few character
// references pages use in titles and attributes, icon sizes and the ranking of icon candidates.
// Threads: pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webapps/records.h"

namespace q7::webapps {

/// One possible icon of a site.
struct IconCandidate {
  std::string url;
  std::string kind;  // "apple-touch-icon", "icon", "favicon", "manifest-any" or "manifest-maskable"
  std::optional<std::string> mime;
  uint32_t size = 0;  // the largest declared edge in pixels; 0 when unknown
  bool operator==(const IconCandidate&) const = default;
};

/// A tag's attributes in source order: lower-cased names, decoded values, duplicates kept.
using Tag = std::vector<std::pair<std::string, std::string>>;
/// The first value of attribute `name`, or none.
std::optional<std::string> tag_attribute(const Tag& tag, std::string_view name);

/// Every tag named `name` (lower case) in `text`; an unterminated tag ends the scan.
std::vector<Tag> scan_tags(std::string_view text, std::string_view name);
/// "&amp;", "&quot;", "&#39;", "&#x27;", "&lt;" and "&gt;", each replaced in one pass, in that order.
std::string decode_entities(std::string_view text);
/// "48x48" → 48, "32X64" → 64; none for "any", "192x" or "x32".
std::optional<uint32_t> parse_icon_size(std::string_view token);
/// The largest size among the white-space separated tokens of a sizes value; 0 when none parses.
uint32_t largest_icon_size(std::string_view sizes);
/// Lower is better: large manifest icons first, tiny favicons last.
int64_t icon_score(const IconCandidate& candidate);
/// Stable by score, one candidate per address (the better one).
std::vector<IconCandidate> order_icon_candidates(std::vector<IconCandidate> candidates);

/// What the head markup of a page says about the site.
struct PageHead {
  std::optional<std::string> title;
  std::optional<std::string> app_name;
  std::optional<std::string> manifest_url;
  std::optional<std::string> theme_color;
  std::vector<IconCandidate> icons;  // links in document order, then the "/favicon.ico" guess
};

/// What a web app manifest says.
struct ManifestInfo {
  std::optional<std::string> name;
  std::optional<std::string> short_name;
  std::string start_url;
  std::string scope;
  std::optional<std::string> theme_color;
  std::optional<std::string> background_color;
  std::vector<IconCandidate> icons;
  std::vector<Shortcut> shortcuts;
};

/// `text` resolved against the absolute address `base` ("/a", "//h/a", "?q", "#f", "a/b", or an absolute address).
std::optional<std::string> resolve_url(std::string_view text, std::string_view base);
/// `text` (trimmed) resolved against `base`, kept only for http, https and data.
std::optional<std::string> resolve_icon_url(std::string_view text, std::string_view base);
/// The address when its origin equals the base's; opaque origins never match.
std::optional<std::string> keep_same_origin_url(const std::optional<std::string>& address, std::string_view base);
/// The icon links and the first manifest link of the given "link" tags.
std::pair<std::vector<IconCandidate>, std::optional<std::string>> read_link_tags(const std::vector<Tag>& tags,
                                                                                 std::string_view base);
PageHead read_page_head(std::string_view markup, std::string_view page_address);
/// The usual icon addresses, for a page whose markup could not be read.
PageHead guess_page_head(std::string_view page_address);
/// None for text that is not a JSON object or addresses that do not parse.
std::optional<ManifestInfo> read_manifest(std::string_view text, std::string_view manifest_address,
                                          std::string_view page_address);

}  // namespace q7::webapps
