/*
 * Builds a store's upgrade rules afresh on each request, from the shared switches and that store's
 * set of failed hosts, and packs them for new web processes or an open page. Changing the switches
 * or recording a failed host sends nothing by itself: prepare_context and give must run afterwards
 * to pass the new rules on.
 */
#include "shell/gtk/https_upgrade.h"

#include <algorithm>

namespace q7 {

HttpsUpgradeRules HttpsUpgrade::rules_for(const std::string& store_key) const {
  HttpsUpgradeRules rules;
  rules.on = switches_.on && std::ranges::find(switches_.off_stores, store_key) == switches_.off_stores.end();
  rules.off_sites = switches_.off_sites;
  if (auto it = plain_hosts_.find(store_key); it != plain_hosts_.end()) {
    rules.plain_hosts.assign(it->second.begin(), it->second.end());
  }
  return rules;
}

bool HttpsUpgrade::set_switches(const browser::HttpsUpgradeSwitches& switches) {
  if (switches == switches_) return false;
  switches_ = switches;
  return true;
}

void HttpsUpgrade::prepare_context(WebKitWebContext* context, const std::string& store_key,
                                   const std::vector<std::string>& outside) const {
  // g_variant_new consumes this builder, so it needs no end or clear call; with no addresses it
  // yields an empty array.
  GVariantBuilder marks;
  g_variant_builder_init(&marks, G_VARIANT_TYPE("as"));
  for (const auto& uri : outside) g_variant_builder_add(&marks, "s", uri.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(vas)", https_upgrade_variant(rules_for(store_key)), &marks));
}

void HttpsUpgrade::give(WebKitWebView* view, const std::string& store_key) const {
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new("q7-https-upgrade", https_upgrade_variant(rules_for(store_key))), nullptr, nullptr,
      nullptr);
}

bool HttpsUpgrade::falls_back(const std::string& store_key, const std::string& started_uri,
                              std::string_view failed_uri) {
  // Tested against the rules as they stand before the insert below: once a.example is recorded, a
  // second failure there finds no upgrade and returns false, so the plain load is not retried
  // endlessly.
  auto upgraded = https_upgrade_of(started_uri.c_str(), nullptr, rules_for(store_key));
  if (!upgraded || !failed_uri.starts_with("https:")) return false;
  // The failure may come after redirects within the secure site; the host is what must match.
  auto failed_host = upgrade_host_of(std::string(failed_uri).c_str());
  auto host = upgrade_host_of(started_uri.c_str());
  if (!failed_host || !host || *failed_host != *host) return false;
  plain_hosts_[store_key].insert(*host);
  return true;
}

}  // namespace q7
