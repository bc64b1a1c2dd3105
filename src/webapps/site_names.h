// Site names from hosts, and judgements of page titles: error pages, HTTP status texts, unread badges.
//
// The public-suffix data is a small built-in list (public_suffixes.json), parsed once on first use.
// Threads: pure apart from that one-time parse; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webapps/markup.h"
#include "webapps/records.h"

namespace q7::webapps {

/// The host's registrable part: its public suffix and one label more ("a.b.co.uk" → "b.co.uk").
std::string registrable_domain(std::string_view host);
/// A name for the site from its host ("www.acme.test" → "Acme").
std::string site_name(std::string_view host);
/// Whether lower-case text `s` is an HTTP 4xx/5xx status ("503", "404 not found").
bool is_status_code_text(std::string_view s);
/// Whether a title names an error, challenge or unsupported-browser page rather than the site.
bool is_error_title(std::string_view title);

struct TitleBadge {
  bool shown = false;
  uint32_t count = 0;  // 0 with `shown` for a dot
  bool operator==(const TitleBadge&) const = default;
};
/// An unread marker ("• Chat") or count ("(3) Inbox") in a page title.
TitleBadge title_badge(std::string_view title);
/// Renames apps whose site-given name is an error title after their host; answers their ids in list order.
std::vector<std::string> repair_error_names(std::vector<WebApp>& apps);

/// What inspecting a site proposes for a new app.
struct SiteSuggestion {
  std::string name;
  std::string startUrl;
  std::string scope;
  std::vector<Shortcut> shortcuts;
  std::vector<IconCandidate> icons;
  std::optional<std::string> themeColor;
  std::optional<std::string> backgroundColor;
  std::optional<std::string> manifestUrl;
  std::optional<std::string> icon;  // filled by the inspection
  bool hasManifest = false;
};

/// The facts a name-and-icon refresh takes from a suggestion.
struct RefreshFacts {
  std::optional<std::string> name;
  std::optional<std::string> icon;
  bool hasManifest = false;
};

/// Merges the page head and the manifest (when one was read) into a suggestion for `address`.
SiteSuggestion build_site_suggestion(std::string_view address, const PageHead& head,
                                     const std::optional<ManifestInfo>& manifest,
                                     const std::optional<std::string>& manifest_link);
/// The name and icon worth keeping from a suggestion; "<host> gave no name or icon (is the site reachable?)".
std::expected<RefreshFacts, std::string> refresh_facts(const SiteSuggestion& suggestion, std::string_view address);

}  // namespace q7::webapps
