/*
 * Fetches a repaired app's name and icon from its site and puts them into the store. The fetch
 * comes first and holds no lock; only then is the app looked up again under the state's mutex,
 * since it may have been renamed or removed meanwhile.
 */
#include "webapps/refresh.h"

#include <algorithm>
#include <future>

#include "util/runtime.h"
#include "webapps/site_probe.h"

namespace q7::webapps {

bool apply_repaired_facts(WebAppsState& state, const RepairedApp& repaired, const RefreshFacts& facts) {
  MutexLock lock(state.mutex);
  if (state.readOnly) return false;
  auto app = std::ranges::find(state.apps, repaired.id, &WebApp::id);
  if (app == state.apps.end()) return false;
  // A name the user gave, or one changed since the repair, is never overwritten.
  if (app->nameSource != NameSource::kUser && app->name == repaired.name) {
    // A name found without a manifest is not used, but an icon found that way still is.
    if (facts.name && facts.hasManifest) app->name = *facts.name;
    if (facts.icon) app->icon = facts.icon;
  }
  write_web_apps_store(state);
  return true;
}

SiteFacts site_facts_within() {
  return [](const std::string& address, std::chrono::milliseconds limit) -> std::expected<RefreshFacts, std::string> {
    // Shared ownership keeps the task alive after a timeout: the caller stops waiting, but the
    // fetch runs on and its late result is dropped.
    auto task = std::make_shared<std::packaged_task<std::expected<RefreshFacts, std::string>()>>(
        [address] { return refresh_site_facts(address); });
    auto result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    if (result.wait_for(limit) != std::future_status::ready) return std::unexpected("the site did not answer in time");
    try {
      // An exception thrown during the fetch resurfaces here and becomes an ordinary error.
      return result.get();
    } catch (...) {
      return std::unexpected(describe_exception(std::current_exception()));
    }
  };
}

void refresh_repaired_app(WebAppsState& state, const RepairedApp& repaired, const SiteFacts& facts,
                          const std::function<void()>& changed) {
  auto found = facts(repaired.startUrl, kRepairRefreshLimit);
  if (!found) return;
  if (!ensure_web_apps_loaded(state)) return;
  if (apply_repaired_facts(state, repaired, *found) && changed) changed();
}

}  // namespace q7::webapps
