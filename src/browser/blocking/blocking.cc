/*
 * Decides which pages are filtered, downloads and converts the filter lists, and hands them to the
 * tab host for compiling. `connect_host` makes blocking available and holds page loads, `install`
 * posts the lists to the host and releases those loads, and `update` fetches fresh lists and then
 * installs them. Calls into the host that change its state are posted through `post_main`, and its
 * answer comes back through a promise. `mutex_` guards the shared state and is released before
 * posting or waiting, while `install_mutex_` keeps two installs from overlapping. Settings changes
 * take a separate path through `apply_settings`, which refreshes the cached switches and the
 * host's HTTPS upgrade.
 */
#include "browser/blocking/blocking.h"

#include <algorithm>
#include <future>

#include "browser/address/url.h"
#include "browser/blocking/filter_list.h"
#include "browser/data/bookmarks_text.h"
#include "browser/engine/engine.h"
#include "core/app_dirs.h"
#include "core/clock.h"
#include "core/settings_schema.h"
#include "stores/settings_store.h"
#include "util/files.h"
#include "util/runtime.h"
#include "util/text.h"

namespace q7::browser {
namespace {

// The `id` ties a list's parts together: its metadata key, its error key and the name of its
// downloaded file, `<id>.txt`. Changing one orphans what is already on disk.
struct CatalogueList {
  const char* id;
  const char* title;
  const char* url;
};
constexpr CatalogueList kCatalogue[] = {
    {"easylist", "EasyList", "https://easylist.to/easylist/easylist.txt"},
    {"easyprivacy", "EasyPrivacy", "https://easylist.to/easylist/easyprivacy.txt"},
};

// Entries that are not texts are skipped one by one, so a single bad element does not lose the
// rest of the list.
std::vector<std::string> text_list(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A short stable name for a list's compiled form: the store keeps compiled lists by name, so a changed list
// gets a new one and an unchanged one is loaded without compiling it again.
std::string compiled_list_name(std::string_view id, std::string_view json) {
  // 64-bit FNV-1a over the converted JSON. Reading the bytes as unsigned matters: a negative
  // `char` would be sign-extended and flip the upper bits of the hash. The buffer holds 16 hex
  // digits and the terminator.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : json) hash = (hash ^ c) * 0x100000001b3ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(id) + "-" + hex;
}

// Both catalogue lists open with their "[Adblock Plus …]" header, or at least a comment line.
bool looks_like_filter_list(std::string_view text) {
  // Skips a UTF-8 byte order mark, which would otherwise hide the opening characters tested next.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text.starts_with("[Adblock") || text.starts_with("!");
}

// Failures become an empty document, so the switches then come from whatever the setting readers
// give for absent values.
Json settings_document(const std::function<std::expected<std::filesystem::path, std::string>()>& config_dir) {
  auto folder = config_dir();
  if (!folder) return Json::object();
  auto read = read_settings_file(*folder);
  if (auto* doc = std::get_if<Json>(&read)) return *doc;
  return Json::object();
}

// Why pages went unfiltered while a list compiled past the bound of the first pages' wait.
std::string late_list_note(std::chrono::milliseconds bound, bool compiled) {
  // Rounds up to whole seconds, so a bound of 1500 ms reads "2 s" and one below a second does not
  // read "0 s"; 2000 ms stays "2 s".
  auto seconds = std::to_string((bound.count() + 999) / 1000) + " s";
  return compiled ? "compiled after more than " + seconds + ": pages that started loading before went without this list"
                  : "not compiled within " + seconds + ": pages load without this list until it is";
}

}  // namespace

BlockingSettings read_blocking_settings(const Json& document) {
  BlockingSettings s;
  s.block_trackers = setting_bool(document, "browser.blockTrackers");
  s.https_upgrade = setting_bool(document, "browser.httpsUpgrade");
  s.off_sites = text_list(setting_json(document, "browser.blockingOffSites"));
  s.off_profiles = text_list(setting_json(document, "browser.blockingOffProfiles"));
  return s;
}

std::optional<std::string> site_of_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
  std::string host = *url->host;
  while (host.ends_with(".")) host.pop_back();
  host = ascii_lower(host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

// `host` is expected in the form `site_of_url` gives; only the stored entry is cleaned here, since
// users may have edited it by hand. An entry left empty matches nothing, where a bare suffix test
// would accept every host.
bool host_matches_site(std::string_view host, std::string_view entry) {
  auto e = trim_unicode_space(entry);
  while (e.starts_with("www.")) e.remove_prefix(4);
  if (e.empty()) return false;
  auto site = ascii_lower(e);
  // The character before the suffix must be a dot, so "notgithub.com" is not taken for a subdomain
  // of "github.com".
  return host == site ||
         (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.');
}

// The answer is what gets stored, so a pasted address is reduced to its host: "github.com/a/b"
// gains a scheme, parses, and comes out as "github.com". The error quotes the text as typed, not
// the trimmed form.
std::expected<std::string, std::string> normalize_site(std::string_view text) {
  auto trimmed = trim_unicode_space(text);
  std::string address(trimmed);
  if (trimmed.find("://") == std::string_view::npos) address = "https://" + address;
  auto site = site_of_url(address);
  bool usable = site && !site->empty() && std::ranges::all_of(*site, [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == ':' || c == '[' || c == ']';
                });
  if (!usable) return std::unexpected("not a site: " + std::string(text) + " (a host like github.com)");
  return *site;
}

// Turning a site on must remove parent entries too, or they would still match it. Turning "a.org"
// off keeps an existing "x.a.org", because a subdomain entry does not cover its parent.
std::vector<std::string> updated_off_sites(const std::vector<std::string>& current, const std::string& site, bool on) {
  std::vector<std::string> out;
  for (const auto& entry : current) {
    if (!host_matches_site(site, entry)) out.push_back(entry);
  }
  if (!on) out.push_back(site);
  return out;
}

// Any malformed part rejects the whole record, and `load_meta` then starts from empty metadata.
// Without metadata `install` skips the downloaded files, so they come back into use after the next
// successful update.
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

// Writes the shape `read_blocking_meta` reads back. Absent validators are written as null so each
// entry has the same set of fields.
std::string blocking_meta_text(const BlockingMeta& meta) {
  OrderedJson lists = OrderedJson::object();
  for (const auto& [id, list] : meta.lists) {
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "identifier", list.identifier, "rules", list.rules, "skipped", list.skipped, "fetchedAt",
               list.fetched_at, "etag", list.etag ? OrderedJson(*list.etag) : OrderedJson(), "lastModified",
               list.last_modified ? OrderedJson(*list.last_modified) : OrderedJson());
    lists[id] = std::move(entry);
  }
  OrderedJson out = OrderedJson::object();
  out["checkedAt"] = meta.checked_at;
  out["lists"] = std::move(lists);
  return out.dump(2) + "\n";
}

// These values are written to JSON and later sent back as request headers. One with a line break,
// another control character or a non-ASCII byte is dropped whole; the next update then fetches
// without that validator.
std::optional<std::string> storable_header(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  bool printable = std::ranges::all_of(*value, [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
  return printable ? value : std::nullopt;
}

// The order of the tests fixes which reason is reported when several apply: with blocking off
// everywhere, a page on a listed site still answers "off", and a listed site in a listed profile
// answers "site". The flag is true only with the reason "on".
std::pair<bool, std::string> blocking_choice(const BlockingSettings& settings, std::string_view url,
                                             const std::optional<std::string>& profile) {
  if (!settings.block_trackers) return {false, "off"};
  auto site = site_of_url(url);
  if (!site || site->empty()) return {false, "page"};
  for (const auto& entry : settings.off_sites) {
    if (host_matches_site(*site, entry)) return {false, "site"};
  }
  if (profile && std::ranges::find(settings.off_profiles, *profile) != settings.off_profiles.end()) {
    return {false, "profile"};
  }
  return {true, "on"};
}

HttpsUpgradeSwitches https_upgrade_switches(const BlockingSettings& settings) {
  HttpsUpgradeSwitches switches{.on = settings.https_upgrade, .off_sites = settings.off_sites};
  // The host is given stores, not profiles, so a profile "work" is passed on as "profile:work".
  for (const auto& profile : settings.off_profiles) switches.off_stores.push_back("profile:" + profile);
  return switches;
}

void BlockingEngine::load_meta(const std::filesystem::path& browser_dir) {
  MutexLock guard(mutex_);
  // Later calls return here, so `meta_` is not overwritten by the file once `update` has put newer
  // metadata in it.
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
  {
    MutexLock guard(mutex_);
    settings_ = settings;
  }
  // Runs after the lock is released, because `push_https_upgrade` takes `mutex_` itself and would
  // deadlock inside the block above.
  push_https_upgrade(settings);
}

// Copies the switches into the posted task, so later changes to the settings do not reach it.
// Without a connected host this does nothing; `install` pushes the current switches again, which
// covers settings applied earlier. The host is captured as a plain pointer and must outlive the
// posted tasks.
void BlockingEngine::push_https_upgrade(const BlockingSettings& settings) {
  TabHost* host = nullptr;
  std::function<void(std::function<void()>)> post_main;
  {
    MutexLock guard(mutex_);
    host = host_;
    post_main = post_main_;
  }
  if (host == nullptr || !post_main) return;
  post_main([host, switches = https_upgrade_switches(settings)] { host->set_https_upgrade(switches); });
}

// Returns the cached switches, or reads them from disk on first use with no lock held.
BlockingSettings BlockingEngine::current_settings() {
  {
    MutexLock guard(mutex_);
    if (settings_) return *settings_;
  }
  auto settings = read_blocking_settings(settings_document(config_dir_));
  MutexLock guard(mutex_);
  settings_ = settings;
  return settings;
}

// Copies the engine's state in one locked step, so the readiness, errors and state name in a
// record belong together, then builds the JSON without the lock.
Json BlockingEngine::status(const std::optional<TabFacts>& tab) {
  auto settings = current_settings();
  BlockingMeta meta;
  std::set<std::string> installed;
  std::map<std::string, std::string> errors;
  bool available = false;
  bool installing = false;
  TabHost* host = nullptr;
  {
    MutexLock guard(mutex_);
    host = host_;
    meta = meta_;
    installed = installed_;
    errors = errors_;
    available = host_ != nullptr;
    installing = installing_;
  }
  auto error_of = [&](const std::string& id) { return errors.contains(id) ? Json(errors[id]) : Json(); };
  Json lists = Json::array();
  lists.push_back(Json{{"id", "seed"},
                       {"title", "q7 built-in"},
                       {"rules", builtin_filter_list().rules},
                       {"ready", installed.contains("seed")},
                       {"updatedAt", nullptr},
                       {"error", error_of("seed")}});
  for (const auto& list : kCatalogue) {
    auto it = meta.lists.find(list.id);
    uint64_t rules = it == meta.lists.end() ? 0 : it->second.rules;
    uint64_t fetched = it == meta.lists.end() ? 0 : it->second.fetched_at;
    lists.push_back(Json{{"id", list.id},
                         {"title", list.title},
                         {"url", list.url},
                         {"rules", rules},
                         {"ready", installed.contains(list.id)},
                         {"updatedAt", fetched ? Json(fetched) : Json()},
                         {"error", error_of(list.id)}});
  }
  uint64_t rules = 0;
  for (const auto& list : lists) {
    // Counts installed lists only. If the built-in list has 50 rules and is ready while a
    // downloaded one has 30000 and is not, the total is 50.
    if (list["ready"] == true && list["rules"].is_number_unsigned()) rules += list["rules"].get<uint64_t>();
  }
  std::string state = "unavailable";
  if (available) {
    // The user's switch wins over the engine's progress: "off" is shown even during an install.
    // "ready" needs at least one installed list, so one failed list beside a working one shows in
    // its own `error` and not here.
    state = !settings.block_trackers ? "off" : installing ? "loading" : !installed.empty() ? "ready" : "error";
  }
  Json out = {{"available", available},
              {"on", settings.block_trackers},
              {"httpsUpgrade", settings.https_upgrade},
              {"state", state},
              {"rules", rules},
              {"lists", std::move(lists)},
              {"checkedAt", meta.checked_at ? Json(meta.checked_at) : Json()},
              {"offSites", settings.off_sites},
              {"offProfiles", settings.off_profiles}};
  if (tab && !available) {
    out["tab"] =
        Json{{"id", tab->id}, {"url", ""}, {"site", nullptr}, {"reason", "off"}, {"blocking", false}, {"blocked", 0}};
  } else if (tab) {
    auto [on, reason] = blocking_choice(settings, tab->url, tab->profile);
    auto site = site_of_url(tab->url);
    // The choice alone does not mean filtering happens: until some list is installed, `reason` can
    // be "on" while `blocking` is false.
    bool blocking = on && !installed.empty();
    // As far as the engine tells of the loads its content rules stopped in the tab's current page.
    uint64_t blocked = host != nullptr ? host->blocked_loads(tab->id).value_or(0) : 0;
    out["tab"] = Json{{"id", tab->id},    {"url", tab->url},      {"site", site ? Json(*site) : Json()},
                      {"reason", reason}, {"blocking", blocking}, {"blocked", blocked}};
  }
  return out;
}

void BlockingEngine::connect_host(TabHost& host, std::function<void(std::function<void()>)> post_main,
                                  std::function<std::optional<std::string>(std::string_view)> profile_of) {
  // A host without content filters is not recorded, so `available` stays false, the status says
  // "unavailable" and no page load is held.
  if (!host.capabilities().content_filters) return;
  {
    MutexLock guard(mutex_);
    host_ = &host;
    post_main_ = post_main;
    profile_of_ = std::move(profile_of);
    // Both flags are set before any install runs: the status says "loading" from now on, and
    // `release_held_loads` knows there is a hold to end. `install` must therefore follow, or held
    // tabs have nothing to let them go.
    installing_ = true;
    holding_ = true;
  }
  // No page the lists would filter starts loading before they are in: its tab waits for the first install.
  // The switches are read from disk here if nothing set them yet, so tabs whose blocking is off never wait.
  auto choose = [weak = weak_from_this()](std::string_view tab, std::string_view url) {
    auto engine = weak.lock();
    if (engine == nullptr) return false;
    (void)engine->current_settings();
    return engine->filters_page(tab, url);
  };
  post_main([&host, choose] { host.hold_page_loads(choose); });
}

void BlockingEngine::release_held_loads() {
  TabHost* host = nullptr;
  std::function<void(std::function<void()>)> post_main;
  {
    MutexLock guard(mutex_);
    // The hold ends once. Clearing the flag under the lock means that of several callers exactly
    // one posts the release, and later installs pass through here without effect.
    if (!holding_) return;
    holding_ = false;
    host = host_;
    post_main = post_main_;
  }
  if (host != nullptr && post_main) post_main([host] { host->release_page_loads(); });
}

bool BlockingEngine::available() const {
  MutexLock guard(mutex_);
  return host_ != nullptr;
}

bool BlockingEngine::filters_page(std::string_view tab, std::string_view url) {
  std::optional<BlockingSettings> settings;
  std::function<std::optional<std::string>(std::string_view)> profile_of;
  {
    MutexLock guard(mutex_);
    settings = settings_;
    profile_of = profile_of_;
  }
  // The switches are read from disk once by the install that comes before any list is in the host.
  if (!settings) settings = BlockingSettings{};
  // Called on a copy and without the lock, so the lookup may take locks of its own without any
  // order against `mutex_`.
  auto profile = profile_of ? profile_of(tab) : std::nullopt;
  return blocking_choice(*settings, url, profile).first;
}

// Blocks while the host compiles, and the answer comes from a task handed to `post_main`, so call
// it from a worker thread. `wait` limits the wait for the compile result, `hold_bound` how long
// tabs may be held for the first lists.
void BlockingEngine::install(std::chrono::milliseconds wait, std::chrono::milliseconds hold_bound) {
  MutexLock one(install_mutex_);
  push_https_upgrade(current_settings());
  TabHost* host = nullptr;
  std::function<void(std::function<void()>)> post_main;
  std::optional<std::filesystem::path> folder;
  BlockingMeta meta;
  {
    MutexLock guard(mutex_);
    host = host_;
    post_main = post_main_;
    folder = folder_;
    meta = meta_;
    if (host != nullptr) installing_ = true;
  }
  if (host == nullptr || !folder) {
    // Tabs held by `connect_host` must be let go on this way out as well; nothing later in this
    // call would do it.
    release_held_loads();
    return;
  }
  std::vector<ContentRuleList> lists;
  std::map<std::string, std::string> names;  // compiled name -> list id
  std::map<std::string, std::string> errors;
  // The host reports refusals by compiled name, while errors and readiness are kept by list id;
  // `names` is the way back from one to the other.
  auto add = [&](const std::string& id, const std::string& json) {
    auto name = compiled_list_name(id, json);
    names[name] = id;
    lists.push_back({name, json});
  };
  add("seed", builtin_filter_list().json);
  for (const auto& list : kCatalogue) {
    // A list that was never downloaded is no error, it is simply not installed. One with metadata
    // but no file is reported, since the record promises something the disk lacks.
    if (!meta.lists.contains(list.id)) continue;
    auto text = read_file(*folder / (std::string(list.id) + ".txt"));
    if (!text) {
      errors[list.id] = "the downloaded list is gone: update again";
      continue;
    }
    // Parsed as data: a list is filters to convert, nothing in it runs.
    auto compiled = parse_filter_list(*text);
    if (compiled.rules == 0) {
      errors[list.id] = "the list holds no rules this browser can use";
      continue;
    }
    add(list.id, compiled.json);
  }
  // Shared because the host's callback can run after this function has stopped waiting; the
  // promise has to survive until then. The callback may be called once at most, as a second
  // `set_value` throws.
  auto answered = std::make_shared<std::promise<std::map<std::string, std::string>>>();
  auto future = answered->get_future();
  auto choose = [weak = weak_from_this()](std::string_view tab, std::string_view url) {
    auto engine = weak.lock();
    return engine != nullptr && engine->filters_page(tab, url);
  };
  post_main([host, folder = *folder / "compiled", lists = std::move(lists), choose, answered]() mutable {
    host->set_content_rules(folder, std::move(lists), choose, [answered](std::map<std::string, std::string> refused) {
      answered->set_value(std::move(refused));
    });
  });
  // Tabs waiting for the first lists wait no longer than the bound: past it their pages load without them.
  bool holding = false;
  {
    MutexLock guard(mutex_);
    holding = holding_;
  }
  // Applies to the first install only, while tabs are held. With a `wait` of 120 s and a bound of
  // 5 s, loads are held for at most 5 s here; the lists go on compiling and are waited for again
  // below.
  bool late = holding && future.wait_for(std::min(wait, hold_bound)) != std::future_status::ready;
  if (late) {
    MutexLock guard(mutex_);
    for (const auto& [name, id] : names) errors_[id] = late_list_note(hold_bound, false);
  }
  // Comes before the long wait, so held tabs do not sit through a slow compile.
  release_held_loads();
  std::set<std::string> installed;
  // A fresh wait with the full `wait`, so a late first install can take up to the hold bound plus
  // `wait` in total. The host's answer lists refused names; any name absent from it counts as
  // installed.
  if (future.wait_for(wait) == std::future_status::ready) {
    auto refused = future.get();
    for (const auto& [name, id] : names) {
      auto it = refused.find(name);
      if (it == refused.end()) {
        installed.insert(id);
      } else {
        errors[id] = it->second;
      }
    }
  } else {
    // No answer leaves `installed` empty, and with it the readiness of every list in the status.
    for (const auto& [name, id] : names) errors[id] = "the engine did not compile the list in time";
  }
  MutexLock guard(mutex_);
  for (const auto& [id, error] : errors) errors_[id] = error;
  for (const auto& id : installed) {
    // Pages that loaded while a late list compiled went without it; the note says so until the next install.
    if (late) {
      // The list does work now, so its id is both installed and noted; the status shows it as
      // ready with this text in `error`.
      errors_[id] = late_list_note(hold_bound, true);
    } else {
      errors_.erase(id);
    }
  }
  installed_ = std::move(installed);
  installing_ = false;
}

// Fetches the catalogue one list after another, then installs what is on disk. A failing list
// keeps its earlier file and metadata and does not stop the others. It does nothing before
// `load_meta` has set the folder, and it blocks on the network and on the install.
void BlockingEngine::update(const ListFetch& fetch) {
  std::optional<std::filesystem::path> folder;
  BlockingMeta meta;
  {
    MutexLock guard(mutex_);
    folder = folder_;
    meta = meta_;
  }
  if (!folder) return;
  std::map<std::string, std::string> errors;
  for (const auto& list : kCatalogue) {
    auto url = parse_url(list.url);
    if (!url || url->scheme != "https") {
      errors[list.id] = "a filter list is fetched over HTTPS only";
      continue;
    }
    http::Request request{
        .url = list.url, .timeout = std::chrono::milliseconds(120000), .body_cap = kMaxFilterListBytes};
    auto known = meta.lists.find(list.id);
    bool have_file = std::filesystem::exists(*folder / (std::string(list.id) + ".txt"));
    // Validators are sent only if the file is still there. Otherwise the server could answer 304,
    // which has no body, and the missing list could not be restored.
    if (known != meta.lists.end() && have_file) {
      if (known->second.etag) request.headers.emplace_back("If-None-Match", *known->second.etag);
      if (known->second.last_modified) request.headers.emplace_back("If-Modified-Since", *known->second.last_modified);
    }
    auto answer = fetch(request);
    if (!answer) {
      errors[list.id] = "could not fetch the list: " + answer.error().message;
      continue;
    }
    // Unchanged content keeps its old entry, including `fetchedAt`, and counts as a success for
    // `checkedAt` below. A 304 that was not asked for falls through to the status error.
    if (answer->status == 304 && known != meta.lists.end() && have_file) continue;
    if (answer->status != 200) {
      errors[list.id] = "could not fetch the list: the server answered " + std::to_string(answer->status);
      continue;
    }
    if (answer->truncated || answer->body.size() > kMaxFilterListBytes) {
      errors[list.id] = "the list is larger than 20 MB";
      continue;
    }
    // A portal's sign-in page or an error page is no list, though every line of it would read as a filter.
    if (!looks_like_filter_list(answer->body)) {
      errors[list.id] = "the answer is not a filter list in Adblock Plus syntax";
      continue;
    }
    auto compiled = parse_filter_list(answer->body);
    if (compiled.rules == 0) {
      errors[list.id] = "the list holds no rules this browser can use";
      continue;
    }
    // The text is stored as downloaded, not converted: `install` parses it again from this file.
    // The metadata is changed after the write succeeds, so the validators describe a file that is
    // really there.
    if (auto written = atomic_write_file(*folder / (std::string(list.id) + ".txt"), answer->body); !written) {
      errors[list.id] = "could not keep the list: " + written.error().message;
      continue;
    }
    meta.lists[list.id] =
        ListMeta{.identifier = compiled_list_name(list.id, compiled.json),
                 .rules = compiled.rules,
                 .skipped = compiled.skipped,
                 .fetched_at = static_cast<uint64_t>(unix_millis_now()),
                 .etag = storable_header(http::header_value(answer->headers, "etag")),
                 .last_modified = storable_header(http::header_value(answer->headers, "last-modified"))};
  }
  // The check time moves only when every list succeeded, whether fetched or unchanged; after a
  // partial failure the earlier time stays visible.
  if (errors.empty()) meta.checked_at = static_cast<uint64_t>(unix_millis_now());
  (void)atomic_write_file(*folder / "meta.json", blocking_meta_text(meta));
  {
    MutexLock guard(mutex_);
    meta_ = meta;
    // Clears leftovers from the previous round, so that after the install just the current
    // problems remain.
    for (const auto& list : kCatalogue) errors_.erase(list.id);
  }
  install(std::chrono::seconds(120));
  MutexLock guard(mutex_);
  // Put back after `install`, which erases the error of each list it installed in time. A list
  // whose download failed but whose older file still compiles is thus ready and shows the fetch
  // error too.
  for (const auto& [id, error] : errors) errors_[id] = error;
}

// Works on the stored settings, not on the engine's cache, so entries another writer saved are
// taken into account. A failed patch returns before the event, the cached switches and the tabs
// are touched.
std::expected<std::vector<std::string>, std::string> set_site_blocking(BrowserEngine& browser, BlockingEngine& blocking,
                                                                       EventSink& events, const std::string& site,
                                                                       bool on, const ReloadScope& scope) {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  Json document = Json::object();
  auto read = read_settings_file(*folder);
  if (auto* doc = std::get_if<Json>(&read)) document = *doc;
  // One setting of the schema is written, so that what changed meanwhile in the rest of the section stays.
  Json off_sites = updated_off_sites(read_blocking_settings(document).off_sites, site, on);
  auto patched = run_blocking([&] { return set_setting_file(*folder, "browser.blockingOffSites", off_sites); });
  if (!patched) return std::unexpected(patched.error());
  if (!*patched) return std::unexpected(patched->error());
  // The document as written goes to both the listeners and the engine, so the two work from the
  // same state.
  const Json& written = (*patched)->document;
  OrderedJson payload = OrderedJson::object();
  payload["settings"] = written;
  payload["origin"] = "browser";
  events.emit("settings:changed", payload);
  // Must come before the reloads: `filters_page` reads the cached switches, and a page loading
  // earlier would be judged by the old ones.
  blocking.apply_settings(written);
  std::vector<std::string> ids;
  if (scope.kind == ReloadScope::Kind::kTab) ids.push_back(scope.tab);
  if (scope.kind == ReloadScope::Kind::kSite) {
    for (const auto& tab : browser.tabs()) {
      // App sessions take no part in a site-wide reload; other tabs match by site, subdomains
      // included.
      if (tab.session.kind == SessionSpec::Kind::kApp) continue;
      auto tab_site = site_of_url(tab.url);
      if (tab_site && host_matches_site(*tab_site, site)) ids.push_back(tab.id);
    }
  }
  std::vector<std::string> reloaded;
  for (const auto& id : ids) {
    if (browser.tab_go(id, "reload", LoadBy::kApp)) reloaded.push_back(id);
  }
  return reloaded;
}

// Collects what `status` needs about a tab. The profile is filled in for profile sessions alone,
// so `blocking_choice` skips the profile test for other kinds; a tab that is not open gives none.
std::optional<TabFacts> blocking_tab_facts(BrowserEngine& browser, const std::string& id) {
  auto info = browser.tab_info(id);
  if (!info) return std::nullopt;
  std::optional<std::string> profile;
  if (info->session.kind == SessionSpec::Kind::kProfile) profile = info->session.text;
  return TabFacts{.id = id, .url = info->url, .profile = profile};
}

ListFetch https_list_fetch() {
  auto client = std::make_shared<http::Client>();
  // The lambda shares ownership of the client, so it stays alive as long as any copy of the
  // returned function. The request is copied because the redirect rule is added to it.
  return [client](const http::Request& request) {
    http::Request hops = request;
    // Every hop stays on HTTPS; a few are enough for a list's download address.
    hops.redirect = [](const std::string& next,
                       const std::vector<std::string>& visited) -> std::expected<http::RedirectStep, std::string> {
      if (!next.starts_with("https://")) return std::unexpected("a filter list is fetched over HTTPS only");
      // A redirect with five addresses visited is still followed; with six it is refused.
      if (visited.size() > 5) return std::unexpected("too many redirects");
      return http::RedirectStep::kFollow;
    };
    return client->perform(hops);
  };
}

// Checks arguments before anything is changed: a bad site or a missing `on` returns with the
// settings untouched. Loading the metadata on each command is cheap, as `load_meta` returns at
// once after the first time.
std::expected<Json, std::string> blocking_command(BrowserEngine& browser, BlockingEngine& blocking, EventSink& events,
                                                  const Json& op, const ListFetch& fetch) {
  auto& state = browser.state();
  if (state.ensure_loaded()) {
    if (auto dir = state.data_dir()) blocking.load_meta(*dir);
  }
  std::optional<std::string> tab;
  if (op.is_object() && op.contains("tab") && op["tab"].is_string()) tab = op["tab"].get<std::string>();
  // Looks the tab up at the time of the call, so after an update or a switch the record has the
  // tab's current address and the new settings.
  auto status_for_tab = [&] {
    std::optional<TabFacts> open;
    if (tab) open = blocking_tab_facts(browser, *tab);
    return blocking.status(open);
  };
  std::string name;
  if (op.is_object() && op.contains("op") && op["op"].is_string()) name = op["op"].get<std::string>();
  if (name == "status") return status_for_tab();
  if (name == "update") {
    if (!blocking.available()) return std::unexpected("content blocking is not available on this system yet");
    // Failed downloads do not fail the command; they appear as the `error` of their list in the
    // status returned next.
    blocking.update(fetch);
    return status_for_tab();
  }
  if (name != "site") return std::unexpected("unknown blocking op (status | update | site)");
  if (!op.contains("site") || !op["site"].is_string()) return std::unexpected("site is missing");
  auto site = normalize_site(op["site"].get<std::string>());
  if (!site) return std::unexpected(site.error());
  if (!op.contains("on") || !op["on"].is_boolean()) return std::unexpected("on is missing");
  bool on = op["on"].get<bool>();
  ReloadScope scope;
  // Without a tab the scope stays `kNone`: the switch is stored and no page is reloaded.
  if (tab) scope = {ReloadScope::Kind::kTab, *tab};
  auto reloaded = set_site_blocking(browser, blocking, events, *site, on, scope);
  if (!reloaded) return std::unexpected(reloaded.error());
  return Json{{"site", *site}, {"on", on}, {"reloadedTabs", *reloaded}, {"status", status_for_tab()}};
}

}  // namespace q7::browser
