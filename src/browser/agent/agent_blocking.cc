// The agent's content-blocking actions: `blocking` (the status, or a tab's) and `blockingSite` (the per-site
// switch, by site or by a tab's site).
#include "browser/agent/agent.h"
#include "browser/agent/agent_internal.h"
#include "browser/blocking/blocking.h"

namespace q7::browser {
namespace {

// Answers two agent requests about content blocking: one reads the state, overall or with a tab's
// part, the other switches blocking for one site. Both load the stored list data first and look at
// whether the tab's session is shared: the read masks the address, the switch refuses.
constexpr std::string_view kHidden = "(hidden: the user does not share this signed-in session with agents)";

std::expected<TabInfo, std::string> agent_tab(BrowserEngine& engine, const std::string& id) {
  auto info = engine.tab_info(id);
  if (!info) return std::unexpected("no tab " + id + " — list them with browser.tabs");
  return *info;
}

// The blocking state with what the stored lists say.
BlockingEngine& loaded_blocking(const BrowserArea& area) {
  // Without a data directory the load is skipped and the engine answers from what it already
  // holds.
  if (auto dir = area.state->data_dir()) area.blocking->load_meta(*dir);
  return *area.blocking;
}

}  // namespace

namespace agent_run {

std::expected<Json, std::string> act_blocking(const Run& run) {
  auto& engine = run.engine();
  auto& blocking = loaded_blocking(run.area);
  auto tab_id = run.action.text("tab");
  if (!tab_id) return blocking.status(std::nullopt);
  auto tab = agent_tab(engine, *tab_id);
  if (!tab) return std::unexpected(tab.error());
  Json status = blocking.status(blocking_tab_facts(engine, *tab_id));
  // The status is built in full and then overwritten, so a further field that shows the tab's
  // address has to be masked here too.
  if (!is_session_shared_with_agents(engine.settings(), tab->session)) {
    status["tab"]["url"] = kHidden;
    status["tab"]["site"] = kHidden;
  }
  return status;
}

std::expected<Json, std::string> act_blocking_site(const Run& run) {
  const auto& action = run.action;
  auto& engine = run.engine();
  auto& blocking = loaded_blocking(run.area);
  auto tab_id = action.text("tab");
  auto site_text = action.text("site");
  // Equal means both or neither were given. Past this test exactly one is set, so the else branch
  // may dereference `tab_id`.
  if (site_text.has_value() == tab_id.has_value()) {
    return std::unexpected("pass site (a host like github.com) or tab, not both");
  }
  std::string site;
  if (site_text) {
    auto normalized = normalize_site(*site_text);
    if (!normalized) return std::unexpected(normalized.error());
    site = *normalized;
  } else {
    auto tab = agent_tab(engine, *tab_id);
    if (!tab) return std::unexpected(tab.error());
    // Refused rather than masked, because the answer's `site` would reveal where the tab is.
    if (!is_session_shared_with_agents(engine.settings(), tab->session)) {
      return std::unexpected(
          "the user does not share this tab's signed-in session with agents — pass the site instead");
    }
    auto of_tab = site_of_url(tab->url);
    if (!of_tab || of_tab->empty()) return std::unexpected("tab " + *tab_id + " shows no web page");
    site = *of_tab;
  }
  // A request without `on` counts as off.
  bool on = action.flag("on").value_or(false);
  ReloadScope scope;
  if (action.flag("reload").value_or(false)) scope.kind = ReloadScope::Kind::kSite;
  auto reloaded = set_site_blocking(engine, blocking, engine.events(), site, on, scope);
  if (!reloaded) return std::unexpected(reloaded.error());
  // Read after the switch, so `offSites` includes this change; `on` only echoes the request.
  Json status = blocking.status(std::nullopt);
  return Json{{"site", site},
              {"on", on},
              {"reloadedTabs", *reloaded},
              {"offSites", status["offSites"]},
              {"blockTrackers", status["on"]}};
}

}  // namespace agent_run
}  // namespace q7::browser
