/*
 * Turns the blocking switches stored in the settings into per-site decisions, answers status
 * records and stores the switch for one site. A command enters at `blocking_command`, which loads
 * the list metadata, checks its arguments and goes on to `status` or to `set_site_blocking`. The
 * latter patches the settings file, announces the written document, hands it to the engine and
 * reloads tabs, in that order, so a reloaded tab finds the new switch in place. The engine's
 * cached switches and metadata are guarded by one mutex, held briefly around copies except while
 * `load_meta` reads its file.
 */
#include "browser/blocking.h"

#include <algorithm>

#include "browser/bookmarks_text.h"
#include "browser/engine.h"
#include "core/app_dirs.h"
#include "browser/filter_list.h"
#include "browser/url.h"
#include "stores/settings_store.h"
#include "util/files.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

// A downloadable list known to the status record; `id` is also the key its metadata is looked up
// by in `BlockingMeta::lists`.
struct CatalogueList {
  const char* id;
  const char* title;
  const char* url;
};
constexpr CatalogueList kCatalogue[] = {
    {"easylist", "EasyList", "https://easylist.to/easylist/easylist.txt"},
    {"easyprivacy", "EasyPrivacy", "https://easylist.to/easylist/easyprivacy.txt"},
};

// Changes the letters A to Z and leaves other bytes alone, so the result does not depend on the
// locale and UTF-8 sequences stay whole.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> text_list(const Json& section, const char* key) {
  std::vector<std::string> out;
  auto it = section.find(key);
  if (it == section.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Only an explicit `false` turns a switch off: a section with "blockTrackers": "no" still reads as
// on, because the text is not a boolean.
bool switch_on(const Json& section, const char* key) {
  auto it = section.find(key);
  return it == section.end() || !it->is_boolean() || it->get<bool>();
}

// A missing folder or unreadable file yields an empty object, which `read_blocking_settings` turns
// into its defaults, so callers need no error path.
Json settings_document(const std::function<std::expected<std::filesystem::path, std::string>()>& config_dir) {
  auto folder = config_dir();
  if (!folder) return Json::object();
  auto read = read_settings_file(*folder);
  if (auto* doc = std::get_if<Json>(&read)) return *doc;
  return Json::object();
}

}  // namespace

BlockingSettings read_blocking_settings(const Json& document) {
  BlockingSettings s;
  if (!document.is_object()) return s;
  auto it = document.find("browser");
  if (it == document.end() || !it->is_object()) return s;
  s.block_trackers = switch_on(*it, "blockTrackers");
  s.https_upgrade = switch_on(*it, "httpsUpgrade");
  s.off_sites = text_list(*it, "blockingOffSites");
  s.off_profiles = text_list(*it, "blockingOffProfiles");
  return s;
}

std::optional<std::string> site_of_url(std::string_view text) {
  auto url = parse_url(text);
  // Addresses without a web host, such as `about:blank` or a `file:` path, have no site; callers
  // must treat that as "matches nothing".
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
  std::string host = *url->host;
  while (host.ends_with(".")) host.pop_back();
  host = ascii_lower(host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

bool host_matches_site(std::string_view host, std::string_view entry) {
  auto e = trim_space(entry);
  while (e.starts_with("www.")) e.remove_prefix(4);
  if (e.empty()) return false;
  auto site = ascii_lower(e);
  // The dot test keeps the match on a label boundary. Against "github.com" (10 characters),
  // "gist.github.com" (15) has a dot at index 4 and matches, while "notgithub.com" (13) has "t" at
  // index 2 and does not.
  return host == site || (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.');
}

std::expected<std::string, std::string> normalize_site(std::string_view text) {
  auto trimmed = trim_space(text);
  std::string address(trimmed);
  if (trimmed.find("://") == std::string_view::npos) address = "https://" + address;
  auto site = site_of_url(address);
  // The site is written to the settings and compared as text, so it must be plain ASCII host
  // characters; colon and brackets are let through for IPv6 literals.
  bool usable = site && !site->empty() && std::ranges::all_of(*site, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
  });
  if (!usable) return std::unexpected("not a site: " + std::string(text) + " (a host like github.com)");
  return *site;
}

// Covering entries go in both directions of the switch. With "github.com" stored, turning
// "gist.github.com" on removes "github.com" and so turns the parent on as well. Turning a stored
// site off again moves it to the end instead of adding a duplicate.
std::vector<std::string> updated_off_sites(const std::vector<std::string>& current, const std::string& site, bool on) {
  std::vector<std::string> out;
  for (const auto& entry : current) {
    if (!host_matches_site(site, entry)) out.push_back(entry);
  }
  if (!on) out.push_back(site);
  return out;
}

// Strict as a whole: a negative or fractional `checkedAt`, or a `lists` part that does not parse,
// rejects the record. Missing fields and a null `lists` keep their empty defaults.
std::optional<BlockingMeta> read_blocking_meta(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  BlockingMeta meta;
  if (auto it = value->find("checkedAt"); it != value->end()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    meta.checked_at = it->get<uint64_t>();
  }
  if (auto it = value->find("lists"); it != value->end() && !it->is_null()) {
    auto lists = read_blocking_list_meta_json(it->dump());
    if (!lists) return std::nullopt;
    meta.lists = std::move(*lists);
  }
  return meta;
}

void BlockingEngine::load_meta(const std::filesystem::path& browser_dir) {
  std::lock_guard guard(mutex_);
  // `folder_` doubles as the "already loaded" mark, which lets `blocking_command` call this on
  // each command. It is set even when the metadata was missing or rejected, so the file is not
  // read again.
  if (folder_) return;
  auto folder = browser_dir / "blocking";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto text = read_file(folder / "meta.json");
  auto meta = text ? read_blocking_meta(*text) : std::nullopt;
  meta_ = meta.value_or(BlockingMeta{});
  folder_ = folder;
}

void BlockingEngine::apply_settings(const Json& document) {
  auto settings = read_blocking_settings(document);
  std::lock_guard guard(mutex_);
  settings_ = std::move(settings);
}

Json BlockingEngine::status(const std::optional<std::string>& tab) {
  std::optional<BlockingSettings> settings;
  {
    std::lock_guard guard(mutex_);
    settings = settings_;
  }
  // The first status before any `apply_settings` reads the file and caches the result. The read
  // runs without the lock, so a slow disk does not hold up other callers.
  if (!settings) {
    settings = read_blocking_settings(settings_document(config_dir_));
    std::lock_guard guard(mutex_);
    settings_ = settings;
  }
  BlockingMeta meta;
  {
    std::lock_guard guard(mutex_);
    meta = meta_;
  }
  Json lists = Json::array();
  lists.push_back(Json{{"id", "seed"}, {"title", "q7 built-in"}, {"rules", builtin_filter_list().rules},
                       {"ready", false}, {"updatedAt", nullptr}, {"error", nullptr}});
  for (const auto& list : kCatalogue) {
    auto it = meta.lists.find(list.id);
    // A list without metadata reports zero rules, and a zero fetch time becomes null, so "not
    // downloaded yet" is distinguishable from a real timestamp.
    uint64_t rules = it == meta.lists.end() ? 0 : it->second.rules;
    uint64_t fetched = it == meta.lists.end() ? 0 : it->second.fetched_at;
    lists.push_back(Json{{"id", list.id}, {"title", list.title}, {"url", list.url}, {"rules", rules}, {"ready", false},
                         {"updatedAt", fetched ? Json(fetched) : Json()}, {"error", nullptr}});
  }
  Json out = {{"available", false},
              {"on", settings->block_trackers},
              {"httpsUpgrade", settings->https_upgrade},
              {"state", "unavailable"},
              {"rules", 0},
              {"lists", std::move(lists)},
              {"checkedAt", meta.checked_at ? Json(meta.checked_at) : Json()},
              {"offSites", settings->off_sites},
              {"offProfiles", settings->off_profiles}};
  if (tab) {
    out["tab"] = Json{{"id", *tab}, {"url", ""}, {"site", nullptr}, {"reason", "off"}, {"blocking", false}, {"blocked", 0}};
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> set_site_blocking(BrowserEngine& browser, BlockingEngine& blocking,
                                                                       EventSink& events, const std::string& site,
                                                                       bool on, const ReloadScope& scope) {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  Json document = Json::object();
  auto read = read_settings_file(*folder);
  if (auto* doc = std::get_if<Json>(&read)) document = *doc;
  // The section is copied with its other keys and then one key is replaced, so the patch carries
  // the neighbouring switches along unchanged.
  Json section = document.contains("browser") && document["browser"].is_object() ? document["browser"] : Json::object();
  section["blockingOffSites"] = updated_off_sites(read_blocking_settings(document).off_sites, site, on);
  auto patched = run_blocking([&] { return patch_settings_file(*folder, Json{{"browser", section}}); });
  // Two layers can fail: the outer result belongs to running the work, the inner one to the patch
  // itself. Nothing has been announced or applied when either returns.
  if (!patched) return std::unexpected(patched.error());
  if (!*patched) return std::unexpected(patched->error());
  const Json& written = (*patched)->document;
  OrderedJson payload = OrderedJson::object();
  payload["settings"] = written;
  payload["origin"] = "browser";
  events.emit("settings:changed", payload);
  blocking.apply_settings(written);
  std::vector<std::string> ids;
  if (scope.kind == ReloadScope::Kind::kTab) ids.push_back(scope.tab);
  if (scope.kind == ReloadScope::Kind::kSite) {
    for (const auto& tab : browser.tabs()) {
      // App sessions are left out of a site-wide reload. For the rest, subdomains count: switching
      // "github.com" also picks a tab on "gist.github.com".
      if (tab.session.kind == SessionSpec::Kind::kApp) continue;
      auto tab_site = site_of_url(tab.url);
      if (tab_site && host_matches_site(*tab_site, site)) ids.push_back(tab.id);
    }
  }
  std::vector<std::string> reloaded;
  for (const auto& id : ids) {
    // An id whose reload is refused, for instance because the tab is gone, is left out of the
    // answer and does not fail the command.
    if (browser.tab_go(id, "reload")) reloaded.push_back(id);
  }
  return reloaded;
}

std::expected<Json, std::string> blocking_command(BrowserEngine& browser, BlockingEngine& blocking, EventSink& events,
                                                  const Json& op) {
  auto& state = browser.state();
  if (state.ensure_loaded()) {
    if (auto dir = state.data_dir()) blocking.load_meta(*dir);
  }
  std::optional<std::string> tab;
  if (op.is_object() && op.contains("tab") && op["tab"].is_string()) tab = op["tab"].get<std::string>();
  // Evaluated when called, not here, so the status sent after a site switch shows the new
  // settings. A tab that is not open gives the record without its tab part.
  auto status_for_tab = [&] {
    std::optional<std::string> open;
    if (tab && browser.tab_info(*tab)) open = tab;
    return blocking.status(open);
  };
  std::string name;
  if (op.is_object() && op.contains("op") && op["op"].is_string()) name = op["op"].get<std::string>();
  if (name == "status") return status_for_tab();
  if (name == "update") return std::unexpected("content blocking is not available on this system yet");
  if (name != "site") return std::unexpected("unknown blocking op (status | update | site)");
  // `name` can be "site" only when `op` is an object, so the field accesses from here on need no
  // further type check of `op`.
  if (!op.contains("site") || !op["site"].is_string()) return std::unexpected("site is missing");
  auto site = normalize_site(op["site"].get<std::string>());
  if (!site) return std::unexpected(site.error());
  if (!op.contains("on") || !op["on"].is_boolean()) return std::unexpected("on is missing");
  bool on = op["on"].get<bool>();
  ReloadScope scope;
  if (tab) scope = {ReloadScope::Kind::kTab, *tab};
  auto reloaded = set_site_blocking(browser, blocking, events, *site, on, scope);
  if (!reloaded) return std::unexpected(reloaded.error());
  return Json{{"site", *site}, {"on", on}, {"reloadedTabs", *reloaded}, {"status", status_for_tab()}};
}

}  // namespace q7::browser
