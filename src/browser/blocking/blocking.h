// Folder browser/blocking: content blocking (this header), Adblock Plus filter lists converted into the
// engine's content rules (filter_list.h), and the list of unpacked extensions (extensions.h).
//
// Content blocking: the user's switches under `browser` in the settings, the site names it works with, the
// engine's state (list metadata from `blocking/meta.json`, cached switches, installed lists) with its status
// record, the per-site switch and the list update.
//
// With a tab host that compiles content rules (`content_filters`), the built-in list and the downloaded lists
// (`blocking/<id>.txt`) are compiled into the host's filter store (`blocking/compiled`) and filter every page
// whose site, profile and switches allow it; `update` fetches the two catalogue lists over HTTPS (conditional
// on their etag and last-modified, at most 20 MB each) and reads them as data only. The host also gets the HTTPS
// upgrade's switches and tells how many loads the rules stopped in a tab's page. Without such a host the
// status says "unavailable" and the update is refused, while switches, metadata and the built-in list's rule
// count are reported as they are.
//
// Threads: any, except where a method says otherwise. The engine's lock is never held together with the
// browser state's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/data/store_records.h"
#include "browser/engine/tab_host.h"
#include "core/command.h"
#include "platform/http.h"
#include "util/mutex.h"

namespace q7::browser {

class BrowserEngine;

struct BlockingSettings {
  bool block_trackers = true;
  bool https_upgrade = true;
  std::vector<std::string> off_sites;
  std::vector<std::string> off_profiles;
  bool operator==(const BlockingSettings&) const = default;
};
/// Missing or mistyped switches count as on, lists keep only their texts.
BlockingSettings read_blocking_settings(const Json& document);

/// The lower-case host of an http(s) address without trailing dots and one leading "www."; none otherwise.
std::optional<std::string> site_of_url(std::string_view url);
/// Whether a stored entry (trimmed, leading "www." runs dropped, lowered) is the host or a parent domain of it.
bool host_matches_site(std::string_view host, std::string_view entry);
/// A bare host or an address as a site. Error "not a site: <text> (a host like github.com)".
std::expected<std::string, std::string> normalize_site(std::string_view text);
/// Entries that cover the site go; turning it off appends it at the end.
std::vector<std::string> updated_off_sites(const std::vector<std::string>& current, const std::string& site, bool on);

struct BlockingMeta {
  uint64_t checked_at = 0;
  std::map<std::string, ListMeta> lists;
};
/// `meta.json`'s text; none when it is not such a record.
std::optional<BlockingMeta> read_blocking_meta(std::string_view text);
/// `meta.json` as the engine writes it: two-space indent, each list's six keys in their declaration order.
std::string blocking_meta_text(const BlockingMeta& meta);

/// The largest filter list an update takes.
inline constexpr uint64_t kMaxFilterListBytes = 20ull * 1024 * 1024;
/// A header value kept in the metadata: printable ASCII and tabs only, else none.
std::optional<std::string> storable_header(const std::optional<std::string>& value);

/// What the status tells of one tab: its page's address and its session's profile (none: not a profile).
struct TabFacts {
  std::string id;
  std::string url;
  std::optional<std::string> profile;
};

/// Whether the switches let content blocking filter a page of `url` in a tab of `profile`, and why (the
/// `reason` of a tab's status): "on", "off" (switched off as a whole), "site", "profile", "page" (no web page).
std::pair<bool, std::string> blocking_choice(const BlockingSettings& settings, std::string_view url,
                                             const std::optional<std::string>& profile);

/// The HTTPS upgrade's switches for the tab host: `httpsUpgrade`, and blocking switched off for a site or a
/// profile (whose tabs' store is "profile:<id>") turns the upgrade off there too.
HttpsUpgradeSwitches https_upgrade_switches(const BlockingSettings& settings);

/// Fetches one list for an update; the production one goes through the program's HTTP client.
using ListFetch = std::function<std::expected<http::Response, http::Error>(const http::Request&)>;

class BlockingEngine : public std::enable_shared_from_this<BlockingEngine> {
 public:
  /// `config_dir` gives the folder of `settings.json`.
  explicit BlockingEngine(std::function<std::expected<std::filesystem::path, std::string>()> config_dir)
      : config_dir_(std::move(config_dir)) {}
  BlockingEngine(const BlockingEngine&) = delete;
  BlockingEngine& operator=(const BlockingEngine&) = delete;

  /// Records `<browser dir>/blocking` (created) and reads its `meta.json`, once per process.
  void load_meta(const std::filesystem::path& browser_dir);
  /// The switches of a settings document as written (after every settings patch); a host that filters gets
  /// the HTTPS upgrade's part.
  void apply_settings(const Json& document);
  /// The status record; with `tab` (an open tab) also its tab part.
  Json status(const std::optional<TabFacts>& tab);

  /// Hands the compiled lists to a host that can filter (a no-op for one that cannot). `profile_of` tells a
  /// tab's profile on the main thread; `post_main` runs a task there. Until the first `install` the host holds
  /// the loads of pages the lists would filter.
  void connect_host(TabHost& host, std::function<void(std::function<void()>)> post_main,
                    std::function<std::optional<std::string>(std::string_view tab)> profile_of);
  /// Whether the host filters (the status's `available`).
  bool available() const;
  /// Compiles the built-in list and the downloaded ones and installs them in the host, waiting up to `wait`
  /// for the host to answer. Call after `load_meta`, off the main thread. The page loads the host holds since
  /// `connect_host` go on when the lists are in, or unfiltered once `hold_bound` passed (noted in the status).
  void install(std::chrono::milliseconds wait, std::chrono::milliseconds hold_bound = kLoadHoldBound);
  /// Lets the page loads held since `connect_host` go on now (no install is coming).
  void release_held_loads();
  /// How long a tab's first page waits for the lists at most.
  static constexpr std::chrono::milliseconds kLoadHoldBound{10000};
  /// The list update: fetches each catalogue list (conditional on what `meta.json` holds), keeps what came and
  /// installs the lists again. Errors go into the lists' status, not the answer.
  void update(const ListFetch& fetch);
  /// The main thread's question for one page load (see `ContentFilterChoice`).
  bool filters_page(std::string_view tab, std::string_view url);

 private:
  BlockingSettings current_settings();
  void push_https_upgrade(const BlockingSettings& settings);

  std::function<std::expected<std::filesystem::path, std::string>()> config_dir_;
  mutable Mutex mutex_;
  std::optional<std::filesystem::path> folder_ Q7_GUARDED_BY(mutex_);
  std::optional<BlockingSettings> settings_ Q7_GUARDED_BY(mutex_);
  BlockingMeta meta_ Q7_GUARDED_BY(mutex_);
  // With a host that filters:
  TabHost* host_ Q7_GUARDED_BY(mutex_) = nullptr;
  std::function<void(std::function<void()>)> post_main_ Q7_GUARDED_BY(mutex_);
  std::function<std::optional<std::string>(std::string_view)> profile_of_ Q7_GUARDED_BY(mutex_);
  std::set<std::string> installed_ Q7_GUARDED_BY(mutex_);            // list ids whose rules are in the host
  std::map<std::string, std::string> errors_ Q7_GUARDED_BY(mutex_);  // the last error of each list
  bool installing_ Q7_GUARDED_BY(mutex_) = false;
  bool holding_ Q7_GUARDED_BY(mutex_) = false;  // the host holds page loads until the first install
  Mutex install_mutex_;                         // one install at a time
};

/// Which tabs the per-site switch reloads.
struct ReloadScope {
  enum class Kind { kNone, kTab, kSite } kind = Kind::kNone;
  std::string tab;
};

/// Stores the switch for `site` in `browser.blockingOffSites`, sends "settings:changed" (origin "browser"),
/// hands the document to the engine and reloads the scope's tabs; answers the reloaded ids.
std::expected<std::vector<std::string>, std::string> set_site_blocking(BrowserEngine& browser, BlockingEngine& blocking,
                                                                       EventSink& events, const std::string& site,
                                                                       bool on, const ReloadScope& scope);

/// The body of `browser_blocking` ({op: {op: status|update|site, tab?, site?, on?}}); `fetch` serves `update`.
std::expected<Json, std::string> blocking_command(BrowserEngine& browser, BlockingEngine& blocking, EventSink& events,
                                                  const Json& op, const ListFetch& fetch);

/// What the status tells of the open tab `id`, or none.
std::optional<TabFacts> blocking_tab_facts(BrowserEngine& browser, const std::string& id);

/// The production list fetch: the program's HTTP client, HTTPS only (redirects too).
ListFetch https_list_fetch();

}  // namespace q7::browser
