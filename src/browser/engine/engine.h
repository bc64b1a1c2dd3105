// Folder browser/engine: the engine behind the tabs. This header and its files (engine_*.cc, sharing
// engine_internal.h) drive tab life over the engine-neutral `TabHost` (tab_host.h, implemented by shell/gtk
// and the recording fake); beside them the frame table, page dialogs, the link and new-window rules, saved
// tab files, the memory saver and the interface commands of tab life and links. The services the engine
// builds (cookies, printer, site permissions, profiles, snapshots, history, downloads, devtools in data/ and
// devtools/; pop-ups, links, frames, trusted input, page keys, page scripts, dialog answers, sleep and page calls
// here) reach the tabs only through the small host interfaces declared beside them, which the engine implements.
// The records it takes and answers are in engine_records.h, what it is built with in engine_options.h. Threads: as
// below for the engine; the rest says so in its own header.
//
// Tab life: creating, navigating, placing and closing browser tabs over a `TabHost`.
//
// The engine keeps the tab table (guarded by the browser state's mutex), turns requests into host calls on the
// main thread and host events into `TabInfo` updates announced as "browser:tab", and hands the page helper's
// messages to the services they are for.
//
// Threads: the request methods block on the main thread and must run off it (async commands). `on_tab_event`
// and `allow_navigation` run on the main thread. The mutex is never held across a main-thread request, a page
// call or a file write.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/downloads.h"
#include "browser/data/history.h"
#include "browser/data/profiles.h"
#include "browser/data/state.h"
#include "browser/devtools/devtools.h"
#include "browser/engine/engine_options.h"
#include "browser/engine/frame_table.h"
#include "browser/engine/links.h"
#include "browser/engine/page_calls.h"
#include "browser/engine/page_dialogs.h"
#include "browser/engine/page_keys.h"
#include "browser/engine/page_scripts.h"
#include "browser/engine/tab_frames.h"
#include "browser/engine/tab_host.h"
#include "browser/engine/tab_input.h"
#include "browser/engine/tab_sleep.h"
#include "browser/page/dictation_key.h"
#include "browser/page/page_tools.h"
#include "browser/page/window_keys.h"
#include "core/command.h"

namespace q7::browser {

struct ScriptActivity;

/// Whose a load is. The user's own (an address typed, a link followed, a reload asked for) lets the one download
/// it starts go straight to the download folder. An agent's is asked like every download an agent starts, even
/// when the user acted in the tab a moment before, until the user acts in it again. The application's own (a
/// reload after a settings change) does neither.
enum class LoadBy { kUser, kAgent, kApp };

class BrowserEngine final : public TabEventSink, public std::enable_shared_from_this<BrowserEngine> {
 public:
  /// The engine shares the state: its delayed work (history writes, tab-state saves, wakes) may run after the
  /// area that made both has let go of them.
  BrowserEngine(std::shared_ptr<BrowserState> state, TabHost& host, EngineOptions options);
  ~BrowserEngine() override;
  BrowserEngine(const BrowserEngine&) = delete;
  BrowserEngine& operator=(const BrowserEngine&) = delete;

  TabCapabilities capabilities() const { return capabilities_; }
  /// The cookies of tabs' stores.
  CookieJar& cookies() { return *cookies_; }
  /// PDFs, web archives and the print dialog of tabs' pages.
  Printer& printer() { return *printer_; }
  /// Site permissions of tabs' stores.
  SitePermissions& permissions() { return *permissions_; }
  /// Browser profiles and clearing sessions' data.
  Profiles& profiles() { return *profiles_; }
  /// Pictures of tabs' live pages.
  Snapshots& snapshots() { return *snapshots_; }
  /// The profiles' histories as tabs change them.
  History& history() { return *history_; }
  /// Downloads of tabs' pages and the files saved into the download folder.
  Downloads& downloads() { return *downloads_; }
  /// The tabs' developer logs, routes, page-world calls and inspectors.
  Devtools& devtools() { return *devtools_; }
  /// New windows of tabs' pages and the pop-up windows kept open.
  Popups& popups() { return *popups_; }
  /// Links opened in tabs or the system, links for other applications and the links queued for a window.
  Links& links() { return *links_; }
  /// The frames of another site in tabs' pages, as agents name them.
  Frames& frames() { return *frames_; }
  /// Trusted input into tabs' views.
  TabInput& input() { return *input_; }
  /// The window shortcut tables and the dictation shortcut in tabs' pages.
  PageKeys& keys() { return *keys_; }
  /// Scripts run straight in tabs' pages: the find bar, bookmarklets, audits.
  PageScripts& scripts() { return *scripts_; }
  /// Answers to tabs' page dialogs, the colour picker and the other browser.
  PageDialogs& dialogs() { return *dialogs_; }
  /// Sleep and wake of tabs, their media and the memory saver.
  TabSleep& sleep() { return *sleep_; }
  /// Calls into tabs' pages and frames, and expressions in their worlds.
  PageCalls& calls() { return *calls_; }
  /// REQUIRES: before the first tab is created; the hooks stay for the engine's life.
  void set_app_hooks(AppTabHooks hooks) { app_hooks_ = std::move(hooks); }
  const AppTabHooks& app_hooks() const { return app_hooks_; }

  /// Puts a finished dictation into the focused editable element of the tab's page with the editing command that
  /// inserts text (trusted input); false when the tab navigated since `since` (ms since 1970), nothing editable
  /// has the focus or the host has no trusted input. Errors: "the tab is gone", "no tab <id>", the main thread's.
  std::expected<bool, std::string> dictation_insert_check(const std::string& tab, uint64_t since,
                                                          const std::string& text);

  /// Sets the tab's zoom, clamped to 0.25 to 5, on its view (a sleeping tab keeps it for its wake) and
  /// announces the tab. Errors: "no tab <id>", the view's, the main thread's.
  std::expected<void, std::string> set_tab_zoom(const std::string& id, double zoom);
  /// Gives the keyboard focus back to the window's interface view; does not wait.
  void focus_interface(const std::string& window);

  /// Moves a tab's view into another window, hidden; the tab then belongs to that window.
  std::expected<void, std::string> move_tab_to_window(const std::string& id, const std::string& window);
  /// A user gesture was recorded in the tab no more than 10000 ms ago.
  bool had_recent_gesture(const std::string& tab);
  /// The nonce of the tab's page-world channel (web-app page script), distinct from the helper's.
  std::optional<std::string> app_nonce(const std::string& tab);

  std::expected<TabInfo, std::string> create_tab(TabOpenRequest request);
  std::expected<void, std::string> close_tab(const std::string& id, Closing closing);
  /// A window went away with its tab views: its tabs leave the table (those that saved a state become closed
  /// tabs), its guest session ends and the stores no tab uses any more are released. Main thread.
  void window_closed(const std::string& window);
  /// Saves the state of every open tab (not as closed tabs) for the next start; at quit. Any thread.
  void save_open_tabs();
  /// Resolves `input` like the address field and loads it for `by`; answers the address.
  std::expected<std::string, std::string> navigate_tab(const std::string& id, std::string_view input, LoadBy by);
  /// "back", "forward", "reload", "hardReload" or "stop"; a reload of a load that failed loads it again for `by`.
  std::expected<void, std::string> tab_go(const std::string& id, std::string_view what, LoadBy by);
  std::expected<void, std::string> show_tab(const ShowArgs& args, const std::string& window);
  std::expected<void, std::string> set_pages_hidden(const std::vector<std::string>& ids, bool hidden,
                                                    const std::string& window);
  /// How many loads of the tab have ended; read it before a navigation to wait for that navigation's end.
  uint64_t load_seq(const std::string& tab);
  /// Waits until a load of the tab ends after `seq` was read, the tab is gone, its page waits on a dialog, or
  /// (`or_same_document`) a history step reaches an entry of the shown page; false on time-out.
  bool wait_for_load(const std::string& tab, uint64_t seq, std::chrono::milliseconds timeout,
                     bool or_same_document = false);
  /// When the tab's page began the navigation whose answer it still waits for (ms since 1970): none once that
  /// settled into a page, a download, an error or a stop, or for no such tab.
  std::optional<uint64_t> navigation_pending_since(const std::string& tab);
  /// Why the last ended load showed no page ("the load was stopped", a guard's refusal), if it did not.
  std::optional<std::string> load_end_reason(const std::string& tab);
  /// What loading the tab's page again would cost the user. None: no such tab.
  std::optional<ReloadRisks> reload_risks(const std::string& tab);

  std::optional<TabInfo> tab_info(const std::string& id);
  std::vector<TabInfo> tabs();
  /// The `browser_state` answer as text, members in declared order.
  std::expected<std::string, std::string> state_snapshot_text();
  std::expected<void, std::string> set_pinned(const std::string& id, bool on);
  std::expected<void, std::string> set_keep_awake(const std::string& id, bool on);
  /// The tab an agent acts on when it names none: the tab of the last recorded agent step, else the focused
  /// tab, else the newest open tab; none with no tab open.
  std::optional<std::string> default_agent_tab();
  /// Notes an agent's step on the tab's agent log (active, by, last, at most 50 entries) and announces the tab;
  /// with `current`, the tab becomes the agents' tab for requests that name none. Unknown ids change nothing.
  void note_agent_step(const std::string& id, const std::string& by, const std::string& step, bool current);
  /// Sends an event to every window ("browser:select-tab").
  void announce(std::string_view event, const Json& payload) { options_.events->emit(event, payload); }
  /// Runs `change` on the tab's record under the lock; when it answers true, the stored address loses any
  /// password and the tab is announced. False when there is no such tab.
  bool change_tab(const std::string& id, const std::function<bool(TabInfo&, TabAgentHold&)>& change);
  /// Hands the tab back to the user: its agent state is inactive with the last step "Handed back to you".
  void release_agent_tab(const std::string& id);

  // ---- Page pictures ----
  /// The picture kept for the tab in memory, else the one saved with its state; none without either.
  std::optional<std::string> tab_picture(const std::string& tab);

  /// The settings document at the moment of the call.
  Json settings() const { return options_.settings(); }
  /// The registrable domain of a lower-case host.
  std::string site_of_host(std::string_view host) const {
    return options_.site_of_host ? options_.site_of_host(host) : std::string(host);
  }
  /// Deletes a closed tab's saved files when its record names it and carries a closing time (blocking).
  void forget_closed_tab(const std::string& id);
  /// Records the tab's current address in its profile's history unless it was the last one recorded, the tab
  /// is not a profile's, the agent drives it, or `browser.saveHistory` is off.
  void record_history_visit(const std::string& id);
  BrowserState& state() { return state_; }
  EventSink& events() { return *options_.events; }
  /// The tab's nonce, for tests of the channel only.
  std::optional<std::string> TEST_nonce(const std::string& id);

  // Page dialogs as they open and close (engine_dialogs.cc).
  /// Removes the tab's passkey notice and a password from its kept addresses, and announces the tab; false when
  /// the tab had no notice (nothing changes then).
  bool clear_passkey_notice(const std::string& tab);
  void page_dialog_opened(std::string_view tab, const PageDialog& dialog) override;
  void page_dialog_closed(std::string_view tab, uint64_t id) override;

  // TabEventSink, on the main thread.
  void on_tab_event(const TabEvent& event) override;
  bool allow_navigation(std::string_view tab, std::string_view url) override;
  bool allow_page_load(std::string_view tab, std::string_view url) override;
  bool page_load_leaves_app(std::string_view tab, std::string_view url) override;
  // Downloads, permissions and new windows go to their services (engine_host_events.cc).
  std::optional<DownloadTarget> download_starting(std::string_view tab, std::string_view url,
                                                  std::string_view suggested_name,
                                                  const std::optional<std::string>& again) override;
  void download_ended(const DownloadEnd& end) override;
  void download_progress(std::string_view id, uint64_t received, std::optional<uint64_t> total) override;
  PermissionAnswer permission_requested(std::string_view tab, std::string_view kind) override;
  PermissionState permission_state(std::string_view tab, std::string_view origin, std::string_view kind) override;
  void new_window_requested(std::string_view tab, std::string_view url, bool gesture) override;
  void on_new_window(const NewWindowRequest& request) override;

  /// The tab table's records; defined in engine_internal.h for the engine's own files.
  struct TabRecord;
  struct Tables;

 private:
  std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> task);
  void emit_tab(const TabInfo& tab);
  /// Sets one flag of the tab's info under the state lock, then tells the tab's new info.
  std::expected<void, std::string> set_tab_flag(const std::string& id, bool TabInfo::*flag, bool on);
  void release_load_waiters(const std::string& tab, bool same_document_only = false);
  void handle_page_message(const std::string& tab, const std::string& text, bool main_world);
  std::filesystem::path tabstate_dir();
  void capture_tab_state(const std::string& id);
  void schedule_tab_state_save(const std::string& id);
  void end_tab_load(const std::string& tab, std::string reason);
  /// Loads `address` in the tab's view for `by`: the user's own load is typed and grants its download; an
  /// agent's takes back any grant and marks the tab, so the download it brings is asked.
  std::expected<void, std::string> load_in_tab(const std::string& id, const std::string& address, LoadBy by);
  /// A tab that a page or a link opened only to fetch a file goes once its download runs.
  void after_download_started(const std::string& tab);
  /// REQUIRES: the lock. True when the tab was loading and the download `id` ended that load.
  bool end_load_with_download(const std::string& tab, const std::string& id) Q7_REQUIRES(state_.mutex());
  /// Which pages of a tab a pushed helper script reaches.
  enum class PushTo { kTab, kTabAndPopups };
  /// Runs each (tab, script) pair in the tab's page on the main thread, and with `kTabAndPopups` in the
  /// pop-up windows of that tab too; nobody waits for the pages and a tab without a view is skipped.
  void push_helper_scripts(std::vector<std::pair<std::string, std::string>> scripts, PushTo to);
  void finish_cancelled_load(const std::string& tab, const std::string& reason);
  void note_history_title(const std::string& tab);

  /// When the user last acted on the tab's page (0: never or no such tab). REQUIRES: the lock.
  uint64_t tab_last_gesture(const std::string& tab) Q7_REQUIRES(state_.mutex());
  /// Whether a gesture the engine reports for the tab's page came from q7's own script in it: one runs, or ended
  /// within the engine's activation time, and neither trusted input nor a gesture of the user came since it
  /// started. REQUIRES: the lock.
  bool gesture_from_own_script(const std::string& tab, std::optional<uint64_t> popup, uint64_t now)
      Q7_REQUIRES(state_.mutex());
  /// Trusted input goes to the tab's page, or to its pop-up `popup`'s, now.
  void note_trusted_input(const std::string& tab, std::optional<uint64_t> popup);
  /// The record of q7's scripts in the tab's page or its pop-up's; none for an unknown tab. REQUIRES: the lock.
  ScriptActivity* script_activity(const std::string& tab, std::optional<uint64_t> popup) Q7_REQUIRES(state_.mutex());
  /// The engine's side of its services' host interfaces (engine_internal.h).
  class ServiceHosts;

  std::shared_ptr<BrowserState> state_owner_;
  BrowserState& state_;
  TabHost& host_;
  EngineOptions options_;
  TabCapabilities capabilities_;
  AppTabHooks app_hooks_;
  std::unique_ptr<Tables> tables_ Q7_PT_GUARDED_BY(state_.mutex());
  std::unique_ptr<ServiceHosts> service_hosts_;
  std::unique_ptr<CookieJar> cookies_;
  std::unique_ptr<Printer> printer_;
  std::unique_ptr<SitePermissions> permissions_;
  std::unique_ptr<Profiles> profiles_;
  std::unique_ptr<Snapshots> snapshots_;
  std::unique_ptr<History> history_;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<Devtools> devtools_;
  std::unique_ptr<Popups> popups_;
  std::unique_ptr<Links> links_;
  std::unique_ptr<Frames> frames_;
  std::unique_ptr<TabInput> input_;
  std::unique_ptr<PageKeys> keys_;
  std::unique_ptr<PageScripts> scripts_;
  std::unique_ptr<PageDialogs> dialogs_;
  std::unique_ptr<TabSleep> sleep_;
  std::unique_ptr<PageCalls> calls_;
};

}  // namespace q7::browser
