// What the engine is built with: its options (the main-thread poster, events, folders, the system's hooks and
// the delays of its timers), and the hooks of the web-app area for tabs of app sessions. Set once before the
// first tab; each hook says on which thread it is called.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "browser/engine/engine_records.h"
#include "browser/engine/memory.h"
#include "browser/engine/popups.h"
#include "core/command.h"

namespace q7::browser {

/// The error of a main-thread request that ran past `limit`: the window (the main thread) never took it up.
inline std::string window_timed_out(std::chrono::milliseconds limit) {
  return "timed out waiting for the window (" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s)";
}

struct EngineOptions {
  /// Runs a task on the main thread.
  std::function<void(std::function<void()>)> post_main;
  /// Where "browser:*" events go; never null.
  std::shared_ptr<EventSink> events;
  /// The settings document at the moment of the call.
  std::function<Json()> settings = [] { return Json::object(); };
  /// The requested window if it is open, else the focused one, else "main" when open; none: no window.
  std::function<std::optional<std::string>(const std::optional<std::string>&)> pick_window;
  /// The cache folder of a store's web data (the XDG cache home of the application).
  std::filesystem::path cache_dir;
  /// How long a main-thread request may take before it is given up (`window_timed_out`).
  std::chrono::milliseconds main_thread_limit{30000};
  /// How long after a tab leaves the screen its state is saved (when it is then neither shown nor asleep).
  std::chrono::milliseconds hidden_save_delay{5000};
  /// How long after a history change the changed histories are written.
  std::chrono::milliseconds history_save_delay{4000};
  /// The folder downloads go to (the user's download folder); none: `downloads` in the browser data folder.
  std::function<std::filesystem::path()> download_dir;
  /// Hands an address to the system's default handler for its scheme (blocking; off the main thread).
  std::function<std::expected<void, std::string>(const std::string&)> open_external;
  /// The name of the application that handles a scheme; none when no application does.
  std::function<std::optional<std::string>(const std::string&)> app_for_scheme;
  /// The profile the workspace shown in a window names, for tabs opened there without a session (blocking
  /// file work); none: the default profile.
  std::function<std::optional<std::string>(const std::string& window)> window_profile;
  /// Unlinks a removed profile from the saved workspaces that name it (blocking file work).
  std::function<void(const std::string&)> forget_workspace_profile;
  /// A web process's footprint and processor time; none when it cannot be read. Empty: from /proc.
  std::function<std::optional<ProcessFigures>(uint32_t pid)> process_figures;
  /// Physical memory, q7's own footprint and the system's memory pressure. Empty: from /proc.
  std::function<SystemFigures()> system_figures;
  /// How long a tab settles after a wake before its waking mark goes.
  std::chrono::milliseconds wake_settle_delay{2500};
  /// The longest a sleep asked for by hand waits for the tab's last show, hide or page call to settle.
  std::chrono::milliseconds sleep_settle_limit{1500};
  /// The registrable domain of a lower-case host (the public-suffix rule). Empty: the host itself.
  std::function<std::string(std::string_view host)> site_of_host;
  /// Records a file the browser saved in the open-files registry (blocking file work). Empty: nothing.
  std::function<void(const std::filesystem::path&)> remember_saved_file;
};

/// What the browser asks of the web-app area about tabs of app sessions. Every member may be unset.
struct AppTabHooks {
  /// The session whose data store a tab of `session` uses (a web app in a browser profile uses the profile's).
  std::function<SessionSpec(const SessionSpec& session)> effective_session;
  /// The page script of a web-app tab, filled in with the tab's app nonce; none for other tabs.
  std::function<std::optional<std::string>(const SessionSpec& session, const std::string& nonce)> page_script;
  /// Takes a message of a tab's page channel first; true when it was a web-app message (then nothing more
  /// happens with it).
  std::function<bool(const std::string& tab, const std::string& text)> page_message;
  /// A web-app page asked for a new window (main thread).
  std::function<void(const NewWindowRequest& request)> new_window;
  /// Opens a pop-up window for a browser tab's new-window request that is being decided (main thread, inside
  /// the request); false when none opened. Unset: browser tabs get no pop-up windows.
  std::function<bool(const TabPopupRequest& request)> open_popup;
  /// Runs a page call's script in the helper world of the opener tab's pop-up `number` (main thread); the
  /// pop-up's helper answers on its opener tab's channel. Unset: agents cannot act in pop-ups.
  std::function<void(const std::string& opener, uint64_t number, const std::string& script, ScriptDone done)>
      run_popup_script;
  /// Runs a page-world function body (as the tab's `run_page_script` does) in the top document of the opener
  /// tab's pop-up `number` (main thread). Unset: page-world calls in pop-ups are refused.
  std::function<void(const std::string& opener, uint64_t number, const std::string& script, ScriptDone done)>
      run_popup_page_script;
  /// Runs an expression in the frame at `path` ("0.1") of the opener tab's pop-up `number` (main thread): in
  /// the page's own world when `page_world`, else in a world made for this one call. Unset: refused.
  std::function<void(const std::string& opener, uint64_t number, const std::string& path, const std::string& expression,
                     bool page_world, ScriptDone done)>
      run_popup_frame_eval;
  /// The address is the sign-in page of an identity provider (such pages always open as pop-ups).
  std::function<bool(std::string_view url)> is_sign_in_page;
  /// Runs a page-helper script in every pop-up window the tab opened (main thread).
  std::function<void(const std::string& tab, const std::string& script)> popup_script;
  /// Test hook: a trusted key press in the opener tab's pop-up `number` (main thread).
  std::function<std::expected<void, std::string>(const std::string& opener, uint64_t number,
                                                 const std::string& accelerator)>
      TEST_popup_key;
  /// The key under which the user shares web app `app`'s session with agents, and the label agents are shown
  /// for it (called without a lock held).
  std::function<std::pair<std::string, std::string>(const std::string& app)> sharing_label;
  /// Whether a tab of this app session may load the address in place (its app's scopes or a sign-in page).
  std::function<bool(const SessionSpec& session, std::string_view url)> session_allows;
  /// Opens an address a web app's page tried to leave for, outside the app (off the main thread).
  std::function<void(const TabInfo& tab, const std::string& url)> open_outside;
  /// After every "browser:tab" and "browser:tab-closed" (any thread, no lock held).
  std::function<void(const TabInfo& tab)> tab_changed;
  std::function<void(const std::string& id)> tab_closed;
  /// Above how many bytes a hidden page of the web app is started again (none: never), given the machine's
  /// memory; called without a lock held.
  std::function<std::optional<uint64_t>(const std::string& app, uint64_t ram)> memory_limit;
};

}  // namespace q7::browser
