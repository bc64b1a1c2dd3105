// Site names from hosts, and judgements of page titles: error pages, HTTP status texts, unread badges.
//
// The public-suffix data is a small built-in list (public_suffixes.json), parsed once on first use.
// Threads: pure apart from that one-time parse; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace q7::webapps
