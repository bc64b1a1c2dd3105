#include "webapps/store.h"

#include <algorithm>
#include <set>

#include "browser/address/address.h"
#include "core/command.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"
#include "webapps/normalize.h"
#include "webapps/scopes.h"
#include "webapps/site_names.h"

namespace q7::webapps {
namespace {

constexpr std::string_view kDamaged = "The web apps list was damaged — a copy was kept as webapps.json.bak";
constexpr std::string_view kMigrated = "Web apps were moved to per-install storage: sign in to each app once more";

// The entries of a document: an object's "apps", or the records of the earlier top-level array form (whose
// records may name their start address "url").
std::vector<Json> candidates_of(const Json& document) {
  std::vector<Json> out;
  if (document.is_object()) {
    if (auto apps = document.find("apps"); apps != document.end() && apps->is_array()) {
      out.assign(apps->begin(), apps->end());
    }
    return out;
  }
  if (!document.is_array()) return out;
  for (const auto& element : document) {
    Json entry = element.is_object() ? element : Json::object();
    if (auto url = entry.find("url"); url != entry.end()) {
      Json removed = std::move(*url);
      entry.erase(url);
      if (!entry.contains("startUrl")) entry["startUrl"] = removed;
      if (removed.is_string() && !entry.contains("scope")) {
        entry["scope"] = default_scope(removed.get<std::string>(), false);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<WebApp> read_entries(const Json& document) {
  std::vector<WebApp> apps;
  std::set<std::string> ids;
  for (const auto& candidate : candidates_of(document)) {
    if (apps.size() >= kMaxApps) break;
    auto read = read_web_app(candidate);
    if (!read) continue;
    auto app = normalize_web_app(std::move(*read));
    if (!app || !ids.insert(app->id).second) continue;
    apps.push_back(std::move(*app));
  }
  return apps;
}

FileOutcome read_store_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().code == ErrorCode::kNotFound) return std::nullopt;
    return std::unexpected(text.error().message);
  }
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("the file is not valid UTF-8 text"));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

StoreLoad interpret_web_apps_file(const FileOutcome& outcome) {
  StoreLoad load;
  if (!outcome) {
    load.readOnly = "The web apps list can't be read (" + outcome.error() + ") — changes are not saved";
    return load;
  }
  if (!*outcome || trim_unicode_space(**outcome).empty()) return load;
  auto document = parse_json(**outcome);
  if (!document) {
    load.backup = true;
    load.problem = std::string(kDamaged);
    return load;
  }
  std::optional<uint64_t> version;
  if (document->is_object()) {
    if (auto v = document->find("version"); v != document->end() && v->is_number_unsigned()) {
      version = v->get<uint64_t>();
    }
  }
  load.apps = read_entries(*document);
  if (version == kStoreVersion) return load;
  if (version && *version > kStoreVersion) {
    load.readOnly = "The web apps list was written by a newer q7 (format " + std::to_string(*version) +
                    ") — update q7; changes are not saved meanwhile";
    return load;
  }
  load.backup = true;
  load.save = true;
  if (!load.apps.empty()) {
    load.problem = std::string(kMigrated);
    load.migrate = true;
  }
  return load;
}

namespace {

// The apps' sign-in addresses and accounts are the user's own business: owner-only, like the other stores.
constexpr mode_t kWebAppsFileMode = 0600;

// The load itself, the lock held; answers the apps whose names it repaired.
std::expected<std::vector<RepairedApp>, std::string> load_web_apps(WebAppsState& state) {
  MutexLock lock(state.mutex);
  if (state.loaded) return {};
  auto dir = state.data_dir();
  if (!dir) return std::unexpected(dir.error());
  (void)make_directories(*dir);  // a failure shows as a failed read below
  state.path = *dir / "webapps.json";
  auto outcome = read_store_file(state.path);
  auto load = interpret_web_apps_file(outcome);
  if (load.backup) {
    // The backup holds the bytes just read; a backup that fails keeps the file untouched for the process.
    auto copied = atomic_write_file(state.path.parent_path() / "webapps.json.bak", outcome->value_or(""),
                                    {.force_mode = kWebAppsFileMode});
    if (!copied) {
      load.readOnly = "Couldn't back up " + state.path.string() + " — changes are not saved";
      load.save = false;
    }
    // A damaged list is copied rather than moved: the copy must exist before the list is replaced, and a failed
    // copy leaves the list untouched for the process. The line is the one every damaged store writes.
    if (load.problem == kDamaged) {
      log("q7: {} cannot be read; {}", state.path.string(),
          copied ? "kept as " + (state.path.parent_path() / "webapps.json.bak").string()
                 : "left at " + state.path.string());
    }
  }
  // No earlier build on this system kept per-app browser folders, so a migration has nothing to remove.
  state.apps = std::move(load.apps);
  state.readOnly = std::move(load.readOnly);
  state.problem = std::move(load.problem);
  state.loaded = true;
  if (state.readOnly) return {};
  // Apps named after an error page the site showed at install get their site's name back.
  auto renamed = repair_error_names(state.apps);
  if (load.save || !renamed.empty()) write_web_apps_store(state);
  std::vector<RepairedApp> repaired;
  for (const auto& id : renamed) {
    auto app = std::ranges::find(state.apps, id, &WebApp::id);
    if (app != state.apps.end()) repaired.push_back({app->id, app->name, app->startUrl});
  }
  return repaired;
}

}  // namespace

std::expected<void, std::string> ensure_web_apps_loaded(WebAppsState& state) {
  auto repaired = load_web_apps(state);
  if (!repaired) return std::unexpected(repaired.error());
  // Started without the lock: each refresh takes it again when its facts are in.
  if (state.on_repaired) {
    for (const auto& app : *repaired) state.on_repaired(app);
  }
  return {};
}

std::string web_apps_document(uint32_t version, const std::vector<WebApp>& apps) {
  OrderedJson document = OrderedJson::object();
  document["version"] = version;
  OrderedJson list = OrderedJson::array();
  for (const auto& app : apps) list.push_back(web_app_to_ordered(app));
  document["apps"] = std::move(list);
  return to_pretty(document);
}

void write_web_apps_store(const WebAppsState& state) {
  if (state.readOnly) return;
  // A failed write keeps the change in memory and the previous file; the next write carries every change.
  (void)atomic_write_file(state.path, web_apps_document(state.version, state.apps), {.force_mode = kWebAppsFileMode});
}

void emit_webapps_event(WebAppsState& state, std::string_view name, const Json& payload) {
  if (state.events) state.events->emit(name, payload);
}

}  // namespace q7::webapps
