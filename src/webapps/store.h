// The installed web apps and their file, webapps.json in the application data folder.
//
// The file is read once per process, on the first operation that needs the list; every change rewrites it whole
// (atomically) while the state lock is held. A damaged file is copied to webapps.json.bak and replaced by the next
// change; a file of the earlier format is backed up and rewritten at once; a file that cannot be read, was written
// by a newer format, or whose backup fails makes the list read-only for the process and stays byte for byte.
//
// Threads: every member of `WebAppsState` under `mutex`; the file is read and written with it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "webapps/records.h"

namespace q7 {
class EventSink;
namespace browser {
class BrowserEngine;
}
}  // namespace q7

namespace q7::webapps {

class SignInPopups;

/// The badge an app's page set through the Badging API.
struct PageBadge {
  enum class Kind { kCount, kFlag, kCleared };
  Kind kind = Kind::kCleared;
  uint32_t count = 0;
};

/// The badge last announced for an app: none, a dot (count 0) or a number.
struct ShownBadge {
  bool present = false;
  uint32_t count = 0;
  bool operator==(const ShownBadge&) const = default;
};

/// An app's notification allowance: 20 a minute, tags remembered for a minute.
struct NotifyWindow {
  uint64_t start = 0;
  uint32_t count = 0;
  std::map<std::string, uint64_t> tags;
};

inline constexpr size_t kMaxApps = 64;
inline constexpr uint32_t kStoreVersion = 2;

/// An app whose error-page name the load repaired: its id, the repaired name and its start address.
struct RepairedApp {
  std::string id;
  std::string name;
  std::string startUrl;
};

struct WebAppsState {
  /// The application data folder, or "cannot resolve data dir: …".
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  /// Whether a browser profile with this id exists; unset when there is no browser (no profile exists).
  std::function<bool(const std::string& id)> profile_exists;
  /// The stored icon (data:image/…;base64) that inspecting the site finds within the time given; unset when
  /// sites are not inspected.
  std::function<std::optional<std::string>(const std::string& address, std::chrono::milliseconds limit)> site_icon;
  /// Runs a script in an open browser tab and answers its value as JSON text; none when there is no such tab or
  /// no value came within the limit. Unset without a browser.
  std::function<std::optional<std::string>(const std::string& tab, const std::string& script,
                                           std::chrono::milliseconds limit)>
      tab_script;
  /// Called after the load released the lock, once for each app whose name it repaired, in list order; starts
  /// the background refresh of that app's name and icon. Unset when sites are not inspected.
  std::function<void(const RepairedApp& app)> on_repaired;

  // ---- Pages: set at start-up when there is a browser; tests of the store alone leave them unset ----
  std::weak_ptr<browser::BrowserEngine> browser;
  /// Where "webapps:*" events go when no command call carries a sink.
  std::shared_ptr<EventSink> events;
  /// Runs a task on the main thread.
  std::function<void(std::function<void()>)> post_main;
  /// Hands a link for another application (mailto:) to the browser's external-link handling.
  std::function<void(const std::string& tab, const std::string& url)> open_external;
  /// Opens a web link outside the app, in a browser tab of `window` or the system browser as the user's link
  /// setting says; the opener text says who asked.
  std::function<std::expected<void, std::string>(const std::optional<std::string>& window, const std::string& url,
                                                 const std::string& opener)>
      open_link;
  /// The sign-in pop-up windows; main thread only. Unset: no pop-ups open.
  std::shared_ptr<SignInPopups> popups;
  /// Held across a whole opening of a page, so that two openings never race.
  std::mutex open_mutex;

  Mutex mutex;
  std::filesystem::path path Q7_GUARDED_BY(mutex);
  std::vector<WebApp> apps Q7_GUARDED_BY(mutex);
  uint32_t version Q7_GUARDED_BY(mutex) = kStoreVersion;
  std::optional<std::string> readOnly Q7_GUARDED_BY(mutex);  // while set, nothing is written
  std::optional<std::string> problem Q7_GUARDED_BY(mutex);
  std::map<std::string, std::string> open_pages Q7_GUARDED_BY(mutex);                 // app id → tab id
  std::map<std::string, std::optional<std::string>> live_theme Q7_GUARDED_BY(mutex);  // app id → colour
  std::map<std::string, PageBadge> page_badges Q7_GUARDED_BY(mutex);                  // app id → the page's own badge
  std::map<std::string, ShownBadge> shown_badges Q7_GUARDED_BY(mutex);      // app id → the badge last announced
  std::map<std::string, NotifyWindow> notify_windows Q7_GUARDED_BY(mutex);  // app id → notification allowance
  std::map<std::string, std::pair<uint64_t, uint32_t>> new_windows Q7_GUARDED_BY(mutex);  // key → (start ms, count)
  bool loaded Q7_GUARDED_BY(mutex) = false;
};

/// What a load makes of the file's outcome: the apps and the notices, and what is to be done to the file.
struct StoreLoad {
  std::vector<WebApp> apps;
  std::optional<std::string> readOnly;
  std::optional<std::string> problem;
  bool backup = false;
  bool save = false;
  bool migrate = false;
};

/// The file's outcome: its text, none for "no file", or the system's error text.
using FileOutcome = std::expected<std::optional<std::string>, std::string>;
StoreLoad interpret_web_apps_file(const FileOutcome& outcome);

/// Loads the store unless it is loaded; fails only when the data folder cannot be found.
std::expected<void, std::string> ensure_web_apps_loaded(WebAppsState& state);
/// Writes the whole list unless the list is read-only; a failed write is dropped. The caller holds the lock.
void write_web_apps_store(const WebAppsState& state) Q7_REQUIRES(state.mutex);
/// The document as written: {"version": 2, "apps": [...]}, pretty-printed.
std::string web_apps_document(uint32_t version, const std::vector<WebApp>& apps);

/// Sends an event to every window through the state's sink (dropped without one).
void emit_webapps_event(WebAppsState& state, std::string_view name, const Json& payload);

}  // namespace q7::webapps
