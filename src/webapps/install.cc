/*
 * Turns an install request into a stored app in three stages: the JSON is checked and read, gaps
 * are filled from the catalogue entry or the start address, and the normalized record is appended
 * and written. What the caller gives wins over the catalogue, and the catalogue wins over what the
 * address yields. The icon lookup can take seconds, so all filling is done before the state lock
 * is taken. A fault at any stage before the append leaves the list of apps as it was.
 */
#include "webapps/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <random>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "core/clock.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "webapps/catalog.h"
#include "webapps/normalize.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

// The order is the contract of the array form: value 0 is the name, value 1 the startUrl.
// "session" stands last because an array of 11 values leaves it out; a key inserted earlier would
// shift the meaning of the values after it.
constexpr std::array<std::string_view, 12> kInstallFields = {
    "name",        "startUrl",  "scope",   "icon",    "themeColor", "backgroundColor",
    "manifestUrl", "shortcuts", "account", "catalog", "site",       "session"};
constexpr auto kInspectLimit = std::chrono::seconds(8);

using Fault = std::unexpected<std::string>;

// A missing key and a null both give an empty optional, while an empty string counts as present.
// Any other type, such as a number, is a fault.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return Fault("invalid type: " + std::string(it->type_name()) + ", expected a string for `" + std::string(key) +
                 "`");
  return it->get<std::string>();
}

std::expected<std::vector<Shortcut>, std::string> read_shortcut_list(const Json& object) {
  std::vector<Shortcut> out;
  auto it = object.find("shortcuts");
  // A missing list means no shortcuts, but a null is refused below, unlike in the text fields.
  if (it == object.end()) return out;
  if (!it->is_array()) return Fault("invalid type: " + std::string(it->type_name()) + ", expected a sequence");
  for (const auto& item : *it) {
    // The short form is a pair such as ["Inbox", address]. An array of another length falls
    // through to the object check and is refused there.
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
      continue;
    }
    auto name = item.is_object() ? item.find("name") : item.end();
    auto url = item.is_object() ? item.find("url") : item.end();
    if (!item.is_object() || name == item.end() || url == item.end() || !name->is_string() || !url->is_string()) {
      return Fault("invalid shortcut: expected {\"name\", \"url\"} texts");
    }
    out.push_back({name->get<std::string>(), url->get<std::string>()});
  }
  return out;
}

// Absent, empty and all-space text count alike, so a name of two spaces falls back as if it had
// not been given.
bool blank(const std::optional<std::string>& text) { return !text || trim_unicode_space(*text).empty(); }

uint64_t random_u64() {
  uint64_t value = 0;
  if (UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); fd) {
    // A short read would leave some bytes at zero, so it is discarded and two draws of
    // random_device fill the upper and lower halves instead.
    if (::read(fd.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return value;
  }
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

std::expected<std::string, std::string> start_address(const InstallArgs& args,
                                                      const std::optional<CatalogEntry>& entry) {
  if (!blank(args.startUrl)) return normalize_app_address(*args.startUrl);
  if (entry) return fill_site_template(entry->startUrl, args.site);
  return Fault("a web app needs an address");
}

std::expected<std::string, std::string> scope_of(const InstallArgs& args, const std::optional<CatalogEntry>& entry,
                                                 const std::string& start) {
  // A given scope is returned untouched. Otherwise a plain address yields its default scope, and a
  // catalogue entry has its own template filled with the site.
  if (!blank(args.scope)) return *args.scope;
  if (!entry) return default_scope(start, false);
  return fill_site_template(entry->scope, args.site);
}

std::string name_of(const InstallArgs& args, const std::optional<CatalogEntry>& entry, const std::string& start) {
  if (!blank(args.name)) return *args.name;
  if (entry) return entry->name;
  // The last resort is the host, so an address on mail.example.com gives that as the name. Without
  // a host the name is empty, and the check in add_web_app_record decides.
  auto url = browser::parse_url(start);
  return url && url->host ? *url->host : std::string();
}

}  // namespace

std::expected<InstallArgs, std::string> read_install_args(const Json& value) {
  Json object = Json::object();
  if (value.is_array()) {
    if (value.size() != 11 && value.size() != 12)
      return Fault("invalid length " + std::to_string(value.size()) + ", expected 11 or 12 values");
    // Rewriting the array as an object lets both forms share the reading below. The length check
    // above keeps the index within kInstallFields.
    for (size_t i = 0; i < value.size(); ++i) object[std::string(kInstallFields[i])] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return Fault("invalid type: " + std::string(value.type_name()) + ", expected struct InstallArgs");
  }
  InstallArgs args;
  for (auto [target, key] : {std::pair{&args.name, "name"},
                             {&args.startUrl, "startUrl"},
                             {&args.scope, "scope"},
                             {&args.icon, "icon"},
                             {&args.themeColor, "themeColor"},
                             {&args.backgroundColor, "backgroundColor"},
                             {&args.manifestUrl, "manifestUrl"},
                             {&args.account, "account"},
                             {&args.catalog, "catalog"},
                             {&args.site, "site"}}) {
    auto text = optional_text(object, key);
    if (!text) return Fault(text.error());
    *target = std::move(*text);
  }
  auto shortcuts = read_shortcut_list(object);
  if (!shortcuts) return Fault(shortcuts.error());
  args.shortcuts = std::move(*shortcuts);
  if (auto session = object.find("session"); session != object.end()) {
    auto read = read_optional_app_session(*session);
    if (!read) return Fault(read.error());
    args.session = std::move(*read);
  }
  return args;
}

// The mask keeps 48 bits, which are 12 hexadecimal digits, and the format pads with zeros: 255
// gives "w0000000000ff".
std::string mint_app_id() { return fmt::format("w{:012x}", random_u64() & 0xffffffffffffULL); }

std::expected<void, std::string> check_app_session(const WebAppsState& state, const AppSession& session) {
  if (session.kind == AppSession::Kind::kOwn) return {};
  // When no profile_exists is set, a profile session is refused too, since nothing can confirm the
  // profile.
  if (state.profile_exists && state.profile_exists(session.profile)) return {};
  return Fault(
      "that browser profile no longer exists — choose another one, or an own environment, in the app's "
      "settings");
}

std::expected<WebApp, std::string> add_web_app_record(std::vector<WebApp>& apps, WebApp app) {
  if (apps.size() >= kMaxApps) return Fault("at most " + std::to_string(kMaxApps) + " web apps");
  auto clean = normalize_web_app(std::move(app));
  if (!clean) return Fault("invalid web app (needs a name and an http(s) address)");
  // Compared after normalizing, because the normalized id is the one that gets stored.
  if (std::ranges::any_of(apps, [&](const WebApp& a) { return a.id == clean->id; })) {
    return Fault("duplicate web app id");
  }
  // The copy must be made before the move below, or the list would hold an emptied record.
  apps.push_back(*clean);
  return std::move(*clean);
}

std::expected<WebApp, std::string> save_web_app(WebAppsState& state, const InstallArgs& args, SiteReach reach) {
  auto session = args.session.value_or(AppSession{});
  if (auto checked = check_app_session(state, session); !checked) return Fault(checked.error());
  // An unknown catalogue id is no fault by itself: the install goes on as for a plain address and
  // fails in start_address if that is blank too.
  std::optional<CatalogEntry> entry = args.catalog ? find_catalog_entry(*args.catalog) : std::nullopt;
  auto start = start_address(args, entry);
  if (!start) return Fault(start.error());
  auto scope = scope_of(args, entry, *start);
  if (!scope) return Fault(scope.error());

  WebApp app;
  app.name = name_of(args, entry, *start);
  // An icon that keep_data_image_url refuses is dropped in favour of the lookup. With no site_icon
  // set, neither kind of lookup runs.
  if (args.icon && keep_data_image_url(*args.icon)) {
    app.icon = args.icon;
  } else if (state.site_icon && reach == SiteReach::kPublicOnly) {
    app.icon = site_icon_within(*start, kInspectLimit, reach);
  } else if (state.site_icon) {
    app.icon = state.site_icon(*start, kInspectLimit);  // none after the limit: the app shows a letter icon
  }
  if (entry) {
    for (const auto& extra : entry->extraScopes) {
      auto filled = fill_site_template(extra, args.site);
      if (!filled) return Fault(filled.error());
      app.extraScopes.push_back(std::move(*filled));
    }
  }
  app.id = mint_app_id();
  app.startUrl = std::move(*start);
  app.scope = std::move(*scope);
  // An empty colour text counts as given here and hides the entry's colour, as blank is not asked.
  app.themeColor = args.themeColor ? args.themeColor : entry ? std::optional(entry->color) : std::nullopt;
  app.backgroundColor = args.backgroundColor;
  app.manifestUrl = args.manifestUrl;
  app.shortcuts = args.shortcuts;
  app.account = args.account;
  if (entry) app.catalog = entry->id;
  // A clock set before 1970 gives a negative time, which the cast would turn into a huge one; 0 is
  // stored instead.
  app.installedAt = static_cast<uint64_t>(std::max<int64_t>(0, unix_millis_now()));
  app.session = session;

  // Loaded before the append, so that the new app joins the stored list instead of being written
  // in its place.
  if (auto loaded = ensure_web_apps_loaded(state); !loaded) return Fault(loaded.error());
  MutexLock lock(state.mutex);
  if (state.readOnly) return Fault(*state.readOnly);
  auto added = add_web_app_record(state.apps, std::move(app));
  // Written while the lock is still held, so no other change to the list can slip in between the
  // append and the write.
  if (added) write_web_apps_store(state);
  return added;
}

}  // namespace q7::webapps
