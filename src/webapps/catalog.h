// The built-in catalogue: well-known services that install in one step. Entries on a per-team host carry a
// "{site}" or "{org}" template in their addresses that `fill_site_template` fills. Threads: pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::webapps {

struct CatalogEntry {
  std::string id;
  std::string name;
  std::string startUrl;
  std::string scope;
  std::string color;
  std::string category;
  std::vector<std::string> extraScopes;
  std::optional<std::string> siteLabel;
  std::optional<std::string> siteHint;
  bool operator==(const CatalogEntry&) const = default;
};

/// A fresh copy of the catalogue, in its fixed order.
std::vector<CatalogEntry> webapp_catalog();
/// The entry with this id (compared byte for byte).
std::optional<CatalogEntry> find_catalog_entry(std::string_view id);
/// The JSON form: "extraScopes", "siteLabel" and "siteHint" only when present; keys sorted.
Json web_app_catalog_to_value(const std::vector<CatalogEntry>& entries);
/// The template with its placeholder replaced by the first label of `site`, or the message for the user.
std::expected<std::string, std::string> fill_site_template(std::string_view templ,
                                                           const std::optional<std::string>& site);

}  // namespace q7::webapps
