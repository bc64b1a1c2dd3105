// Content blocking: the user's switches under `browser` in the settings, the site names it works with, the
// engine's state (list metadata from `blocking/meta.json`, cached switches) with its status record, and the
// per-site switch. On this system no content rules reach the web views: the status says "unavailable" and the
// list update is refused, while switches, metadata and the built-in list's rule count are reported as they are.
//
// Threads: any. The engine's lock is never held together with the browser state's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/store_records.h"
#include "core/command.h"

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

class BlockingEngine {
 public:
  /// `config_dir` gives the folder of `settings.json`.
  explicit BlockingEngine(std::function<std::expected<std::filesystem::path, std::string>()> config_dir)
      : config_dir_(std::move(config_dir)) {}
  BlockingEngine(const BlockingEngine&) = delete;
  BlockingEngine& operator=(const BlockingEngine&) = delete;

  /// Records `<browser dir>/blocking` (created) and reads its `meta.json`, once per process.
  void load_meta(const std::filesystem::path& browser_dir);
  /// The switches of a settings document as written (after every settings patch).
  void apply_settings(const Json& document);
  /// The status record; with `tab` (an open tab's id) also its tab part.
  Json status(const std::optional<std::string>& tab);

 private:
  std::function<std::expected<std::filesystem::path, std::string>()> config_dir_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
  std::optional<BlockingSettings> settings_;
  BlockingMeta meta_;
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

/// The body of `browser_blocking` ({op: {op: status|update|site, tab?, site?, on?}}).
std::expected<Json, std::string> blocking_command(BrowserEngine& browser, BlockingEngine& blocking, EventSink& events,
                                                  const Json& op);

}  // namespace q7::browser
