// The HTTPS upgrade on the views' side: the browser's switches become each store's rules (https_upgrade_rule.h),
// given to the store's web processes as they start and to the pages already open; the web-process extension
// rewrites the requests. A page load that was upgraded and then failed falls back to its plain address, and its
// host stays plain for that store from then on.
//
// Threads: the main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/engine/tab_host.h"
#include "shell/gtk/https_upgrade_rule.h"

namespace q7 {

class HttpsUpgrade {
 public:
  /// The rules of views in the store `store_key`.
  HttpsUpgradeRules rules_for(const std::string& store_key) const;
  /// New switches; returns whether any store's rules changed (then call `give`).
  bool set_switches(const browser::HttpsUpgradeSwitches& switches);
  /// Gives the store's rules, and the addresses its web app's page found outside the app, to its context (for
  /// processes it starts from now on).
  void prepare_context(WebKitWebContext* context, const std::string& store_key,
                       const std::vector<std::string>& outside = {}) const;
  /// Gives the store's rules to a page already open in `view`.
  void give(WebKitWebView* view, const std::string& store_key) const;
  /// Whether a failed page load at `failed_uri` was the upgrade of `started_uri` (the address its load started
  /// at): then its host stays plain for the store from now on, and the caller gives the store's new rules to
  /// its context and pages and loads the plain address again. False, and nothing changed, otherwise.
  bool falls_back(const std::string& store_key, const std::string& started_uri, std::string_view failed_uri);

 private:
  browser::HttpsUpgradeSwitches switches_;
  std::map<std::string, std::set<std::string>> plain_hosts_;  // by store key
};

}  // namespace q7
